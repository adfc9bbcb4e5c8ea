// A host with the real media session on the fake native backend, a fake clock and a FakePeer:
// a test admits a viewer, plays the stack's side and reads what the session did.
#pragma once

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake/wf_fake.h"
#include "session/session.h"
#include "support/host_fixture.h"
#include "support/process.h"
#include "tests/session_logic/fake_peer.h"

namespace wayfern::testing {

inline wf_display Monitor(int x, int w = 1920, int h = 1080, bool primary = false) {
  return wf_display{0, x / 1920, x, 0, w, h, primary ? 1 : 0, 0};
}

class SessionFixture : public HostFixture {
 protected:
  static constexpr const char* kViewer = "0123456789abcdef";

  void SetUp() override { fake::Reset(); }
  void TearDown() override {
    EndSession();
    HostFixture::TearDown();
  }

  // Starts the host with the real session factory over FakePeer.
  void StartSessions(PeerScript script = {}) {
    host::Options options;
    options.startSession = host::SessionStarter([this, script](host::PeerOptions) {
      auto peer = std::make_unique<FakePeer>(peerLog_ = std::make_shared<PeerLog>(), script);
      peer_ = peer.get();
      return util::Result<std::unique_ptr<host::Peer>>(
          std::unique_ptr<host::Peer>(std::move(peer)));
    });
    StartHost(std::move(options));
  }

  // Admits a viewer with these capabilities under session id "s1" (or the given one); what was
  // sent to viewers before is forgotten.
  void Admit(std::set<std::string> caps = {}, const std::string& sid = "s1") {
    signal_->ClearSent();
    host::Pending pending{kViewer, {}, "Ann", {}, clock_.Now(), std::move(caps)};
    host_->Call([&] { host_->accept(pending, sid); });
  }

  void Begin(std::set<std::string> caps = {}, PeerScript script = {}) {
    StartSessions(script);
    Admit(std::move(caps));
  }

  // Runs everything queued on the loop so far.
  void Sync() {
    host_->Call([] {});
  }

  std::vector<util::Json> SentToViewer(const std::string& type) {
    std::vector<util::Json> out;
    for (const auto& sent : signal_->sent()) {
      if (sent.to == kViewer && sent.message.value("t", "") == type) out.push_back(sent.message);
    }
    return out;
  }
  // Until the offer or a reject went out, and the loop's task that sent it has ended.
  bool WaitOffer() {
    bool sent = WaitFor([&] {
      Sync();
      return !SentToViewer("offer").empty() || !SentToViewer("reject").empty();
    });
    Sync();
    return sent;
  }
  bool HasSession() {
    bool has = false;
    host_->Call([&] { has = host_->CurrentSession() != nullptr; });
    return has;
  }
  bool Logged(const std::string& line) {
    auto log = Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  bool WaitLogged(const std::string& line) {
    return WaitFor([&] { return Logged(line); });
  }

  // The stack's side, each followed by a pass of the loop.
  void Report(const std::string& state) {
    peer_->Report(state);
    Sync();
  }
  void Connect() { Report("connected"); }
  void OpenControl() {
    peer_->OpenControl();
    Sync();
  }
  void Control(const util::Json& message) {
    peer_->OnControl(message);
    Sync();
  }
  void Tick() {
    host_->Call([&] {
      if (auto* session = host_->CurrentSession()) session->tick(*host_);
    });
  }
  void EndSession() {
    if (host_) host_->Call([&] { host_->endSession("test over"); });
  }

  FakePeer* peer_ = nullptr;  // valid while the session runs
  std::shared_ptr<PeerLog> peerLog_;
};

}  // namespace wayfern::testing
