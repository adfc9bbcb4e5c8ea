/*
 * Checks how native monitor lists become ordered Display values, how H.264 data is searched for
 * parameter sets, and how a video source wraps native capture. The video tests script the fake
 * first, because opening a source takes up that script; they then drive the source and compare the
 * returned values and the fake's record of native calls. The fake's state is shared, so the
 * fixture resets it before each test, and record 0 is the first source opened since the reset.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "fake/wf_fake.h"
#include "platform/display.h"
#include "platform/video.h"

namespace wayfern::platform {
namespace {

using ::testing::ElementsAre;
using Bytes = util::Bytes;

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

// adapter, output, x, y, w, h, primary, rotation
wf_display Native(int adapter, int output, int x, int y, int primary) {
  return wf_display{adapter, output, x, y, 1920, 1080, primary, 0};
}

// Reduces monitors to their (adapter, output) pairs, which stay the same however the list is
// sorted and so show the resulting order.
std::vector<std::pair<std::int64_t, std::int64_t>> Order(const std::vector<Display>& displays) {
  std::vector<std::pair<std::int64_t, std::int64_t>> order;
  for (const Display& display : displays) order.emplace_back(display.adapter, display.output);
  return order;
}

using DisplaysTest = PlatformTest;

TEST_F(DisplaysTest, PrimaryFirstThenLeftToRightKeepingNativeOrderForEqualX) {
  struct Case {
    const char* name;
    std::vector<wf_display> native;
    std::vector<std::pair<std::int64_t, std::int64_t>> order;  // (adapter, output)
  };
  // Stacked monitors share an x, so their native order decides and y is not looked at: in the
  // third case the lower one, at y 1080, stays ahead of the upper one. Without a primary the order
  // is by x alone: 0, 1920, 3840.
  const Case cases[] = {
      {"primary on the right",
       {Native(0, 0, -1920, 0, 0), Native(0, 1, 0, 0, 1)},
       {{0, 1}, {0, 0}}},
      {"stacked, upper first natively",
       {Native(0, 0, 1920, 0, 0), Native(0, 1, 0, 0, 1), Native(1, 0, 1920, 1080, 0)},
       {{0, 1}, {0, 0}, {1, 0}}},
      {"stacked, lower first natively",
       {Native(0, 0, 1920, 1080, 0), Native(0, 1, 0, 0, 1), Native(1, 0, 1920, 0, 0)},
       {{0, 1}, {0, 0}, {1, 0}}},
      {"no primary at all",
       {Native(0, 0, 3840, 0, 0), Native(0, 1, 0, 0, 0), Native(0, 2, 1920, 0, 0)},
       {{0, 1}, {0, 2}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::SetDisplays(c.native);
    auto displays = Displays();
    ASSERT_TRUE(displays.ok()) << displays.error().text;
    EXPECT_EQ(Order(*displays), c.order);
    // Index is the place in the sorted list, not the native position.
    for (std::size_t i = 0; i < displays->size(); ++i) EXPECT_EQ((*displays)[i].Index, i);
  }
}

TEST_F(DisplaysTest, CopiesEveryField) {
  fake::SetDisplays({wf_display{2, 3, -1280, 200, 1280, 1024, 0, 90}});
  auto displays = Displays();
  ASSERT_TRUE(displays.ok());
  EXPECT_THAT(*displays, ElementsAre(Display{.Index = 0,
                                             .X = -1280,
                                             .Y = 200,
                                             .W = 1280,
                                             .H = 1024,
                                             .Primary = false,
                                             .Rotation = 90,
                                             .adapter = 2,
                                             .output = 3}));
}

TEST_F(DisplaysTest, NoneIsAnError) {
  fake::SetDisplays({});
  auto displays = Displays();
  ASSERT_FALSE(displays.ok());
  EXPECT_EQ(displays.error().text, "no monitor found");
}

TEST_F(DisplaysTest, ReportsAtMostEight) {
  std::vector<wf_display> many;
  // Outputs 0 to 11 run from right to left, x 21120 down to 0. The list is cut to outputs 0 to 7
  // before sorting, so output 7 at x 7680 comes first; sorting before the cut would put output 11
  // there.
  for (int i = 0; i < 12; ++i) many.push_back(Native(0, i, 1920 * (11 - i), 0, 0));
  fake::SetDisplays(many);
  auto displays = Displays();
  ASSERT_TRUE(displays.ok());
  ASSERT_EQ(displays->size(), 8u);
  EXPECT_EQ(displays->front().output, 7);  // the leftmost of the first eight native entries
}

TEST(HasParamSetsTest, FindsASequenceParameterSetBehindAnyStartCode) {
  struct Case {
    const char* name;
    Bytes data;
    bool found;
  };
  // The unit type is the first byte behind the start code & 0x1f: 0x67 and 0x27 both give 7 (SPS),
  // 0x65 gives 5 (IDR), 0x68 gives 8 (PPS). An SPS counts only when at least one more byte follows
  // its type byte, so the case that ends in 0x67 is not found.
  const Case cases[] = {
      {"empty", {}, false},
      {"three-byte start code, SPS", {0, 0, 1, 0x67, 0x42}, true},
      {"four-byte start code, SPS", {0, 0, 0, 1, 0x67, 0x42}, true},
      {"type from the low five bits only", {0, 0, 1, 0x27, 0x42}, true},
      {"IDR slice only", {0, 0, 1, 0x65, 0x88, 0x84}, false},
      {"PPS only", {0, 0, 0, 1, 0x68, 0xce}, false},
      {"SPS behind an access unit delimiter",
       {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x42},
       true},
      {"start code right behind an empty unit", {0, 0, 1, 0, 0, 1, 0x67, 0x42}, true},
      {"SPS unit type as the last byte", {0x11, 0, 0, 1, 0x67}, false},
      {"truncated start code", {0x65, 0x88, 0, 0}, false},
      {"type 7 without a start code", {0, 1, 0x67, 0x42, 0x00}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasParamSets(c.data), c.found) << c.name;
  }
}

const Bytes kHeader = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce};
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
// Holds an SPS but no PPS; the SPS alone is enough for the picture to go out unchanged.
const Bytes kIdrWithSps = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88};
const Bytes kSlice = {0, 0, 0, 1, 0x41, 0x9a};

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

// Scripts the fake and opens a source on it. A failed open is reported and gives nullptr, so
// callers must check the pointer before using it.
std::unique_ptr<VideoSource> Open(fake::VideoScript script) {
  fake::ScriptVideo(std::move(script));
  auto source =
      OpenVideo(Display{.W = 1920, .H = 1080}, 1920, 30, 4000000, Encoders::HardwareFirst);
  EXPECT_TRUE(source.ok()) << source.error().text;
  return source.ok() ? std::move(source).value() : nullptr;
}

using VideoTest = PlatformTest;

TEST_F(VideoTest, HeaderGoesInFrontOfKeyPicturesWithoutOne) {
  struct Case {
    const char* name;
    fake::VideoStep step;
    Bytes header;
    Bytes expected;
    int headerCalls;
  };
  // The native header is asked for just when a key picture has no SPS. An empty header then leaves
  // the picture as it was, though the call still counts.
  const Case cases[] = {
      {"key without SPS", fake::VideoStep::Picture(kIdr, true), kHeader, Concat(kHeader, kIdr), 1},
      {"key with SPS", fake::VideoStep::Picture(kIdrWithSps, true), kHeader, kIdrWithSps, 0},
      {"not a key", fake::VideoStep::Picture(kSlice, false), kHeader, kSlice, 0},
      {"key, encoder without a header", fake::VideoStep::Picture(kIdr, true), {}, kIdr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    auto source = Open(fake::VideoScript{.steps = {c.step}, .header = c.header});
    ASSERT_TRUE(source);
    auto sample = source->Next();
    ASSERT_TRUE(sample.ok()) << sample.error().text;
    ASSERT_TRUE(sample->has_value());
    EXPECT_EQ((*sample)->Data, c.expected);
    EXPECT_EQ((*sample)->Key, c.step.key);
    EXPECT_EQ(fake::Videos().at(0).headerCalls, c.headerCalls);
  }
}

TEST_F(VideoTest, NextTurnsNativeResultsIntoValuesAndErrors) {
  // A result code outside the known ones is handled as a failure and carries the native text.
  fake::VideoStep unknown;
  unknown.result = 7;
  unknown.error = "capture: odd result";
  auto source = Open(fake::VideoScript{.steps = {fake::VideoStep::Nothing(),
                                                 fake::VideoStep::Failure("capture was lost"),
                                                 fake::VideoStep::Resized(), unknown}});
  ASSERT_TRUE(source);

  auto nothing = source->Next();
  // No new picture is a success without a value, so callers can tell it from an error.
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());

  auto failure = source->Next();
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error().text, "capture was lost");
  EXPECT_FALSE(IsResized(failure.error()));

  // A size change arrives as an error of its own kind; callers can tell it by IsResized instead of
  // the text.
  auto resized = source->Next();
  ASSERT_FALSE(resized.ok());
  EXPECT_TRUE(IsResized(resized.error()));
  EXPECT_EQ(resized.error().text, "the monitor changed size");

  auto odd = source->Next();
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().text, "capture: odd result");
}

TEST_F(VideoTest, PicturesAreCopiedBeforeTheNextCall) {
  const Bytes second = {0, 0, 1, 0x41, 0x01, 0x02, 0x03, 0x04, 0x05};
  auto source = Open(fake::VideoScript{
      .steps = {fake::VideoStep::Picture(kSlice, false), fake::VideoStep::Picture(second, false)}});
  ASSERT_TRUE(source);
  auto first = source->Next();
  auto next = source->Next();  // the fake frees the first picture's buffer here
  ASSERT_TRUE(first.ok() && next.ok());
  EXPECT_EQ((*first)->Data, kSlice);
  EXPECT_EQ((*next)->Data, second);
}

TEST_F(VideoTest, OpenPassesTheMonitorAndSettings) {
  fake::ScriptVideo(fake::VideoScript{.encoder = "x264 (software)", .width = 1280, .height = 720});
  const Display display{.Index = 1,
                        .X = -1920,
                        .Y = 10,
                        .W = 1920,
                        .H = 1080,
                        .Primary = true,
                        .Rotation = 90,
                        .adapter = 1,
                        .output = 2};
  // 5 << 32 is 21474836480, whose low 32 bits are all zero: plain truncation would ask for 0
  // bit/s, while clamping gives 2147483647.
  auto source = OpenVideo(display, 1280, 30, std::int64_t{5} << 32, Encoders::SoftwareOnly);
  ASSERT_TRUE(source.ok()) << source.error().text;
  // The size comes from the native source, not from the 1920x1080 of the monitor.
  EXPECT_EQ((*source)->Size(), std::make_pair(1280, 720));
  wf_video_encoder(nullptr);  // the native text is per thread and reused; the copy is not
  EXPECT_EQ((*source)->Encoder(), "x264 (software)");

  const fake::VideoRecord record = fake::Videos().at(0);
  EXPECT_EQ(record.display.adapter, 1);
  EXPECT_EQ(record.display.output, 2);
  EXPECT_EQ(record.display.x, -1920);
  EXPECT_EQ(record.display.y, 10);
  EXPECT_EQ(record.display.w, 1920);
  EXPECT_EQ(record.display.h, 1080);
  // Primary and Rotation were set to true and 90 above, yet 0 arrives: the native open gets the
  // position, size and ids alone.
  EXPECT_EQ(record.display.primary, 0);
  EXPECT_EQ(record.display.rotation, 0);
  EXPECT_EQ(record.maxLongSide, 1280);
  EXPECT_EQ(record.fps, 30);
  EXPECT_EQ(record.bitrate, std::numeric_limits<std::int32_t>::max());  // saturated, not wrapped
  EXPECT_EQ(record.softwareOnly, 1);
}

TEST_F(VideoTest, OpenFailureCarriesTheNativeText) {
  fake::ScriptVideo(fake::VideoScript{.openError = "no H.264 encoder could be started"});
  auto source = OpenVideo(Display{.W = 640, .H = 480}, 1920, 30, 1000000, Encoders::HardwareFirst);
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().text, "no H.264 encoder could be started");
  EXPECT_EQ(fake::Videos().at(0).softwareOnly, 0);
}

TEST_F(VideoTest, ControlsReachTheSourceUntilItIsClosedOnce) {
  auto source = Open(fake::VideoScript{});
  ASSERT_TRUE(source);
  source->SetBitrate(2500000);
  source->SetBitrate(-5);
  source->ForceKeyframe();
  source->SetCursorVisible(true);
  source->SetCursorVisible(false);
  source->Close();
  source->Close();
  // After Close the controls do nothing and Next fails without a native call, so the record keeps
  // two bitrates, one forced key and no Next.
  source->SetBitrate(1);
  source->ForceKeyframe();
  EXPECT_FALSE(source->Next().ok());
  // The destructor finds the source closed and must not close it again.
  source.reset();

  const fake::VideoRecord record = fake::Videos().at(0);
  EXPECT_THAT(record.bitrates, ElementsAre(2500000, -5));
  EXPECT_EQ(record.forceKeys, 1);
  EXPECT_THAT(record.showCursor, ElementsAre(1, 0));
  EXPECT_EQ(record.closes, 1);
  EXPECT_EQ(record.nextCalls, 0);
}

TEST_F(VideoTest, DestroyingAnOpenSourceClosesIt) {
  Open(fake::VideoScript{}).reset();
  EXPECT_EQ(fake::Videos().at(0).closes, 1);
}

}  // namespace
}  // namespace wayfern::platform
