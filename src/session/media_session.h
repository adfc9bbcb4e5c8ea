// Inside the media session: the state its threads share, and the session object that the host's
// event loop owns. Shared by session.cpp, video_pipeline.cpp, sound_pipeline.cpp and
// control_channel.cpp; not for other modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/injector.h"
#include "host/rate_control.h"
#include "platform/display.h"
#include "session/clip_parts.h"
#include "session/peer.h"
#include "session/session.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/queue.h"
#include "util/sync.h"

namespace wayfern::host {

class MediaSession;

// What one video thread reports once its source opened or failed.
struct OpenResult {
  std::size_t index = 0;
  int w = 0;
  int h = 0;
  std::string encoder;
  std::optional<util::Error> err;
};

// Points at the session while it exists; guarded posts hold it weakly.
struct SessionGuard {
  MediaSession* session = nullptr;
};

// Everything the session's threads use. They hold it by shared pointer, so a thread that is
// still stuck in the native layer after stop gave up waiting touches nothing that is gone.
struct SessionShared {
  SessionShared(std::size_t displays, util::Clock& clock)
      : clock(clock), needKey(displays), openings(displays == 0 ? 1 : displays) {}

  Host* host = nullptr;
  util::Clock& clock;
  util::Logf logf;
  std::vector<platform::Display> displays;
  std::int64_t maxLongSide = 0;
  bool softwareVideo = false;
  std::shared_ptr<RateControl> rate;
  std::unique_ptr<Peer> peer;       // after rate, which it uses
  std::vector<VideoTrack*> tracks;  // owned by the peer, display order
  std::vector<std::atomic<bool>> needKey;
  std::atomic<bool> cursorInVideo{true};
  util::StopSignal stop;
  util::WaitGroup threads;
  util::BoundedQueue<OpenResult> openings;
  std::weak_ptr<SessionGuard> guard;

  // Runs work on the event loop when this session is still the host's current one.
  void Post(std::function<void(MediaSession&)> work);
  // Guarded end of the session with the reason.
  void End(std::string reason);
};

// Counts a session thread off the wait group on every way out.
class ThreadDone {
 public:
  explicit ThreadDone(util::WaitGroup& group) : group_(group) {}
  ~ThreadDone() { group_.Done(); }
  ThreadDone(const ThreadDone&) = delete;
  ThreadDone& operator=(const ThreadDone&) = delete;

 private:
  util::WaitGroup& group_;
};

// Sets the process-wide software-encoder latch (see SoftwareEncoderLatched).
void LatchSoftwareEncoder();

// Thread bodies.
void runVideo(std::shared_ptr<SessionShared> shared, std::size_t index);
void runAudio(std::shared_ptr<SessionShared> shared);

class MediaSession final : public Session {
 public:
  MediaSession(Host& host, std::shared_ptr<SessionShared> shared, std::string sid,
               std::string viewerID, std::string viewerName, std::unique_ptr<Injector> injector,
               bool audio);
  ~MediaSession() override;

  const std::string& Sid() const override { return sid_; }
  const std::string& ViewerID() const override { return viewerID_; }
  const std::string& ViewerName() const override { return viewerName_; }
  std::string Path() const override { return path_; }
  std::string Video() const override { return videoInfo_; }
  void stop() override;
  void tick(Host& host) override;
  void AddCandidate(const util::Json& message) override;
  util::Status AcceptAnswer(const std::string& sdp) override;
  void SetCmdIsWin(bool cmdIsWin) override { injector_->CmdIsWin = cmdIsWin; }

  // Set-up steps of startSession.
  void wirePeer();
  void startThreads();
  // The opening collector's results, in arrival order; sends the offer.
  void collectOpenings(const std::vector<OpenResult>& results);

  // --- The control channel (control_channel.cpp) ---
  void sendInfo();
  void control(const util::Json& message);
  void updatePointer();
  void onControlOpen();

 private:
  void onLinkState(const std::string& state);
  void applyClip(const std::string& text);
  void sendClip(const std::string& text);
  void watchClipboard(util::MonoTime now);
  void lookUpPath();
  void logStats(util::MonoTime now);

  Host& host_;
  std::shared_ptr<SessionShared> shared_;
  std::shared_ptr<SessionGuard> guard_;
  const std::string sid_;
  const std::string viewerID_;
  const std::string viewerName_;
  std::unique_ptr<Injector> injector_;
  bool audio_;
  bool stopped_ = false;

  std::vector<std::pair<int, int>> sizes_;
  std::vector<std::string> encoders_;
  bool viewerDrawsCursor_ = false;
  bool viewerPointerInside_ = false;
  std::uint64_t cursorSerial_ = 0;
  bool clipOn_ = false;
  std::uint32_t clipSeq_ = 0;
  std::string clipText_;
  util::MonoTime lastClipCheck_{};
  std::optional<util::MonoTime> dropAt_;
  util::MonoTime lastStats_{};
  std::vector<std::int64_t> statFrames_;
  std::vector<std::int64_t> statBytes_;
  std::optional<util::MonoTime> pathAt_;
  std::string path_;
  std::string videoInfo_;
  // The viewer takes and sends clipboard texts in parts (see clip_parts.h).
  bool viewerTakesClipParts_ = false;
  ClipAssembly clipAssembly_;
};

}  // namespace wayfern::host
