// A Host with the real media session (NewPeer, the Linux backend) and headless Chromium as the
// admitted viewer: the host's signalling double relays offer, answer and candidates between
// them. Time runs on the fake clock, driven in real time by a thread of its own, so a test can
// still jump it (the 20-second drop timer).
//
//   StartAgent();                    // on the X server and sound server the test started
//   Connect({"audio"});              // admits the page and waits until "control" is open
//   browser_->Stats();
//   StopRelay(); Connect({}, "s2");  // the next session, answered by the same page
//
// Header-only, like host_fixture.h: it needs wayfern_session and wayfern_host.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/rate_control.h"
#include "session/session.h"
#include "support/browser_peer.h"
#include "support/host_fixture.h"
#include "support/process.h"

namespace wayfern::testing {

class LiveSessionFixture : public HostFixture {
 protected:
  static constexpr const char* kViewer = "0123456789abcdef";

  void TearDown() override {
    StopRelay();
    browser_.reset();
    if (host_) host_->Call([&] { host_->endSession("test over"); });
    HostFixture::TearDown();
    stopClock_ = true;
    if (clockDriver_.joinable()) clockDriver_.join();
  }

  void StartAgent() {
    clockDriver_ = std::thread([this] {
      auto last = std::chrono::steady_clock::now();
      while (!stopClock_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto now = std::chrono::steady_clock::now();
        clock_.Advance(now - last);
        last = now;
      }
    });
    WriteSettings(R"({"softwareVideo": true, "allowControl": true})");
    host::Options options;
    options.startSession = host::SessionStarter([this](host::PeerOptions peer) {
      rate_ = peer.rate;
      return host::NewPeer(std::move(peer));
    });
    StartHost(std::move(options));
  }

  // A page whose candidates go to the current session. Its script runs under browserLauncher_
  // (e.g. in another network namespace).
  void StartBrowser() {
    browser_ = std::make_unique<BrowserPeer>(browserLauncher_);
    browser_->OnEvent = [this](const util::Json& event) {
      if (event.value("ev", "") != "candidate") return;
      util::Json ice = event;
      ice.erase("ev");
      ice["t"] = "ice";
      {
        std::lock_guard lock(sidMu_);
        ice["sid"] = sid_;
      }
      signal_->Deliver(kViewer, {}, ice);
    };
    ASSERT_TRUE(browser_->Start().ok()) << browser_->Log();
  }

  // Admits the page as the viewer and relays the session messages until the channels open; a
  // page still running from an earlier session answers again.
  void Connect(std::set<std::string> caps, const std::string& sid = "s1",
               std::chrono::milliseconds openLimit = std::chrono::seconds(15)) {
    {
      std::lock_guard lock(sidMu_);
      sid_ = sid;
    }
    if (!browser_) {
      ASSERT_NO_FATAL_FAILURE(StartBrowser());
    }
    signal_->ClearSent();
    host::Pending pending{kViewer, {}, "Chromium", {}, clock_.Now(), caps};
    host_->Call([&] { host_->accept(pending, sid); });
    std::string offer;
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& sent : signal_->sent()) {
            if (sent.message.value("t", "") == "offer") offer = sent.message["sdp"];
          }
          return !offer.empty();
        },
        std::chrono::seconds(10)));
    auto answer = browser_->Answer(offer);
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    signal_->Deliver(kViewer, {}, {{"t", "answer"}, {"sid", sid}, {"sdp", *answer}});
    stopRelay_ = false;
    relay_ = std::thread([this] {
      std::size_t relayed = 0;
      while (!stopRelay_) {
        auto sent = signal_->sent();
        for (; relayed < sent.size(); ++relayed) {
          if (sent[relayed].message.value("t", "") == "ice") {
            (void)browser_->AddCandidate(sent[relayed].message);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    auto open = browser_->WaitEvent(
        "channel",
        [](const util::Json& e) { return e["label"] == "control" && e["state"] == "open"; },
        openLimit);
    ASSERT_TRUE(open) << browser_->Log();
    if (caps.contains("audio")) {
      ASSERT_TRUE(browser_->WaitEvent("channel", [](const util::Json& e) {
        return e["label"] == "audio" && e["state"] == "open";
      }));
    }
  }

  void StopRelay() {
    stopRelay_ = true;
    if (relay_.joinable()) relay_.join();
  }

  // The next control message of this kind the page received.
  std::optional<util::Json> NextControl(const std::string& type,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto event = browser_->WaitEvent(
        "message",
        [&](const util::Json& e) {
          if (e.value("label", "") != "control") return false;
          auto parsed = util::ParseJsonObject(e.value("text", ""));
          return parsed && parsed->value("t", "") == type;
        },
        limit);
    if (!event) return std::nullopt;
    return util::ParseJsonObject((*event)["text"].get<std::string>());
  }

  bool Logged(const std::string& line) {
    auto log = Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  bool SessionRunning() {
    bool running = false;
    host_->Call([&] { running = host_->CurrentSession() != nullptr; });
    return running;
  }

  std::vector<std::string> browserLauncher_;
  std::unique_ptr<BrowserPeer> browser_;
  std::mutex sidMu_;
  std::string sid_;  // under sidMu_
  // The current session's, which outlives it.
  std::atomic<host::RateControl*> rate_{nullptr};
  std::thread relay_;
  std::atomic<bool> stopRelay_{false};
  std::thread clockDriver_;
  std::atomic<bool> stopClock_{false};
};

}  // namespace wayfern::testing
