// A desktop that never stands still, for the network tests: an X client on DISPLAY redraws the
// root window 30 times a second with a frame counter and a strip of fresh noise. The counter is
// a row of black or white squares, one per bit, with the inverted row below it, so the page can
// read it back from the decoded video and tell a clean read from a damaged one; the noise keeps
// every frame costly, as moving content is, so that the link's limits matter.
//
//   MovingDesktop desktop(640, 360);
//   ASSERT_TRUE(desktop.Start().ok());
//   desktop.DrawnAt(n);          // wall-clock ms at which counter value n was on the screen
//   desktop.Code();              // the squares' layout, for the page's reader
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace wayfern::testing {

class MovingDesktop {
 public:
  static constexpr int kBits = 16;
  static constexpr int kSquare = 16;  // pixels; one macroblock, on the macroblock grid

  MovingDesktop(int width, int height) : width_(width), height_(height) {}
  ~MovingDesktop() { Stop(); }
  MovingDesktop(const MovingDesktop&) = delete;
  MovingDesktop& operator=(const MovingDesktop&) = delete;

  util::Status Start();
  void Stop();

  // When the value was drawn (after the X server had it), in wall-clock milliseconds.
  std::optional<double> DrawnAt(std::int64_t value) const;
  std::int64_t Drawn() const;
  // {width, height, x, y, square, bits}: bit i's square is at (x + 2 * i * square, y), its
  // inverse a square row lower; white is 1.
  util::Json Code() const;

 private:
  void draw();

  const int width_, height_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<double> drawnAt_;  // by counter value
};

}  // namespace wayfern::testing
