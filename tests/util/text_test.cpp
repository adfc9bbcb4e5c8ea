#include "util/text.h"

#include <gtest/gtest.h>

namespace wayfern::util {
namespace {

TEST(TextTest, TrimSpaceRemovesAsciiWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  Office PC  ", "Office PC"},
      {"a  b", "a  b"},
      {"\xc2\xa0name\xc2\xa0", "\xc2\xa0name\xc2\xa0"},  // no-break space is not ASCII white space
  };
  for (auto [given, expected] : cases) EXPECT_EQ(TrimSpace(given), expected) << given;
}

}  // namespace
}  // namespace wayfern::util
