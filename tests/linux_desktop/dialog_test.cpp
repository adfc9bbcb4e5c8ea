// The approval question and the information message as real windows on the X display, answered
// by another program (xdotool) with keys and clicks, the time-out, and no display at all.
#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <sstream>
#include <string>

#include "desktop_fixture.h"
#include "native/linux/desktop/message_box.h"

// Fontconfig keeps its configuration for the life of the process, and Cairo some data of every
// X connection it drew on; neither is ours to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libcairo.so\n";
}

namespace wayfern::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The id of the window with exactly this title, once it is shown.
std::string FindWindow(const std::string& title) {
  auto found = RunChecked({"xdotool", "search", "--sync", "--name", "^" + title + "$"},
                          {.input = "", .limit = std::chrono::seconds(5)});
  if (!found.ok()) return "";
  std::string id = *found;
  return id.substr(0, id.find('\n'));
}

std::map<std::string, int> Geometry(const std::string& window) {
  std::map<std::string, int> values;
  auto shell = RunChecked({"xdotool", "getwindowgeometry", "--shell", window});
  if (!shell.ok()) return values;
  std::istringstream lines(*shell);
  std::string line;
  while (std::getline(lines, line)) {
    auto equals = line.find('=');
    if (equals != std::string::npos) {
      values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    }
  }
  return values;
}

// Clicks the centre of button `from_right` (0: the last button) of the dialog window.
void ClickButton(const std::string& window, int from_right) {
  auto geometry = Geometry(window);
  ASSERT_GT(geometry["WIDTH"], 0);
  using namespace wf_desktop;
  const int x = geometry["X"] + geometry["WIDTH"] - kDialogMargin - kButtonWidth / 2 -
                from_right * (kButtonWidth + kButtonGap);
  const int y = geometry["Y"] + geometry["HEIGHT"] - kDialogMargin - kButtonHeight / 2;
  ASSERT_TRUE(RunChecked({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y),
                          "click", "1"})
                  .ok());
}

std::future<int32_t> Ask(const std::string& title, int32_t timeout_ms = 20000) {
  return std::async(std::launch::async, [=] {
    return wf_ask(title.c_str(),
                  "Allow “Ann’s laptop” to see and control this computer?\n"
                  "Pairing code 123 456",
                  timeout_ms);
  });
}

using DialogTest = DesktopTest;

TEST_F(DialogTest, AnsweredByKeysAndClicks) {
  struct Case {
    const char* title;
    std::vector<std::vector<std::string>> keys;  // xdotool key arguments, in order
    int click_from_right;                        // -1: no click
    int32_t want;
  } cases[] = {
      {"Approve one", {{"y"}}, -1, 1},
      {"Approve two", {{"Return"}}, -1, 0},  // No is the default button
      {"Approve three", {{"Escape"}}, -1, 0},
      {"Approve four", {{"n"}}, -1, 0},
      {"Approve five", {{"Tab"}, {"Return"}}, -1, 1},  // focus moved to Yes
      {"Approve six", {}, 1, 1},                       // click Yes
      {"Approve seven", {}, 0, 0},                     // click No
  };
  for (const auto& c : cases) {
    auto answer = Ask(c.title);
    const std::string window = FindWindow(c.title);
    ASSERT_FALSE(window.empty()) << c.title;
    for (const auto& key : c.keys) {
      std::vector<std::string> args = {"xdotool", "key"};
      args.insert(args.end(), key.begin(), key.end());
      ASSERT_TRUE(RunChecked(args).ok());
    }
    if (c.click_from_right >= 0) ClickButton(window, c.click_from_right);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.title;
    EXPECT_EQ(answer.get(), c.want) << c.title;
  }
}

TEST_F(DialogTest, TimesOutToNo) {
  const auto start = Clock::now();
  auto answer = Ask("Nobody answers", 1500);
  EXPECT_FALSE(FindWindow("Nobody answers").empty());
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 0);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  // The window is gone afterwards.
  auto search = RunCommand({"xdotool", "search", "--name", "^Nobody answers$"});
  ASSERT_TRUE(search.ok());
  EXPECT_EQ(search->output, "");
}

// Prompts come one after another for the life of the agent, each asked from a thread of its
// own: once the first have warmed the caches up, a prompt leaves no memory behind.
TEST_F(DialogTest, PromptsLeaveNoMemoryBehind) {
  mallopt(M_ARENA_MAX, 1);  // every thread's memory in the one arena mallinfo2 counts
  const auto prompt = [] {
    std::async(std::launch::async, [] {
      return wf_ask("Memory", "Allow this viewer?", 100);
    }).get();
  };
  for (int i = 0; i < 12; ++i) prompt();
  const auto before = mallinfo2().uordblks;
  constexpr int kPrompts = 10;
  for (int i = 0; i < kPrompts; ++i) prompt();
  const auto grown = static_cast<long>(mallinfo2().uordblks) - static_cast<long>(before);
  EXPECT_LT(grown / kPrompts, 400) << grown << " bytes after " << kPrompts << " prompts";
}

// Nobody could have answered: an error, not a No, so that the caller can tell.
TEST_F(DialogTest, NoDisplayIsAnErrorAtOnce) {
  const std::string saved = std::getenv("DISPLAY");
  for (const char* display : {"", ":987"}) {
    if (*display == '\0') {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display, 1);
    }
    const auto start = Clock::now();
    EXPECT_EQ(wf_ask("No display", "Nobody can see this.", 90000), -1);
    EXPECT_EQ(std::string(wf_last_error()).rfind("could not connect to the X display", 0), 0u)
        << wf_last_error();
    wf_notify("No display", "Nobody can see this.");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
  setenv("DISPLAY", saved.c_str(), 1);
}

TEST_F(DialogTest, NotifyReturnsWhenDismissed) {
  auto done = std::async(std::launch::async, [] {
    wf_notify("Wayfern could not start", "The data folder cannot be written: ünïcödé ✓");
  });
  EXPECT_FALSE(FindWindow("Wayfern could not start").empty());
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "it waits for the person";
  ASSERT_TRUE(RunChecked({"xdotool", "key", "Return"}).ok());
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(DialogTest, OddTextsAreShown) {
  // Null texts, malformed UTF-8, a very long message: the dialog still comes up and answers.
  auto null_texts = std::async(std::launch::async, [] { return wf_ask(nullptr, nullptr, 300); });
  EXPECT_EQ(null_texts.get(), 0);
  std::string long_text(20000, 'w');
  const std::string title = "Odd \xC3 title";
  auto odd = std::async(std::launch::async,
                        [&] { return wf_ask(title.c_str(), long_text.c_str(), 20000); });
  const std::string window = FindWindow("Odd .* title");
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(RunChecked({"xdotool", "key", "y"}).ok());
  ASSERT_EQ(odd.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(odd.get(), 1);
}

}  // namespace
}  // namespace wayfern::testing
