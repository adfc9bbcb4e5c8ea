#include "agent_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace wayfern::settings_test {

HttpReply RawHttp(int port, const std::string& request) {
  HttpReply reply;
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return reply;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string answer;
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // A refused request's answer may come before the whole body has been sent.
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    shutdown(socket, SHUT_WR);
    char chunk[65536];
    for (ssize_t n; (n = recv(socket, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, n);
  }
  close(socket);
  auto split = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return reply;
  reply.status = std::atoi(answer.c_str() + 9);
  reply.head = answer.substr(0, split);
  reply.body = answer.substr(split + 4);
  return reply;
}

std::string Post(int port, const std::string& body, const std::string& token,
                 std::vector<std::string> extra) {
  std::string request = "POST /api/do HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Type: application/json\r\n";
  if (!token.empty()) request += "X-Wayfern: " + token + "\r\n";
  for (const auto& line : extra) request += line + "\r\n";
  return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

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
