/*
 * Checks lenient reading and strict parsing of JSON. The readers look up a member by key and fall
 * back to zero, false or an empty value when it is missing or has another type, so callers need no
 * checks of their own. ParseJsonObject is the strict side: it gives nullopt for malformed text,
 * for values other than objects and for nesting past a limit. DumpJson turns a value back into
 * text.
 */
#include "util/json.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace wayfern::util {
namespace {

// Shared by the reader tests. textNumber and numberText hold the opposite type to what their names
// suggest at first sight; big is 2^64 - 1, beyond a signed integer, and tiny is exactly the
// smallest one.
const Json kMessage = Json::parse(R"({
  "text": "hello", "number": 42, "fraction": -2.75, "yes": true, "object": {"a": 1},
  "list": [1, 2], "null": null, "textNumber": "42", "numberText": 7, "big": 18446744073709551615,
  "huge": 1e300, "negativeHuge": -1e300, "tiny": -9223372036854775808
})");

TEST(JsonTest, MembersOfTheRightTypeReadAsThemselves) {
  EXPECT_EQ(JsonString(kMessage, "text"), "hello");
  EXPECT_EQ(JsonInt(kMessage, "number"), 42);
  EXPECT_EQ(JsonNumber(kMessage, "fraction"), -2.75);
  EXPECT_TRUE(JsonBool(kMessage, "yes"));
  EXPECT_EQ(JsonObject(kMessage, "object"), Json::parse(R"({"a": 1})"));
  EXPECT_EQ(JsonArray(kMessage, "list"), Json::parse("[1, 2]"));
  EXPECT_EQ(JsonNumberIfPresent(kMessage, "number"), 42.0);
}

TEST(JsonTest, MissingOrMistypedMembersReadAsZeroFalseOrEmpty) {
  for (const char* key : {"missing", "null", "textNumber", "object", "list", "yes"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(JsonInt(kMessage, key), 0);
    EXPECT_EQ(JsonNumber(kMessage, key), 0);
    // The plain readers give 0 for a real zero as well; the optional is what tells a missing
    // number from zero.
    EXPECT_EQ(JsonNumberIfPresent(kMessage, key), std::nullopt);
  }
  for (const char* key : {"missing", "null", "numberText", "yes", "object"}) {
    EXPECT_EQ(JsonString(kMessage, key), "") << key;
  }
  for (const char* key : {"missing", "null", "text", "number"}) {
    EXPECT_FALSE(JsonBool(kMessage, key)) << key;
    EXPECT_EQ(JsonObject(kMessage, key), Json::object()) << key;
    EXPECT_EQ(JsonArray(kMessage, key), Json::array()) << key;
  }
}

TEST(JsonTest, ReadsFromANonObjectAreEmpty) {
  for (const Json& value : {Json(), Json(3), Json("x"), Json::array({1})}) {
    EXPECT_EQ(JsonString(value, "x"), "");
    EXPECT_EQ(JsonInt(value, "x"), 0);
    EXPECT_FALSE(JsonBool(value, "x"));
    EXPECT_TRUE(JsonObject(value, "x").empty());
  }
}

TEST(JsonTest, IntegersTruncateAndClampToTheSignedRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Truncation goes toward zero: -2.75 gives -2, where rounding down would give -3.
  EXPECT_EQ(JsonInt(kMessage, "fraction"), -2);
  // An unsigned value past the signed range is clamped; a plain cast would wrap 2^64 - 1 to -1.
  EXPECT_EQ(JsonInt(kMessage, "big"), kMax);
  EXPECT_EQ(JsonInt(kMessage, "huge"), kMax);
  EXPECT_EQ(JsonInt(kMessage, "negativeHuge"), kMin);
  EXPECT_EQ(JsonInt(kMessage, "tiny"), kMin);
  // Still below 2^63, about 9.223e18, so it must convert exactly and not be clamped.
  EXPECT_EQ(JsonInt(Json::parse(R"({"n": 9.21e18})"), "n"), 9210000000000000000);
  EXPECT_EQ(JsonInt(Json::parse(R"({"n": 9223372036854775807})"), "n"), kMax);
}

TEST(JsonTest, ParseJsonObjectTakesOnlyObjects) {
  EXPECT_EQ(ParseJsonObject(R"({"t":"ping"})"), Json::parse(R"({"t":"ping"})"));
  EXPECT_EQ(ParseJsonObject("{}"), Json::object());
  for (const char* text :
       {"", " ", "[]", "1", "\"x\"", "null", "{", "{\"a\":}", "{\"a\":1}x", "{'a':1}", "{\"a\":1,}",
        "{\"a\":NaN}", "{\"a\":\"\xff\"}", "{\"a\":\"\\ud800\"}"}) {
    EXPECT_EQ(ParseJsonObject(text), std::nullopt) << text;
  }
}

// depth has to be at least 2 for valid JSON: 1 leaves {"a":} without a value, and 0 makes the
// unsigned depth - 1 wrap to a huge length.
std::string Nested(std::size_t depth, char open, char close) {
  std::string text = "{\"a\":";
  text += std::string(depth - 1, open);
  text += std::string(depth - 1, close);
  return text + "}";
}

TEST(JsonTest, NestingIsLimited) {
  // depth counts the outer object: {"a":[[]]} is three levels deep.
  EXPECT_TRUE(ParseJsonObject(Nested(64, '[', ']')));
  // Without a second argument the limit is 64 levels, so 65 is the first depth refused.
  EXPECT_FALSE(ParseJsonObject(Nested(65, '[', ']')));
  EXPECT_TRUE(ParseJsonObject(Nested(3, '[', ']'), 3));
  EXPECT_FALSE(ParseJsonObject(Nested(4, '[', ']'), 3));
}

TEST(JsonTest, HostileNestingNeitherCrashesNorParses) {
  constexpr std::size_t kDepth = 100000;
  EXPECT_FALSE(ParseJsonObject(Nested(kDepth, '[', ']')));
  std::string objects;
  // Builds {"a":{"a":...1}} with matching braces, so depth is the sole reason to refuse it.
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(kDepth, '}');
  EXPECT_FALSE(ParseJsonObject(objects));
  // Unclosed: the parser must give up without recursing either.
  EXPECT_FALSE(ParseJsonObject("{\"a\":" + std::string(kDepth, '[')));
}

TEST(JsonTest, DumpJsonIsCompactAndReplacesInvalidUtf8) {
  Json value = {{"b", 1}, {"a", "x\"y\n"}};
  // Members come out in key order, a before b, not in the order given.
  EXPECT_EQ(DumpJson(value), R"({"a":"x\"y\n","b":1})");
  // The stray \xff and the unfinished \xc3 each become U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(DumpJson(Json("\xff"
                          "ok\xc3")),
            "\"\xef\xbf\xbdok\xef\xbf\xbd\"");
  EXPECT_EQ(DumpJson(Json("caf\xc3\xa9")), "\"caf\xc3\xa9\"");
}

}  // namespace
}  // namespace wayfern::util
