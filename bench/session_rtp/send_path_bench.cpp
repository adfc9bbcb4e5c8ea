// What a video track spends per RTP packet of a 100 KB key frame before the packet reaches the
// WebRTC stack: packetizing, the header with abs-send-time and playout-delay, the copy into the
// NACK history and the pacing arithmetic (without the sleeps themselves).
#include <benchmark/benchmark.h>

#include <chrono>

#include "session/h264_packetizer.h"
#include "session/pacing.h"
#include "session/rtp_history.h"
#include "session/rtp_packet.h"
#include "tests/session_rtp/h264_units.h"

namespace {

using namespace wayfern;
using namespace wayfern::host;

util::Bytes KeyFrame() {
  return test::UnitOf(
      {test::Nal(9, 2), test::Nal(7, 24), test::Nal(8, 4), test::Nal(5, 100 * 1024)});
}

void PerPacket(benchmark::State& state, std::size_t packets) {
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["per_packet"] = benchmark::Counter(
      static_cast<double>(packets),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SendPath(benchmark::State& state) {
  const util::Bytes unit = KeyFrame();
  H264Packetizer packetizer;
  RtpHistory history;
  std::uint8_t packet[kMaxRtpPacketSize];
  std::uint16_t sequence = 0;
  const auto start = std::chrono::steady_clock::now();
  std::size_t packets = 0;
  for (auto _ : state) {
    const auto payloads = packetizer.Packetize(unit);
    const auto frameStart = std::chrono::steady_clock::now();
    const std::uint32_t timestamp = RtpTimestamp(frameStart - start);
    std::int64_t bytes = 0;
    util::Duration waits{};
    for (std::size_t k = 0; k < payloads.size(); ++k) {
      const RtpHeader header{104, k + 1 == payloads.size(), sequence, timestamp, 0x1234};
      const RtpExtensions extensions{3, AbsSendTime(std::chrono::system_clock::now()), 5, 0, 0};
      const std::size_t size = WriteRtpPacket(packet, header, extensions, payloads[k]);
      history.Add(sequence++, util::ByteView(packet, size));
      bytes += static_cast<std::int64_t>(size);
      waits += PacingWait(k, payloads.size(), bytes, 8'000'000, 0,
                          std::chrono::steady_clock::now() - frameStart);
    }
    benchmark::DoNotOptimize(waits);
    packets = payloads.size();
  }
  PerPacket(state, packets);
}
BENCHMARK(BM_SendPath);

// The packetizer's share of it.
void BM_Packetize(benchmark::State& state) {
  const util::Bytes unit = KeyFrame();
  H264Packetizer packetizer;
  std::size_t packets = 0;
  for (auto _ : state) {
    const auto payloads = packetizer.Packetize(unit);
    benchmark::DoNotOptimize(payloads.data());
    packets = payloads.size();
  }
  PerPacket(state, packets);
}
BENCHMARK(BM_Packetize);

}  // namespace
