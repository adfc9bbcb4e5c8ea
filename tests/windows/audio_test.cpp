// Loopback capture under wine, which cannot provide it: with a PulseAudio null sink the capture
// service is missing, without a sound server there is no playback device. WAYFERN_SOUND tells
// which of the two the test runs with ("null-sink" or "none").
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "wf.h"

namespace {

TEST(AudioTest, LoopbackCaptureFailsWithTheReason) {
  const char* sound = std::getenv("WAYFERN_SOUND");
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(wf_audio_open(), nullptr);
  const std::string error = wf_last_error();
  if (std::string(sound) == "null-sink") {
    EXPECT_EQ(error, "could not capture the PC's sound (0x88890003)");
  } else {
    EXPECT_EQ(error.rfind("this PC has no sound output (0x", 0), 0u) << error;
  }
  wf_audio_close(nullptr);
}

}  // namespace
