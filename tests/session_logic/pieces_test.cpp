// The session's rules that stand on their own: video openings and the bitrate threshold, sound
// framing, the statistics item, and clipboard parts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/clip_parts.h"
#include "session/control_channel.h"
#include "session/sound_pipeline.h"
#include "session/video_pipeline.h"
#include "tests/session_logic/long_texts.h"

namespace wayfern::host {
namespace {

using platform::Encoders;
using std::chrono::milliseconds;

TEST(VideoOpening, KindsTable) {
  struct Case {
    bool software;
    std::int64_t maxLongSide;
    std::int64_t target;
    std::size_t displays;
    VideoOpening expected;
  };
  const std::vector<Case> cases = {
      {false, 0, 6000000, 1, {2560, 60, 6000000, Encoders::HardwareFirst}},
      {true, 0, 6000000, 1, {1920, 30, 6000000, Encoders::SoftwareOnly}},
      {false, -5, 12000000, 2, {2560, 60, 6000000, Encoders::HardwareFirst}},
      {false, 1280, 18000000, 3, {1280, 60, 6000000, Encoders::HardwareFirst}},
      {true, 1280, 18000001, 3, {1280, 30, 6000000, Encoders::SoftwareOnly}},
      {true, 3840, 400000, 1, {1920, 30, 400000, Encoders::SoftwareOnly}},
      {false, 3840, 400000, 1, {3840, 60, 400000, Encoders::HardwareFirst}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpeningFor(c.software, c.maxLongSide, c.target, c.displays), c.expected)
        << c.software << " " << c.maxLongSide << " " << c.target << " " << c.displays;
  }
}

TEST(VideoOpening, ABitrateChangeCountsWhenItMovesByMoreThanFivePercent) {
  // Two displays: 12 Mbit/s gives 6 each; 12.5 (6.25, +4.2 %) is not passed on, 12.7 (6.35,
  // +5.8 %) is; exactly 5 % is not.
  EXPECT_FALSE(BitrateMoved(6000000, 12500000 / 2));
  EXPECT_TRUE(BitrateMoved(6000000, 12700000 / 2));
  EXPECT_FALSE(BitrateMoved(6000000, 6300000));
  EXPECT_TRUE(BitrateMoved(6000000, 6300001));
  EXPECT_FALSE(BitrateMoved(6000000, 5700000));
  EXPECT_TRUE(BitrateMoved(6000000, 5699999));
  EXPECT_FALSE(BitrateMoved(6000000, 6000000));
}

TEST(SoundFramer, CutsTwentyMillisecondFramesWhateverTheReadSize) {
  util::MonoTime t0{};
  SoundFramer framer(t0);
  std::array<float, kSoundFrameSamples> frame{};
  std::vector<float> tenMs(960, 0.5f);
  framer.Add(tenMs, t0 + milliseconds(10));
  EXPECT_EQ(framer.Pending(), 960u);
  EXPECT_FALSE(framer.TakeFrame(frame));
  framer.Add(tenMs, t0 + milliseconds(20));
  EXPECT_TRUE(framer.TakeFrame(frame));
  EXPECT_EQ(framer.Pending(), 0u);

  std::vector<float> hundredMs(9600);
  for (std::size_t i = 0; i < hundredMs.size(); ++i) hundredMs[i] = static_cast<float>(i);
  framer.Add(hundredMs, t0 + milliseconds(120));
  int frames = 0;
  while (framer.TakeFrame(frame)) {
    EXPECT_EQ(frame[0], static_cast<float>(frames * kSoundFrameSamples));
    ++frames;
  }
  EXPECT_EQ(frames, 5);
  EXPECT_EQ(framer.Pending(), 0u);
}

TEST(SoundFramer, SilenceFillsInAfterSixtyQuietMillisecondsEveryEighteen) {
  util::MonoTime t0{};
  SoundFramer framer(t0);
  std::array<float, kSoundFrameSamples> frame{};
  framer.Add({}, t0 + milliseconds(60));
  EXPECT_EQ(framer.Pending(), 0u);  // not yet more than 60 ms of quiet
  framer.Add({}, t0 + milliseconds(61));
  ASSERT_TRUE(framer.TakeFrame(frame));
  EXPECT_EQ(frame[100], 0.0f);
  framer.Sent(t0 + milliseconds(61));
  framer.Add({}, t0 + milliseconds(78));
  EXPECT_EQ(framer.Pending(), 0u);  // 17 ms after the last packet
  framer.Add({}, t0 + milliseconds(79));
  EXPECT_EQ(framer.Pending(), kSoundFrameSamples);
  ASSERT_TRUE(framer.TakeFrame(frame));
  framer.Sent(t0 + milliseconds(79));

  // A sound that ended part-way is completed with silence once the quiet has lasted.
  framer.Add(std::vector<float>(1000, 1.0f), t0 + milliseconds(100));
  framer.Add({}, t0 + milliseconds(150));
  EXPECT_EQ(framer.Pending(), 1000u);
  framer.Add({}, t0 + milliseconds(161));
  ASSERT_TRUE(framer.TakeFrame(frame));
  EXPECT_EQ(frame[999], 1.0f);
  EXPECT_EQ(frame[1000], 0.0f);
}

TEST(SoundPacket, CounterMostSignificantByteFirstThenOpus) {
  EXPECT_EQ(SoundPacket(1, util::Bytes{0xfc, 0xff}), (util::Bytes{0, 0, 0, 1, 0xfc, 0xff}));
  EXPECT_EQ(SoundPacket(0x01020304, {}), (util::Bytes{1, 2, 3, 4}));
}

TEST(StatsItem, RatesOverTheElapsedTime) {
  EXPECT_EQ(StatsItem("screen", {1920, 1080}, 300, 3000000, 10.0, "x264"),
            "[screen 1920x1080 30fps 2400kbps enc=x264]");
  EXPECT_EQ(StatsItem("screen1", {1280, 720}, 301, 1000, 10.2, "h264_vaapi"),
            "[screen1 1280x720 30fps 1kbps enc=h264_vaapi]");
  EXPECT_EQ(StatsItem("screen2", {0, 0}, 0, 0, 10.0, ""), "[screen2 0x0 0fps 0kbps enc=]");
}

bool ValidUtf8(const std::string& text) {
  return util::DumpJson(text) ==
         util::Json(text).dump(-1, ' ', false, util::Json::error_handler_t::strict);
}

TEST(ClipParts, AWholeClipWhenItFitsElsePartsOnlyForAViewerThatTakesThem) {
  EXPECT_EQ(ClipMessages("hello", 65536, false),
            (std::vector<util::Json>{{{"t", "clip"}, {"s", "hello"}}}));
  EXPECT_EQ(ClipMessages("hello", 65536, true).size(), 1u);
  EXPECT_TRUE(ClipMessages(std::string(70000, 'a'), 65536, false).empty());

  struct Case {
    std::string name;
    std::string text;
    std::size_t max;
  };
  auto mixed = [](std::size_t atLeast) {
    std::string text;
    while (text.size() < atLeast) text += "aé€😀\"\\\n\x01";
    return text;
  };
  const std::vector<Case> cases = {
      {"plain", std::string(1000000, 'a'), 65536},
      {"escapes", std::string(200000, '"'), 65536},
      {"controls", std::string(100000, '\x02'), 65536},
      {"mixed", mixed(300000), 262144},
      {"small messages", mixed(5000), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = ClipMessages(c.text, c.max, true);
    ASSERT_GT(parts.size(), 1u);
    std::string joined;
    ClipAssembly assembly;
    std::optional<std::string> whole;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_LE(util::DumpJson(parts[i]).size(), c.max);
      EXPECT_EQ(parts[i]["t"], "clipPart");
      EXPECT_EQ(parts[i]["more"], i + 1 < parts.size());
      std::string piece = parts[i]["s"].get<std::string>();
      EXPECT_FALSE(piece.empty());
      EXPECT_TRUE(ValidUtf8(piece));
      joined += piece;
      whole = assembly.Add(parts[i]);
      EXPECT_EQ(whole.has_value(), i + 1 == parts.size());
    }
    EXPECT_TRUE(testing::SameText(joined, c.text));
    EXPECT_TRUE(testing::SameText(whole, c.text));
  }
}

TEST(ClipParts, AssemblyRefusesTextsOverTheLimitOrOutOfSequence) {
  auto part = [](int i, std::string s, bool more) {
    return util::Json{{"t", "clipPart"}, {"i", i}, {"s", std::move(s)}, {"more", more}};
  };
  const std::string a(600000, 'a');
  const std::string b(400000, 'b');
  ClipAssembly assembly;
  EXPECT_FALSE(assembly.Add(part(0, a, true)));
  EXPECT_FALSE(assembly.Add(part(1, b + "b", true)));
  EXPECT_FALSE(assembly.Add(part(2, "c", false)));  // 1000002 bytes in all
  EXPECT_FALSE(assembly.Add(part(0, a, true)));
  EXPECT_TRUE(testing::SameText(assembly.Add(part(1, b, false)), a + b));

  // A missing part drops the text; so does a part without a text before it.
  EXPECT_FALSE(assembly.Add(part(0, "x", true)));
  EXPECT_FALSE(assembly.Add(part(2, "y", false)));
  EXPECT_FALSE(assembly.Add(part(1, "z", false)));
  // Part 0 starts afresh; members of the wrong type read as missing.
  EXPECT_FALSE(assembly.Add(part(0, "x", true)));
  EXPECT_TRUE(testing::SameText(assembly.Add(part(0, "new", false)), "new"));
  EXPECT_TRUE(testing::SameText(assembly.Add({{"t", "clipPart"}, {"s", 7}, {"i", "1"}}), ""));
}

}  // namespace
}  // namespace wayfern::host
