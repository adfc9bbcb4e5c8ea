// The link-state text of one peer. The stack's ICE state is the base, but media can flow only
// once DTLS has also finished (its keys protect every RTP packet), so a link reads "connected"
// only when both are. Because webrtcbin 1.22 never notices a viewer that went away (no consent
// checks), a connected link whose viewer has sent nothing (no RTCP, no data-channel message) for
// `silence` reads as "disconnected", and as "connected" again as soon as traffic resumes. A DTLS
// failure or an error of the stack's own pipeline is "failed" for good. Not locked: the peer
// serialises the calls.
#pragma once

#include <optional>
#include <string>

#include "util/clock.h"

namespace wayfern::host {

// The text for an ICE connection state name ("new", "checking", "connected", ...).
std::string LinkStateText(const std::string& iceState);

class LinkWatch {
 public:
  static constexpr util::Duration kSilence = std::chrono::milliseconds(3500);

  explicit LinkWatch(util::Duration silence = kSilence) : silence_(silence) {}

  // Each takes the current time and gives the text to report when it changed.
  std::optional<std::string> OnIce(const std::string& text, util::MonoTime now);
  // The DTLS transport's state name: "new", "connecting", "connected", "closed" or "failed".
  std::optional<std::string> OnDtls(const std::string& state, util::MonoTime now);
  std::optional<std::string> OnStackError();
  std::optional<std::string> OnTraffic(util::MonoTime now);
  std::optional<std::string> OnTick(util::MonoTime now);
  // The text reported last.
  const std::string& Reported() const { return reported_; }

 private:
  bool up() const { return ice_ == "connected" && dtlsUp_; }
  // Starts the silence afresh when the link has just come up.
  void restartSilence(bool wasUp, util::MonoTime now);
  std::optional<std::string> changed();

  const util::Duration silence_;
  std::string ice_ = "connecting";
  bool dtlsUp_ = false;
  bool broken_ = false;
  bool silent_ = false;
  util::MonoTime lastTraffic_{};
  std::string reported_ = "connecting";
};

}  // namespace wayfern::host
