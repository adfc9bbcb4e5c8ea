// The program's icon, made at build time from icon/wayfern.png: PNG pictures of every size the
// tray and the window list use, and the same pictures as one ICO file for the Windows build.
#pragma once

#include <span>
#include <string_view>

namespace wayfern::app {

struct IconPicture {
  int size;  // width and height in pixels
  std::string_view png;
};

// 16, 24, 32, 48, 64 and 256 pixels square, smallest first.
std::span<const IconPicture> IconPictures();

// An ICO file holding the six pictures in 32-bit colour: bitmaps up to 64 pixels, PNG at 256.
std::string_view IconICO();

}  // namespace wayfern::app
