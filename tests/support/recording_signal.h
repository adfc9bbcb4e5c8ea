// A signalling client double that records what the host asks of it and lets a test play the
// server's side (state changes, delivered messages).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proto/signal.h"
#include "util/json.h"

namespace wayfern::testing {

// Calls from the host are kept in order or counted under one mutex, and the getters hand out
// copies, so a test can inspect them while other threads still call in. The two handlers are
// stored and run outside that mutex.
class RecordingSignal final : public proto::Signal {
 public:
  struct Sent {
    std::string to;
    util::Json message;
  };
  struct Started {
    std::string url;
    std::string accessKey;
    std::string deviceName;
  };

  void Start(const proto::ServerURL& url, std::string accessKey, std::string deviceName) override {
    std::lock_guard lock(mutex_);
    // Only the text of the URL is kept, which is enough for a test to compare.
    started_.push_back({url.text, std::move(accessKey), std::move(deviceName)});
    running_ = true;
  }
  void Stop() override {
    std::lock_guard lock(mutex_);
    ++stops_;
    running_ = false;
  }
  void SetHost(bool host) override {
    std::lock_guard lock(mutex_);
    hostFlags_.push_back(host);
  }
  void Send(const std::string& to, const util::Json& message) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({to, message});
  }
  void RefreshIce() override {
    std::lock_guard lock(mutex_);
    ++iceRefreshes_;
  }
  // The list is empty whatever the test does; RefreshIce only raises a counter and brings no
  // servers.
  std::vector<proto::IceServer> Ice() override { return {}; }
  std::string Account() override {
    std::lock_guard lock(mutex_);
    return account_;
  }
  // A handler has to be set before ReportState is used. It runs without mutex_ held, so it may
  // call Send or SetHost on this object without a deadlock.
  void OnState(StateHandler handler) override { stateHandler_ = std::move(handler); }
  void OnMessage(MessageHandler handler) override { messageHandler_ = std::move(handler); }

  // The server's side.
  void ReportState(proto::State state, std::string detail = {}) { stateHandler_(state, detail); }
  void Deliver(std::string from, util::Bytes pub, const util::Json& body) {
    messageHandler_(std::move(from), std::move(pub), body);
  }
  // Changes what Account() gives from now on, but calls no handler; a test that wants the host to
  // notice must also report a state or deliver a message.
  void SetAccount(std::string account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<Started> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<bool> hostFlags() const {
    std::lock_guard lock(mutex_);
    return hostFlags_;
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int iceRefreshes() const {
    std::lock_guard lock(mutex_);
    return iceRefreshes_;
  }
  // Forgets the sent messages only, so that a test can look at what follows a certain point;
  // starts, host flags and counters stay.
  void ClearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<Started> started_;
  std::vector<bool> hostFlags_;
  std::string account_;
  int stops_ = 0;
  int iceRefreshes_ = 0;
  bool running_ = false;
  StateHandler stateHandler_;
  MessageHandler messageHandler_;
};

}  // namespace wayfern::testing
