#include "session/video_track.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "host/rate_control.h"
#include "session/pacing.h"
#include "session/rtp_packet.h"

namespace wayfern::host {
namespace {

constexpr std::int64_t kKeyRequestGapMs = 500;
// Resends may add at most half the target to the pictures. On a full link each resend the
// queue drops is asked for again; answered without bound, the resends crowd out the pictures
// they are meant to repair. The budget holds 200 ms of that share, and at least a handful of
// packets, so a burst of loss on a fast link is answered at once.
constexpr double kResendShare = 0.5;
constexpr double kResendBudgetSeconds = 0.2;
constexpr double kMinResendBudget = 8 * 1200;
// A viewer repeats its NACK until the packet arrives; within this time the resend is taken to
// be still on its way.
constexpr auto kResendGap = std::chrono::milliseconds(40);
constexpr std::uint8_t kProbePadding = 4;

std::int64_t WallMillis(util::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch())
      .count();
}

std::uint16_t FirstSequence() {
  std::random_device seed;
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 32766)(seed));
}

}  // namespace

RtpVideoTrack::RtpVideoTrack(Options options)
    : options_(std::move(options)),
      start_(options_.clock->Now()),
      packetizer_(kRtpMtu),
      sequence_(FirstSequence()),
      packet_(kMaxRtpPacketSize),
      resend_(kMaxRtpPacketSize),
      resendBudget_(std::max(
          static_cast<double>(options_.rate->Target()) / 8 * kResendShare * kResendBudgetSeconds,
          kMinResendBudget)),
      budgetAt_(start_) {}

void RtpVideoTrack::Negotiated(std::uint8_t payloadType, std::uint8_t absSendTimeID,
                               std::uint8_t playoutDelayID) {
  negotiated_.store(payloadType | absSendTimeID << 8 |
                    static_cast<std::uint32_t>(playoutDelayID) << 16);
}

util::Status RtpVideoTrack::Write(util::ByteView accessUnit) {
  if (!options_.connected->load()) return util::Error{"not connected"};
  auto payloads = packetizer_.Packetize(accessUnit);
  if (payloads.empty()) return util::Ok();
  util::Clock& clock = *options_.clock;
  std::uint32_t negotiated = negotiated_.load();
  RtpHeader header;
  header.payloadType = static_cast<std::uint8_t>(negotiated & 0x7f);
  header.ssrc = options_.ssrc;
  header.timestamp = RtpTimestamp(clock.Now() - start_);
  std::lock_guard lock(writeMu_);
  timestamp_ = header.timestamp;
  RtpExtensions extensions;
  extensions.absSendTimeID = static_cast<std::uint8_t>(negotiated >> 8);
  // Minimum and maximum 0: the viewer shows each frame as soon as it is decoded.
  extensions.playoutDelayID = static_cast<std::uint8_t>(negotiated >> 16);
  std::int64_t target = options_.rate->Target();
  std::int64_t estimate = options_.rate->REMB();
  util::MonoTime frameStart = clock.Now();
  std::int64_t bytes = 0;
  std::size_t m = payloads.size();
  for (std::size_t k = 0; k < m; ++k) {
    header.sequence = sequence_++;
    header.marker = k + 1 == m;
    if (extensions.absSendTimeID) extensions.absSendTime = AbsSendTime(clock.WallNow());
    std::size_t size = WriteRtpPacket(packet_, header, extensions, payloads[k]);
    if (size == 0) return util::Error{"A video packet did not fit its buffer."};
    util::ByteView packet(packet_.data(), size);
    history_.Add(header.sequence, packet);
    if (!options_.sink(packet)) return util::Error{"The video packet was refused."};
    bytes += static_cast<std::int64_t>(size);
    util::Duration wait = PacingWait(k, m, bytes, target, estimate, clock.Now() - frameStart);
    if (wait > util::Duration::zero()) clock.SleepFor(wait);
  }
  options_.rate->Sent(bytes);
  Frames.fetch_add(1);
  Bytes.fetch_add(bytes);
  return util::Ok();
}

void RtpVideoTrack::OnFeedback(const RtcpEvent& event) {
  switch (event.kind) {
    case RtcpEvent::Kind::Loss:
      options_.rate->OnLoss(event.loss);
      break;
    case RtcpEvent::Kind::KeyFrame: {
      std::int64_t now = WallMillis(*options_.clock);
      std::int64_t last = lastKeyReq_.load();
      if (now - last > kKeyRequestGapMs && lastKeyReq_.compare_exchange_strong(last, now) &&
          OnKeyframeNeeded) {
        OnKeyframeNeeded();
      }
      break;
    }
    case RtcpEvent::Kind::Nack: {
      std::lock_guard lock(resendMu_);
      util::MonoTime now = options_.clock->Now();
      double perSecond = static_cast<double>(options_.rate->Target()) / 8 * kResendShare;
      double most = std::max(perSecond * kResendBudgetSeconds, kMinResendBudget);
      double refill = std::chrono::duration<double>(now - budgetAt_).count() * perSecond;
      resendBudget_ = std::min(most, resendBudget_ + std::max(refill, 0.0));
      budgetAt_ = now;
      if (resendBudget_ < kMaxRtpPacketSize) break;
      if (history_.CopyForResend(event.sequence, now, kResendGap, resend_)) {
        resendBudget_ -= static_cast<double>(resend_.size());
        options_.sink(resend_);
      }
      break;
    }
    case RtcpEvent::Kind::Estimate:
      break;  // one per compound, handled by the peer for all tracks
  }
}

void RtpVideoTrack::Probe() {
  std::uint32_t negotiated = negotiated_.load();
  if (negotiated == 0) return;
  RtpHeader header;
  header.payloadType = static_cast<std::uint8_t>(negotiated & 0x7f);
  header.ssrc = options_.ssrc;
  header.padding = kProbePadding;
  std::lock_guard lock(writeMu_);
  header.sequence = sequence_++;
  header.timestamp = timestamp_;
  std::size_t size = WriteRtpPacket(packet_, header, {}, {});
  util::ByteView packet(packet_.data(), size);
  history_.Add(header.sequence, packet);
  options_.sink(packet);
}

}  // namespace wayfern::host
