// The desktop services outlive their X server: calls fail quietly while it is gone, and work
// again once a server answers, instead of Xlib ending the process.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/xvfb.h"
#include "wf.h"

namespace wayfern::testing {
namespace {

// The services this process uses all at once, each on its own connection.
struct Answers {
  int32_t injected = -1;
  bool clipboardSet = false;
  std::string clipboard;
  int32_t cursorVisible = -1;
};

Answers UseEveryService() {
  Answers answers;
  wf_input move{};
  move.kind = WF_INPUT_MOVE;
  move.x = 10;
  move.y = 20;
  answers.injected = wf_inject(&move, 1);
  answers.clipboardSet = wf_clip_set("lost server") == 1;
  if (char* text = wf_clip_get()) {
    answers.clipboard = text;
    wf_free(text);
  }
  std::uint64_t serial = 0;
  int32_t width = 0, height = 0, hotX = 0, hotY = 0;
  double scale = 0;
  wf_cursor_shape(&serial, &width, &height, &hotX, &hotY, &answers.cursorVisible, &scale);
  return answers;
}

TEST(LostServerTest, ServicesFailQuietlyWhileTheServerIsGoneAndRecover) {
  wf_init();
  XvfbOptions options;
  options.monitors = XvfbMonitors::kOne;
  options.width = 1280;
  options.height = 720;
  {
    Xvfb first(options);
    ASSERT_TRUE(first.Start().ok()) << first.Log();
    std::string display = first.display();
    Answers before = UseEveryService();
    EXPECT_EQ(before.injected, 1);
    EXPECT_TRUE(before.clipboardSet);
    EXPECT_EQ(before.clipboard, "lost server");

    first.Stop();
    // The same display name as before, now with nobody behind it: the open connections are lost.
    setenv("DISPLAY", display.c_str(), 1);
    // Injected input has no answer in X, so a request that still fits the socket's buffer counts
    // as sent; only the services with answers can tell.
    Answers during = UseEveryService();
    EXPECT_FALSE(during.clipboardSet);
    EXPECT_EQ(during.clipboard, "");
    EXPECT_EQ(during.cursorVisible, 0);
  }

  Xvfb second(options);
  ASSERT_TRUE(second.Start().ok()) << second.Log();
  Answers after = UseEveryService();
  EXPECT_EQ(after.injected, 1);
  EXPECT_TRUE(after.clipboardSet);
  EXPECT_EQ(after.clipboard, "lost server");
}

}  // namespace
}  // namespace wayfern::testing
