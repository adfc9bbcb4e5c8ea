// Encoder selection and driving, against the fake transform registered for this process: the
// name, the profile fallback, the codec settings, time stamps and key frames.
#include <gtest/gtest.h>

#include <objbase.h>

#include <string>
#include <vector>

#include "fake_encoder.h"
#include "portable/last_error.h"
#include "wf.h"
#include "windows/h264_encoder.h"

namespace {

using wf_test::FakeLog;

class EncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  // Runs after each test, so a fake left registered cannot satisfy the test that expects no
  // encoder, whatever the order.
  void TearDown() override { wf_test::UnregisterFakeEncoder(); }
  // One 4:2:0 picture of 64 * 48 * 3 / 2 = 4608 bytes. The value 99 comes back in first_luma,
  // which shows that the pixels reached the transform.
  std::vector<uint8_t> picture = std::vector<uint8_t>(64 * 48 * 3 / 2, 99);
};

TEST_F(EncoderTest, WithoutAnyEncoderTheOpenFailsWithTheSize) {
  wf_windows::H264Encoder encoder;
  EXPECT_FALSE(encoder.Open(64, 48, 30, 1000000, false));
  EXPECT_STREQ(wf_last_error(), "no H.264 encoder on this PC would start at 64x48");
}

TEST_F(EncoderTest, TheSoftwarePassConfiguresLowLatencyConstantBitrate) {
  wf_test::RegisterFakeEncoder(L"Fake H.264");
  wf_windows::H264Encoder encoder;
  ASSERT_TRUE(encoder.Open(64, 48, 30, 2500000, true)) << wf_last_error();
  // wine's activation objects of process-registered transforms carry no friendly name, so the
  // encoder goes by its kind.
  EXPECT_EQ(encoder.name(), "H.264 encoder (software)");
  EXPECT_EQ(FakeLog().width, 64u);
  EXPECT_EQ(FakeLog().height, 48u);
  // 100 is the High profile. The fake accepts it, so no second profile is tried.
  EXPECT_EQ(FakeLog().profiles_offered, std::vector<uint32_t>{100});
  const std::vector<std::string> settings = {"rate control=0", "mean bitrate=2500000",
                                             "low latency=1", "gop=108000", "b pictures=0"};
  EXPECT_EQ(FakeLog().codec_values, settings);
  // The fake attaches these bytes to the output type when it is set, so the header is known before
  // the first picture.
  EXPECT_EQ(encoder.header(), wf_test::kFakeHeader);

  ASSERT_EQ(encoder.Encode(picture.data(), false), 1);
  EXPECT_EQ(encoder.output(), wf_test::kFakeIdr) << "the first picture is an IDR";
  EXPECT_TRUE(encoder.key());
  ASSERT_EQ(encoder.Encode(picture.data(), false), 1);
  EXPECT_EQ(encoder.output(), wf_test::kFakePicture);
  EXPECT_FALSE(encoder.key());
  encoder.SetBitrate(800000);
  ASSERT_EQ(encoder.Encode(picture.data(), true), 1);
  EXPECT_TRUE(encoder.key());
  EXPECT_EQ(FakeLog().codec_values.back(), "force key=1");
  // The new bitrate is logged before the key request, since SetBitrate was called ahead of the
  // Encode that forced a key.
  EXPECT_EQ(FakeLog().codec_values[FakeLog().codec_values.size() - 2], "mean bitrate=800000");
  // Media Foundation counts in units of 100 ns: 10000000 / 30 gives 333333, and the third picture
  // starts at twice that, 666666.
  const std::vector<int64_t> times = {0, 333333, 666666};
  EXPECT_EQ(FakeLog().sample_times, times);
  EXPECT_EQ(FakeLog().sample_durations, std::vector<int64_t>(3, 333333));
  EXPECT_EQ(FakeLog().first_luma, std::vector<uint8_t>(3, 99));
}

