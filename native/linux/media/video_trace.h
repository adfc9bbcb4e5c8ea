// Per-picture stage times for the latency benchmark. When WAYFERN_VIDEO_TRACE names a file,
// every picture a video source delivers appends one line to it:
//   <output> <copy> <converted> <encoded> <bytes> <key>
// with the wall-clock milliseconds (CLOCK_REALTIME, so that another process can compare them
// with its own) at which the desktop copy it shows began, its conversion ended and its encoding
// ended. Without the variable it costs one test of a flag per picture.
#pragma once

#include <cstddef>

namespace wf_media {

bool VideoTraceOn();

// Times on the media clock (NowMs); the line carries them on the wall clock.
void TracePicture(int output, double copy_ms, double converted_ms, double encoded_ms,
                  std::size_t bytes, bool key);

}  // namespace wf_media
