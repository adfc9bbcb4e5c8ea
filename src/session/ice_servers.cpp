#include "session/ice_servers.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

namespace wayfern::host {
namespace {

struct Parsed {
  std::string scheme;  // stun, turn, turns
  std::string host;    // a name, an IPv4 address or a bracketed IPv6 address
  int port = 0;
  std::string transport;  // "", "udp" or "tcp"
};

bool HostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// RFC 7064 and 7065: scheme ":" host [":" port] ["?transport=" udp|tcp].
std::optional<Parsed> Parse(std::string_view url) {
  Parsed parsed;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  parsed.scheme = std::string(url.substr(0, colon));
  if (parsed.scheme != "stun" && parsed.scheme != "turn" && parsed.scheme != "turns") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (auto query = rest.find('?'); query != std::string_view::npos) {
    std::string_view option = rest.substr(query + 1);
    rest = rest.substr(0, query);
    if (parsed.scheme == "stun") return std::nullopt;
    if (option == "transport=udp") {
      parsed.transport = "udp";
    } else if (option == "transport=tcp") {
      parsed.transport = "tcp";
    } else {
      return std::nullopt;
    }
  }
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    std::string_view inside = rest.substr(1, close - 1);
    for (char c : inside) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return std::nullopt;
      }
    }
    parsed.host = std::string(rest.substr(0, close + 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    auto portColon = rest.find(':');
    parsed.host = std::string(rest.substr(0, portColon));
    if (portColon != std::string_view::npos) port = rest.substr(portColon + 1);
    if (parsed.host.empty()) return std::nullopt;
    for (char c : parsed.host) {
      if (!HostCharacter(c)) return std::nullopt;
    }
  }
  parsed.port = parsed.scheme == "turns" ? 5349 : 3478;
  if (!port.empty() || rest.ends_with(':')) {
    int value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return std::nullopt;
    }
    parsed.port = value;
  }
  return parsed;
}

// Everything but RFC 3986's unreserved characters is escaped, so a credential cannot end the
// user-info part early.
std::string PercentEncode(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace

StackIceServers ToStackIceServers(const std::vector<proto::IceServer>& servers) {
  StackIceServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.URLs) {
      auto parsed = Parse(url);
      if (!parsed) continue;
      std::string where = parsed->host + ":" + std::to_string(parsed->port);
      if (parsed->scheme == "stun") {
        if (out.stun.empty()) out.stun = "stun://" + where;
        continue;
      }
      std::string uri = parsed->scheme + "://" + PercentEncode(server.Username) + ":" +
                        PercentEncode(server.Credential) + "@" + where;
      if (!parsed->transport.empty()) uri += "?transport=" + parsed->transport;
      out.turn.push_back(std::move(uri));
    }
  }
  return out;
}

}  // namespace wayfern::host
