// A synchronous H.264 encoder transform of the test's own, registered for this process with
// MFTRegisterLocalByCLSID (wine has no H.264 encoder). It records what the agent asks of it and
// gives back one short access unit per picture.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wf_test {

struct FakeEncoderLog {
  std::vector<uint32_t> profiles_offered;  // MF_MT_MPEG2_PROFILE of each SetOutputType
  std::vector<int64_t> sample_times, sample_durations;
  std::vector<uint8_t> first_luma;        // the first Y byte of each picture
  std::vector<uint8_t> last_picture;      // NV12
  std::vector<std::string> codec_values;  // "name=value" of each ICodecAPI::SetValue
  uint32_t width = 0, height = 0;
  bool unlocked = false;  // MF_TRANSFORM_ASYNC_UNLOCK was set before streaming
};

struct FakeEncoderBehaviour {
  bool refuse_high_profile = false;
  bool asynchronous = false;   // driven by events, as hardware encoders are
  bool hardware = false;       // registered as a hardware encoder (asynchronous)
  bool starve = false;         // asynchronous, but never asks for a picture
  bool stream_change = false;  // the first output is a change of the output type
  bool late_once = false;      // the first picture is not ready when first asked for
};

// Registers the fake under name (empty: no friendly name); Unregister removes it again.
void RegisterFakeEncoder(const wchar_t* name, FakeEncoderBehaviour behaviour = {});
void UnregisterFakeEncoder();
FakeEncoderLog& FakeLog();

// The sequence header the fake reports, and the bytes of its IDR and other pictures.
extern const std::vector<uint8_t> kFakeHeader;
extern const std::vector<uint8_t> kFakeChangedHeader;  // after a stream change
extern const std::vector<uint8_t> kFakeIdr;
extern const std::vector<uint8_t> kFakePicture;

}  // namespace wf_test
