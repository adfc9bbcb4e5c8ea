// The words for the path a session's media takes, from the pair of candidates ICE selected.
// Browsers hide their host addresses behind mDNS names, which the agent cannot resolve, so a
// viewer next door usually reaches us through a peer-reflexive candidate: the addresses the
// pair actually uses tell the path, not the candidates' types: both private or loopback, or one
// and the same address, is the same network.
#pragma once

#include <string>

namespace wayfern::host {

struct PathEnd {
  bool relayed = false;  // a TURN relay candidate
  bool host = false;     // a host candidate
  std::string address;   // numeric IPv4 or IPv6 address, empty when unknown
};

// True for loopback, private (RFC 1918, IPv6 unique local) and link-local addresses.
bool LocalAddress(const std::string& address);

// "relayed through the orvane relay", "direct (same network)" or "direct (across the internet)".
std::string PathText(const PathEnd& local, const PathEnd& remote);

}  // namespace wayfern::host
