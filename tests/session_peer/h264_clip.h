// Short H.264 clips for the peer tests, encoded once by GStreamer's x264enc (constrained
// baseline, no B frames, Annex B, one access unit per picture).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/bytes.h"

namespace wayfern::testing {

struct EncodedPicture {
  util::Bytes accessUnit;
  bool key = false;
};

struct ClipOptions {
  int width = 320;
  int height = 240;
  int pictures = 60;
  // videotestsrc's pattern; "solid-color" uses `argb`.
  std::string pattern = "solid-color";
  std::uint32_t argb = 0xffff0000;
  int kbps = 800;
  int keyInterval = 30;
};

// Empty when GStreamer or its x264 encoder is missing.
std::vector<EncodedPicture> EncodeClip(const ClipOptions& options);

}  // namespace wayfern::testing
