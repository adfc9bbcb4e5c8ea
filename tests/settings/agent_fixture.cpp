#include "agent_fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace wayfern::settings_test {

void AgentFixture::SetUp() {
  std::filesystem::create_directories(folder_.File("bin"));
  std::string opener = folder_.File("bin/xdg-open");
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << folder_.File("opened") << "\n";
  chmod(opener.c_str(), 0755);
  setenv("PATH", (folder_.File("bin") + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("WAYFERN_DATA", folder_.File("data").c_str(), 1);
  setenv("WAYFERN_KEY_FILE", folder_.File("key/secrets.key").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", folder_.File("config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", folder_.File("system").c_str(), 1);
  // No session bus unless a test brings its own: never the desktop's, never one launched on demand.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder_.File("no-bus")).c_str(), 1);
}

void AgentFixture::TearDown() {
  // Lazily, so that an agent a failed test left running does not keep the mount.
  if (dataMounted_) umount2(folder_.File("data").c_str(), MNT_DETACH);
  dataMounted_ = false;
}

bool AgentFixture::MountData(std::size_t bytes) {
  std::filesystem::create_directories(folder_.File("data"));
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  dataMounted_ = geteuid() == 0 &&
                 mount("tmpfs", folder_.File("data").c_str(), "tmpfs", 0, options.c_str()) == 0;
  return dataMounted_;
}

void AgentFixture::FillData() {
  int fd = open(Data("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  // Whole blocks first, then single bytes for what is left of the last one.
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
}

bool AgentFixture::MakeDataReadOnly() {
  std::string data = folder_.File("data");
  if (geteuid() != 0) return chmod(data.c_str(), 0555) == 0;
  if (mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  dataMounted_ = true;
  return mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

void AgentFixture::Start(ChildProcess& agent, std::vector<std::string> arguments,
                         bool waitForServer) {
  const char* dir = std::getenv("WAYFERN_BUILD_DIR");
  arguments.insert(arguments.begin(), std::string(dir ? dir : ".") + "/wayfern");
  if (waitForServer) std::filesystem::remove(Data("running.json"));
  auto started = agent.Start(arguments);
  ASSERT_TRUE(started.ok()) << started.error().text;
  if (waitForServer) {
    ASSERT_TRUE(WaitFor([&] { return ReadRunning(); })) << agent.Errors();
  }
}

bool AgentFixture::ReadRunning() {
  auto running = util::ParseJsonObject(ReadWholeFile(Data("running.json")));
  if (!running) return false;
  port_ = static_cast<int>(util::JsonInt(*running, "port"));
  token_ = util::JsonString(*running, "token");
  return port_ > 0;
}

void AgentFixture::Quit(ChildProcess& agent) {
  ASSERT_TRUE(agent.Running()) << "the agent ended before its time: " << agent.Errors();
  kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.WaitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(agent.exitCode(), 0);
}

void AgentFixture::ExpectPageOpened() {
  ASSERT_TRUE(WaitFor([&] { return !Opened().empty(); })) << "no page was opened";
  std::string address = Opened();
  address.erase(address.find('\n'));
  std::string prefix = "http://127.0.0.1:" + std::to_string(port_) + "/?t=";
  ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
  EXPECT_EQ(address.find(token_), std::string::npos) << "the token is on a command line";
  std::string request = "GET " + address.substr(address.find("/?t=")) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nConnection: close\r\n\r\n";
  HttpReply page = RawHttp(port_, request);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(token_), std::string::npos);
  EXPECT_EQ(RawHttp(port_, request).status, 403) << "a ticket is good once";
}

std::string AgentFixture::WaitForLog(const std::string& text) {
  std::string log;
  WaitFor(
      [&] {
        log = ReadWholeFile(Data("Wayfern.log"));
        return log.find(text) != std::string::npos;
      },
      std::chrono::seconds(10));
  return log;
}

util::Json AgentFixture::Do(const util::Json& action) {
  HttpReply reply = RawHttp(port_, Post(port_, action.dump(), token_));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return util::ParseJsonObject(reply.body).value_or(util::Json::object());
}

util::Json AgentFixture::State() {
  HttpReply reply =
      RawHttp(port_, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                         "\r\nX-Wayfern: " + token_ + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return util::ParseJsonObject(reply.body).value_or(util::Json::object());
}

}  // namespace wayfern::settings_test
