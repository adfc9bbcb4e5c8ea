#include "linux/media/video_trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "linux/media/media_clock.h"

namespace wf_media {
namespace {

struct TraceFile {
  TraceFile() {
    const char* path = std::getenv("WAYFERN_VIDEO_TRACE");
    if (path != nullptr && *path != '\0') file = std::fopen(path, "a");
  }
  std::FILE* file = nullptr;
  std::mutex mutex;  // sources of several monitors write from their own threads
};

TraceFile& Trace() {
  static TraceFile trace;
  return trace;
}

double WallMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

bool VideoTraceOn() { return Trace().file != nullptr; }

void TracePicture(int output, double copy_ms, double converted_ms, double encoded_ms,
                  std::size_t bytes, bool key) {
  TraceFile& trace = Trace();
  if (trace.file == nullptr) return;
  const double offset = WallMs() - NowMs();
  std::lock_guard lock(trace.mutex);
  std::fprintf(trace.file, "%d %.3f %.3f %.3f %zu %d\n", output, copy_ms + offset,
               converted_ms + offset, encoded_ms + offset, bytes, key ? 1 : 0);
  std::fflush(trace.file);
}

}  // namespace wf_media
