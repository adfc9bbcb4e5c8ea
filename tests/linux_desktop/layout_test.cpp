// Characters and keys on the server's current layout, switched with setxkbmap: what
// wf_char_key and wf_key_char report must agree with what the key really types.
#include <gtest/gtest.h>

#include <vector>

#include "desktop_fixture.h"
#include "x_test_client.h"

namespace wayfern::testing {
namespace {

struct CharCase {
  char16_t ch;
  int scan;  // 0: no key types it with at most Shift
  bool shift;
};

struct LayoutCase {
  const char* layout;
  const char* variant;
  std::vector<CharCase> chars;
};

const LayoutCase kLayouts[] = {
    {"us",
     "",
     {{u'a', 0x1E, false},
      {u'A', 0x1E, true},
      {u'1', 0x02, false},
      {u'!', 0x02, true},
      {u'@', 0x03, true},
      {u' ', 0x39, false},
      {u'\r', 0x1C, false},
      {u'\t', 0x0F, false},
      {u'/', 0x35, false},
      {u'*', 0x09, true},
      {u'~', 0x29, true},
      {u'é', 0, false},
      {u'€', 0, false},
      {u'\n', 0, false},
      {0xD83D, 0, false}}},
    {"de",
     "",
     {{u'z', 0x15, false},
      {u'y', 0x2C, false},
      {u'Z', 0x15, true},
      {u'ß', 0x0C, false},
      {u'ä', 0x28, false},
      {u'Ö', 0x27, true},
      {u'"', 0x03, true},
      {u'<', 0x56, false},
      {u'>', 0x56, true},
      // AltGr levels and dead keys: typed by code instead.
      {u'@', 0, false},
      {u'€', 0, false},
      {u'{', 0, false},
      {u'^', 0, false},
      {u'´', 0, false}}},
    {"fr",
     "",
     {{u'a', 0x10, false},
      {u'q', 0x1E, false},
      {u'&', 0x02, false},
      {u'1', 0x02, true},
      {u'é', 0x03, false},
      {u'è', 0x08, false},
      {u'm', 0x27, false},
      {u'ù', 0x28, false},
      {u'@', 0, false},
      {u'^', 0, false}}},
    {"ch",
     "fr",
     {{u'z', 0x15, false},
      {u'è', 0x1A, false},
      {u'ü', 0x1A, true},
      {u'é', 0x27, false},
      {u'@', 0, false},
      {u'€', 0, false}}},
};

using LayoutTest = DesktopTest;

TEST_F(LayoutTest, CharKeyAgreesWithTheLayoutAndWithKeyChar) {
  for (const auto& layout : kLayouts) {
    SetLayout(layout.layout, layout.variant);
    for (const auto& c : layout.chars) {
      int32_t shift = -1;
      const int32_t scan = wf_char_key(static_cast<uint16_t>(c.ch), &shift);
      EXPECT_EQ(scan, c.scan) << layout.layout << " U+" << std::hex << static_cast<int>(c.ch);
      if (scan == 0) {
        EXPECT_EQ(shift, -1) << "the flag is left alone without a key";
        continue;
      }
      EXPECT_EQ(shift, c.shift ? 1 : 0)
          << layout.layout << " U+" << std::hex << static_cast<int>(c.ch);
      // Whatever wf_char_key names must type the character back.
      EXPECT_EQ(wf_key_char(scan, 0, shift), c.ch)
          << layout.layout << " U+" << std::hex << static_cast<int>(c.ch);
    }
    EXPECT_EQ(wf_char_key('a', nullptr) != 0, true) << "a null flag is allowed";
  }
  SetLayout("us");
}

TEST_F(LayoutTest, KeyCharFollowsShiftCapsLockAndDeadKeys) {
  struct KeyCase {
    const char* layout;
    int scan;
    bool extended;
    bool shift;
    char16_t want;
  } cases[] = {
      {"us", 0x1E, false, false, u'a'}, {"us", 0x1E, false, true, u'A'},
      {"us", 0x02, false, true, u'!'},  {"us", 0x39, false, false, u' '},
      {"us", 0x4B, true, false, 0},     // Left arrow types nothing
      {"us", 0x4F, false, false, 0},    // keypad 1 with Num Lock off is End
      {"us", 0x35, true, false, u'/'},  // keypad /
      {"us", 0x3B, false, false, 0},    // F1
      {"us", 0x7F, false, false, 0},    // no such key
      {"de", 0x15, false, false, u'z'}, {"de", 0x0C, false, false, u'ß'},
      {"de", 0x0D, false, false, 0},  // dead acute
      {"de", 0x29, false, false, 0},  // dead circumflex
      {"de", 0x29, false, true, u'°'},  {"fr", 0x10, false, false, u'a'},
      {"fr", 0x03, false, false, u'é'}, {"fr", 0x03, false, true, u'2'},
      {"fr", 0x1A, false, false, 0},  // dead circumflex
  };
  for (const auto& c : cases) {
    SetLayout(c.layout);
    EXPECT_EQ(wf_key_char(c.scan, c.extended, c.shift), c.want)
        << c.layout << " " << std::hex << c.scan << (c.shift ? " shift" : "");
  }
  SetLayout("us");
}

TEST_F(LayoutTest, CapsLockIsReportedAndApplied) {
  SetLayout("us");
  wf_input toggle[] = {{WF_INPUT_KEY, 0, 0, 0, 1, 0, 0x3A, 0, 0},
                       {WF_INPUT_KEY, 0, 0, 0, 0, 0, 0x3A, 0, 0}};
  ASSERT_EQ(wf_caps_lock(), 0);
  ASSERT_EQ(wf_inject(toggle, 2), 2);
  EXPECT_EQ(wf_caps_lock(), 1);
  EXPECT_EQ(wf_key_char(0x1E, 0, 0), u'A');
  EXPECT_EQ(wf_key_char(0x1E, 0, 1), u'a');
  EXPECT_EQ(wf_key_char(0x02, 0, 0), u'1');
  // The lookup of characters does not depend on the lock.
  int32_t shift = -1;
  EXPECT_EQ(wf_char_key('a', &shift), 0x1E);
  EXPECT_EQ(shift, 0);
  ASSERT_EQ(wf_inject(toggle, 2), 2);
  EXPECT_EQ(wf_caps_lock(), 0);
  EXPECT_EQ(wf_key_char(0x1E, 0, 0), u'a');
}

TEST_F(LayoutTest, HeldModifiersDoNotChangeTheAnswers) {
  SetLayout("us");
  wf_input shift_down = {WF_INPUT_KEY, 0, 0, 0, 1, 0, 0x2A, 0, 0};
  wf_input shift_up = shift_down;
  shift_up.down = 0;
  ASSERT_EQ(wf_inject(&shift_down, 1), 1);
  EXPECT_EQ(wf_key_char(0x1E, 0, 0), u'a');
  int32_t shift = -1;
  EXPECT_EQ(wf_char_key('a', &shift), 0x1E);
  EXPECT_EQ(shift, 0);
  ASSERT_EQ(wf_inject(&shift_up, 1), 1);
}

TEST_F(LayoutTest, KeysNamedByCharKeyTypeTheCharacterInAWindow) {
  // The backend's answer checked against an independent client on a layout other than US.
  SetLayout("de");
  TestWindow client(100, 100, 200, 200);
  ASSERT_TRUE(client.ok());
  const std::u16string text = u"zyäöüß#+-.,<>ZYÄ\"!";
  for (char16_t ch : text) {
    int32_t shift = 0;
    const int32_t scan = wf_char_key(static_cast<uint16_t>(ch), &shift);
    ASSERT_NE(scan, 0) << std::hex << static_cast<int>(ch);
    std::vector<wf_input> events;
    if (shift) events.push_back({WF_INPUT_KEY, 0, 0, 0, 1, 0, 0x2A, 0, 0});
    events.push_back({WF_INPUT_KEY, 0, 0, 0, 1, 0, scan, 0, 0});
    events.push_back({WF_INPUT_KEY, 0, 0, 0, 0, 0, scan, 0, 0});
    if (shift) events.push_back({WF_INPUT_KEY, 0, 0, 0, 0, 0, 0x2A, 0, 0});
    wf_inject(events.data(), static_cast<int32_t>(events.size()));
  }
  ASSERT_TRUE(client.PumpUntil([&] { return client.TypedText().size() >= text.size(); }));
  EXPECT_TRUE(client.TypedText() == std::u32string(text.begin(), text.end()));
  SetLayout("us");
}

}  // namespace
}  // namespace wayfern::testing
