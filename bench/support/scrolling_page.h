// The changing desktop of the video benchmarks: a text-like page scrolling over the whole root
// window of the display DISPLAY names, 7 lines every 16 ms (about 60 Hz), until the process is
// killed. Runs in a child process of its own, so that no benchmark counts its CPU time.
#pragma once

#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace wayfern::bench {

[[noreturn]] inline void ScrollPage(int width, int height) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) _exit(1);
  const Window root = DefaultRootWindow(display);
  const int depth = DefaultDepth(display, DefaultScreen(display));
  const Pixmap page = XCreatePixmap(display, root, width, height * 2, depth);
  GC gc = XCreateGC(display, page, 0, nullptr);
  XSetForeground(display, gc, 0xf4f4f0);
  XFillRectangle(display, page, gc, 0, 0, width, height * 2);
  unsigned seed = 1;
  for (int line = 0; line * 18 < height * 2; ++line) {
    for (int x = 40; x < width - 40;) {
      seed = seed * 1103515245u + 12345u;
      const int word = 12 + (seed >> 16) % 70;
      XSetForeground(display, gc, (seed >> 8) % 7 == 0 ? 0x2050c0 : 0x202020);
      XFillRectangle(display, page, gc, x, line * 18 + 4, word, 10);
      x += word + 8;
    }
  }
  for (int offset = 0;; offset = (offset + 7) % height) {
    XCopyArea(display, page, root, gc, 0, offset, width, height, 0, 0);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
}

}  // namespace wayfern::bench
