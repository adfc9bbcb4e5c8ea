// The settings page in headless Chromium (page_test.js) against the running agent on Xvfb with a
// PulseAudio null sink and a real wayfern-server on loopback.
#include <cmath>

#include <gmock/gmock.h>

#include "agent_fixture.h"
#include "support/pulse.h"
#include "support/server_process.h"
#include "support/xvfb.h"

namespace wayfern::settings_test {
namespace {

class SettingsPageTest : public AgentFixture {};

std::vector<float> Tone(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 48000) * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * (i / 2) / 48000.0));
  }
  return samples;
}

TEST_F(SettingsPageTest, EveryControlWorksInTheBrowser) {
  testing::Xvfb x({.width = 3840, .height = 1080});
  ASSERT_TRUE(x.Start().ok()) << x.Log();
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.Start().ok()) << pulse.Log();
  ASSERT_TRUE(pulse.Play(Tone(60)).ok());
  testing::ServerProcess server;
  ASSERT_TRUE(server.Start().ok()) << server.Log();
  auto password = server.CreateAccount("ann@example.com", "Ann's office");
  ASSERT_TRUE(password.ok()) << password.error().text;
  std::string setup = folder_.File("Office.wayfern");
  ASSERT_TRUE(server.CreateSetupFile(setup).ok());
  std::string badSetup = folder_.File("not-setup.json");
  std::ofstream(badSetup) << R"({"server":"https://example.org","accessKey":"short"})";

  std::filesystem::create_directories(folder_.File("data"));
  std::ofstream(Data("settings.json")) << util::Json{{"serverURL", server.url()}}.dump();
  ChildProcess agent;
  Start(agent, {"--background"});
  std::string id = State()["id"];
  std::string entry = folder_.File(geteuid() == 0 ? "system/autostart/wayfern.desktop"
                                                  : "config/autostart/wayfern.desktop");
  std::string out = std::string(std::getenv("WAYFERN_BUILD_DIR")) + "/tests/output/settings_page";
  // The browser gets the page as the tray's "Open" would give it: through the desktop's opener.
  EXPECT_EQ(Opened(), "") << "--background opens nothing";
  EXPECT_EQ(Do({{"action", "show"}})["ok"], true);
  ASSERT_TRUE(WaitFor([&] { return !Opened().empty(); }));
  std::string opened = Opened();
  opened.pop_back();  // the line end
  EXPECT_THAT(opened, ::testing::Not(::testing::HasSubstr(token_)));

  std::vector<std::pair<std::string, std::string>> variables = {
      {"PAGE_URL", opened},
      {"DATA_DIR", folder_.File("data")},
      {"DEVICE_ID", id},
      {"SERVER_URL", server.url()},
      {"SERVER_DB", server.databasePath()},
      {"EMAIL", "ann@example.com"},
      {"TEMP_PASSWORD", *password},
      {"SETUP_FILE", setup},
      {"BAD_SETUP_FILE", badSetup},
      {"AUTOSTART_ENTRY", entry},
      {"OUT_DIR", out},
  };
  for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
  auto ran = testing::RunCommand({"node", PAGE_TEST_SCRIPT}, {.limit = std::chrono::seconds(100)});
  ASSERT_TRUE(ran.ok()) << ran.error().text;
  EXPECT_EQ(ran->exitCode, 0) << ran->output << ran->errors << "\nagent:\n"
                              << ReadWholeFile(Data("Wayfern.log"));

  // The page's Quit ended the agent cleanly.
  EXPECT_TRUE(agent.WaitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(agent.exitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(Data("running.json")));
  EXPECT_TRUE(std::filesystem::exists(out + "/settings-light.png"));
  EXPECT_TRUE(std::filesystem::exists(out + "/settings-dark.png"));
  std::string log = ReadWholeFile(Data("Wayfern.log"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(token_)));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("a much better password")));
}

}  // namespace
}  // namespace wayfern::settings_test
