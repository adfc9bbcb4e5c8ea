// The libavcodec H.264 encoder on its own: what it produces is decoded back with libavcodec.
#include "linux/media/h264_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h264_decoder.h"
#include "native/wf.h"
#include "portable/picture_convert.h"

namespace {

using wayfern::testing::H264Decoder;
using wayfern::testing::kNalIdr;
using wayfern::testing::kNalPps;
using wayfern::testing::kNalSps;
using wayfern::testing::NalTypes;
using wf_media::EncoderChoice;
using wf_media::H264Encoder;
using wf_media::KeyRequest;

constexpr int kWidth = 320, kHeight = 240;

// An NV12 picture of one colour with a lighter square whose left edge moves with `shift`.
std::vector<uint8_t> Picture(int shift) {
  std::vector<uint8_t> nv12(kWidth * kHeight * 3 / 2);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool square = x >= 40 + shift && x < 120 + shift && y >= 60 && y < 140;
      nv12[y * kWidth + x] = square ? 235 : wf_luma(255, 0, 0);
    }
  }
  for (int i = kWidth * kHeight; i < static_cast<int>(nv12.size()); i += 2) {
    nv12[i] = wf_chroma_u(255, 0, 0);
    nv12[i + 1] = wf_chroma_v(255, 0, 0);
  }
  return nv12;
}

bool Contains(const std::vector<int>& types, int type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

TEST(H264Encoder, SoftwareEncoderNameAndPictures) {
  H264Encoder encoder;
  ASSERT_TRUE(encoder.Open(kWidth, kHeight, 30, 1'000'000, EncoderChoice::kSoftwareOnly))
      << wf_last_error();
  EXPECT_FALSE(encoder.hardware());
  const std::string suffix = " (software)";
  ASSERT_GT(encoder.name().size(), suffix.size());
  EXPECT_EQ(encoder.name().substr(encoder.name().size() - suffix.size()), suffix);
  EXPECT_NE(encoder.name().find("H.264"), std::string::npos) << encoder.name();

  H264Decoder decoder;
  for (int i = 0; i < 10; ++i) {
    const KeyRequest key = i == 0 || i == 6 ? KeyRequest::kKeyFrame : KeyRequest::kNone;
    ASSERT_EQ(encoder.Encode(Picture(i * 4).data(), key), 1) << "picture " << i;
    const auto types = NalTypes(encoder.output());
    const bool idr = Contains(types, kNalIdr);
    EXPECT_EQ(encoder.key(), idr) << "picture " << i;
    // Key frames come exactly when asked for (no scene-cut or periodic ones), each with the
    // parameter sets in front.
    EXPECT_EQ(idr, key == KeyRequest::kKeyFrame) << "picture " << i;
    if (idr) {
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], kNalSps);
      EXPECT_TRUE(Contains(types, kNalPps));
    }
    ASSERT_TRUE(decoder.Decode(encoder.output())) << "picture " << i;
    ASSERT_EQ(decoder.width(), kWidth);
    ASSERT_EQ(decoder.height(), kHeight);
    // The square's left edge sits where it was drawn; red stays red around it.
    EXPECT_NEAR(decoder.Y(40 + i * 4 + 8, 100), 235, 6) << "picture " << i;
    EXPECT_NEAR(decoder.Y(40 + i * 4 - 8, 100), wf_luma(255, 0, 0), 6) << "picture " << i;
    EXPECT_NEAR(decoder.U(10, 10), 102, 4);
    EXPECT_NEAR(decoder.V(10, 10), 240, 4);
  }
  const auto header = NalTypes(encoder.header());
  EXPECT_EQ(header, (std::vector<int>{kNalSps, kNalPps}));
}

// Hardware candidates that do not open (none here: no render node, no CUDA) are passed over.
TEST(H264Encoder, HardwareFirstFallsBackToAWorkingEncoder) {
  H264Encoder encoder;
  ASSERT_TRUE(encoder.Open(kWidth, kHeight, 30, 1'000'000, EncoderChoice::kHardwareFirst))
      << wf_last_error();
  const std::string suffix = encoder.hardware() ? " (hardware)" : " (software)";
  EXPECT_EQ(encoder.name().substr(encoder.name().size() - suffix.size()), suffix);
  EXPECT_EQ(encoder.Encode(Picture(0).data(), KeyRequest::kKeyFrame), 1);
  EXPECT_TRUE(encoder.key());
}

TEST(H264Encoder, BitrateChangesApplyAndNonsenseIsIgnored) {
  H264Encoder encoder;
  // A bitrate of 0 or below is raised to the smallest usable one rather than failing.
  ASSERT_TRUE(encoder.Open(kWidth, kHeight, 30, 0, EncoderChoice::kSoftwareOnly));
  ASSERT_EQ(encoder.Encode(Picture(0).data(), KeyRequest::kKeyFrame), 1);
  encoder.SetBitrate(-5);
  encoder.SetBitrate(0);
  ASSERT_EQ(encoder.Encode(Picture(1).data(), KeyRequest::kNone), 1);

  H264Encoder negative;
  EXPECT_TRUE(negative.Open(kWidth, kHeight, 30, -1'000, EncoderChoice::kSoftwareOnly));
}

// Noise: every picture costs as many bits as the encoder is allowed to spend.
std::vector<uint8_t> Noise(uint32_t seed) {
  std::vector<uint8_t> nv12(kWidth * kHeight * 3 / 2, 128);
  for (int i = 0; i < kWidth * kHeight; ++i) {
    seed = seed * 1664525u + 1013904223u;
    nv12[i] = static_cast<uint8_t>(16 + (seed >> 24) % 220);
  }
  return nv12;
}

// A bitrate change takes effect within a few pictures: a low rate gives much smaller pictures.
TEST(H264Encoder, LowerBitrateGivesSmallerPictures) {
  auto bytes_at = [](int bitrate_after) {
    H264Encoder encoder;
    EXPECT_TRUE(encoder.Open(kWidth, kHeight, 30, 4'000'000, EncoderChoice::kSoftwareOnly));
    size_t total = 0;
    for (int i = 0; i < 30; ++i) {
      if (i == 10) encoder.SetBitrate(bitrate_after);
      EXPECT_EQ(
          encoder.Encode(Noise(i + 1).data(), i == 0 ? KeyRequest::kKeyFrame : KeyRequest::kNone),
          1);
      if (i >= 15) total += encoder.output().size();
    }
    return total;
  };
  EXPECT_LT(bytes_at(200'000) * 4, bytes_at(4'000'000));
}

TEST(H264Encoder, ImpossibleSizeFailsWithTheSize) {
  H264Encoder encoder;
  EXPECT_FALSE(encoder.Open(0, 0, 30, 1'000'000, EncoderChoice::kSoftwareOnly));
  EXPECT_STREQ(wf_last_error(), "no H.264 encoder on this PC would start at 0x0");
  EXPECT_EQ(encoder.Encode(Picture(0).data(), KeyRequest::kNone), -1);
}

}  // namespace
