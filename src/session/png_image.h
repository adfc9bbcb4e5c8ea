// PNG encoding of small images (pointer shapes for the viewer).
#pragma once

#include "util/bytes.h"
#include "util/result.h"

namespace wayfern::host {

// Width x height pixels of 8-bit straight RGBA from the top row, default compression.
util::Result<util::Bytes> EncodePng(util::ByteView rgba, int width, int height);

}  // namespace wayfern::host
