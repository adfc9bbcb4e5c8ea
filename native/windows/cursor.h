// Pointer shapes from GetCursorInfo and GetIconInfo as straight-alpha BGRA pixels. A cache is
// filled by CapturePointer; wf_cursor_shape keeps a process-wide one, every video source its own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace wf_windows {

struct CursorCache {
  HCURSOR shape = nullptr;  // the handle the pixels were taken from
  int width = 0, height = 0;
  int hot_x = 0, hot_y = 0;
  std::vector<uint8_t> pixels;  // width x height x 4, rows from the top
};

// True when a shape is showing and cached. position (when given) receives the pointer's screen
// position even when it is hidden; changed (when given) tells whether new pixels were taken.
// The bitmaps are read only when the handle differs from the cached one; on failure the cache
// keeps its previous contents.
bool CapturePointer(CursorCache& cache, POINT* position, bool* changed);

}  // namespace wf_windows
