// Skip pictures for unchanged refreshes: decoded by libavcodec between the encoder's own pictures,
// they repeat the last picture exactly and leave the stream free of errors.
#include "linux/media/h264_skip_picture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "h264_decoder.h"
#include "linux/media/h264_encoder.h"
#include "linux/media/h264_nal.h"
#include "native/wf.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace {

using wayfern::testing::H264Decoder;
using wayfern::testing::kNalIdr;
using wayfern::testing::NalTypes;
using wf_media::EncoderChoice;
using wf_media::H264Encoder;
using wf_media::KeyRequest;

// Tall enough for libx264 to cut the picture into several slices, each of which is renumbered.
constexpr int kWidth = 160, kHeight = 128;

// A textured NV12 picture that differs everywhere from one step to the next, so that a picture
// predicted from the wrong reference shows.
std::vector<uint8_t> Picture(int step) {
  std::vector<uint8_t> nv12(kWidth * kHeight * 3 / 2);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      nv12[y * kWidth + x] = static_cast<uint8_t>(32 + ((x * 3 + y * 5 + step * 11) % 160));
    }
  }
  for (int i = kWidth * kHeight; i < static_cast<int>(nv12.size()); i += 2) {
    nv12[i] = static_cast<uint8_t>(100 + (i + step * 7) % 40);
    nv12[i + 1] = static_cast<uint8_t>(120 - (i / 2 + step) % 30);
  }
  return nv12;
}

double MeanDifference(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& nv12) {
  double sum = 0;
  for (int i = 0; i < kWidth * kHeight; ++i) sum += std::abs(decoded[i] - nv12[i]);
  return sum / (kWidth * kHeight);
}

// Steps: 'K' a new picture as key frame, 'P' a new picture, 'S' the same picture again.
// The frame number field of libx264's streams has 4 bits, so runs of 16 or more wrap it.
struct Scenario {
  const char* name;
  std::string steps;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

std::string Repeat(char step, int count) { return std::string(static_cast<size_t>(count), step); }

const Scenario kScenarios[] = {
    {"single skips between pictures", "KSPSPSPSPPS"},
    {"several in a row", "KPSSSPSSSSSPP"},
    {"runs that wrap the frame number", "KP" + Repeat('S', 17) + "P" + Repeat('S', 40) + "PP" +
                                            Repeat('S', 15) + "P" + Repeat('S', 16) + "P"},
    {"across IDRs", "KSSSSKSSPSSKPS" + Repeat('S', 20) + "KSP"},
    {"encoder pictures wrap the frame number after skips", "KSS" + Repeat('P', 40) + "SP"},
};

class SkipPictureStream : public testing::TestWithParam<Scenario> {};

// Checks what a decoder takes on trust: every picture is a reference picture, numbered one
// after the previous modulo MaxFrameNum, IDRs from 0.
class FrameNumbers {
 public:
  void Check(const std::vector<uint8_t>& access_unit, const std::vector<uint8_t>& header) {
    const auto format = wf_media::ReadSkipFormat(header.data(), header.size());
    ASSERT_TRUE(format.has_value());
    const int modulo = 1 << format->log2_max_frame_num;
    wf_media::ForEachNal(
        access_unit.data(), access_unit.size(),
        [&](uint8_t type, size_t, size_t payload, size_t end) {
          if (type != wf_media::kNalSlice && type != wf_media::kNalIdr) return;
          std::vector<uint8_t> nal(access_unit.begin() + payload, access_unit.begin() + end);
          EXPECT_NE(nal[0] >> 5, 0) << "not a reference picture";
          int frame_num = -1, pps_id = -1;
          ASSERT_TRUE(wf_media::ShiftFrameNum(&nal, 0, nal.size(), format->log2_max_frame_num, 0,
                                              &frame_num, &pps_id));
          EXPECT_EQ(frame_num, type == wf_media::kNalIdr ? 0 : (previous_ + 1) % modulo);
          current_ = frame_num;
        });
    previous_ = current_;
  }

