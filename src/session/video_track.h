// One display's video as RTP: packetizing, 90 kHz timestamps from the track's start, the
// abs-send-time and playout-delay extensions, pacing, the 1024-packet history that answers the
// viewer's NACKs (within a budget), probes while the link is quiet, and the viewer's per-stream
// feedback (loss, key-frame requests). Finished packets leave through a sink the peer provides,
// so nothing here knows the WebRTC stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "session/h264_packetizer.h"
#include "session/peer.h"
#include "session/rtcp_feedback.h"
#include "session/rtp_history.h"
#include "util/bytes.h"
#include "util/clock.h"

namespace wayfern::host {

class RtpVideoTrack final : public VideoTrack {
 public:
  // Sends one finished packet; false when the stack refused it.
  using PacketSink = std::function<bool(util::ByteView packet)>;

  struct Options {
    std::string id;
    std::uint32_t ssrc = 0;
    RateControl* rate = nullptr;                   // outlives the track
    util::Clock* clock = nullptr;                  // outlives the track
    const std::atomic<bool>* connected = nullptr;  // the peer's link flag
    PacketSink sink;
  };

  explicit RtpVideoTrack(Options options);

  const std::string& ID() const override { return options_.id; }
  util::Status Write(util::ByteView accessUnit) override;

  std::uint32_t SSRC() const { return options_.ssrc; }
  // The answer's payload type and extension ids (0 when an extension was not negotiated).
  void Negotiated(std::uint8_t payloadType, std::uint8_t absSendTimeID,
                  std::uint8_t playoutDelayID);
  // One RTCP event that names this track's stream: loss goes to the rate control, key-frame
  // requests to OnKeyframeNeeded (at most one per 500 ms), NACKs are answered from the history
  // with the very bytes first sent: the stack encrypts a repeat only when it is the same packet.
  void OnFeedback(const RtcpEvent& event);
  // Sends one padding-only packet with the next sequence number. While the link is quiet the
  // pictures stop; a viewer whose link comes back hears from the stream at once and answers
  // with feedback (a NACK for what the cut lost, or a key-frame request), which tells the link
  // is up again without waiting for the viewer's next periodic report.
  void Probe();

 private:
  Options options_;
  util::MonoTime start_;
  H264Packetizer packetizer_;
  RtpHistory history_;
  std::atomic<std::uint32_t> negotiated_{0};  // payload type | abs id << 8 | playout id << 16
  std::atomic<std::int64_t> lastKeyReq_{0};   // wall milliseconds of the last request passed on
  std::mutex writeMu_;                        // sequence_, packet_, timestamp_: Write and Probe
  std::uint16_t sequence_;
  std::uint32_t timestamp_ = 0;  // of the last picture
  util::Bytes packet_;
  std::mutex resendMu_;  // resend_, the resend budget
  util::Bytes resend_;
  double resendBudget_ = 0;  // bytes
  util::MonoTime budgetAt_{};
};

}  // namespace wayfern::host
