// Any bytes as one RTCP compound packet from a viewer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_checks.h"
#include "session/rtcp_feedback.h"

// Parses the input into an event list that already holds one entry, then checks what the parser
// may do to that list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wayfern;
  using host::RtcpEvent;
  std::vector<RtcpEvent> events(1);
  events[0].sequence = 7;
  const bool ok = host::ParseRtcp(util::ByteView(data, size), events).ok();
  fuzz::Require(events.size() >= 1 && events[0].sequence == 7);
  // A refused packet must add no events, even if an earlier part of it could be read.
  fuzz::Require(ok || events.size() == 1);
  fuzz::Require(size <= host::kMaxRtcpSize || !ok);
  for (std::size_t i = 1; i < events.size(); ++i) {
    fuzz::Require(events[i].loss >= 0 && events[i].loss < 1 && events[i].bitrate >= 0);
  }
  return 0;
}
