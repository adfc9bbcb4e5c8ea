// The record behind a WFVideo handle on Linux. Only the media sources, their tests and their
// benchmarks look inside; everyone else holds the opaque handle of wf.h. It is created and
// destroyed in video_source.cpp only, where the capture classes are complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "linux/media/h264_encoder.h"
#include "linux/media/media_clock.h"
#include "portable/capture_retry.h"
#include "portable/picture_convert.h"

// Kept free of X11 headers, whose macros (Status, None, Bool) clash with other code.
struct _XDisplay;
namespace wf_media {
class ScreenGrab;
class PointerTracker;
}  // namespace wf_media

struct WFVideo {
  // Monitor rectangle; x and y follow the monitor when a re-created capture finds it moved.
  int adapter = 0, output = 0, x = 0, y = 0, w = 0, h = 0;
  // The RandR name (an atom) of the monitor opened at `output`: a re-created capture looks for
  // this monitor, wherever the list now has it. 0 for a monitor without a name, which is then
  // known by its rectangle.
  unsigned long monitor_name = 0;

  _XDisplay* display = nullptr;
  int damage_event_base = 0;
  std::unique_ptr<wf_media::ScreenGrab> grab;  // null while capture is lost
  bool damaged = false;                        // damage seen but not yet looked at
  bool copy_pending = false;                   // a new capture copies once whatever its damage says

  int source_width = 0, source_height = 0;
  int picture_width = 0, picture_height = 0;
  wf_scaler scaler{};
  std::vector<uint8_t> picture;  // the last converted NV12 picture, never with the pointer
  bool have_picture = false;
  bool picture_changed = false;  // converted since the last picture went to the encoder

  wf_portable::LostCapture lost;

  wf_media::H264Encoder encoder;
  int frame_rate = 30;
  std::atomic<int> force_key{1};
  std::atomic<int> pending_bitrate{0};
  std::atomic<int> show_pointer{1};
  double last_encode_ms = 0;
  double next_due_ms = 0;  // when the next picture may be taken

  std::vector<uint8_t> scratch;  // the picture with the pointer drawn in
  std::unique_ptr<wf_media::PointerTracker> pointer;
  int last_pointer_x = -100000, last_pointer_y = -100000;
  unsigned long last_pointer_shape = 0;
  bool pointer_drawn = false;
  int polled_pointer_x = -100000, polled_pointer_y = -100000;

  int no_output_count = 0;

  // Seen by tests and benchmarks: how many desktop images were copied, and when the copy of the
  // picture last handed to the encoder was taken.
  uint64_t copies = 0;
  double copy_ms = 0;
};
