/*
 * Checks that the audio source turns native capture results into frame counts and errors, and that
 * the Opus encoder accepts exactly 960 stereo frames per packet. The audio tests set up the fake
 * native layer, open a source and then look at what the fake recorded. The Opus tests work with
 * libopus itself, whose decoder confirms that a packet holds a full 20 ms.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <vector>

#include "fake/wf_fake.h"
#include "platform/audio.h"
#include "platform/opus.h"

namespace wayfern::platform {
namespace {

using ::testing::ElementsAre;

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

TEST_F(AudioTest, ReadsStereoFramesInPiecesAndReportsFailures) {
  fake::ScriptAudio(
      fake::AudioScript{.steps = {fake::AudioStep{.samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                                  fake::AudioStep{.error = "sound capture stopped"}}});
  auto source = OpenAudio();
  ASSERT_TRUE(source.ok()) << source.error().text;

  std::vector<float> buffer(7, 0.0f);  // three frames and one sample no frame fills
  auto first = (*source)->Read(buffer);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 3);
  EXPECT_THAT(buffer, ElementsAre(1, 2, 3, 4, 5, 6, 0));

  auto second = (*source)->Read(buffer);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 2);
  EXPECT_THAT(std::vector<float>(buffer.begin(), buffer.begin() + 4), ElementsAre(7, 8, 9, 10));

  // All ten samples were handed out as 3 and 2 frames, so this call meets the scripted error step.
  auto failure = (*source)->Read(buffer);
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error().text, "sound capture stopped");

  auto empty = (*source)->Read(std::span<float>());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0);
  // The native capacity is counted in frames: 7 floats / 2 channels = 3. The empty span still
  // reaches the native layer, with capacity 0.
  EXPECT_THAT(fake::Audios().at(0).capacities, ElementsAre(3, 3, 3, 0));
}

TEST_F(AudioTest, OpenFailureCarriesTheNativeText) {
  fake::ScriptAudio(fake::AudioScript{.openError = "no sound device to record from"});
  auto source = OpenAudio();
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().text, "no sound device to record from");
}

TEST_F(AudioTest, ClosesTheNativeSourceOnce) {
  auto source = OpenAudio();
  ASSERT_TRUE(source.ok());
  (*source)->Close();
  (*source)->Close();
  std::vector<float> buffer(2);
  EXPECT_FALSE((*source)->Read(buffer).ok());
  // Destroying a source that was closed already must not close the native one again, so the count
  // below stays 1.
  source->reset();
  EXPECT_EQ(fake::Audios().at(0).closes, 1);
}

std::vector<float> Tone(std::size_t samples) {
  std::vector<float> tone(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    // i / 2 is integer division, so samples 0 and 1 share frame 0 and both channels carry the same
    // 440 Hz sine.
    tone[i] =
        0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i / 2) / 48000));
  }
  return tone;
}

TEST(OpusTest, EncodesExactlyTwentyMilliseconds) {
  auto encoder = NewOpusEncoder(160000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().text;
  // An empty input, 959 frames, 961 frames and two whole packets are all refused; input is neither
  // padded nor split.
  for (std::size_t count : {0u, 1918u, 1922u, 3840u}) {
    auto packet = encoder->Encode(Tone(count));
    ASSERT_FALSE(packet.ok()) << count;
    EXPECT_EQ(packet.error().text, "opus: need 960 stereo frames");
  }

  OpusDecoder* decoder = nullptr;
  int status = 0;
  decoder = opus_decoder_create(48000, 2, &status);
  ASSERT_EQ(status, OPUS_OK);
  const std::vector<float> tone = Tone(1920);
  const std::uint8_t* buffer = nullptr;
  for (int round = 0; round < 3; ++round) {
    auto packet = encoder->Encode(tone);
    ASSERT_TRUE(packet.ok()) << packet.error().text;
    ASSERT_GT(packet->size(), 0u);
    ASSERT_LE(packet->size(), 1500u);
    if (buffer != nullptr) {
      EXPECT_EQ(packet->data(), buffer);  // one reused output buffer
    }
    buffer = packet->data();
    std::vector<float> decoded(1920);
    // 960 is both the room per channel in decoded (1920 / 2) and the expected result, 48000 * 0.02
    // s.
    EXPECT_EQ(opus_decode_float(decoder, packet->data(), static_cast<opus_int32>(packet->size()),
                                decoded.data(), 960, 0),
              960);
  }
  opus_decoder_destroy(decoder);
}

TEST(OpusTest, CloseIsIdempotentAndLaterEncodesFail) {
  auto encoder = NewOpusEncoder(64000);
  ASSERT_TRUE(encoder.ok());
  OpusEncoder moved = std::move(*encoder);
  encoder->Close();  // the moved-from encoder holds nothing
  moved.Close();
  moved.Close();
  auto packet = moved.Encode(Tone(1920));
  ASSERT_FALSE(packet.ok());
  EXPECT_EQ(packet.error().text, "opus: encode failed");
}

TEST(OpusTest, BitrateSetterReachesLibopus) {
  int status = 0;
  ::OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &status);
  ASSERT_EQ(status, OPUS_OK);
  EXPECT_EQ(wf_opus_set_bitrate(encoder, 96000), OPUS_OK);
  opus_int32 bitrate = 0;
  // Asks libopus for the value it stored, so a setter that returns OPUS_OK without effect would
  // fail here.
  opus_encoder_ctl(encoder, OPUS_GET_BITRATE(&bitrate));
  EXPECT_EQ(bitrate, 96000);
  EXPECT_NE(wf_opus_set_bitrate(encoder, -7), OPUS_OK);
  opus_encoder_destroy(encoder);
  EXPECT_EQ(wf_opus_set_bitrate(nullptr, 96000), OPUS_BAD_ARG);
}

}  // namespace
}  // namespace wayfern::platform
