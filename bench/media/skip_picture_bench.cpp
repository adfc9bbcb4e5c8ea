// What skip pictures cost: making one, and renumbering the encoder's pictures that follow it
// (every picture until the next IDR once a refresh was skipped).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "linux/media/h264_encoder.h"
#include "linux/media/h264_nal.h"
#include "linux/media/h264_skip_picture.h"

namespace {

using wf_media::EncoderChoice;
using wf_media::H264Encoder;
using wf_media::KeyRequest;

constexpr int kWidth = 1920, kHeight = 1080;

std::vector<uint8_t> Noise(uint32_t seed) {
  std::vector<uint8_t> nv12(kWidth * kHeight * 3 / 2, 128);
  std::mt19937 random(seed);
  for (int i = 0; i < kWidth * kHeight; ++i) nv12[i] = static_cast<uint8_t>(16 + random() % 220);
  return nv12;
}

// A large P picture (noise at 20 Mbit/s) renumbered after one skip picture, against the same
// picture without renumbering.
void Renumber(benchmark::State& state, bool after_skip) {
  H264Encoder encoder;
  if (!encoder.Open(kWidth, kHeight, 30, 20'000'000, EncoderChoice::kSoftwareOnly)) {
    state.SkipWithError("no encoder");
    return;
  }
  const std::vector<uint8_t> first = Noise(1), second = Noise(2);
  encoder.Encode(first.data(), KeyRequest::kKeyFrame);
  if (after_skip) encoder.EncodeUnchanged(first.data());
  size_t bytes = 0;
  for (auto _ : state) {
    encoder.Encode(second.data(), KeyRequest::kNone);
    bytes += encoder.output().size();
  }
  state.counters["bytes_per_picture"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_Encode1080pNoise(benchmark::State& state) { Renumber(state, false); }
void BM_Encode1080pNoiseAfterSkip(benchmark::State& state) { Renumber(state, true); }

// The renumbering alone, as done for each picture after a skip: find the slices of that large
// picture and rewrite frame_num in each (alternately forward and back, in place).
void BM_RenumberLargePicture(benchmark::State& state) {
  H264Encoder encoder;
  if (!encoder.Open(kWidth, kHeight, 30, 20'000'000, EncoderChoice::kSoftwareOnly)) {
    state.SkipWithError("no encoder");
    return;
  }
  encoder.Encode(Noise(1).data(), KeyRequest::kKeyFrame);
  encoder.Encode(Noise(2).data(), KeyRequest::kNone);
  std::vector<uint8_t> unit = encoder.output();
  int shift = 1;
  for (auto _ : state) {
    std::vector<std::pair<size_t, size_t>> slices;
    wf_media::ForEachNal(unit.data(), unit.size(),
                         [&](uint8_t type, size_t, size_t payload, size_t end) {
                           if (type == wf_media::kNalSlice) slices.emplace_back(payload, end);
                         });
    for (auto slice = slices.rbegin(); slice != slices.rend(); ++slice) {
      int frame_num = 0, pps_id = 0;
      wf_media::ShiftFrameNum(&unit, slice->first, slice->second, 4, shift, &frame_num, &pps_id);
    }
    shift = 16 - shift;
    benchmark::DoNotOptimize(unit.data());
  }
  state.counters["bytes"] = static_cast<double>(unit.size());
}

void BM_SkipPicture1080p(benchmark::State& state) {
  H264Encoder encoder;
  if (!encoder.Open(kWidth, kHeight, 30, 2'000'000, EncoderChoice::kSoftwareOnly)) {
    state.SkipWithError("no encoder");
    return;
  }
  const std::vector<uint8_t> picture = Noise(1);
  encoder.Encode(picture.data(), KeyRequest::kKeyFrame);
  for (auto _ : state) {
    encoder.EncodeUnchanged(picture.data());
    benchmark::DoNotOptimize(encoder.output().data());
  }
}

}  // namespace

BENCHMARK(BM_Encode1080pNoise)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Encode1080pNoiseAfterSkip)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_RenumberLargePicture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SkipPicture1080p)->Unit(benchmark::kMicrosecond);
