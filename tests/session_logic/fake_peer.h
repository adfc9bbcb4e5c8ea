// A peer double for tests of the session above the peer interface: it records what the session
// sends and lets a test play the stack's side (link states, control messages, channel opening).
// What it records lives in a PeerLog that outlives the peer, which the session may free on any
// of its threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/peer.h"
#include "util/sync.h"

namespace wayfern::testing {

struct PeerLog {
  mutable std::mutex mutex;
  std::vector<std::string> tracks;
  bool audioChannel = false;
  std::vector<util::Json> sent;
  std::vector<util::Bytes> audio;
  std::vector<util::Json> candidates;
  std::vector<std::string> answers;
  std::vector<std::vector<util::Bytes>> writes;  // per track
  int closes = 0;

  std::vector<util::Json> Sent(const std::string& type = {}) const {
    std::lock_guard lock(mutex);
    std::vector<util::Json> out;
    for (const auto& message : sent) {
      if (type.empty() || message.value("t", "") == type) out.push_back(message);
    }
    return out;
  }
  std::vector<util::Bytes> Audio() const {
    std::lock_guard lock(mutex);
    return audio;
  }
  std::size_t Writes(std::size_t track) const {
    std::lock_guard lock(mutex);
    return track < writes.size() ? writes[track].size() : 0;
  }
};

// What the next peer made by the factory does.
struct PeerScript {
  std::optional<std::string> audioError{};
  std::optional<std::string> offerError{};
  std::optional<std::size_t> failTrack{};  // AddDisplayTrack of this index fails
  std::size_t maxMessage = 65536;
};

class FakeTrack final : public host::VideoTrack {
 public:
  FakeTrack(std::string id, std::size_t index, std::shared_ptr<PeerLog> log,
            const std::atomic<bool>& connected)
      : id_(std::move(id)), index_(index), log_(std::move(log)), connected_(connected) {}

  const std::string& ID() const override { return id_; }
  // The next this many writes fail.
  std::atomic<int> failWrites{0};
  // Writes wait until this signal fires; `writing` tells that one does.
  std::atomic<util::StopSignal*> gate{nullptr};
  std::atomic<bool> writing{false};
  util::Status Write(util::ByteView accessUnit) override {
    if (!connected_) return util::MakeError("not connected");
    if (util::StopSignal* held = gate.load()) {
      writing = true;
      held->Wait();  // a write stuck in the stack until the test lets it go
    }
    if (failWrites > 0) {
      --failWrites;
      return util::MakeError("the stack refused the packet");
    }
    std::lock_guard lock(log_->mutex);
    log_->writes[index_].emplace_back(accessUnit.begin(), accessUnit.end());
    Frames += 1;
    Bytes += static_cast<std::int64_t>(accessUnit.size());
    return util::Ok();
  }

 private:
  std::string id_;
  std::size_t index_;
  std::shared_ptr<PeerLog> log_;
  const std::atomic<bool>& connected_;
};

class FakePeer final : public host::Peer {
 public:
  FakePeer(std::shared_ptr<PeerLog> log, PeerScript script)
      : log_(std::move(log)), script_(std::move(script)) {}

  util::Result<host::VideoTrack*> AddDisplayTrack(const std::string& id) override {
    std::lock_guard lock(log_->mutex);
    if (script_.failTrack == log_->tracks.size()) return util::MakeError("no more tracks");
    log_->tracks.push_back(id);
    log_->writes.emplace_back();
    tracks_.push_back(std::make_unique<FakeTrack>(id, tracks_.size(), log_, connected));
    return tracks_.back().get();
  }
  util::Status AddAudioChannel() override {
    if (script_.audioError) return util::MakeError(*script_.audioError);
    std::lock_guard lock(log_->mutex);
    log_->audioChannel = true;
    return util::Ok();
  }
  void SendAudio(util::ByteView packet) override {
    std::lock_guard lock(log_->mutex);
    if (!closed_) log_->audio.emplace_back(packet.begin(), packet.end());
  }
  void Send(const util::Json& message) override {
    std::lock_guard lock(log_->mutex);
    if (closed_ || !controlOpen) return;
    // Like the real channel: a message over the size limit is not sent.
    if (util::DumpJson(message).size() > script_.maxMessage) return;
    log_->sent.push_back(message);
  }
  bool ControlOpen() const override { return controlOpen; }
  std::size_t MaxMessageSize() const override { return script_.maxMessage; }
  util::Result<std::string> MakeOffer() override {
    if (script_.offerError) return util::MakeError(*script_.offerError);
    return std::string("v=0 fake offer");
  }
  util::Status AcceptAnswer(const std::string& sdp) override {
    std::lock_guard lock(log_->mutex);
    log_->answers.push_back(sdp);
    return util::Ok();
  }
  void AddCandidate(const util::Json& message) override {
    std::lock_guard lock(log_->mutex);
    log_->candidates.push_back(message);
  }
  std::string Path() override { return "direct (same network)"; }
  bool Connected() const override { return connected; }
  void Close() override {
    std::lock_guard lock(log_->mutex);
    if (closed_) return;
    closed_ = true;
    connected = false;
    ++log_->closes;
  }

  // The stack's side: a link state as the real peer reports it.
  void Report(const std::string& state) {
    connected = state == "connected";
    if (OnState) OnState(state);
  }
  void OpenControl() {
    controlOpen = true;
    if (OnControlOpen) OnControlOpen();
  }

  FakeTrack& Track(std::size_t index) { return *tracks_.at(index); }

  std::atomic<bool> connected{false};
  std::atomic<bool> controlOpen{false};

 private:
  std::shared_ptr<PeerLog> log_;
  PeerScript script_;
  std::vector<std::unique_ptr<FakeTrack>> tracks_;
  bool closed_ = false;
};

}  // namespace wayfern::testing
