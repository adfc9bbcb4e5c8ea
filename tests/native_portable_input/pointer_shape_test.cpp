// Pointer shapes to straight-alpha BGRA: premultiplied colour pointers, colour pointers with a
// mask or none, monochrome pointers with their inverting pixels outlined, and the size limits.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "portable/pointer_shape.h"

namespace {

using Pixel = std::array<uint8_t, 4>;

std::vector<uint8_t> Pixels(const std::vector<Pixel>& pixels) {
  std::vector<uint8_t> bytes;
  for (const auto& p : pixels) bytes.insert(bytes.end(), p.begin(), p.end());
  return bytes;
}

Pixel At(const std::vector<uint8_t>& bytes, int width, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  return {bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]};
}

TEST(PointerShapeTest, SizesFromOneTo256) {
  EXPECT_EQ(wf_pointer_size_ok(1, 1), 1);
  EXPECT_EQ(wf_pointer_size_ok(256, 256), 1);
  EXPECT_EQ(wf_pointer_size_ok(32, 48), 1);
  EXPECT_EQ(wf_pointer_size_ok(0, 16), 0);
  EXPECT_EQ(wf_pointer_size_ok(16, 0), 0);
  EXPECT_EQ(wf_pointer_size_ok(257, 16), 0);
  EXPECT_EQ(wf_pointer_size_ok(512, 512), 0);
  EXPECT_EQ(wf_pointer_size_ok(-1, 16), 0);
}

TEST(PointerShapeTest, PremultipliedColoursBecomeStraight) {
  struct Case {
    Pixel in, want;
  } cases[] = {
      {{64, 64, 64, 128}, {127, 127, 127, 128}},
      {{10, 20, 30, 0}, {10, 20, 30, 0}},          // fully transparent keeps its colour
      {{200, 100, 50, 255}, {200, 100, 50, 255}},  // opaque is unchanged
      {{200, 200, 1, 100}, {255, 255, 2, 100}},    // out of range values are capped
      {{1, 2, 3, 1}, {255, 255, 255, 1}},
  };
  std::vector<Pixel> in;
  for (const auto& c : cases) in.push_back(c.in);
  auto color = Pixels(in);
  std::vector<uint8_t> out(color.size());
  wf_pointer_from_color(color.data(), nullptr, static_cast<int>(in.size()), 1, out.data());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(At(out, static_cast<int>(in.size()), static_cast<int>(i), 0), cases[i].want) << i;
  }
}

TEST(PointerShapeTest, ColourWithoutAlphaTakesTheMask) {
  constexpr int kSide = 32;
  std::vector<Pixel> color(kSide * kSide, Pixel{40, 80, 120, 0});
  std::vector<Pixel> mask(kSide * kSide, Pixel{255, 255, 255, 0});
  for (int y = 4; y < 20; ++y) {
    for (int x = 8; x < 12; ++x) mask[y * kSide + x] = {0, 0, 0, 77};  // alpha byte ignored
  }
  auto color_bytes = Pixels(color), mask_bytes = Pixels(mask);
  std::vector<uint8_t> out(color_bytes.size());
  wf_pointer_from_color(color_bytes.data(), mask_bytes.data(), kSide, kSide, out.data());
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const bool black = y >= 4 && y < 20 && x >= 8 && x < 12;
      EXPECT_EQ(At(out, kSide, x, y), (Pixel{40, 80, 120, static_cast<uint8_t>(black ? 255 : 0)}))
          << x << "," << y;
    }
  }
  wf_pointer_from_color(color_bytes.data(), nullptr, kSide, kSide, out.data());
  EXPECT_EQ(At(out, kSide, 0, 0), (Pixel{40, 80, 120, 255})) << "no mask: opaque";
}

// A monochrome pointer from rows of characters: '.' AND set XOR clear (transparent),
// 'b' AND clear XOR clear (black), 'w' AND clear XOR set (white), 'i' both set (inverting).
std::vector<uint8_t> Monochrome(const std::vector<std::string>& rows) {
  std::vector<Pixel> and_mask, xor_mask;
  const Pixel on = {255, 255, 255, 0}, off = {0, 0, 0, 255};
  for (const auto& row : rows) {
    for (char c : row) {
      and_mask.push_back(c == '.' || c == 'i' ? on : off);
      xor_mask.push_back(c == 'w' || c == 'i' ? on : off);
    }
  }
  and_mask.insert(and_mask.end(), xor_mask.begin(), xor_mask.end());
  return Pixels(and_mask);
}

std::vector<std::string> Render(const std::vector<uint8_t>& bgra, int width, int height) {
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) {
      Pixel p = At(bgra, width, x, y);
      if (p == Pixel{0, 0, 0, 0}) {
        row += '.';
      } else if (p == Pixel{0, 0, 0, 255}) {
        row += 'B';
      } else if (p == Pixel{255, 255, 255, 255}) {
        row += 'W';
      } else {
        row += '?';
      }
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(PointerShapeTest, MonochromeInversionIsWhiteFramedByBlack) {
  const std::vector<std::string> shape = {
      ".......",  //
      ".......",  //
      "..i....",  //
      ".......",  //
      "bw....i",  // black, white, and an inverting pixel on the right edge
  };
  auto mask = Monochrome(shape);
  std::vector<uint8_t> out(7 * 5 * 4);
  wf_pointer_from_monochrome(mask.data(), 7, 5, out.data());
  const std::vector<std::string> want = {
      ".......",  //
      ".BBB...",  //
      ".BWB...",  //
      ".BBB.BB",  //
      "BW...BW",
  };
  EXPECT_EQ(Render(out, 7, 5), want);
}

TEST(PointerShapeTest, MonochromeAtTheLargestSize) {
  std::vector<std::string> rows(256, std::string(256, '.'));
  rows[0][0] = 'i';
  rows[255][255] = 'i';
  auto mask = Monochrome(rows);
  std::vector<uint8_t> out(256 * 256 * 4);
  wf_pointer_from_monochrome(mask.data(), 256, 256, out.data());
  auto drawn = Render(out, 256, 256);
  EXPECT_EQ(drawn[0].substr(0, 3), "WB.");
  EXPECT_EQ(drawn[1].substr(0, 3), "BB.");
  EXPECT_EQ(drawn[255].substr(253), ".BW");
  EXPECT_EQ(drawn[128], std::string(256, '.'));
}

}  // namespace
