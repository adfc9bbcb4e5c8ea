/*
 * Checks the clipboard and desktop wrappers against a fake native layer that holds scripted
 * answers and records calls. The clipboard tests cover the conversion between bare LF and CR LF
 * and the change counter. The desktop tests cover how a prompt's time-out is converted and how its
 * outcome becomes yes, no or an error. The fake's state is shared by the process, so the fixture
 * resets it before each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "fake/wf_fake.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"

namespace wayfern::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

using ClipboardTest = PlatformTest;

TEST_F(ClipboardTest, SetWritesEveryLineEndAsCrLf) {
  struct Case {
    std::string_view text;
    std::string native;
  };
  const Case cases[] = {
      {"one\r\ntwo\nthree", "one\r\ntwo\r\nthree"},
      {"\n\n", "\r\n\r\n"},
      {"a\r\r\nb\r", "a\r\r\nb\r"},  // a lone CR is no line end
      {"", ""},
      {std::string_view("pin\0 123456\n", 12), "pin 123456\r\n"},  // NUL left out, text kept
  };
  // One comparison of the whole list also catches a missing, extra or reordered native call.
  for (const Case& c : cases) ClipSet(c.text);
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.native);
  EXPECT_EQ(fake::ClipSets(), expected);
}

TEST_F(ClipboardTest, GetGivesBareLineEnds) {
  // No text at all is an empty optional, which differs from the empty string expected further
  // down.
  EXPECT_FALSE(ClipGet());
  fake::SetClipboard("a\r\nb\r\n\rc\n");
  EXPECT_EQ(ClipGet(), "a\nb\n\rc\n");
  fake::SetClipboard("");
  EXPECT_EQ(ClipGet(), "");
}

TEST_F(ClipboardTest, SequenceMovesOnEveryChange) {
  const std::uint32_t start = ClipSeq();
  ClipSet("x");
  EXPECT_EQ(ClipSeq(), start + 1);
  fake::SetClipboard("y");
  EXPECT_EQ(ClipSeq(), start + 2);
  fake::SetClipSetSucceeds(false);
  ClipSet("z");  // a failure is not reported and changes nothing
  EXPECT_EQ(ClipSeq(), start + 2);
  EXPECT_EQ(ClipGet(), "y");
}

using DesktopTest = PlatformTest;

// "yes", "no", or why the question could not be shown.
std::string Said(const util::Result<bool>& answer) {
  if (!answer) return answer.error().text;
  return *answer ? "yes" : "no";
}

TEST_F(DesktopTest, AskPassesWholeMilliseconds) {
  struct Case {
    util::Duration timeout;
    std::int32_t milliseconds;
  };
  // Fractions are cut off, so 1500.999 ms becomes 1500. Thirty days are 2592000000 ms, above the
  // int32 limit of 2147483647, and are clamped to it.
  const Case cases[] = {
      {90s, 90000},
      {1500999us, 1500},
      {1ms, 1},
      {std::chrono::hours(24 * 30), std::numeric_limits<std::int32_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(Said(Ask("Wayfern", "Allow?", c.timeout)), "no");
  const auto asks = fake::Asks();
  ASSERT_EQ(asks.size(), std::size(cases));
  for (std::size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(asks[i].timeoutMs, cases[i].milliseconds);
}

TEST_F(DesktopTest, AskWithNoTimeLeftAnswersNoWithoutAsking) {
  // The native layer would read 0 ms as no time-out and wait for ever.
  fake::SetAskAnswer(true);
  // 999 us cuts to 0 ms, so it counts as no time left, as do zero and negative values.
  for (util::Duration timeout : {util::Duration(999us), util::Duration(0), util::Duration(-3s),
                                 util::Duration(std::chrono::hours(-24 * 365 * 100))}) {
    EXPECT_EQ(Said(Ask("Wayfern", "Allow?", timeout)), "no") << timeout.count();
  }
  EXPECT_TRUE(fake::Asks().empty());
}

TEST_F(DesktopTest, AskAnswersAndKeepsTheWholeText) {
  fake::SetAskAnswer(true);
  // The explicit lengths carry the text past the NUL; a plain literal would end there.
  EXPECT_EQ(Said(Ask(std::string_view("Way\0fern", 8), std::string_view("Code\0 123 456", 13), 1s)),
            "yes");
  fake::SetAskAnswer(false);
  EXPECT_EQ(Said(Ask("Wayfern", "", 1s)), "no");
  const auto asks = fake::Asks();
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].title, "Wayfern");
  EXPECT_EQ(asks[0].message, "Code 123 456");
}

TEST_F(DesktopTest, AskThatCannotBeShownIsAnErrorNotANo) {
  fake::SetAskAnswer(true);
  // The answer stays set to yes, so a prompt that ignores the display failure would be noticed.
  fake::SetAskUnshown("could not connect to the X display :9");
  EXPECT_EQ(Said(Ask("Wayfern", "Allow?", 90s)), "could not connect to the X display :9");
}

TEST_F(DesktopTest, AskTimesOutToNo) {
  fake::SetAskAnswer(true, 10s);
  EXPECT_EQ(Said(Ask("Wayfern", "Allow?", 50ms)), "no");
}

TEST_F(DesktopTest, WaitingPromptBlocksNoOtherCall) {
  // The fake answers after 600 ms; the two calls below have to return within that time for the
  // check on answered to hold.
  fake::SetAskAnswer(true, 600ms);
  std::atomic<bool> answered = false;
  std::thread prompt([&] {
    EXPECT_EQ(Said(Ask("Wayfern", "Allow?", 90s)), "yes");
    answered = true;
  });
  while (fake::Asks().empty()) std::this_thread::yield();
  // The prompt is recorded by now, so these calls run while the other thread is still waiting in
  // Ask.
  ClipSet("meanwhile");
  KeepAwake(true, true);
  EXPECT_FALSE(answered);
  prompt.join();
  EXPECT_TRUE(answered);
}

TEST_F(DesktopTest, NotificationsPowerAndRightsPassThrough) {
  Init();
  EXPECT_EQ(fake::InitCalls(), 1);
  Notify("Wayfern", std::string_view("line\0two", 8));
  ASSERT_EQ(fake::Notifications().size(), 1u);
  EXPECT_EQ(fake::Notifications()[0].message, "linetwo");
  KeepAwake(true, false);
  KeepAwake(false, true);
  EXPECT_THAT(fake::KeepAwakeCalls(),
              ElementsAre(fake::KeepAwakeCall{1, 0}, fake::KeepAwakeCall{0, 1}));
  WakeDisplay();
  EXPECT_EQ(fake::WakeDisplayCalls(), 1);
  EXPECT_FALSE(IsElevated());
  fake::SetElevated(true);
  EXPECT_TRUE(IsElevated());
}

}  // namespace
}  // namespace wayfern::platform
