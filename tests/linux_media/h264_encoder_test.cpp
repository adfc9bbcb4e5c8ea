// The libavcodec H.264 encoder on its own: what it produces is decoded back with libavcodec.
#include "linux/media/h264_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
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
std::vector<uint8_t> Noise(uint32_t seed, int width = kWidth, int height = kHeight) {
  std::vector<uint8_t> nv12(width * height * 3 / 2, 128);
  for (int i = 0; i < width * height; ++i) {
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

// A desktop that changes now and then gives pictures far apart, each of which may spend the bits
// of its whole interval. A viewer's first low estimates drop the rate twenty-fold right after a
// busy start; each full-screen colour change must still show in its colour within two pictures
// (the change or the refresh after it), at the low rate and after the rate climbs back.
TEST(H264Encoder, ColourChangesShowCorrectlyAfterASharpBitrateDrop) {
  constexpr int kW = 1920, kH = 1080;
  H264Encoder encoder;
  ASSERT_TRUE(encoder.Open(kW, kH, 30, 9'500'000, EncoderChoice::kSoftwareOnly));
  H264Decoder decoder;
  double now = 0;
  for (int i = 0; i < 6; ++i, now += 1000.0 / 30) {
    const KeyRequest key = i == 0 ? KeyRequest::kKeyFrame : KeyRequest::kNone;
    ASSERT_EQ(encoder.Encode(Noise(i + 1, kW, kH).data(), key, now), 1);
    ASSERT_TRUE(decoder.Decode(encoder.output()));
  }
  struct Change {
    uint8_t r, g, b;
    int bitrate;    // set just before the change; 0: unchanged
    double gap_ms;  // until the next change, with a refresh every 500 ms in between
  };
  const Change changes[] = {
      {255, 255, 255, 400'000, 300}, {200, 30, 30, 0, 800},
      {20, 160, 60, 0, 200},         {0, 0, 0, 0, 600},
      {250, 200, 0, 0, 700},         {90, 90, 90, 0, 1200},
      {40, 90, 200, 4'000'000, 400}, {230, 230, 230, 0, 200},
      {120, 0, 160, 0, 500},
  };
  // Coding noise, which varies a little with the encoder's threads on a loaded machine (up to 8
  // levels seen). A starved picture is far off: mid-grey (128) or the old colour.
  constexpr int kTolerance = 12;
  const std::pair<int, int> kPoints[] = {{960, 540}, {8, 8}, {1910, 1070}, {300, 900}};
  std::vector<uint8_t> solid(kW * kH * 3 / 2);
  for (size_t c = 0; c < std::size(changes); ++c) {
    const Change& change = changes[c];
    SCOPED_TRACE("change " + std::to_string(c));
    const int y = wf_luma(change.r, change.g, change.b);
    const int u = wf_chroma_u(change.r, change.g, change.b);
    const int v = wf_chroma_v(change.r, change.g, change.b);
    std::fill(solid.begin(), solid.begin() + kW * kH, y);
    for (size_t i = kW * kH; i < solid.size(); i += 2) {
      solid[i] = u;
      solid[i + 1] = v;
    }
    if (change.bitrate > 0) encoder.SetBitrate(change.bitrate);
    ASSERT_EQ(encoder.Encode(solid.data(), KeyRequest::kNone, now), 1);
    ASSERT_TRUE(decoder.Decode(encoder.output()));
    auto shown = [&] {
      for (const auto& [px, py] : kPoints) {
        if (std::abs(decoder.Y(px, py) - y) > kTolerance ||
            std::abs(decoder.U(px, py) - u) > kTolerance ||
            std::abs(decoder.V(px, py) - v) > kTolerance) {
          return false;
        }
      }
      return true;
    };
    bool right = shown();
    for (double refresh = 500; refresh < change.gap_ms; refresh += 500) {
      ASSERT_EQ(encoder.EncodeUnchanged(solid.data(), now + refresh), 1);
      ASSERT_TRUE(decoder.Decode(encoder.output()));
      if (refresh == 500) right = right || shown();
      // Once right, the refreshes keep it so.
      if (right) {
        EXPECT_TRUE(shown()) << "refresh at " << refresh << " ms";
      }
    }
    std::string seen;
    for (const auto& [px, py] : kPoints) {
      seen += " " + std::to_string(decoder.Y(px, py)) + "," + std::to_string(decoder.U(px, py)) +
              "," + std::to_string(decoder.V(px, py));
    }
    EXPECT_TRUE(right) << "shown as" << seen << " instead of " << y << "," << u << "," << v;
    now += change.gap_ms;
  }
  EXPECT_TRUE(decoder.complaints().empty()) << decoder.complaints().front();
}

TEST(H264Encoder, ImpossibleSizeFailsWithTheSize) {
  H264Encoder encoder;
  EXPECT_FALSE(encoder.Open(0, 0, 30, 1'000'000, EncoderChoice::kSoftwareOnly));
  EXPECT_STREQ(wf_last_error(), "no H.264 encoder on this PC would start at 0x0");
  EXPECT_EQ(encoder.Encode(Picture(0).data(), KeyRequest::kNone), -1);
}

}  // namespace