 private:
  int previous_ = -1, current_ = -1;
};

TEST_P(SkipPictureStream, DecodesToTheLastRealPictureWithoutErrors) {
  H264Encoder encoder;
  ASSERT_TRUE(encoder.Open(kWidth, kHeight, 30, 2'000'000, EncoderChoice::kSoftwareOnly))
      << wf_last_error();
  H264Decoder decoder;
  FrameNumbers numbers;
  std::vector<uint8_t> last_real;
  int picture = 0;
  const std::string& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + " '" + steps[i] + "'");
    const std::vector<uint8_t> nv12 = Picture(picture);
    if (steps[i] == 'S') {
      ASSERT_EQ(encoder.EncodeUnchanged(nv12.data()), 1);
      EXPECT_FALSE(encoder.key());
      // A skip picture, not a real encode: one slice of a few bytes.
      EXPECT_EQ(NalTypes(encoder.output()), (std::vector<int>{1}));
      EXPECT_LT(encoder.output().size(), 16u);
    } else {
      const std::vector<uint8_t> next = Picture(++picture);
      ASSERT_EQ(
          encoder.Encode(next.data(), steps[i] == 'K' ? KeyRequest::kKeyFrame : KeyRequest::kNone),
          1);
      EXPECT_EQ(encoder.key(), steps[i] == 'K');
    }
    numbers.Check(encoder.output(), encoder.header());
    ASSERT_TRUE(decoder.Decode(encoder.output()));
    ASSERT_EQ(decoder.width(), kWidth);
    ASSERT_EQ(decoder.height(), kHeight);
    const std::vector<uint8_t> decoded = decoder.Planes();
    if (steps[i] == 'S') {
      EXPECT_TRUE(decoded == last_real) << "the repeated picture differs from the last real one";
    } else {
      // The encoder's own pictures still predict from the right reference.
      EXPECT_LT(MeanDifference(decoded, Picture(picture)), 2.0);
      last_real = decoded;
    }
  }
  EXPECT_TRUE(decoder.complaints().empty())
      << decoder.complaints().size() << " complaints, the first: " << decoder.complaints()[0];
}

INSTANTIATE_TEST_SUITE_P(Streams, SkipPictureStream, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The very first refresh of a stream has nothing to repeat yet: it is encoded for real.
TEST(SkipPictures, NothingToRepeatEncodesForReal) {
  H264Encoder encoder;
  ASSERT_TRUE(encoder.Open(kWidth, kHeight, 30, 2'000'000, EncoderChoice::kSoftwareOnly));
  ASSERT_EQ(encoder.EncodeUnchanged(Picture(0).data()), 1);
  EXPECT_TRUE(encoder.key());
  EXPECT_GT(encoder.output().size(), 100u);
}

// The SPS and PPS of libx264 opened with other settings.
std::vector<uint8_t> X264Header(const char* preset, const char* params) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = kWidth;
  context->height = kHeight;
  context->time_base = AVRational{1, 30};
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(context->priv_data, "preset", preset, 0);
  av_opt_set(context->priv_data, "x264-params", params, 0);
  std::vector<uint8_t> header;
  if (avcodec_open2(context, codec, nullptr) == 0) {
    header.assign(context->extradata, context->extradata + context->extradata_size);
  }
  avcodec_free_context(&context);
  return header;
}

// Only streams whose every relevant choice is understood get skip pictures; the rest is
// encoded for real.
TEST(SkipPictures, OnlyUnderstoodStreamsQualify) {
  struct Case {
    const char* preset;
    const char* params;
    bool usable;
  };
  const Case cases[] = {
      {"ultrafast", "", true},
      {"ultrafast", "cabac=1", false},       // arithmetic coding
      {"ultrafast", "ref=2", false},         // two references
      {"ultrafast", "bframes=1", false},     // picture order counts sent with each slice
      {"ultrafast", "weightp=1", false},     // weighted prediction
      {"ultrafast", "interlaced=1", false},  // fields
      {"medium", "", false},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> header = X264Header(c.preset, c.params);
    ASSERT_FALSE(header.empty()) << c.preset << " " << c.params;
    EXPECT_EQ(wf_media::ReadSkipFormat(header.data(), header.size()).has_value(), c.usable)
        << c.preset << " " << c.params;
  }
}

