// The settings server and the self test in this process, on the fake native layer, so that the
// request parsing and the report run under the sanitizers too.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <tuple>

#include "host/settings_server.h"
#include "native/fake/wf_fake.h"
#include "raw_http.h"
#include "support/host_fixture.h"
#include "support/process.h"

namespace wayfern {
namespace {

using settings_test::HttpReply;
using settings_test::RawHttp;
using ::testing::HasSubstr;

class SettingsServerTest : public testing::HostFixture {
 protected:
  void SetUp() override {
    StartHost();
    auto started = host::StartUI(*host_);
    ASSERT_TRUE(started.ok()) << started.error().text;
    ui_ = *started;
    auto running = util::ParseJsonObject(testing::ReadWholeFile(dataDir_ + "/running.json"));
    ASSERT_TRUE(running.has_value());
    token_ = util::JsonString(*running, "token");
    ASSERT_EQ(util::JsonInt(*running, "port"), ui_->port());
  }

  util::Json Do(const util::Json& action) {
    HttpReply reply = RawHttp(ui_->port(), settings_test::Post(ui_->port(), action.dump(), token_));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return util::ParseJsonObject(reply.body).value_or(util::Json::object());
  }

  std::string Get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ui_->port()) +
           "\r\n" + extra + "Connection: close\r\n\r\n";
  }
  std::string StateRequest(bool keepAlive = false) {
    return "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ui_->port()) +
           "\r\nX-Wayfern: " + token_ + "\r\n" + (keepAlive ? "" : "Connection: close\r\n") +
           "\r\n";
  }

