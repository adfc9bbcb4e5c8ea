/*
 * Runs small synthetic images through picture sizing, BGRX to NV12 conversion, pointer drawing and
 * alpha straightening, and compares the results with expected values. Conversion tests pass a BGRX
 * image through Convert and check the NV12 bytes it returns, while the pointer test draws straight
 * into a black NV12 picture. The NV12 helpers assume a full-size Y plane followed by half-height
 * rows of interleaved U V pairs, so the picture sizes used here are even. Some expectations are
 * fixed numbers and others come from the scalar wf_luma and wf_chroma functions, which the colour
 * examples pin to fixed numbers in turn.
 */
#include "portable/picture_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Yuv {
  int y, u, v;
  bool operator==(const Yuv&) const = default;
};

// GoogleTest finds this operator through argument-dependent lookup, so a failed comparison prints
// the three components instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Yuv& c) {
  return out << "Y " << c.y << " U " << c.u << " V " << c.v;
}

// A BGRX image of one colour, with the fourth byte set to junk that must be ignored.
std::vector<uint8_t> SolidImage(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> image(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < image.size(); i += 4) {
    image[i] = b;
    image[i + 1] = g;
    image[i + 2] = r;
    image[i + 3] = 0x5a;
  }
  return image;
}

std::vector<uint8_t> Convert(const std::vector<uint8_t>& bgrx, int width, int height,
                             int picture_width, int picture_height) {
  wf_scaler scaler;
  // The source stride passed below is width * 4, so rows must be packed without padding. A failed
  // init is only recorded here and does not stop the conversion that follows.
  EXPECT_EQ(wf_scaler_init(&scaler, width, height, picture_width, picture_height), 1);
  std::vector<uint8_t> nv12(static_cast<size_t>(picture_width) * picture_height * 3 / 2);
  wf_convert_bgrx_to_nv12(&scaler, bgrx.data(), width * 4, nv12.data());
  wf_scaler_free(&scaler);
  return nv12;
}

Yuv PixelAt(const std::vector<uint8_t>& nv12, int width, int height, int x, int y) {
  // Skips the Y plane, then y / 2 chroma rows of width bytes each, since width / 2 pairs take two
  // bytes apiece. In a 4x4 picture, pixel (3, 2) reads its pair at 16 + 4 + 2 = 22.
  const uint8_t* uv = nv12.data() + width * height + (y / 2) * width + (x / 2) * 2;
  return {nv12[y * width + x], uv[0], uv[1]};
}

// A black picture of the given size (Y 16, U V 128).
std::vector<uint8_t> BlackPicture(int width, int height) {
  // Everything starts at 128, the neutral chroma value; the next line then overwrites just the Y
  // plane.
  std::vector<uint8_t> nv12(static_cast<size_t>(width) * height * 3 / 2, 128);
  std::fill(nv12.begin(), nv12.begin() + width * height, 16);
  return nv12;
}

TEST(PictureSize, NeverEnlargedAndEven) {
  struct Case {
    int width, height, limit, want_width, want_height;
  };
  // The limit applies to the longer side, whichever it is, and results round down to even numbers.
  // For 3440x1440 at 2560 the height is 1440 * 2560 / 3440 = 1071.6, which becomes 1070. 1365x767
  // is within its limit, yet still loses a row and a column to become even.
  const Case cases[] = {
      {2560, 1440, 1920, 1920, 1080}, {3440, 1440, 2560, 2560, 1070}, {1366, 768, 1280, 1280, 718},
      {1366, 768, 1920, 1366, 768},   {1365, 767, 1920, 1364, 766},   {1080, 1920, 1280, 720, 1280},
      {1920, 1080, 1920, 1920, 1080},
  };
  for (const Case& c : cases) {
    int width = 0, height = 0;
    wf_picture_size(c.width, c.height, c.limit, &width, &height);
    EXPECT_EQ(width, c.want_width) << c.width << "x" << c.height << " limit " << c.limit;
    EXPECT_EQ(height, c.want_height) << c.width << "x" << c.height << " limit " << c.limit;
  }
}

