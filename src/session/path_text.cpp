#include "session/path_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace wayfern::host {

bool LocalAddress(const std::string& address) {
  std::array<std::uint8_t, 16> a{};
  if (inet_pton(AF_INET, address.c_str(), a.data()) == 1) {
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
           (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
  }
  if (inet_pton(AF_INET6, address.c_str(), a.data()) != 1) return false;
  bool loopback = a[15] == 1;
  for (int i = 0; i < 15 && loopback; ++i) loopback = a[i] == 0;
  const bool mapped = a[10] == 0xFF && a[11] == 0xFF &&
                      std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; });
  if (mapped) {
    char v4[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, a.data() + 12, v4, sizeof v4);
    return LocalAddress(v4);
  }
  return loopback || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
}

std::string PathText(const PathEnd& local, const PathEnd& remote) {
  if (local.relayed || remote.relayed) return "relayed through the orvane relay";
  // One address on both ends is this computer itself, whatever its address is.
  const bool sameComputer = !local.address.empty() && local.address == remote.address;
  if ((local.host && remote.host) || sameComputer ||
      (LocalAddress(local.address) && LocalAddress(remote.address))) {
    return "direct (same network)";
  }
  return "direct (across the internet)";
}

}  // namespace wayfern::host
