// Loopback capture under wine, which cannot provide it: with a PulseAudio null sink the capture
// service is missing, without a sound server there is no playback device. WAYFERN_SOUND tells
// which of the two the test runs with ("null-sink" or "none"). Reading is checked against a
// capture client of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "com_object.h"
#include "wf.h"
#include "windows/audio_source.h"

namespace {

TEST(AudioTest, LoopbackCaptureFailsWithTheReason) {
  const char* sound = std::getenv("WAYFERN_SOUND");
  // Stops here when the variable is unset, since building a std::string from null below is
  // undefined.
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(wf_audio_open(), nullptr);
  const std::string error = wf_last_error();
  if (std::string(sound) == "null-sink") {
    EXPECT_EQ(error, "could not capture the PC's sound (0x88890003)");
  } else {
    // rfind with position 0 tests for a prefix; the error code that follows may vary.
    EXPECT_EQ(error.rfind("this PC has no sound output (0x", 0), 0u) << error;
  }
  // Null is what a failed open returns, so closing it has to be tolerated.
  wf_audio_close(nullptr);
}

// Packets of stereo frames waiting to be read; a packet of frames with flags, or a failure.
struct Packet {
  // Two floats make one frame, which is why the fake reports size() / 2.
  std::vector<float> samples;  // interleaved left, right
  DWORD flags = 0;
  HRESULT failure = S_OK;
};

// Stands in for the device's capture client. A packet stays at the front, and the pointer from
// GetBuffer points into its samples, until ReleaseBuffer removes it. A packet with a failure makes
// GetNextPacketSize return that code once it reaches the front.
class FakeCapture : public wf_test::ComObject<IAudioCaptureClient> {
 public:
  std::deque<Packet> packets;
  int released = 0;

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    return Answer(iid, __uuidof(IAudioCaptureClient), out);
  }
  STDMETHODIMP GetNextPacketSize(UINT32* frames) override {
    if (!packets.empty() && FAILED(packets.front().failure)) return packets.front().failure;
    *frames = packets.empty() ? 0 : static_cast<UINT32>(packets.front().samples.size() / 2);
    return S_OK;
  }
  STDMETHODIMP GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) override {
    // Needs a queued packet: the reader has to see a nonzero size from GetNextPacketSize first, as
    // front() on an empty deque is undefined.
    Packet& packet = packets.front();
    *data = reinterpret_cast<BYTE*>(packet.samples.data());
    *frames = static_cast<UINT32>(packet.samples.size() / 2);
    *flags = packet.flags;
    return S_OK;
  }
  STDMETHODIMP ReleaseBuffer(UINT32) override {
    // The frame count is ignored and the whole packet goes, so released counts packets, not
    // frames.
    packets.pop_front();
    ++released;
    return S_OK;
  }
};

class AudioReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = new FakeCapture;
    audio = wf_windows::AudioSourceReading(capture);
  }
  void TearDown() override {
    // The test gives up its own reference last, so capture is still valid while the source closes.
    wf_audio_close(audio);
    capture->Release();
  }
  FakeCapture* capture = nullptr;
  WFAudio* audio = nullptr;
  // Room for 4800 stereo frames, filled with -1 so that samples the read did not touch can be
  // recognised.
  std::vector<float> buffer = std::vector<float>(2 * 4800, -1.0f);
};

TEST_F(AudioReadTest, EverythingQueuedComesAtOnceAndSilenceAsZeros) {
  // The packets hold 2 + 3 + 1 = 6 frames. The nines carry the silent flag, so their contents must
  // be ignored and zeros written instead.
  capture->packets = {{{0.5f, -0.5f, 0.25f, -0.25f}},
                      {{9, 9, 9, 9, 9, 9}, AUDCLNT_BUFFERFLAGS_SILENT},
                      {{0.125f, 0.75f}}};
  ASSERT_EQ(wf_audio_read(audio, buffer.data(), 4800), 6);
  const std::vector<float> want = {0.5f, -0.5f, 0.25f, -0.25f, 0, 0, 0, 0, 0, 0, 0.125f, 0.75f};
  EXPECT_EQ(std::vector<float>(buffer.begin(), buffer.begin() + 12), want);
  EXPECT_EQ(buffer[12], -1.0f) << "nothing written past the frames read";
}

TEST_F(AudioReadTest, NothingPlayingGivesZeroAfterAbout20ms) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wf_audio_read(audio, buffer.data(), 4800), 0);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  // The bounds are loose because timers and scheduling are not exact.
  EXPECT_GE(waited, 15);
  EXPECT_LT(waited, 200);
}

TEST_F(AudioReadTest, APacketLargerThanTheBufferIsNotSplit) {
  capture->packets = {{std::vector<float>(2 * 480, 0.5f)}};
  // 480 frames do not fit into 100, so the read gives 0 and leaves the packet queued and
  // unreleased for the next call.
  EXPECT_EQ(wf_audio_read(audio, buffer.data(), 100), 0);
  EXPECT_EQ(capture->released, 0);
  EXPECT_EQ(capture->packets.size(), 1u);
  EXPECT_EQ(wf_audio_read(audio, buffer.data(), 480), 480) << "it waits for a larger buffer";
}

TEST_F(AudioReadTest, AFailingDeviceStopsTheCapture) {
  capture->packets = {{{0.5f, 0.5f}}, {{}, 0, AUDCLNT_E_DEVICE_INVALIDATED}};
  // One good frame comes before the failure, yet the read as a whole reports -1 and not 1.
  EXPECT_EQ(wf_audio_read(audio, buffer.data(), 4800), -1);
  EXPECT_STREQ(wf_last_error(), "sound capture stopped (0x88890004)");
}

}  // namespace
