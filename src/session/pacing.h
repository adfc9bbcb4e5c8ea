// Spreading one frame's packets so that a large key frame does not leave as one burst: after
// packet k of m, once `bytesSoFar` (packets 0 to k, whole RTP packets) are out, the sender waits
// until those bytes would have left at 2.5 times the target bitrate, never slower than 5 Mbit/s
// unless the viewer's estimate says the link carries less: a burst above the link's rate only
// fills the queue of its narrowest hop, which drops what does not fit.
// Only packets 10 to m - 2 are followed by a wait, so frames of up to 11 packets leave at once,
// and waits of 500 microseconds or less are skipped: a sleep that short costs more than it
// spreads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/clock.h"

namespace wayfern::host {

// How long to wait after sending packet k (0-based) of m, `elapsed` after the frame's first
// packet was sent, with the target bitrate and the viewer's estimate (0 when none came yet) in
// bits per second. Zero when no wait is due.
util::Duration PacingWait(std::size_t k, std::size_t m, std::int64_t bytesSoFar,
                          std::int64_t target, std::int64_t estimate, util::Duration elapsed);

}  // namespace wayfern::host
