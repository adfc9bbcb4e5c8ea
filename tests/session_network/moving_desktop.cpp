/*
 * Paints numbered, noisy pictures on the X root window from a background thread and notes when
 * each was drawn. Start checks the size and opens the display on the caller's thread, so either
 * failure comes back as a Status; the thread then uses and closes that connection. It appends one
 * time per frame under mutex_, and DrawnAt takes the counter value as the index into that list.
 */
#include "moving_desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macro would hide util::Status.
#undef Status

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace wayfern::testing {
namespace {

constexpr int kCodeX = MovingDesktop::kSquare;
constexpr int kCodeY = MovingDesktop::kSquare;
constexpr int kNoiseY = 6 * MovingDesktop::kSquare;
constexpr int kNoiseRows = 3 * MovingDesktop::kSquare;
constexpr auto kFrame = std::chrono::microseconds(1'000'000 / 30);

double WallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

util::Status MovingDesktop::Start() {
  if (thread_.joinable()) return util::Ok();
  // The squares need 16 + 2 * 16 * 16 = 528 pixels across and the noise ends at row 96 + 48 = 144,
  // so 640x360 passes.
  if (kCodeX + 2 * kBits * kSquare > width_ || kNoiseY + kNoiseRows > height_) {
    return util::Error{"The screen is too small for the frame counter."};
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return util::Error{"The moving desktop cannot reach the X server."};
  stop_ = false;
  thread_ = std::thread([this, display] {
    Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    // Black is painted once; the loop redraws only squares and noise, so the gaps between them
    // stay black.
    XSetForeground(display, gc, 0);
    XFillRectangle(display, root, gc, 0, 0, static_cast<unsigned>(width_),
                   static_cast<unsigned>(height_));
    // Xlib frees the pixels with the image.
    auto* pixels =
        static_cast<char*>(std::malloc(static_cast<std::size_t>(width_) * kNoiseRows * 4));
    XImage* noise =
        XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                     pixels, static_cast<unsigned>(width_), kNoiseRows, 32, 0);
    // The xorshift state must not be zero, or it would stay zero and the noise would be black.
    std::uint32_t state = 0x2545f491;
    auto next = std::chrono::steady_clock::now();
    for (std::int64_t value = 0; !stop_; ++value) {
      for (int bit = 0; bit < kBits; ++bit) {
        // Bit 0 is leftmost: value 5 starts white, black, white, with the opposite colours two
        // squares lower.
        bool one = (value >> bit) & 1;
        int x = kCodeX + 2 * bit * kSquare;
        XSetForeground(display, gc, one ? 0xffffff : 0);
        XFillRectangle(display, root, gc, x, kCodeY, kSquare, kSquare);
        XSetForeground(display, gc, one ? 0 : 0xffffff);
        XFillRectangle(display, root, gc, x, kCodeY + 2 * kSquare, kSquare, kSquare);
      }
      auto* words = reinterpret_cast<std::uint32_t*>(noise->data);
      for (int i = 0; i < width_ * kNoiseRows; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        words[i] = state & 0xffffff;
      }
      XPutImage(display, root, gc, noise, 0, 0, 0, kNoiseY, static_cast<unsigned>(width_),
                kNoiseRows);
      // Waits until the server has handled the drawing requests, so the time noted next is not too
      // early.
      XSync(display, False);
      {
        std::lock_guard lock(mutex_);
        drawnAt_.push_back(WallMs());
      }
      // Counting from the previous deadline keeps drawing time from stretching the period.
      next += kFrame;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;  // a stall is not made up for with a burst
      std::this_thread::sleep_until(next);
    }
    XDestroyImage(noise);
    XFreeGC(display, gc);
    XCloseDisplay(display);
  });
  return util::Ok();
}

void MovingDesktop::Stop() {
  // The loop tests the flag once a frame, so the join can last about one frame.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::optional<double> MovingDesktop::DrawnAt(std::int64_t value) const {
  std::lock_guard lock(mutex_);
  if (value < 0 || value >= static_cast<std::int64_t>(drawnAt_.size())) return std::nullopt;
  return drawnAt_[static_cast<std::size_t>(value)];
}

std::int64_t MovingDesktop::Drawn() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(drawnAt_.size());
}

util::Json MovingDesktop::Code() const {
  return {{"width", width_}, {"height", height_}, {"x", kCodeX},
          {"y", kCodeY},     {"square", kSquare}, {"bits", kBits}};
}

}  // namespace wayfern::testing
