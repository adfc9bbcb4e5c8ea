/*
 * Changes the X desktop over a connection of its own and collects what the video capture delivers.
 * Fill and MovePointer end in XSync, so the server has processed the change when they return.
 * VideoSource turns the polled wf_video_next into Picture values, with PollFor repeating Next for
 * the time that is left.
 */
#include "desktop.h"

#include <X11/Xlib.h>

namespace wayfern::testing {

Desktop::Desktop() {
  display_ = XOpenDisplay(nullptr);
  if (display_ != nullptr) gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
}

Desktop::~Desktop() {
  if (display_ == nullptr) return;
  XFreeGC(display_, gc_);
  XCloseDisplay(display_);
}

void Desktop::Fill(int x, int y, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  // The pixel is packed as 0xRRGGBB, as 255, 128, 0 gives 0xff8000, which suits a TrueColor visual
  // with those masks.
  XSetForeground(display_, gc_, (static_cast<unsigned long>(r) << 16) | (g << 8) | b);
  XFillRectangle(display_, DefaultRootWindow(display_), gc_, x, y, width, height);
  XSync(display_, False);
}

void Desktop::MovePointer(int x, int y) {
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
  XSync(display_, False);
}

VideoSource::VideoSource(const wf_display& display, int longest_side, int fps, int bitrate) {
  video_ = wf_video_open(&display, longest_side, fps, bitrate, 1);
}

Picture VideoSource::Next(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Picture picture;
  while (std::chrono::steady_clock::now() < deadline) {
    const uint8_t* data = nullptr;
    int length = 0, key = 0;
    picture.result = wf_video_next(video_, &data, &length, &key);
    if (picture.result == 0) continue;
    if (picture.result == 1) {
      picture.bytes.assign(data, data + length);
      picture.key = key != 0;
    }
    return picture;
  }
  return picture;
}

std::vector<Picture> VideoSource::PollFor(std::chrono::milliseconds duration) {
  std::vector<Picture> pictures;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    // Cut to whole milliseconds: with less than 1 ms left Next gets 0, returns result 0 and the
    // loop ends.
    Picture picture = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (picture.result == 0) break;
    pictures.push_back(std::move(picture));
    // The failing result stays as the last entry, so the caller can see why polling stopped.
    if (pictures.back().result < 0) break;
  }
  return pictures;
}

std::vector<wf_display> Monitors() {
  std::vector<wf_display> monitors(8);
  monitors.resize(wf_displays(monitors.data(), static_cast<int>(monitors.size())));
  return monitors;
}

}  // namespace wayfern::testing
