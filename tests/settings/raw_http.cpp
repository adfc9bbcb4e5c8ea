#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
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

std::vector<HostileRequest> HostileRequests(int port, const std::string& token) {
  const std::string rename = R"({"action":"name","text":"Evil"})";
  std::string wrongToken = token;
  wrongToken[0] = wrongToken[0] == 'a' ? 'b' : 'a';
  std::string huge = R"({"action":"name","text":")" + std::string(1100000, 'x') + "\"}";
  std::string portText = std::to_string(port);
  std::string host = "127.0.0.1:" + portText;
  std::vector<HostileRequest> cases = {
      {"no token", Post(port, rename, ""), 403, "forbidden"},
      {"wrong token", Post(port, rename, wrongToken), 403, "forbidden"},
      {"token prefix", Post(port, rename, token.substr(0, 31)), 403, "forbidden"},
      {"token twice", Post(port, rename, token + token), 403, "forbidden"},
      {"localhost",
       "POST /api/do HTTP/1.1\r\nHost: localhost:" + portText + "\r\nX-Wayfern: " + token +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(rename.size()) +
           "\r\n\r\n" + rename,
       403, "forbidden"},
      {"rebound name",
       "POST /api/do HTTP/1.1\r\nHost: attacker.example:" + portText + "\r\nX-Wayfern: " + token +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(rename.size()) +
           "\r\n\r\n" + rename,
       403, "forbidden"},
      {"no port in Host",
       "POST /api/do HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wayfern: " + token +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(rename.size()) +
           "\r\n\r\n" + rename,
       403, "forbidden"},
      {"other origin", Post(port, rename, token, {"Origin: http://127.0.0.1:1"}), 403, "forbidden"},
      {"null origin", Post(port, rename, token, {"Origin: null"}), 403, "forbidden"},
      {"GET of the action API",
       "GET /api/do HTTP/1.1\r\nHost: " + host + "\r\nX-Wayfern: " + token +
           "\r\nConnection: close\r\n\r\n",
       405, "post only"},
      {"body over 1 MiB", Post(port, huge, token), 400, "bad request"},
      {"body over 1 MiB without token", Post(port, huge, ""), 403, "forbidden"},
      {"lone brace", Post(port, "{", token), 400, "bad request"},
      {"not JSON", Post(port, "action=name&text=Evil", token), 400, "bad request"},
      {"array", Post(port, R"([{"action":"name","text":"Evil"}])", token), 400, "bad request"},
      {"text of wrong type", Post(port, R"({"action":"name","text":5})", token), 400,
       "bad request"},
      {"action of wrong type", Post(port, R"({"action":["name"],"text":"Evil"})", token), 400,
       "bad request"},
      {"on of wrong type", Post(port, R"({"action":"allow","on":"true"})", token), 400,
       "bad request"},
      {"deep nesting", Post(port, std::string(100000, '[') + std::string(100000, ']'), token), 400,
       "bad request"},
      {"state without token",
       "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 403,
       "forbidden"},
      {"page without token", "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
       403, "Open Wayfern from its icon near the clock."},
      {"page with wrong token",
       "GET /?k=" + wrongToken + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
       403, "Open Wayfern from its icon near the clock."},
      {"other path with the token",
       "GET /index.html?k=" + token + " HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\n\r\n",
       403, "Open Wayfern from its icon near the clock."},
      {"page under localhost",
       "GET /?k=" + token + " HTTP/1.1\r\nHost: localhost:" + portText +
           "\r\nConnection: close\r\n\r\n",
       403, "Open Wayfern from its icon near the clock."},
  };
  return cases;
}

}  // namespace wayfern::settings_test
