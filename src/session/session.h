// The media session of one admitted viewer: every shown display as an H.264 track, the sound on
// the "audio" channel, and the "control" channel for input, clipboard, pointer shapes and pings.
//
// startSession picks the displays (the first one, or up to three for a viewer that asked for
// "displays"), builds the bitrate controller, the peer, one video thread per display and the
// sound thread, and sends the offer once every display has opened or failed. All session state
// belongs to the host's event loop; the stack's callbacks and the threads reach it only through
// guarded posts, which do nothing once the session is no longer the host's current one.
#pragma once

#include <functional>
#include <memory>

#include "host/host.h"
#include "session/peer.h"
#include "util/result.h"

namespace wayfern::host {

using PeerFactory = std::function<util::Result<std::unique_ptr<Peer>>(PeerOptions options)>;

// The host's session factory over a peer maker: NewPeer in the agent, a double in tests.
SessionFactory SessionStarter(PeerFactory newPeer);

// Set once any display's hardware encoder failed; from then on every opening in this process
// uses the software encoder. Never cleared.
bool SoftwareEncoderLatched();

}  // namespace wayfern::host
