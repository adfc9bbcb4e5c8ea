#include "session/link_watch.h"

namespace wayfern::host {

std::string LinkStateText(const std::string& iceState) {
  if (iceState == "connected" || iceState == "completed") return "connected";
  if (iceState == "disconnected" || iceState == "failed" || iceState == "closed") return iceState;
  return "connecting";
}

std::optional<std::string> LinkWatch::OnIce(const std::string& text, util::MonoTime now) {
  if (text == "connected" && ice_ != "connected") {
    // The viewer gets the full silence from the moment the link comes up.
    lastTraffic_ = now;
    silent_ = false;
  }
  ice_ = text;
  return changed();
}

std::optional<std::string> LinkWatch::OnTraffic(util::MonoTime now) {
  lastTraffic_ = now;
  silent_ = false;
  return changed();
}

std::optional<std::string> LinkWatch::OnTick(util::MonoTime now) {
  if (ice_ == "connected" && now - lastTraffic_ > silence_) silent_ = true;
  return changed();
}

std::optional<std::string> LinkWatch::changed() {
  std::string now = ice_ == "connected" && silent_ ? "disconnected" : ice_;
  if (now == reported_) return std::nullopt;
  reported_ = now;
  return now;
}

}  // namespace wayfern::host
