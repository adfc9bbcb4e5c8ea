#include "session/link_watch.h"

namespace wayfern::host {

std::string LinkStateText(const std::string& iceState) {
  if (iceState == "connected" || iceState == "completed") return "connected";
  if (iceState == "disconnected" || iceState == "failed" || iceState == "closed") return iceState;
  return "connecting";
}

void LinkWatch::restartSilence(bool wasUp, util::MonoTime now) {
  if (wasUp || !up()) return;
  // The viewer gets the full silence from the moment the link comes up.
  lastTraffic_ = now;
  silent_ = false;
}

std::optional<std::string> LinkWatch::OnIce(const std::string& text, util::MonoTime now) {
  bool wasUp = up();
  ice_ = text;
  restartSilence(wasUp, now);
  return changed();
}

std::optional<std::string> LinkWatch::OnDtls(const std::string& state, util::MonoTime now) {
  bool wasUp = up();
  if (state == "failed" || (state == "closed" && dtlsUp_)) broken_ = true;
  dtlsUp_ = state == "connected";
  restartSilence(wasUp, now);
  return changed();
}

std::optional<std::string> LinkWatch::OnStackError() {
  broken_ = true;
  return changed();
}

std::optional<std::string> LinkWatch::OnTraffic(util::MonoTime now) {
  lastTraffic_ = now;
  silent_ = false;
  return changed();
}

std::optional<std::string> LinkWatch::OnTick(util::MonoTime now) {
  if (up() && now - lastTraffic_ > silence_) silent_ = true;
  return changed();
}

std::optional<std::string> LinkWatch::changed() {
  std::string now = ice_;
  if (broken_) {
    now = "failed";
  } else if (ice_ == "connected") {
    now = !dtlsUp_ ? "connecting" : silent_ ? "disconnected" : "connected";
  }
  if (now == reported_) return std::nullopt;
  reported_ = now;
  return now;
}

}  // namespace wayfern::host
