// Draws on the root window of the test's X server and moves its pointer, as another program
// on the desktop would; plus a small owner of a WFVideo that collects what it delivers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "native/wf.h"

struct _XDisplay;
struct _XGC;

namespace wayfern::testing {

class Desktop {
 public:
  Desktop();  // connects to DISPLAY
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool connected() const { return display_ != nullptr; }
  void Fill(int x, int y, int width, int height, uint8_t r, uint8_t g, uint8_t b);
  void MovePointer(int x, int y);

 private:
  _XDisplay* display_ = nullptr;
  _XGC* gc_ = nullptr;
};

struct Picture {
  int result = 0;  // of wf_video_next: 1, 0, -1, -2
  std::vector<uint8_t> bytes;
  bool key = false;
};

class VideoSource {
 public:
  VideoSource(const wf_display& display, int longest_side = 1920, int fps = 30,
              int bitrate = 2'000'000);
  ~VideoSource() { wf_video_close(video_); }
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  WFVideo* get() const { return video_; }
  // Polls until a result other than 0 or the limit passes (then result 0).
  Picture Next(std::chrono::milliseconds limit = std::chrono::seconds(2));
  // Polls for the whole duration and gives every delivered picture (stops at -1 or -2).
  std::vector<Picture> PollFor(std::chrono::milliseconds duration);

 private:
  WFVideo* video_ = nullptr;
};

// The monitor list of the server, as wf_displays gives it.
std::vector<wf_display> Monitors();

}  // namespace wayfern::testing
