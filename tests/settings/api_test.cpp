// The settings server of the running agent: its guards, its answers and its actions, over plain
// sockets so that every header can be what an attacker would send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "agent_fixture.h"

namespace wayfern::settings_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SettingsApiTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    Start(agent_, {"--background"});
    // A first save, so that every refused request below has a file to leave untouched.
    ASSERT_EQ(Do({{"action", "name"}, {"text", "Desk"}})["ok"], true);
    settings_ = ReadWholeFile(Data("settings.json"));
    ASSERT_THAT(settings_, HasSubstr("\"Desk\""));
  }
  void TearDown() override { Quit(agent_); }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  ChildProcess agent_;
  std::string settings_;
};

TEST_F(SettingsApiTest, RunningFileIsOwnerOnlyAndHoldsAFreshToken) {
  struct stat info;
  ASSERT_EQ(stat(Data("running.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_THAT(token_, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(port_, 0);

  std::string first = token_;
  Quit(agent_);
  EXPECT_FALSE(std::filesystem::exists(Data("running.json"))) << "quit removes running.json";
  Start(agent_, {"--background"});
  EXPECT_NE(token_, first) << "every start makes a new token";
  EXPECT_THAT(ReadWholeFile(Data("Wayfern.log")), Not(HasSubstr(token_)));
  EXPECT_THAT(ReadWholeFile(Data("Wayfern.log")), Not(HasSubstr(first)));
}

// Idle connections from any local program, more than the agent may have descriptors (the usual
// 1024): the agent stays up, holds only a few of them, and its page and API still answer.
TEST_F(SettingsApiTest, IdleConnectionsBeyondTheDescriptorLimitLeaveTheAgentAnswering) {
  rlimit own;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr rlim_t kAgentLimit = 1024;
  constexpr int kIdle = 1100;
  if (own.rlim_max < kAgentLimit + kIdle) GTEST_SKIP() << "this process may not open enough";
  Quit(agent_);
  rlimit agentLimit{kAgentLimit, own.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &agentLimit), 0);
  Start(agent_, {"--background"});
  rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  std::vector<int> idle;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kIdle; ++i) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    idle.push_back(socket);
    ASSERT_EQ(connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
  }
  EXPECT_EQ(State()["name"], "Desk");
  HttpReply page = RawHttp(port_, "GET /?k=" + token_ + " HTTP/1.1\r\nHost: " + Host() +
                                      "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  std::size_t held = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(agent_.pid()) + "/fd")) {
    (void)entry;
    ++held;
  }
  EXPECT_LT(held, 200u);
  for (int socket : idle) close(socket);
  setrlimit(RLIMIT_NOFILE, &own);
  EXPECT_TRUE(agent_.Running()) << agent_.Errors();
}

// Requests that must be refused without any change to the settings.
TEST_F(SettingsApiTest, HostileRequestsAreRefusedAndChangeNothing) {
  for (const auto& c : HostileRequests(port_, token_)) {
    HttpReply reply = RawHttp(port_, c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_THAT(reply.head, Not(HasSubstr("Access-Control"))) << c.name;
  }
  EXPECT_EQ(ReadWholeFile(Data("settings.json")), settings_);
  EXPECT_EQ(State()["name"], "Desk");
}

TEST_F(SettingsApiTest, PageCarriesTheTokenAndStrictHeaders) {
  HttpReply page = RawHttp(port_, "GET /?k=" + token_ + " HTTP/1.1\r\nHost: " + Host() +
                                      "\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.head, HasSubstr("Content-Type: text/html; charset=utf-8"));
  EXPECT_THAT(page.head, HasSubstr("Cache-Control: no-store"));
  EXPECT_THAT(page.head, HasSubstr("X-Content-Type-Options: nosniff"));
  EXPECT_THAT(page.head, HasSubstr("Referrer-Policy: no-referrer"));
  EXPECT_THAT(page.head, HasSubstr("Content-Security-Policy: default-src 'none'; style-src "
                                   "'unsafe-inline'; script-src 'unsafe-inline'; connect-src "
                                   "'self'"));
  EXPECT_THAT(page.head, Not(HasSubstr("Access-Control")));
  EXPECT_THAT(page.body, HasSubstr("const KEY = \"" + token_ + "\""));
  EXPECT_THAT(page.body, Not(HasSubstr("{{")));
  EXPECT_THAT(page.body, Not(HasSubstr("src=\"http")));
}

TEST_F(SettingsApiTest, ActionsAnswerAsTheirTableSays) {
  struct Case {
    util::Json action;
    bool ok;
    std::string error;
  };
  std::vector<Case> cases = {
      {{{"action", "password"}, {"text", "12345"}}, false, "Use at least 6 characters."},
      // Five characters in ten bytes are still five.
      {{{"action", "password"}, {"text", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}},
       false,
       "Use at least 6 characters."},
      {{{"action", "frobnicate"}}, false, "unknown action"},
      {{{"action", "setup"}, {"text", "{}"}}, false, "That is not a Wayfern setup file."},
      {{{"action", "setupFile"}, {"text", folder_.File("missing.wayfern")}},
       false,
       "Could not read that file."},
      {{{"action", "signOut"}}, true, ""},
      {{{"action", "signIn"}, {"email", " "}, {"password", "x"}},
       false,
       "Enter your email and password."},
  };
  for (const auto& c : cases) {
    util::Json reply = Do(c.action);
    EXPECT_EQ(reply["ok"], c.ok) << c.action.dump();
    EXPECT_EQ(reply["error"], c.error) << c.action.dump();
    EXPECT_EQ(reply["code"], "") << c.action.dump();
  }
  EXPECT_EQ(State()["hasPassword"], false);

  // Six characters are enough, also when they take more bytes; what follows the first JSON
  // value is ignored.
  HttpReply set = RawHttp(
      port_, Post(port_,
                  "{\"action\":\"password\",\"text\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                  "\xc3\xa9\"} trailing {",
                  token_));
  EXPECT_EQ(set.status, 200);
  EXPECT_THAT(set.body, HasSubstr("\"ok\":true"));
  EXPECT_EQ(State()["hasPassword"], true);

  EXPECT_EQ(Do({{"action", "cmdKey"}, {"text", "Win"}})["ok"], true);
  EXPECT_EQ(State()["cmdKey"], "ctrl");
  EXPECT_EQ(Do({{"action", "cmdKey"}, {"text", "win"}})["ok"], true);
  EXPECT_EQ(State()["cmdKey"], "win");
  EXPECT_THAT(ReadWholeFile(Data("settings.json")), HasSubstr("\"cmdKey\": \"win\""));

  util::Json state = State();
  EXPECT_EQ(state["autostart"], "");
  EXPECT_TRUE(state["elevated"].is_boolean());
}

// The start-at-sign-in mode is read at most once per 30 seconds, except right after a change.
TEST_F(SettingsApiTest, AutostartModeIsCachedUntilChanged) {
  EXPECT_EQ(State()["autostart"], "");
  std::string entry = folder_.File("config/autostart/wayfern.desktop");
  std::filesystem::create_directories(folder_.File("config/autostart"));
  std::ofstream(entry) << "[Desktop Entry]\n";
  EXPECT_EQ(State()["autostart"], "") << "a second read within 30 seconds comes from the cache";
  util::Json reply = Do({{"action", "autostart"}, {"on", false}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_FALSE(std::filesystem::exists(entry));
  std::ofstream(entry) << "[Desktop Entry]\n";
  EXPECT_EQ(State()["autostart"], "") << "the change read the mode again, before the file came";
  EXPECT_EQ(Do({{"action", "autostart"}, {"on", true}})["ok"], true);
  EXPECT_EQ(State()["autostart"], geteuid() == 0 ? "admin" : "user");
  EXPECT_EQ(Do({{"action", "autostart"}, {"on", false}})["ok"], true);
  EXPECT_EQ(State()["autostart"], "");
}

TEST_F(SettingsApiTest, QuitEndsTheAgentAndRemovesRunningFile) {
  EXPECT_EQ(Do({{"action", "quit"}})["ok"], true);
  ASSERT_TRUE(agent_.WaitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(agent_.exitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(Data("running.json")));
  Start(agent_, {"--background"});  // for TearDown
}

}  // namespace
}  // namespace wayfern::settings_test
