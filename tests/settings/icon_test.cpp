// The icon made at build time: every size as a PNG of that size, and the ICO directory that
// the Windows build embeds (bitmaps up to 64 pixels, PNG at 256).
#include <gtest/gtest.h>

#include <cstdint>

#include "app/icon.h"

namespace wayfern {
namespace {

std::uint32_t Big32(std::string_view bytes, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
std::uint32_t Little(std::string_view bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

TEST(IconTest, EverySizeFromOnePicture) {
  std::vector<int> sizes;
  for (const auto& picture : app::IconPictures()) {
    sizes.push_back(picture.size);
    ASSERT_GT(picture.png.size(), 24u);
    EXPECT_EQ(picture.png.substr(1, 3), "PNG");
    EXPECT_EQ(Big32(picture.png, 16), static_cast<std::uint32_t>(picture.size));
    EXPECT_EQ(Big32(picture.png, 20), static_cast<std::uint32_t>(picture.size));
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

TEST(IconTest, IcoHoldsSixPicturesInThirtyTwoBitColour) {
  std::string_view ico = app::IconICO();
  ASSERT_GE(ico.size(), 6u + 6 * 16);
  EXPECT_EQ(Little(ico, 0, 2), 0u);
  EXPECT_EQ(Little(ico, 2, 2), 1u);  // an icon, not a cursor
  ASSERT_EQ(Little(ico, 4, 2), 6u);
  std::vector<int> sizes = {16, 24, 32, 48, 64, 256};
  for (std::size_t i = 0; i < 6; ++i) {
    std::size_t entry = 6 + 16 * i;
    int size = sizes[i];
    EXPECT_EQ(Little(ico, entry, 1), size == 256 ? 0u : static_cast<std::uint32_t>(size));
    EXPECT_EQ(Little(ico, entry + 6, 2), 32u) << "bits per pixel";
    std::uint32_t length = Little(ico, entry + 8, 4);
    std::uint32_t offset = Little(ico, entry + 12, 4);
    ASSERT_LE(offset + length, ico.size());
    std::string_view data = ico.substr(offset, length);
    if (size == 256) {
      EXPECT_EQ(data.substr(1, 3), "PNG");
    } else {
      EXPECT_EQ(Little(data, 0, 4), 40u) << "a bitmap header";
      EXPECT_EQ(Little(data, 4, 4), static_cast<std::uint32_t>(size));
      EXPECT_EQ(Little(data, 8, 4), static_cast<std::uint32_t>(2 * size));
      EXPECT_EQ(Little(data, 14, 2), 32u);
      std::size_t mask = ((size + 31) / 32) * 4 * size;
      EXPECT_EQ(length, 40u + size * size * 4 + mask);
    }
  }
}

}  // namespace
}  // namespace wayfern
