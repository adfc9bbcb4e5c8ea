// Session set-up and teardown: the displays, the peer with its tracks and channels, the threads,
// the opening collector, the link state and the session messages of the signed envelope.
#include "session/session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/display.h"
#include "session/media_session.h"
#include "util/format.h"

namespace wayfern::host {
namespace {

constexpr std::size_t kMaxDisplays = 3;
constexpr auto kStopWait = std::chrono::seconds(3);
constexpr auto kDropTime = std::chrono::seconds(20);
constexpr auto kPathDelay = std::chrono::seconds(2);

std::string TrackID(std::size_t index) {
  return index == 0 ? std::string("screen") : util::Format("screen%d", index);
}

// Takes every opening result, then hands them to the event loop in arrival order.
void CollectOpenings(std::shared_ptr<SessionShared> shared) {
  ThreadDone done(shared->threads);
  std::vector<OpenResult> results;
  while (results.size() < shared->displays.size()) {
    std::optional<OpenResult> result = shared->openings.Pop();
    if (!result) {
      if (shared->stop.Fired()) return;
      continue;
    }
    results.push_back(std::move(*result));
  }
  shared->Post(
      [results = std::move(results)](MediaSession& session) { session.collectOpenings(results); });
}

util::Result<std::unique_ptr<Session>> StartSession(const PeerFactory& newPeer, Host& host,
                                                    const Pending& pending,
                                                    const std::string& sid) {
  util::Result<std::vector<platform::Display>> listed = platform::Displays();
  if (!listed) return listed.error();
  std::vector<platform::Display> displays = std::move(*listed);
  std::size_t n = pending.caps.contains("displays") ? std::min(displays.size(), kMaxDisplays) : 1;
  displays.resize(n);

  auto shared = std::make_shared<SessionShared>(n, host.Clock());
  shared->host = &host;
  shared->logf = host.Logf();
  shared->displays = displays;
  shared->maxLongSide = host.Settings().MaxLongSide;
  shared->softwareVideo = host.Settings().SoftwareVideo;
  shared->rate = NewRateControl(static_cast<int>(n), host.Clock());

  util::Result<std::unique_ptr<Peer>> peer =
      newPeer(PeerOptions{host.Signal().Ice(), shared->rate.get(), &host.Clock(), host.Logf()});
  if (!peer) return peer.error();
  shared->peer = std::move(*peer);

  auto injector = NewInjector(displays[0], host.Settings().CmdKey == "win", host.Clock());
  injector->Logf = host.Logf();  // for what typing long texts has to report
  for (std::size_t i = 0; i < n; ++i) {
    util::Result<VideoTrack*> track = shared->peer->AddDisplayTrack(TrackID(i));
    if (!track) {
      shared->peer->Close();
      return track.error();
    }
    shared->tracks.push_back(*track);
  }
  bool audio = pending.caps.contains("audio");
  if (audio) {
    if (util::Status added = shared->peer->AddAudioChannel(); !added) {
      host.Logf()("host: no sound channel: %v", added.error());
      audio = false;
    }
  }

  auto session = std::make_unique<MediaSession>(host, shared, sid, pending.viewerID, pending.name,
                                                std::move(injector), audio);
  session->wirePeer();
  session->startThreads();
  return std::unique_ptr<Session>(std::move(session));
}

std::atomic<bool> softwareLatch{false};

}  // namespace

bool SoftwareEncoderLatched() { return softwareLatch.load(); }

void LatchSoftwareEncoder() { softwareLatch.store(true); }

SessionFactory SessionStarter(PeerFactory newPeer) {
  return
      [newPeer = std::move(newPeer)](Host& host, const Pending& pending, const std::string& sid) {
        return StartSession(newPeer, host, pending, sid);
      };
}

void SessionShared::Post(std::function<void(MediaSession&)> work) {
  Host* owner = host;
  owner->Do([owner, weak = guard, work = std::move(work)] {
    std::shared_ptr<SessionGuard> alive = weak.lock();
    if (!alive || owner->CurrentSession() != alive->session) return;
    work(*alive->session);
  });
}

void SessionShared::End(std::string reason) {
  Host* owner = host;
  Post([owner, reason = std::move(reason)](MediaSession&) { owner->endSession(reason); });
}

MediaSession::MediaSession(Host& host, std::shared_ptr<SessionShared> shared, std::string sid,
                           std::string viewerID, std::string viewerName,
                           std::unique_ptr<Injector> injector, bool audio)
    : host_(host),
      shared_(std::move(shared)),
      guard_(std::make_shared<SessionGuard>(SessionGuard{this})),
      sid_(std::move(sid)),
      viewerID_(std::move(viewerID)),
      viewerName_(std::move(viewerName)),
      injector_(std::move(injector)),
      audio_(audio),
      sizes_(shared_->displays.size(), {0, 0}),
      encoders_(shared_->displays.size()),
      statFrames_(shared_->displays.size(), 0),
      statBytes_(shared_->displays.size(), 0) {
  shared_->guard = guard_;
}

MediaSession::~MediaSession() {
  // A host that goes away with its session still running (tests, shutdown) stops it here.
  stop();
}

void MediaSession::wirePeer() {
  Peer& peer = *shared_->peer;
  // The callbacks hold the shared state weakly: it owns the peer that holds them.
  std::weak_ptr<SessionShared> weak = shared_;
  auto post = [weak](std::function<void(MediaSession&)> work) {
    if (auto alive = weak.lock()) alive->Post(std::move(work));
  };
  peer.OnLocalCandidate = [post](util::Json candidate) {
    post([candidate = std::move(candidate)](MediaSession& session) mutable {
      candidate["t"] = "ice";
      candidate["sid"] = session.Sid();
      session.host_.Signal().Send(session.ViewerID(), candidate);
    });
  };
  peer.OnControl = [post](util::Json message) {
    post([message = std::move(message)](MediaSession& session) { session.control(message); });
  };
  peer.OnControlOpen = [post] { post([](MediaSession& session) { session.onControlOpen(); }); };
  peer.OnState = [post](std::string state) {
    post([state = std::move(state)](MediaSession& session) { session.onLinkState(state); });
  };
}

void MediaSession::startThreads() {
  std::size_t n = shared_->displays.size();
  for (std::size_t i = 0; i < n; ++i) {
    shared_->threads.Add();
    std::thread(runVideo, shared_, i).detach();
  }
  if (audio_) {
    shared_->threads.Add();
    std::thread(runAudio, shared_).detach();
  }
  shared_->threads.Add();
  std::thread(CollectOpenings, shared_).detach();
}

void MediaSession::stop() {
  if (std::exchange(stopped_, true)) return;
  shared_->stop.Fire();
  // The collector may wait for a result that a stopped video thread never gives.
  shared_->openings.Close();
  injector_->ReleaseAll();
  // Close waits for a peer callback that is running, and that callback may be waiting for room on
  // the event queue, which only this loop empties: the peer is closed beside the loop.
  shared_->threads.Add();
  std::thread([shared = shared_] {
    ThreadDone done(shared->threads);
    shared->peer->Close();
  }).detach();
  // Threads still busy after this finish on their own; they hold what they use.
  if (!shared_->threads.WaitFor(kStopWait)) {
    host_.Logf()("host: session threads still running after 3 seconds");
  }
}

void MediaSession::AddCandidate(const util::Json& message) { shared_->peer->AddCandidate(message); }

util::Status MediaSession::AcceptAnswer(const std::string& sdp) {
  return shared_->peer->AcceptAnswer(sdp);
}

void MediaSession::onLinkState(const std::string& state) {
  host_.Logf()("host: link %s", state);
  if (state == "closed" || state == "failed") {
    host_.endSession("connection lost");
    return;
  }
  util::MonoTime now = host_.Clock().Now();
  if (state == "connected") {
    dropAt_.reset();
    pathAt_ = now + kPathDelay;
    lastStats_ = now;
    for (auto& flag : shared_->needKey) flag = true;
  } else if (state == "disconnected") {
    injector_->ReleaseAll();
    dropAt_ = now + kDropTime;
  }
}

void MediaSession::collectOpenings(const std::vector<OpenResult>& results) {
  const util::Logf& logf = host_.Logf();
  int opened = 0;
  for (const OpenResult& result : results) {
    if (result.err) {
      logf("host: capture of display %d failed: %v", result.index + 1, *result.err);
      if (result.index != 0) continue;
      host_.Signal().Send(viewerID_,
                          {{"t", "reject"}, {"sid", sid_}, {"reason", "capture-failed"}});
      host_.endSession("screen capture failed");
      return;
    }
    sizes_[result.index] = {result.w, result.h};
    encoders_[result.index] = result.encoder;
    logf("host: display %d is %dx%d, %s", result.index + 1, result.w, result.h, result.encoder);
    ++opened;
  }
  logf("host: showing %d display(s)%s", opened, audio_ ? " with sound" : "");
  util::Result<std::string> offer = shared_->peer->MakeOffer();
  if (!offer) {
    logf("host: could not make the offer: %v", offer.error());
    host_.Signal().Send(viewerID_, {{"t", "reject"}, {"sid", sid_}, {"reason", "host-error"}});
    host_.endSession("could not start the link");
    return;
  }
  host_.Signal().Send(viewerID_, {{"t", "offer"}, {"sid", sid_}, {"sdp", *offer}});
  if (shared_->peer->ControlOpen()) sendInfo();
}

}  // namespace wayfern::host
