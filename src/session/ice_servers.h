// The Wayfern server's STUN and TURN entries in the URI forms webrtcbin takes:
// "stun://host:port" (it uses one) and "turn://user:password@host:port?transport=udp" (or
// "turns://"), with the credentials percent-encoded. Entries come from the server and are
// checked: an unknown scheme, a missing or odd host, or a bad port leaves that URL out.
#pragma once

#include <string>
#include <vector>

#include "proto/signal.h"

namespace wayfern::host {

struct StackIceServers {
  std::string stun;               // the first STUN server, empty when none
  std::vector<std::string> turn;  // every TURN server, in order
};

StackIceServers ToStackIceServers(const std::vector<proto::IceServer>& servers);

}  // namespace wayfern::host
