/*
 * Checks that input events reach the native layer in one converted batch, that key and pointer
 * queries pass through, and that cursor shapes are copied out when their serial changes. The tests
 * set up the fake native layer, call the wrapper and compare its results or the fake's recorded
 * calls with what is expected. The fake's state is shared, so the fixture resets it before each
 * test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "fake/wf_fake.h"
#include "platform/cursor.h"
#include "platform/input.h"

namespace wayfern::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

using InputTest = PlatformTest;

TEST_F(InputTest, EmptyListMakesNoCall) {
  Inject({});
  EXPECT_THAT(fake::InjectCalls(), IsEmpty());
}

TEST_F(InputTest, OneCallWithEveryFieldConverted) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // The 64-bit coordinates and amounts are clamped to int32, not wrapped: 1 << 40 becomes
  // 2147483647 and its negative becomes -2147483648.
  const std::vector<InputEvent> events = {
      {.Kind = InputKind::Move, .X = -100, .Y = std::int64_t{1} << 40},
      {.Kind = InputKind::Button, .Button = 4, .Down = true},
      {.Kind = InputKind::Wheel, .Amount = -(std::int64_t{1} << 40)},
      {.Kind = InputKind::HWheel, .Amount = 240},
      {.Kind = InputKind::Key, .Down = true, .Scan = 0x4d, .Extended = true},
      {.Kind = InputKind::Char, .Down = false, .Char = u'\uffff'},
      {.Kind = static_cast<InputKind>(9),
       .X = 1},  // unknown kinds go through for the native side to ignore
  };
  fake::SetAccepted(0);  // the accepted count changes nothing
  Inject(events);
  const auto calls = fake::InjectCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The nine values are kind, x, y, button, down, amount, scan, extended and character; fields an
  // event does not set arrive as 0.
  EXPECT_THAT(
      calls[0],
      ElementsAre(wf_input{0, -100, kMax, 0, 0, 0, 0, 0, 0}, wf_input{1, 0, 0, 4, 1, 0, 0, 0, 0},
                  wf_input{2, 0, 0, 0, 0, kMin, 0, 0, 0}, wf_input{3, 0, 0, 0, 0, 240, 0, 0, 0},
                  wf_input{4, 0, 0, 0, 1, 0, 0x4d, 1, 0}, wf_input{5, 0, 0, 0, 0, 0, 0, 0, 0xffff},
                  wf_input{9, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(InputTest, CharKeyAsksTheLayoutOnlyInsideTheBasicPlane) {
  fake::SetCharKey(u'a', 0x1e, false);
  fake::SetCharKey(u'A', 0x1e, true);
  fake::SetCharKey(u'\uffff', 0x10, false);
  struct Case {
    char32_t character;
    CharKeyResult expected;
  };
  // Characters above U+FFFF do not fit one UTF-16 unit and fail without a native query. U+20AC is
  // asked for but has no key in this layout, so it fails after the query.
  const Case cases[] = {
      {U'a', {0x1e, false, true}},        {U'A', {0x1e, true, true}},
      {U'\uffff', {0x10, false, true}},   {U'\u20ac', {0, false, false}},
      {U'\U0001F600', {0, false, false}}, {0x110000, {0, false, false}},
  };
  for (const Case& c : cases) {
    const CharKeyResult result = CharKey(c.character);
    EXPECT_EQ(result.Scan, c.expected.Scan) << std::hex << static_cast<std::uint32_t>(c.character);
    EXPECT_EQ(result.Shift, c.expected.Shift)
        << std::hex << static_cast<std::uint32_t>(c.character);
    EXPECT_EQ(result.Ok, c.expected.Ok) << std::hex << static_cast<std::uint32_t>(c.character);
  }
  EXPECT_THAT(fake::CharKeyQueries(), ElementsAre(u'a', u'A', u'\uffff', u'\u20ac'));
}

TEST_F(InputTest, LayoutAndPointerQueriesPassThrough) {
  fake::SetKeyChar(0x1e, false, true, u'A');
  fake::SetKeyChar(0x35, true, false, u'/');
  EXPECT_EQ(KeyChar(0x1e, false, true), u'A');
  // A key the layout has no character for gives 0.
  EXPECT_EQ(KeyChar(0x1e, false, false), 0);
  EXPECT_EQ(KeyChar(0x35, true, false), u'/');
  EXPECT_FALSE(CapsLock());
  fake::SetCapsLock(true);
  EXPECT_TRUE(CapsLock());
  fake::SetCursorPos(-5, 700);
  EXPECT_EQ(CursorPos(), std::make_pair(-5, 700));
}

fake::Shape TwoByTwo(std::uint8_t tint) {
  std::vector<std::uint8_t> pixels(16, tint);
  return fake::Shape{.bgra = pixels, .width = 2, .height = 2, .hotX = 1, .hotY = 0, .scale = 1.5};
}

using CursorTest = PlatformTest;

TEST_F(CursorTest, SerialTellsNewShapesFromUnchangedOnes) {
  // The serial is passed in as the last one seen and is updated when a new shape comes back;
  // without a shape it keeps its value.
  std::uint64_t serial = 0;
  CursorShapeResult hidden = CursorShape(serial);
  EXPECT_FALSE(hidden.shape);
  EXPECT_FALSE(hidden.visible);
  EXPECT_EQ(serial, 0u);

  const std::uint64_t first = fake::SetCursorShape(TwoByTwo(0x11));
  CursorShapeResult shown = CursorShape(serial);
  ASSERT_TRUE(shown.shape);
  EXPECT_TRUE(shown.visible);
  EXPECT_EQ(serial, first);
  EXPECT_EQ(*shown.shape, (Cursor{.BGRA = std::vector<std::uint8_t>(16, 0x11),
                                  .W = 2,
                                  .H = 2,
                                  .HotX = 1,
                                  .HotY = 0,
                                  .Scale = 1.5}));

  CursorShapeResult unchanged = CursorShape(serial);
  // No shape together with visible means that the caller keeps showing the one it has.
  EXPECT_FALSE(unchanged.shape);
  EXPECT_TRUE(unchanged.visible);

  fake::SetCursorShape(TwoByTwo(0x22));
  CursorShapeResult changed = CursorShape(serial);
  ASSERT_TRUE(changed.shape);
  EXPECT_EQ(changed.shape->BGRA, std::vector<std::uint8_t>(16, 0x22));
  EXPECT_EQ(shown.shape->BGRA,
            std::vector<std::uint8_t>(16, 0x11));  // a copy, not the native buffer

  fake::SetCursorShape(std::nullopt);
  EXPECT_FALSE(CursorShape(serial).visible);
}

TEST_F(CursorTest, ImpossibleSizesAreNoShape) {
  // A zero, a negative, an over-wide and a huge size; 2 * 2^30 pixels of 4 bytes would be 2^33
  // bytes, past what 32 bits can hold.
  for (auto [width, height] : {std::pair{0, 2}, {2, -1}, {257, 2}, {2, 1 << 30}}) {
    fake::Shape shape = TwoByTwo(0x33);
    shape.width = width;
    shape.height = height;
    const std::uint64_t native = fake::SetCursorShape(shape);
    // One behind the native serial, so the shape counts as new and its size is what gets it
    // refused. The serial must stay put, as nothing was taken over.
    std::uint64_t serial = native - 1;
    CursorShapeResult result = CursorShape(serial);
    EXPECT_FALSE(result.shape) << width << "x" << height;
    EXPECT_FALSE(result.visible);
    EXPECT_EQ(serial, native - 1);
  }
}

}  // namespace
}  // namespace wayfern::platform
