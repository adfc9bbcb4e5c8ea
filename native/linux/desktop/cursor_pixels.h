// The pixels of an XFixes cursor image as straight-alpha BGRA.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wf_desktop {

// XFixes hands over premultiplied ARGB, one pixel in each unsigned long (whose upper half may
// carry sign bits). Writes count x 4 bytes to out.
void XFixesPixelsToBgra(const unsigned long* argb, std::size_t count, uint8_t* out);

}  // namespace wf_desktop