  // A connection to the server that sends the text and then nothing more.
  int Connect(const std::string& text = "") {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(ui_->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!text.empty()) {
      EXPECT_EQ(send(socket, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    return socket;
  }

  // Whether the server ends the connection within the real-time limit (what it sent before
  // that is read away).
  static bool Closed(int socket, std::chrono::milliseconds limit) {
    timeval wait{0, static_cast<suseconds_t>(std::chrono::microseconds(limit).count())};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char chunk[4096];
    for (;;) {
      ssize_t got = recv(socket, chunk, sizeof chunk, 0);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
      if (got < 0) return false;
    }
  }

  static int OpenDescriptors() {
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
    return count;
  }

  std::shared_ptr<host::UI> ui_;
  std::string token_;
};

// Idle connections from any local program, many more than the server holds: the longest idle
// ones are closed to make room, the server's descriptors stay bounded, and the owner's page and
// its API still answer.
TEST_F(SettingsServerTest, IdleConnectionsCannotCrowdOutThePage) {
  constexpr int kIdle = 300;
  int before = OpenDescriptors();
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(Connect(i % 2 ? "GET / HTTP/1.1\r\n" : ""));
  HttpReply state = RawHttp(ui_->port(), StateRequest());
  EXPECT_EQ(state.status, 200);
  EXPECT_THAT(state.body, HasSubstr("\"version\""));
  EXPECT_EQ(RawHttp(ui_->port(), Get("/?k=" + token_)).status, 200);
  // Our own kIdle ends, and at most a few dozen of the server's.
  EXPECT_LT(OpenDescriptors() - before, kIdle + 40);
  int closed = 0;
  for (int socket : idle) closed += Closed(socket, std::chrono::milliseconds(20));
  EXPECT_GE(closed, kIdle - 40);
  for (int socket : idle) close(socket);
}

// A request that is never finished, or a kept connection that never asks again, is cut once
// its time is up; before that it is left alone.
TEST_F(SettingsServerTest, RequestsThatTakeTooLongAreCut) {
  std::string port = std::to_string(ui_->port());
  struct Case {
    std::string name;
    std::string text;
    bool answered;  // a whole request went before the silence
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", false},
      {"header never finished", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Wa",
       false},
      {"body never finished",
       "POST /api/do HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Wayfern: " + token_ +
           "\r\nContent-Length: 100\r\n\r\n{\"action\":",
       false},
      {"kept alive after an answer", StateRequest(/*keepAlive=*/true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int slow = Connect(c.text);
    if (c.answered) {
      char head[16] = {};
      ASSERT_GT(recv(slow, head, sizeof head - 1, MSG_WAITALL), 0);
      EXPECT_EQ(std::string(head).rfind("HTTP/1.1 200", 0), 0u);
    }
    // Another request, answered, shows that the slow connection has been taken in.
    ASSERT_EQ(RawHttp(ui_->port(), StateRequest()).status, 200);
    clock_.Advance(std::chrono::seconds(9));
    ASSERT_TRUE(clock_.WaitForSleeperUntil(clock_.Now() + std::chrono::seconds(1)));
    EXPECT_FALSE(Closed(slow, std::chrono::milliseconds(100))) << "cut too early";
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(Closed(slow, std::chrono::seconds(5)));
    close(slow);
  }
}

// The address handed to the desktop (and so to every command line on the way to the browser)
// carries a ticket, never the token; the ticket serves the page once, within a minute.
TEST_F(SettingsServerTest, OpenedAddressCarriesATicketGoodOnceForAMinute) {
  std::filesystem::create_directories(folder_.File("bin"));
  std::string opener = folder_.File("bin/xdg-open");
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << folder_.File("opened") << "\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  std::string path = std::getenv("PATH");
  setenv("PATH", (folder_.File("bin") + ":" + path).c_str(), 1);
  // The next address the server asks the desktop to open.
  std::size_t seen = 0;
  auto open = [&] {
    ui_->Open();
    std::string line;
    testing::WaitFor([&] {
      std::string opened = testing::ReadWholeFile(folder_.File("opened"));
      std::size_t end = opened.find('\n', seen);
      if (end == std::string::npos) return false;
      line = opened.substr(seen, end - seen);
      seen = end + 1;
      return true;
    });
    return line;
  };
  struct Case {
    std::string name;
    std::chrono::seconds later;
    int status;
  };
  const std::vector<Case> cases = {
      {"at once", std::chrono::seconds(0), 200},
      {"59 s later", std::chrono::seconds(59), 200},
      {"a minute later", std::chrono::seconds(60), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string address = open();
    std::string prefix = "http://127.0.0.1:" + std::to_string(ui_->port()) + "/?t=";
    ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
    EXPECT_EQ(address.find(token_), std::string::npos);
    clock_.Advance(c.later);
    std::string request = Get(address.substr(prefix.size() - 4));
    HttpReply page = RawHttp(ui_->port(), request);
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.body.find(token_) != std::string::npos, c.status == 200);
    EXPECT_EQ(RawHttp(ui_->port(), request).status, 403) << "used or expired";
  }
  setenv("PATH", path.c_str(), 1);
}

TEST_F(SettingsServerTest, HostileRequestsAreRefused) {
  for (const auto& c : settings_test::HostileRequests(ui_->port(), token_)) {
    HttpReply reply = RawHttp(ui_->port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  bool allowed = true;
  std::string name;
  host_->Call([&] {
    allowed = host_->Settings().AllowControl;
    name = host_->Settings().DeviceName;
  });
  EXPECT_FALSE(allowed);
  EXPECT_EQ(name, "test-pc");
  EXPECT_FALSE(std::filesystem::exists(dataDir_ + "/settings.json")) << "nothing was saved";
}

TEST_F(SettingsServerTest, ForwardReachesTheServerOnlyThroughATrustedFile) {
  auto path = [this](std::string_view name) { return dataDir_ + "/" + std::string(name); };
  EXPECT_TRUE(host::Forward(path, "no such action", ""));
  EXPECT_TRUE(host::Forward(path, "name", "Forwarded"));
  std::string name;
  host_->Call([&] { name = host_->Settings().DeviceName; });
  EXPECT_EQ(name, "Forwarded");

  std::string running = testing::ReadWholeFile(dataDir_ + "/running.json");
  for (std::string contents : {std::string(R"({"port":0,"token":"x"})"), std::string("{"),
                               std::string(R"({"port":"1","token":1})"), std::string(5000, ' ')}) {
    std::ofstream(dataDir_ + "/running.json") << contents;
    EXPECT_FALSE(host::Forward(path, "show", "")) << contents;
  }
  std::filesystem::remove(dataDir_ + "/running.json");
  EXPECT_FALSE(host::Forward(path, "show", ""));
}

// The self test on scripted native sources: only the first three monitors, the software
// encoder after a hardware failure with its note, the rotation line, and the sound failure.
TEST_F(SettingsServerTest, SelfTestReportsEveryCheck) {
  std::vector<wf_display> monitors(4);
  for (int i = 0; i < 4; ++i) monitors[i] = {0, i, 1920 * i, 0, 1920, 1080, 0, 0};
  monitors[0].primary = 1;
  monitors[0].rotation = 90;
  fake::SetDisplays(monitors);
  fake::ScriptVideo({.openError = "no graphics chip"});
  fake::ScriptVideo({.steps = {fake::VideoStep::Failure("capture lost")}});
  fake::ScriptVideo({.steps = {fake::VideoStep::Failure("gone")}});
  fake::ScriptVideo({.openError = "busy"});
  fake::ScriptVideo({.openError = "also busy"});
  fake::ScriptAudio({.openError = "no sound device"});

  util::Json reply = Do({{"action", "selftest"}});
  EXPECT_EQ(reply["ok"], false);
  std::string report = reply["error"];
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= report.size();) {
    std::size_t end = std::min(report.find('\n', at), report.size());
    lines.push_back(report.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 7u) << report;
  EXPECT_EQ(
      lines[0],
      "Administrator rights: no (programs opened \"as administrator\" cannot be controlled).");
  EXPECT_EQ(lines[1],
            "Monitor 1: FAILED after 0 pictures: capture lost (the graphics chip's encoder did not "
            "start: no graphics chip)");
  EXPECT_EQ(lines[2], "Monitor 1 is rotated; this version shows rotated monitors sideways.");
  EXPECT_EQ(lines[3], "Monitor 2: FAILED after 0 pictures: gone");
  EXPECT_EQ(lines[4],
            "Monitor 3: FAILED: also busy (the graphics chip's encoder did not start: busy)");
  EXPECT_EQ(lines[5], "Sound: FAILED: no sound device");
  EXPECT_THAT(lines[6], ::testing::StartsWith("Pointer: "));

  std::vector<fake::VideoRecord> videos = fake::Videos();
  ASSERT_GE(videos.size(), 4u);
  // Longest side, pictures per second and software only: the hardware try, then the fallback.
  auto opening = [](const fake::VideoRecord& v) {
    return std::tuple(v.maxLongSide, v.fps, v.bitrate, v.softwareOnly);
  };
  EXPECT_EQ(opening(videos[0]), std::tuple(2560, 60, 8000000, 0));
  EXPECT_EQ(opening(videos[1]), std::tuple(1920, 30, 8000000, 1));
  for (const auto& video : videos) EXPECT_NE(video.display.x, 1920 * 3) << "no fourth monitor";
  for (const auto& line : lines) {
    EXPECT_THAT(Log(), ::testing::Contains("selftest: " + line));
  }
}

}  // namespace
}  // namespace wayfern