TEST_F(EncoderTest, HighRefusedGivesMainOnTheSameEncoder) {
  wf_test::RegisterFakeEncoder(L"Fake H.264", {.refuse_high_profile = true});
  wf_windows::H264Encoder encoder;
  ASSERT_TRUE(encoder.Open(64, 48, 30, 1000000, false)) << wf_last_error();
  // High (100) comes first and is refused, then Main (77) is accepted.
  const std::vector<uint32_t> offered = {100, 77};
  EXPECT_EQ(FakeLog().profiles_offered, offered);
}

TEST_F(EncoderTest, AStreamChangeTakesTheNewTypeAndItsHeader) {
  wf_test::RegisterFakeEncoder(L"Fake H.264", {.stream_change = true});
  wf_windows::H264Encoder encoder;
  ASSERT_TRUE(encoder.Open(64, 48, 30, 1000000, true)) << wf_last_error();
  EXPECT_EQ(encoder.header(), wf_test::kFakeHeader);
  // The fake reports the change in place of output and keeps its picture, so this call has nothing
  // to return, but the header is already replaced.
  EXPECT_EQ(encoder.Encode(picture.data(), false), 0) << "the change is no output";
  EXPECT_EQ(encoder.header(), wf_test::kFakeChangedHeader);
}

TEST_F(EncoderTest, ALateAccessUnitComesOutAloneWithTheNextPicture) {
  wf_test::RegisterFakeEncoder(L"Fake H.264", {.late_once = true});
  wf_windows::H264Encoder encoder;
  ASSERT_TRUE(encoder.Open(64, 48, 30, 1000000, true)) << wf_last_error();
  // The fake holds the picture but claims once to need more input, so nothing comes out yet.
  EXPECT_EQ(encoder.Encode(picture.data(), false), 0);
  // The second picture finds the first one's output waiting: that comes out, alone.
  ASSERT_EQ(encoder.Encode(picture.data(), false), 1);
  EXPECT_EQ(encoder.output(), wf_test::kFakeIdr);
  EXPECT_TRUE(encoder.key());
  // Output now runs one picture behind: this call returns the second picture while the third goes
  // in, which makes three samples logged after three calls.
  ASSERT_EQ(encoder.Encode(picture.data(), false), 1);
  EXPECT_EQ(encoder.output(), wf_test::kFakePicture);
  EXPECT_FALSE(encoder.key());
  EXPECT_EQ(FakeLog().sample_times.size(), 3u);
}

TEST_F(EncoderTest, AsynchronousHardwareEncodersComeFirstAndAreDrivenByEvents) {
  wf_test::RegisterFakeEncoder(L"Fake H.264", {.hardware = true});
  wf_windows::H264Encoder encoder;
  ASSERT_TRUE(encoder.Open(64, 48, 30, 1000000, false)) << wf_last_error();
  EXPECT_EQ(encoder.name(), "H.264 encoder (hardware)");
  // The fake records this at the start of the stream, so the unlock attribute has to be set before
  // that message is sent.
  EXPECT_TRUE(FakeLog().unlocked);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(encoder.Encode(picture.data(), false), 1) << i;
    EXPECT_EQ(encoder.output(), i == 0 ? wf_test::kFakeIdr : wf_test::kFakePicture);
    EXPECT_EQ(encoder.key(), i == 0);
  }
}

TEST_F(EncoderTest, AnAsynchronousEncoderThatAsksForNothingStops) {
  // With starve the fake does not queue its first request for input, so the encoder waits for an
  // event that does not come.
  wf_test::RegisterFakeEncoder(L"Fake H.264", {.starve = true});
  wf_windows::H264Encoder encoder;
  ASSERT_TRUE(encoder.Open(64, 48, 30, 1000000, true)) << wf_last_error();
  const DWORD start = GetTickCount();
  EXPECT_EQ(encoder.Encode(picture.data(), false), -1);
  // Shows that the call waited for a request before failing. The unsigned subtraction stays right
  // even if the tick count wraps in between.
  EXPECT_GE(GetTickCount() - start, 450u);
  EXPECT_STREQ(wf_last_error(), "the video encoder stopped taking pictures");
}

}  // namespace
