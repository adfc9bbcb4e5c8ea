/*
 * Checks that a Result holds a value or an error, that a Status holds success or an error, and
 * that text and Bytes convert into each other unchanged.
 */
#include "util/result.h"

#include <memory>

#include <gtest/gtest.h>

#include "util/bytes.h"

namespace wayfern::util {
namespace {

Result<int> Half(int value) {
  if (value % 2 != 0) return MakeError("The number is odd.");
  return value / 2;
}

TEST(ResultTest, CarriesValueOrError) {
  Result<int> even = Half(8);
  ASSERT_TRUE(even.ok());
  EXPECT_EQ(*even, 4);

  Result<int> odd = Half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text, "The number is odd.");
}

TEST(ResultTest, MovesOutMoveOnlyValues) {
  Result<std::unique_ptr<int>> made = std::make_unique<int>(7);
  // The std::move selects value() on an rvalue, so the pointer, which cannot be copied, is moved
  // out.
  std::unique_ptr<int> taken = std::move(made).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
}

TEST(ResultTest, StatusIsOkUnlessGivenAnError) {
  EXPECT_TRUE(Ok().ok());
  Status failed = MakeError("It failed.");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "It failed.");
}

TEST(BytesTest, TextAndBytesConvertWithoutLoss) {
  // The explicit length keeps the NUL and the byte after it.
  std::string text("a\0\xff", 3);
  Bytes bytes = ToBytes(text);
  EXPECT_EQ(bytes, (Bytes{'a', 0, 0xff}));
  EXPECT_EQ(AsText(bytes), text);
  EXPECT_EQ(AsBytes(text).size(), 3u);
}

}  // namespace
}  // namespace wayfern::util