TEST(SkipPictures, DamagedHeadersAreNotUsed) {
  std::vector<uint8_t> header = X264Header("ultrafast", "");
  ASSERT_TRUE(wf_media::ReadSkipFormat(header.data(), header.size()).has_value());
  // Cut short at every length: never read past the end, never taken for a usable stream
  // unless both sets are complete.
  for (size_t length = 0; length + 1 < header.size(); ++length) {
    wf_media::ReadSkipFormat(header.data(), length);
  }
  const std::vector<std::vector<uint8_t>> hostile = {
      {},
      {0, 0, 1},
      {0, 0, 0, 1, 0x67},                       // SPS with nothing in it
      {0, 0, 0, 1, 0x67, 0, 0, 0, 0, 0, 0, 0},  // endless Exp-Golomb prefix
      {0, 0, 0, 1, 0x68, 0xff, 0xff},           // PPS without SPS
  };
  for (const auto& bytes : hostile) {
    EXPECT_FALSE(wf_media::ReadSkipFormat(bytes.data(), bytes.size()).has_value());
  }
  // The same set twice: which one a slice means cannot be told.
  std::vector<uint8_t> doubled = header;
  doubled.insert(doubled.end(), header.begin(), header.end());
  EXPECT_FALSE(wf_media::ReadSkipFormat(doubled.data(), doubled.size()).has_value());
}

// Rewriting the frame number keeps the start-code emulation prevention right when the new value
// makes or breaks a run of zero bytes, and wraps at the field's width.
TEST(SkipPictures, FrameNumberRewriteKeepsEmulationPrevention) {
  struct Case {
    std::vector<uint8_t> nal;  // header byte onwards, escaped
    int log2_max_frame_num;
    int shift;
    std::vector<uint8_t> expected;
    int frame_num;
  };
  // Slice header bits: first_mb 0 ("1"), slice type 5 ("00110"), PPS 0 ("1"), frame_num.
  const Case cases[] = {
      // 16-bit frame_num 0xffff + 1 = 0: two zero bytes then 00 need an emulation byte.
      {{0x41, 0x9b, 0xff, 0xfe, 0x00, 0x01, 0x80},
       16,
       1,
       {0x41, 0x9a, 0x00, 0x00, 0x03, 0x00, 0x01, 0x80},
       0},
      // and back: the emulation byte goes away.
      {{0x41, 0x9a, 0x00, 0x00, 0x03, 0x00, 0x01, 0x80},
       16,
       0xffff,
       {0x41, 0x9b, 0xff, 0xfe, 0x00, 0x01, 0x80},
       0xffff},
      // 4-bit frame_num 15 + 3 wraps to 2; the bits around it stay.
      {{0x41, 0x9b, 0xea}, 4, 3, {0x41, 0x9a, 0x4a}, 2},
      // no shift: unchanged
      {{0x41, 0x9b, 0xea}, 4, 0, {0x41, 0x9b, 0xea}, 15},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> nal = c.nal;
    int frame_num = -1, pps_id = -1;
    ASSERT_TRUE(wf_media::ShiftFrameNum(&nal, 0, nal.size(), c.log2_max_frame_num, c.shift,
                                        &frame_num, &pps_id));
    EXPECT_EQ(nal, c.expected);
    EXPECT_EQ(frame_num, c.frame_num);
    EXPECT_EQ(pps_id, 0);
  }
  // A long run of zeros after the field: the rewrite reaches to the first non-zero byte past it.
  auto escaped = [](std::vector<uint8_t> rbsp) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (const uint8_t byte : rbsp) {
      if (zeros == 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      out.push_back(byte);
    }
    return out;
  };
  std::vector<uint8_t> tail(100, 0);
  tail.push_back(0x80);
  std::vector<uint8_t> before = {0x41, 0x9b, 0xea}, after = {0x41, 0x9a, 0x4a};
  before.insert(before.end(), tail.begin(), tail.end());
  after.insert(after.end(), tail.begin(), tail.end());
  std::vector<uint8_t> nal = escaped(before);
  int long_frame_num = -1, long_pps_id = -1;
  ASSERT_TRUE(wf_media::ShiftFrameNum(&nal, 0, nal.size(), 4, 3, &long_frame_num, &long_pps_id));
  EXPECT_EQ(nal, escaped(after));
  EXPECT_EQ(long_frame_num, 2);

  std::vector<uint8_t> truncated = {0x41, 0x9b};
  int frame_num = 0, pps_id = 0;
  EXPECT_FALSE(
      wf_media::ShiftFrameNum(&truncated, 0, truncated.size(), 16, 1, &frame_num, &pps_id));
}

}  // namespace
