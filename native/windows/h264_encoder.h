// H.264 encoder of one video source on a Media Foundation transform: hardware encoders first,
// then the software ones, configured for low-latency constant bitrate without B-frames and with
// key frames only on request. Pictures travel in system-memory buffers.
#pragma once

#include <windows.h>

#include <codecapi.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
#include <wrl/client.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wf_windows {

class H264Encoder {
 public:
  H264Encoder() = default;
  ~H264Encoder() { Close(); }
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Starts the first candidate that accepts NV12 pictures of width x height; false with the
  // error text set.
  bool Open(int width, int height, int frame_rate, int bitrate, bool software_only);
  // 1: output() holds an access unit and key() tells whether it is a clean point; 0: nothing yet;
  // -1: failure with the error text set.
  int Encode(const uint8_t* nv12, bool key_frame);
  void SetBitrate(int bitrate);
  void Close();

  const std::vector<uint8_t>& output() const { return output_; }
  bool key() const { return key_; }
  const std::vector<uint8_t>& header() const { return header_; }
  const std::string& name() const { return name_; }

 private:
  bool Activate(IMFActivate* candidate, bool hardware, int bitrate);
  bool Configure(int bitrate);
  void ReadHeader();
  bool Collect();
  void Pump(double ms);
  void SetCodecValue(const GUID& property, VARIANT value);

  template <typename T>
  using Com = Microsoft::WRL::ComPtr<T>;
  Com<IMFTransform> transform_;
  Com<IMFMediaEventGenerator> events_;
  Com<ICodecAPI> codec_;
  bool async_ = false;
  bool provides_samples_ = false;
  DWORD input_id_ = 0, output_id_ = 0;
  UINT32 output_size_ = 0;
  int width_ = 0, height_ = 0, frame_rate_ = 30;
  int need_input_ = 0;
  std::string name_;
  std::vector<uint8_t> header_;
  std::vector<uint8_t> output_;
  LONGLONG sample_time_ = 0;
  bool key_ = false;
  bool got_output_ = false;
};

}  // namespace wf_windows
