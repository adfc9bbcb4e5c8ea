// One private X server for a whole test program (3840x1080, two monitors side by side), started
// by the first test that needs it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "support/xvfb.h"
#include "wf.h"

namespace wayfern::testing {

inline Xvfb& SharedXvfb() {
  static Xvfb server;  // stopped when the program ends
  static bool started = [] {
    auto status = server.Start();
    if (!status.ok()) ADD_FAILURE() << status.error().text;
    wf_init();
    return status.ok();
  }();
  (void)started;
  return server;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SharedXvfb().running()) << SharedXvfb().Log(); }

  static void SetLayout(const std::string& layout, const std::string& variant = "") {
    std::vector<std::string> args = {"setxkbmap", layout};
    if (!variant.empty()) {
      args.push_back("-variant");
      args.push_back(variant);
    }
    auto set = RunChecked(args);
    ASSERT_TRUE(set.ok()) << set.error().text;
  }
};

}  // namespace wayfern::testing
