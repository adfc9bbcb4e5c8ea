// The network side of the server: one listening socket that speaks HTTP/1.1 (over TLS when the
// configuration names a certificate), upgrades "/ws" to the signalling WebSocket and answers the
// account API. Runs until SIGINT or SIGTERM.
#pragma once

#include "config.h"
#include "util/format.h"
#include "util/result.h"

namespace wayfern::server {

class Storage;

// Fails at once when the configuration cannot be served: plain ws/http on an address that is
// not loopback, unreadable TLS files, or a port that cannot be bound.
util::Status Serve(const Config& config, Storage& storage, util::Logf logf);

}  // namespace wayfern::server
