// The CLIPBOARD selection in both directions, checked with xclip: plain, Unicode, large (INCR)
// and CR LF texts, the change counter, and texts other programs offer in odd forms.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

// Before the X headers, whose macros (Status, None) clash with our names.
#include "desktop_fixture.h"

#include <X11/Xlib.h>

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

// About `size` bytes of whole lines ending in `eol`; the same lines whatever the line end.
std::string BigText(std::size_t size, const std::string& eol) {
  std::string text;
  text.reserve(size + size / 8);
  for (std::size_t i = 0; i * 32 < size; ++i) {
    text += "line " + std::to_string(i) + " – ünïcödé €" + eol;
  }
  return text;
}

// A text as the native interface has it (CR LF) and as X programs have it (LF).
struct Text {
  std::string native, x;
};

const Text kTexts[] = {
    {"plain ASCII text", "plain ASCII text"},
    {"é€ß中😀α Ωπσ שלום", "é€ß中😀α Ωπσ שלום"},
    {"two\r\nlines\r\n", "two\nlines\n"},
    {"\r\n\r\nlone \r stays\r", "\n\nlone \r stays\r"},
    {"", ""},
    {BigText(1 << 20, "\r\n"), BigText(1 << 20, "\n")},
};

using ClipboardTest = DesktopTest;

TEST_F(ClipboardTest, EmptyServerHasNoText) {
  Xvfb fresh({.width = 640, .height = 480, .monitors = XvfbMonitors::kOne});
  ASSERT_TRUE(fresh.Start().ok());
  EXPECT_EQ(TakeText(wf_clip_get()), "<null>");
}

TEST_F(ClipboardTest, OurTextReachesOtherPrograms) {
  for (const auto& text : kTexts) {
    ASSERT_EQ(wf_clip_set(text.native.c_str()), 1);
    auto out = XclipOut();
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_TRUE(*out == text.x) << text.x.substr(0, 40) << " (" << text.x.size() << " bytes), got "
                                << out->size();
    EXPECT_TRUE(TakeText(wf_clip_get()) == text.native) << "read back from our own ownership";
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
    if (text.x.empty()) continue;  // xclip offers nothing for empty input
    XclipIn(text.x);
    EXPECT_TRUE(TakeText(wf_clip_get()) == text.native)
        << text.x.substr(0, 40) << " (" << text.x.size() << " bytes)";
  }
  // A text that already has CR LF in X keeps it, without a second CR.
  XclipIn("dos\r\nand unix\nmixed");
  EXPECT_EQ(TakeText(wf_clip_get()), "dos\r\nand unix\r\nmixed");
  XclipIn(
      "Gr\xFC\xDF"
      "e",
      "STRING");
  EXPECT_EQ(TakeText(wf_clip_get()), "Grüße");
}

// An owner that never answers costs a read about 100 ms in all, and taking the clipboard over
// meanwhile does not wait for that read.
TEST_F(ClipboardTest, SilentOwnerHoldsUpNothing) {
  using Clock = std::chrono::steady_clock;
  Display* silent = XOpenDisplay(nullptr);
  ASSERT_NE(silent, nullptr);
  const Window window = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), window, CurrentTime);
  XSync(silent, False);  // and never reads an event again
  for (bool set_meanwhile : {false, true}) {
    const auto start = Clock::now();
    auto read = std::async(std::launch::async, [] {
      std::string text = TakeText(wf_clip_get());
      return std::make_pair(text, Clock::now());
    });
    Clock::time_point set_done{};
    if (set_meanwhile) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(wf_clip_set("taken over"), 1);
      set_done = Clock::now();
    }
    const auto [text, read_done] = read.get();
    // On a loaded machine the read may start only after the change; then it reads our text.
    if (!set_meanwhile || text != "taken over") {
      EXPECT_EQ(text, "<null>");
    }
    EXPECT_LT(read_done - start, std::chrono::milliseconds(400));
    if (set_meanwhile) {
      EXPECT_LT(set_done, read_done) << "the change waited for the read";
    }
  }
  EXPECT_EQ(TakeText(wf_clip_get()), "taken over");
  XCloseDisplay(silent);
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
  const std::string huge = BigText(9 << 20, "\n");
  ASSERT_EQ(wf_clip_set(huge.c_str()), 1);
  auto out = RunChecked({"xclip", "-o", "-selection", "clipboard"},
                        {.input = "", .limit = std::chrono::seconds(30)});
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_TRUE(*out == huge) << out->size() << " of " << huge.size();
  XclipIn(BigText(3 << 20, "\n"));
  EXPECT_TRUE(TakeText(wf_clip_get()) == BigText(3 << 20, "\r\n"));
}

}  // namespace
}  // namespace wayfern::testing
