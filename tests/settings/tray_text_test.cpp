// The tray's state sentence, first matching row wins.
#include <gtest/gtest.h>

#include "app/tray.h"

namespace wayfern {
namespace {

// A named viewer beats the state, so "online" with Laptop reads "Laptop is connected".
// "connecting" and "refused" both read as offline, while an unconfigured host reads as not signed
// in even though its state is "offline". A write failure never replaces the sentence: it is added
// after a line break.
TEST(TrayTextTest, FirstMatchingRowWinsAndAWriteFailureFollowsIt) {
  const std::string kFull = "The file /d/settings.json.tmp could not be written: no space left.";
  struct Case {
    std::string viewer, state;
    bool allow, configured;
    std::string writeFailure, text;
  };
  std::vector<Case> cases = {
      {"Laptop", "online", true, true, "", "Wayfern: Laptop is connected"},
      {"", "online", true, true, "", "Wayfern: this computer can be reached"},
      {"", "online", false, true, "", "Wayfern: online, not accepting connections"},
      {"", "connecting", true, true, "", "Wayfern: offline"},
      {"", "refused", true, true, "", "Wayfern: offline"},
      {"", "offline", true, false, "", "Wayfern: not signed in"},
      {"", "online", true, true, kFull, "Wayfern: this computer can be reached\n" + kFull},
      {"Laptop", "online", true, true, kFull, "Wayfern: Laptop is connected\n" + kFull},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh status, so nothing carries over between rows.
    host::Status status;
    status.Viewer = c.viewer;
    status.State = c.state;
    status.AllowControl = c.allow;
    status.Configured = c.configured;
    EXPECT_EQ(app::TrayText(status, c.writeFailure), c.text) << c.state << " " << c.viewer;
  }
}

}  // namespace
}  // namespace wayfern