// Every colour example goes through the whole converter (a 4x4 desktop), so the vectorised row
// loops are checked against the formulas, not just the scalar helpers.
TEST(PictureConversion, ColourExamples) {
  struct Case {
    std::string name;
    uint8_t r, g, b;
    Yuv want;
  };
  const Case cases[] = {
      {"red", 255, 0, 0, {63, 102, 240}},        {"black", 0, 0, 0, {16, 128, 128}},
      {"white", 255, 255, 255, {235, 128, 128}}, {"mid grey", 128, 128, 128, {126, 128, 128}},
      {"dark grey", 1, 1, 1, {17, 128, 128}},    {"green", 0, 255, 0, {172, 42, 26}},
      {"blue", 0, 0, 255, {32, 240, 118}},
  };
  for (const Case& c : cases) {
    const auto nv12 = Convert(SolidImage(4, 4, c.r, c.g, c.b), 4, 4, 4, 4);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) EXPECT_EQ(PixelAt(nv12, 4, 4, x, y), c.want) << c.name;
    }
    // The scalar helpers are held to the same constants, because other tests use them to compute
    // their expectations.
    EXPECT_EQ((Yuv{wf_luma(c.r, c.g, c.b), wf_chroma_u(c.r, c.g, c.b), wf_chroma_v(c.r, c.g, c.b)}),
              c.want)
        << c.name;
  }
}

TEST(PictureConversion, EveryGreyIsNeutral) {
  for (int level = 0; level < 256; ++level) {
    EXPECT_EQ(wf_chroma_u(level, level, level), 128) << level;
    EXPECT_EQ(wf_chroma_v(level, level, level), 128) << level;
  }
}

// Scaling picks source columns by the column table (floor(c * W / w)) and chroma from the
// top-left pixel of each 2x2 block.
TEST(PictureConversion, NearestNeighbourScaling) {
  // 6x4 source, each column its own red level, rows alternate green 0 / 200.
  const int width = 6, height = 4;
  std::vector<uint8_t> image(width * height * 4, 0);
  // Blue stays 0, and red reaches 40 * 5 = 200, so it fits a byte.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &image[(y * width + x) * 4];
      p[2] = static_cast<uint8_t>(40 * x);
      p[1] = static_cast<uint8_t>(y % 2 ? 200 : 0);
    }
  }
  // Both chosen source rows are even and so have green 0. Picking an odd row would bring in green
  // 200 and change the luma.
  const auto nv12 = Convert(image, width, height, 4, 2);  // columns 0, 1, 3, 4; rows 0, 2
  const int source_column[] = {0, 1, 3, 4};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(nv12[y * 4 + x], wf_luma(40 * source_column[x], 0, 0)) << x << "," << y;
    }
  }
  // The Y plane of the 4x2 picture takes 8 bytes, so the single chroma row starts there. Its
  // second pair belongs to picture column 2, which maps to source column 3 with red 40 * 3 = 120.
  const uint8_t* uv = nv12.data() + 8;
  EXPECT_EQ(uv[0], wf_chroma_u(0, 0, 0));
  EXPECT_EQ(uv[1], wf_chroma_v(0, 0, 0));
  EXPECT_EQ(uv[2], wf_chroma_u(120, 0, 0));
  EXPECT_EQ(uv[3], wf_chroma_v(120, 0, 0));
}

