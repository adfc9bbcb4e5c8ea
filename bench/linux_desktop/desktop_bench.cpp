// Pointer shape conversion (the XFixes path and the Windows colour and monochrome paths), the
// per-frame pointer query, and wf_inject of 100 events, under an Xvfb of the benchmark's own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "portable/pointer_shape.h"
#include "support/xvfb.h"
#include "wf.h"
// Last: Xlib's macros (Status, None) would break the headers above.
#include "linux/x_pointer.h"

namespace {

// Both statics are initialised on the first call, so the conversion benchmarks, which never call
// this, need no server. A failed start aborts the process, and wf_init runs only once the server
// is up.
wayfern::testing::Xvfb& Server() {
  static wayfern::testing::Xvfb server({.width = 1920, .height = 1080});  // stopped at the end
  static bool started = [] {
    if (!server.Start().ok()) std::abort();
    wf_init();
    return true;
  }();
  (void)started;
  return server;
}

// XFixes hands over one pixel per unsigned long, which is 64 bits wide on 64-bit Linux, with the
// colour in the low 32. Grey is half of alpha, so no channel exceeds its alpha, as premultiplied
// colour requires. Pixel 200 has alpha 200 and grey 100, giving 0xC8646464; pixel 0 is fully
// transparent.
std::vector<unsigned long> XFixesImage(int side) {
  std::vector<unsigned long> pixels(static_cast<std::size_t>(side) * side);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const unsigned long alpha = i % 256;
    const unsigned long grey = alpha / 2;
    pixels[i] = (alpha << 24) | (grey << 16) | (grey << 8) | grey;
  }
  return pixels;
}

void BM_XFixesCursorToStraightAlpha(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  auto pixels = XFixesImage(side);
  std::vector<uint8_t> out(pixels.size() * 4);
  for (auto _ : state) {
    wf_x11::XFixesPixelsToBgra(pixels.data(), pixels.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pixels.size()));
}
BENCHMARK(BM_XFixesCursorToStraightAlpha)->Arg(32)->Arg(64)->Arg(256);

void BM_ColourPointer(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  std::vector<uint8_t> color(static_cast<std::size_t>(side) * side * 4, 0x40);
  // Alpha sits at offsets 3, 7, 11 and so on, and the cast keeps the low eight bits: offset 259
  // gives 3 again. The values run from 3 to 255 in steps of 4, so no pixel is fully transparent.
  for (std::size_t i = 3; i < color.size(); i += 4) color[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> out(color.size());
  for (auto _ : state) {
    wf_pointer_from_color(color.data(), nullptr, side, side, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ColourPointer)->Arg(32)->Arg(256);

void BM_MonochromePointer(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  // The input is two squares stacked, hence the factor 2: side 32 gives 8192 bytes in and 4096
  // out.
  std::vector<uint8_t> mask(static_cast<std::size_t>(side) * side * 2 * 4);
  // Every third pixel has its first byte set. A square of 1024 or 65536 pixels leaves remainder 1
  // when divided by 3, so the pattern is shifted between the halves and set bytes never coincide
  // at the same position.
  for (std::size_t i = 0; i < mask.size(); i += 4) mask[i] = (i / 4) % 3 == 0 ? 255 : 0;
  std::vector<uint8_t> out(static_cast<std::size_t>(side) * side * 4);
  for (auto _ : state) {
    wf_pointer_from_monochrome(mask.data(), side, side, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MonochromePointer)->Arg(32)->Arg(256);

// What the control channel pays per check while the pointer does not change.
void BM_CursorShapeUnchanged(benchmark::State& state) {
  Server();
  uint64_t serial = 0;
  int32_t width, height, hot_x, hot_y, visible;
  double scale;
  // This untimed call starts from serial 0; the timed calls pass on the serial it leaves behind.
  wf_cursor_shape(&serial, &width, &height, &hot_x, &hot_y, &visible, &scale);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        wf_cursor_shape(&serial, &width, &height, &hot_x, &hot_y, &visible, &scale));
  }
}
BENCHMARK(BM_CursorShapeUnchanged);

void BM_Inject100(benchmark::State& state) {
  Server();
  std::vector<wf_input> events(100);
  for (int i = 0; i < 100; ++i) {
    switch (state.range(0)) {
      case 0:  // pointer moves
        // The last event lands at 703, 317, still inside the 1920x1080 screen.
        events[i] = {WF_INPUT_MOVE, 10 + i * 7, 20 + i * 3, 0, 0, 0, 0, 0, 0};
        break;
      case 1:  // key presses and releases
        // Each even event presses a key and the next one releases it: events 2 and 3 both carry
        // 0x1F. No key is left down after a batch.
        events[i] = {WF_INPUT_KEY, 0, 0, 0, i % 2 == 0, 0, 0x1E + (i / 2) % 10, 0, 0};
        break;
      default:  // characters typed by their code
        // The text is 12 UTF-16 units, one per character, which is why the index wraps at 12.
        events[i] = {WF_INPUT_CHAR, 0, 0, 0, i % 2 == 0, 0, 0, 0, u"héllo wörld€"[(i / 2) % 12]};
        break;
    }
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(wf_inject(events.data(), 100));
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Inject100)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"kind"})->Unit(benchmark::kMicrosecond);

}  // namespace
