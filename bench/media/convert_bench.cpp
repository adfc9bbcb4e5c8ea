// Conversion of one desktop image to an NV12 picture on one core.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "portable/picture_convert.h"

namespace {

// Everything but the conversion is set up before the loop, so allocation, noise and scaler tables
// stay out of the timing.
void Convert(benchmark::State& state, int width, int height, int limit) {
  std::vector<uint8_t> image(static_cast<size_t>(width) * height * 4);
  // The fixed seed gives every repetition the same image.
  std::mt19937 random(7);
  for (auto& byte : image) byte = static_cast<uint8_t>(random());
  int picture_width = 0, picture_height = 0;
  wf_picture_size(width, height, limit, &picture_width, &picture_height);
  wf_scaler scaler;
  if (!wf_scaler_init(&scaler, width, height, picture_width, picture_height)) {
    state.SkipWithError("no scaler");
    return;
  }
  // NV12 takes one luma byte per pixel plus half a byte of shared chroma: 1920x1080 needs 3110400
  // bytes.
  std::vector<uint8_t> nv12(static_cast<size_t>(picture_width) * picture_height * 3 / 2);
  for (auto _ : state) {
    wf_convert_bgrx_to_nv12(&scaler, image.data(), width * 4, nv12.data());
    benchmark::DoNotOptimize(nv12.data());
    // Makes the compiler treat the written picture as read, so the stores cannot be dropped.
    benchmark::ClobberMemory();
  }
  wf_scaler_free(&scaler);
  state.SetItemsProcessed(state.iterations());
}

void BM_Convert1080p(benchmark::State& state) { Convert(state, 1920, 1080, 1920); }
void BM_Convert1440pTo1080p(benchmark::State& state) { Convert(state, 2560, 1440, 1920); }

}  // namespace

// Only the statistics over the nine repetitions are printed, not the single runs.
BENCHMARK(BM_Convert1080p)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_Convert1440pTo1080p)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly();