// The pointer cases: the blend rule, the hotspot, clipping at every edge, scaling.
TEST(PointerDrawing, Examples) {
  struct Case {
    std::string name;
    int picture_width, picture_height;
    int monitor_width, monitor_height;
    int pointer_width, pointer_height, hot_x, hot_y;
    uint8_t r, g, b, alpha;
    int x, y;  // pointer position on the desktop (monitor at 100, 50)
    // Landing place is the position minus monitor origin and hotspot, scaled by picture size over
    // monitor size, then clipped. With hotspot (2, 3), (110, 60) gives column 110 - 100 - 2 = 8
    // and row 60 - 50 - 3 = 7. In the half-size picture, (120, 60) gives 20 / 2 = 10 and 10 / 2 =
    // 5, and 8 pixels shrink to 4.
    int first_column, first_row, columns, rows;  // where the shape must land in the picture
  };
  const Case cases[] = {
      {"opaque white inside", 64, 32, 64, 32, 4, 4, 0, 0, 255, 255, 255, 255, 110, 60, 10, 10, 4,
       4},
      {"alpha 128 over black", 64, 32, 64, 32, 4, 4, 0, 0, 255, 255, 255, 128, 110, 60, 10, 10, 4,
       4},
      {"hotspot shifts the shape", 64, 32, 64, 32, 4, 4, 2, 3, 255, 0, 0, 255, 110, 60, 8, 7, 4, 4},
      {"hotspot on the left edge, shape clipped", 64, 32, 64, 32, 8, 4, 4, 0, 255, 255, 255, 255,
       100, 60, 0, 10, 4, 4},
      {"past the bottom right corner", 64, 32, 64, 32, 8, 8, 0, 0, 0, 255, 0, 255, 160, 78, 60, 28,
       4, 4},
      {"fully left of the picture", 64, 32, 64, 32, 8, 8, 0, 0, 255, 255, 255, 255, 60, 60, 0, 0, 0,
       0},
      {"half-size picture halves the shape", 32, 16, 64, 32, 8, 8, 0, 0, 255, 255, 255, 255, 120,
       60, 10, 5, 4, 4},
      {"transparent pixels change nothing", 64, 32, 64, 32, 4, 4, 0, 0, 255, 255, 255, 0, 110, 60,
       0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> shape(c.pointer_width * c.pointer_height * 4);
    for (size_t i = 0; i < shape.size(); i += 4) {
      shape[i] = c.b;
      shape[i + 1] = c.g;
      shape[i + 2] = c.r;
      shape[i + 3] = c.alpha;
    }
    // The pointer image refers to the bytes of shape, which must therefore outlive the draw call.
    const wf_pointer_image pointer{shape.data(), c.pointer_width, c.pointer_height, c.hot_x,
                                   c.hot_y};
    auto picture = BlackPicture(c.picture_width, c.picture_height);
    wf_draw_pointer(picture.data(), c.picture_width, c.picture_height, &pointer, c.x, c.y, 100, 50,
                    c.monitor_width, c.monitor_height);
    const int a = c.alpha;
    // Integer blend over black, truncating. White at alpha 128 gives luma (16 * 127 + 235 * 128) /
    // 255 = 125, while its chroma stays 128.
    const Yuv blended{(16 * (255 - a) + wf_luma(c.r, c.g, c.b) * a) / 255,
                      (wf_chroma_u(c.r, c.g, c.b) * a + 128 * (255 - a)) / 255,
                      (wf_chroma_v(c.r, c.g, c.b) * a + 128 * (255 - a)) / 255};
    for (int y = 0; y < c.picture_height; ++y) {
      for (int x = 0; x < c.picture_width; ++x) {
        const bool inside = x >= c.first_column && x < c.first_column + c.columns &&
                            y >= c.first_row && y < c.first_row + c.rows;
        const Yuv want = inside ? blended : Yuv{16, 128, 128};
        const Yuv got = PixelAt(picture, c.picture_width, c.picture_height, x, y);
        ASSERT_EQ(got.y, want.y) << c.name << " at " << x << "," << y;
        // Chroma belongs to the block's top-left pixel.
        const bool block_inside = (x & ~1) >= c.first_column &&
                                  (x & ~1) < c.first_column + c.columns &&
                                  (y & ~1) >= c.first_row && (y & ~1) < c.first_row + c.rows;
        const Yuv want_chroma = block_inside ? blended : Yuv{16, 128, 128};
        ASSERT_EQ(got.u, want_chroma.u) << c.name << " at " << x << "," << y;
        ASSERT_EQ(got.v, want_chroma.v) << c.name << " at " << x << "," << y;
      }
    }
  }
}

TEST(Unpremultiply, StraightensColours) {
  // One pixel per rule: 64 * 255 / 128 truncates to 127, alpha 0 leaves the colour alone instead
  // of dividing by zero, alpha 255 changes nothing, and 200 * 255 / 100 = 510 is capped at 255.
  // Alpha itself is kept throughout.
  std::vector<uint8_t> pixels = {64, 64, 64, 128, 10, 20, 30, 0, 1, 2, 3, 255, 200, 200, 200, 100};
  wf_unpremultiply(pixels.data(), 4);
  const std::vector<uint8_t> want = {127, 127, 127, 128, 10,  20,  30,  0,
                                     1,   2,   3,   255, 255, 255, 255, 100};
  EXPECT_EQ(pixels, want);
}

}  // namespace
