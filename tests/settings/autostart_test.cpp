// Start at sign-in: the Exec quoting of the desktop entry, and which entry is written and
// reported with and without administrator rights.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "native/fake/wf_fake.h"
#include "platform/autostart.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace wayfern {
namespace {

using testing::ReadWholeFile;

TEST(AutostartExecTest, PathsStayOneLiteralArgument) {
  struct Case {
    std::string path;
    std::optional<std::string> exec;
  };
  // Desktop-entry rules: inside double quotes ", `, $ and \ take a backslash, and the string
  // escaping of the value doubles every backslash once more; % is doubled for field codes.
  std::vector<Case> cases = {
      {"/usr/bin/wayfern", R"("/usr/bin/wayfern" --background)"},
      {"/opt/My Apps/wayfern", R"("/opt/My Apps/wayfern" --background)"},
      {"/a\"b", R"("/a\\"b" --background)"},
      {"/a$HOME`x`", R"("/a\\$HOME\\`x\\`" --background)"},
      {"/a\\b", R"("/a\\\\b" --background)"},
      {"/100%/w", R"("/100%%/w" --background)"},
      {"/it's/w;&|<>", R"("/it's/w;&|<>" --background)"},
      {"/caf\xc3\xa9/w", "\"/caf\xc3\xa9/w\" --background"},
      {"/new\nline", std::nullopt},
      {"/tab\there", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::AutostartExec(c.path), c.exec) << c.path;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", folder_.File("config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (folder_.File("system") + ":/etc/xdg").c_str(), 1);
  }
  void TearDown() override { fake::SetElevated(false); }

  testing::TempDir folder_;
  std::string user_ = folder_.File("config/autostart/wayfern.desktop");
  std::string system_ = folder_.File("system/autostart/wayfern.desktop");
};

TEST_F(AutostartTest, UserEntryWithoutRights) {
  EXPECT_EQ(platform::Autostart(), "");
  ASSERT_TRUE(platform::SetAutostart(true, "/opt/way fern/wayfern").ok());
  EXPECT_EQ(platform::Autostart(), "user");
  EXPECT_THAT(ReadWholeFile(user_),
              ::testing::HasSubstr("\nExec=\"/opt/way fern/wayfern\" --background\n"));
  struct stat info;
  ASSERT_EQ(stat(user_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_FALSE(std::filesystem::exists(system_));
  ASSERT_TRUE(platform::SetAutostart(false, "").ok());
  EXPECT_EQ(platform::Autostart(), "");
  EXPECT_TRUE(platform::SetAutostart(false, "").ok()) << "switching off twice is no error";
}

TEST_F(AutostartTest, SystemEntryWithRightsReplacesTheUsersOne) {
  ASSERT_TRUE(platform::SetAutostart(true, "/usr/bin/wayfern").ok());
  fake::SetElevated(true);
  ASSERT_TRUE(platform::SetAutostart(true, "/usr/bin/wayfern").ok());
  EXPECT_EQ(platform::Autostart(), "admin");
  EXPECT_FALSE(std::filesystem::exists(user_)) << "the agent must not start twice";
  struct stat info;
  ASSERT_EQ(stat(system_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644) << "every user's session reads it";
  ASSERT_TRUE(platform::SetAutostart(false, "").ok());
  EXPECT_EQ(platform::Autostart(), "");
}

TEST_F(AutostartTest, UnwritableSystemFolderFallsBackToTheUser) {
  fake::SetElevated(true);
  std::ofstream(folder_.File("system")) << "a file where the folder should be";
  util::Status status = platform::SetAutostart(true, "/usr/bin/wayfern");
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(
      status.error().text,
      ::testing::StartsWith("Wayfern will start at sign-in, but without administrator rights: "));
  EXPECT_EQ(platform::Autostart(), "user");
  EXPECT_FALSE(platform::SetAutostart(true, "/bad\npath").ok());
}

}  // namespace
}  // namespace wayfern
