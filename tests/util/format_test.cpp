/*
 * Pins down the exact text that the formatting helpers produce: Format fills verbs from its
 * arguments, Quote makes arbitrary bytes printable, and Logf passes a formatted message to a
 * callback. A verb that does not suit its argument still yields a string, with the mistake spelled
 * out in it, so the expectations compare whole strings and no error path exists to check.
 */
#include "util/format.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace wayfern::util {
namespace {

enum class Color { Red = 2 };

TEST(FormatTest, VerbsPrintTheirArguments) {
  std::string text = "name";
  EXPECT_EQ(Format("%s=%d", text, 42), "name=42");
  EXPECT_EQ(Format("%v %v %v %v", true, 1.5, -7, 'c'), "true 1.5 -7 c");
  EXPECT_EQ(Format("%v", 0.1), "0.1");
  EXPECT_EQ(Format("%v", 1e21), "1e+21");
  EXPECT_EQ(Format("%q", "say \"hi\"\n"), R"("say \"hi\"\n")");
  // A negative number prints as a sign and its magnitude, not as two's complement. Text prints two
  // digits per byte, so \x01 keeps its leading zero.
  EXPECT_EQ(Format("%x %x %x", 255, -255, std::string_view("\x01\xff")), "ff -ff 01ff");
  EXPECT_EQ(Format("%d %d", std::numeric_limits<std::int64_t>::min(),
                   std::numeric_limits<std::uint64_t>::max()),
            "-9223372036854775808 18446744073709551615");
  EXPECT_EQ(Format("100%%"), "100%");
  EXPECT_EQ(Format("%v", Color::Red), "2");
  EXPECT_EQ(Format("%v", MakeError("It broke.")), "It broke.");
  EXPECT_EQ(Format("%s", static_cast<const char*>(nullptr)), "<nil>");
  // The explicit length keeps the NUL and the b; built from the bare literal, the string would end
  // after the a.
  EXPECT_EQ(Format("%s", std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(FormatTest, MistakesShowInTheTextInsteadOfFailing) {
  EXPECT_EQ(Format("%d", "text"), "%!d(text)");
  EXPECT_EQ(Format("%d", true), "%!d(true)");
  EXPECT_EQ(Format("%x", 1.5), "%!x(1.5)");
  EXPECT_EQ(Format("%z", 1), "%!z(1)");
  EXPECT_EQ(Format("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Format("%s", "one", 2, "three"), "one%!(EXTRA 2 three)");
  // The lone % takes no argument, so the 1 is left over and reported as extra too.
  EXPECT_EQ(Format("tail %", 1), "tail %!(NOVERB)%!(EXTRA 1)");
}

TEST(FormatTest, CharacterArgumentsSurviveCopies) {
  std::vector<FormatArg> args = {FormatArg('a'), FormatArg('b')};
  args.push_back(FormatArg('c'));  // reallocates, copying the first two
  std::string joined;
  for (const FormatArg& arg : args) joined += arg.text();
  EXPECT_EQ(joined, "abc");
}

TEST(QuoteTest, EscapesWhatIsNotPrintableText) {
  // Inputs hold the real bytes, raw strings the backslashes expected: \x1b is one byte on the left
  // and four characters on the right.
  const std::pair<std::string, std::string> kCases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\\b", R"("a\\b")"},
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x1b[2J", R"("\x1b[2J")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Invalid UTF-8: stray continuation, truncated sequence, overlong forms, surrogate,
      // past U+10FFFF.
      {"\x80", R"("\x80")"},
      {"\xc3", R"("\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"ok\xc3(", R"("ok\xc3(")"},
      // Control characters beyond ASCII and line separators would break a log line too.
      {"\xc2\x9b"
       "31m",
       R"("\u009b31m")"},
      {"a\xe2\x80\xa8"
       "b",
       R"("a\u2028b")"},
  };
  for (const auto& [text, quoted] : kCases) {
    EXPECT_EQ(Quote(text), quoted) << quoted;
  }
}

TEST(LogfTest, FormatsOneMessagePerCall) {
  std::vector<std::string> lines;
  // The message arrives as a view, so its text is copied into lines to outlast the call.
  Logf logf([&](std::string_view message) { lines.emplace_back(message); });
  ASSERT_TRUE(logf);
  logf("signaling: dropped %v", 3);
  logf("app: %q", "x");
  EXPECT_EQ(lines, (std::vector<std::string>{"signaling: dropped 3", "app: \"x\""}));

  Logf silent;
  EXPECT_FALSE(silent);
  silent("nothing %d", 1);  // a default Logf drops messages
}

}  // namespace
}  // namespace wayfern::util
