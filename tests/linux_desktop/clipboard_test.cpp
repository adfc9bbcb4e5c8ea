// The CLIPBOARD selection in both directions, checked with xclip: plain, Unicode, large (INCR)
// and CR LF texts, the change counter, and texts other programs offer in odd forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "desktop_fixture.h"

namespace wayfern::testing {
namespace {

std::string TakeText(char* text) {
  std::unique_ptr<char, decltype(&wf_free)> owned(text, &wf_free);
  return text != nullptr ? std::string(text) : std::string("<null>");
}

util::Result<std::string> XclipOut(const std::string& target = "") {
  std::vector<std::string> args = {"xclip", "-o", "-selection", "clipboard"};
  if (!target.empty()) {
    args.push_back("-t");
    args.push_back(target);
  }
  return RunChecked(args);
}

// Puts the text on the clipboard with xclip and waits until the change is visible.
void XclipIn(const std::string& text, const std::string& target = "") {
  const uint32_t before = wf_clip_seq();
  std::vector<std::string> args = {"xclip", "-i", "-selection", "clipboard"};
  if (!target.empty()) {
    args.push_back("-t");
    args.push_back(target);
  }
  auto ran = RunChecked(args, {.input = text});
  ASSERT_TRUE(ran.ok()) << ran.error().text;
  ASSERT_TRUE(WaitFor([&] { return wf_clip_seq() != before; })) << "xclip took no ownership";
}

std::string BigText(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += "line " + std::to_string(i) + " – ünïcödé €\r\n";
  }
  text.resize(size);
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80 ||
         static_cast<unsigned char>(text.back()) >= 0xC0) {
    text.pop_back();  // no sequence cut in half
  }
  return text;
}

const std::string kTexts[] = {
    "plain ASCII text", "é€ß中😀α Ωπσ שלום", "two\r\nlines\r\n", "", BigText(1 << 20),
};

using ClipboardTest = DesktopTest;

TEST_F(ClipboardTest, EmptyServerHasNoText) {
  Xvfb fresh({.width = 640, .height = 480, .monitors = XvfbMonitors::kOne});
  ASSERT_TRUE(fresh.Start().ok());
  EXPECT_EQ(TakeText(wf_clip_get()), "<null>");
}

TEST_F(ClipboardTest, OurTextReachesOtherPrograms) {
  for (const auto& text : kTexts) {
    ASSERT_EQ(wf_clip_set(text.c_str()), 1);
    auto out = XclipOut();
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_TRUE(*out == text) << text.substr(0, 40) << " (" << text.size() << " bytes), got "
                              << out->size();
    EXPECT_EQ(TakeText(wf_clip_get()), text) << "read back from our own ownership";
  }
  ASSERT_EQ(wf_clip_set("Grüße"), 1);
  auto targets = XclipOut("TARGETS");
  ASSERT_TRUE(targets.ok());
  for (const char* target : {"UTF8_STRING", "STRING", "TEXT", "TARGETS", "TIMESTAMP"}) {
    EXPECT_NE(targets->find(target), std::string::npos) << target;
  }
  auto latin1 = XclipOut("STRING");
  ASSERT_TRUE(latin1.ok());
  EXPECT_EQ(*latin1,
            "Gr\xFC\xDF"
            "e");
  EXPECT_FALSE(XclipOut("image/png").ok()) << "other types are refused";
}

TEST_F(ClipboardTest, OtherProgramsTextReachesUs) {
  for (const auto& text : kTexts) {
    if (text.empty()) continue;  // xclip offers nothing for empty input
    XclipIn(text);
    EXPECT_TRUE(TakeText(wf_clip_get()) == text)
        << text.substr(0, 40) << " (" << text.size() << " bytes)";
  }
  XclipIn(
      "Gr\xFC\xDF"
      "e",
      "STRING");
  EXPECT_EQ(TakeText(wf_clip_get()), "Grüße");
}

TEST_F(ClipboardTest, SequenceMovesOnEveryChange) {
  uint32_t seen = wf_clip_seq();
  ASSERT_EQ(wf_clip_set("one"), 1);
  EXPECT_NE(wf_clip_seq(), seen) << "our own change counts at once";
  seen = wf_clip_seq();
  ASSERT_EQ(wf_clip_set("one"), 1);
  EXPECT_NE(wf_clip_seq(), seen) << "the same text again is a change too";
  seen = wf_clip_seq();
  EXPECT_EQ(wf_clip_seq(), seen) << "reading the number changes nothing";
  TakeText(wf_clip_get());
  EXPECT_EQ(wf_clip_seq(), seen) << "reading the text changes nothing";
  XclipIn("two");
  EXPECT_NE(wf_clip_seq(), seen);
  seen = wf_clip_seq();
  XclipIn("two");
  EXPECT_NE(wf_clip_seq(), seen);
  seen = wf_clip_seq();
  ASSERT_EQ(wf_clip_set("three"), 1);
  const uint32_t after_set = wf_clip_seq();
  EXPECT_NE(after_set, seen);
  // Our own ownership change is counted once, not again when its event arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(wf_clip_seq(), after_set);
}

TEST_F(ClipboardTest, HostileAndOddTexts) {
  // Null is the empty text.
  ASSERT_EQ(wf_clip_set(nullptr), 1);
  EXPECT_EQ(TakeText(wf_clip_get()), "");
  // Malformed UTF-8 from us is repaired before anybody sees it.
  ASSERT_EQ(wf_clip_set("bad \xC3 byte \xFF end"), 1);
  EXPECT_EQ(TakeText(wf_clip_get()), "bad \xEF\xBF\xBD byte \xEF\xBF\xBD end");
  // From others: malformed UTF-8 is repaired, an embedded NUL ends the text.
  XclipIn("left \xE2\x82 right");
  EXPECT_EQ(TakeText(wf_clip_get()), "left \xEF\xBF\xBD right");
  XclipIn(std::string("before\0after", 12));
  EXPECT_EQ(TakeText(wf_clip_get()), "before");
  // A picture only: no text.
  XclipIn("\x89PNG\r\n\x1a\n", "image/png");
  EXPECT_EQ(TakeText(wf_clip_get()), "<null>");
  // Far over 1 MB in both directions: served and read in INCR chunks.
  const std::string huge = BigText(9 << 20);
  ASSERT_EQ(wf_clip_set(huge.c_str()), 1);
  auto out = RunChecked({"xclip", "-o", "-selection", "clipboard"},
                        {.input = "", .limit = std::chrono::seconds(30)});
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_TRUE(*out == huge) << out->size() << " of " << huge.size();
  const std::string big = BigText(3 << 20);
  XclipIn(big);
  EXPECT_TRUE(TakeText(wf_clip_get()) == big);
}

}  // namespace
}  // namespace wayfern::testing
