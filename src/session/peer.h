// One viewer's WebRTC peer connection: a video track per shown display, the "control" channel
// (ordered, reliable) and optionally the "audio" channel (unordered, never resent). The stack
// behind it is GStreamer's webrtcbin; no GStreamer header reaches the users of this one.
//
// Callbacks arrive on the stack's threads. After Close no callback arrives any more and every
// send does nothing; Close waits for a callback that is running, so a callback must not wait
// for the thread that calls Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/signal.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/json.h"
#include "util/result.h"

namespace wayfern::host {

class RateControl;
class Peer;

// The RTP sender of one display's video. Write is called by the display's video thread only.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;

  // "screen", "screen1", "screen2".
  virtual const std::string& ID() const = 0;
  // Sends one Annex B access unit as paced RTP packets; "not connected" while the link is down.
  virtual util::Status Write(util::ByteView accessUnit) = 0;

  // Set by the video pipeline before the link connects; called (from a stack thread) when the
  // viewer asks for a key frame, at most once per 500 ms.
  std::function<void()> OnKeyframeNeeded;
  std::atomic<std::int64_t> Frames{0};
  std::atomic<std::int64_t> Bytes{0};
};

struct PeerOptions {
  std::vector<proto::IceServer> ice;
  RateControl* rate = nullptr;  // required, outlives the peer
  // SystemClock() when null. It times RTP timestamps, pacing sleeps and the link's silence, so
  // with a real viewer it must run in real time.
  util::Clock* clock = nullptr;
  util::Logf logf;
  // Test hook: every Nth encrypted video packet (first sends and resends alike) is dropped on its
  // way to the network, where a real network loses it. 0 sends everything.
  int dropEveryNth = 0;
};

class Peer {
 public:
  virtual ~Peer() = default;

  // Set by the session right after NewPeer, before MakeOffer; only read afterwards.
  std::function<void(util::Json candidate)> OnLocalCandidate;  // {"candidate","mid","line"}
  std::function<void(util::Json message)> OnControl;           // one JSON object
  std::function<void()> OnControlOpen;
  // "connecting", "connected", "disconnected", "failed", "closed".
  std::function<void(std::string state)> OnState;

  virtual util::Result<VideoTrack*> AddDisplayTrack(const std::string& id) = 0;
  virtual util::Status AddAudioChannel() = 0;
  // One binary message on "audio", dropped when the channel is closed or 64001 bytes wait.
  virtual void SendAudio(util::ByteView packet) = 0;
  // One text message on "control", dropped when the channel is not open.
  virtual void Send(const util::Json& message) = 0;
  virtual bool ControlOpen() const = 0;
  // The largest message the viewer accepts on "control" (65536 unless the answer says more).
  virtual std::size_t MaxMessageSize() const = 0;
  virtual util::Result<std::string> MakeOffer() = 0;
  virtual util::Status AcceptAnswer(const std::string& sdp) = 0;
  virtual void AddCandidate(const util::Json& message) = 0;
  // "direct (same network)", "direct (across the internet)", "relayed through the orvane
  // relay" or "unknown". Blocks briefly on the stack: call it off the event loop.
  virtual std::string Path() = 0;
  virtual bool Connected() const = 0;
  virtual void Close() = 0;
};

util::Result<std::unique_ptr<Peer>> NewPeer(PeerOptions options);

// Makes the process's DTLS certificate ahead of the first viewer (it takes up to a second).
void PreparePeers();

}  // namespace wayfern::host
