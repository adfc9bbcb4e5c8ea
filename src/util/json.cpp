/*
 * Reads members of parsed JSON by key and expected type, and converts between JSON and text. The
 * readers look a key up through Member and check the type before they call get, which would throw
 * on a mismatch; each then falls back to its own default.
 */
#include "util/json.h"

#include <cmath>
#include <limits>

namespace wayfern::util {
namespace {

// Points into the caller's object, so the result holds only while that object lives and the member
// stays in it. Null covers both a missing key and a value that is not an object.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string JsonString(const Json& object, std::string_view key) {
  const Json* member = Member(object, key);
  return member && member->is_string() ? member->get<std::string>() : std::string();
}

bool JsonBool(const Json& object, std::string_view key) {
  const Json* member = Member(object, key);
  return member && member->is_boolean() && member->get<bool>();
}

// A missing member and a real 0 look the same here; JsonNumberIfPresent tells them apart.
double JsonNumber(const Json& object, std::string_view key) {
  return JsonNumberIfPresent(object, key).value_or(0);
}

std::int64_t JsonInt(const Json& object, std::string_view key) {
  const Json* member = Member(object, key);
  if (!member || !member->is_number()) return 0;
  // is_number_integer() holds for unsigned numbers too, so those are looked at first.
  if (member->is_number_unsigned()) {
    auto value = member->get<std::uint64_t>();
    // Compared as unsigned, because a plain cast would turn 2^63 into a negative number.
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value);
  }
  if (member->is_number_integer()) return member->get<std::int64_t>();
  double value = member->get<double>();
  // Converting infinity or NaN to an integer is undefined, so neither may reach the cast below.
  if (!std::isfinite(value)) return 0;
  // 2^63 is exact in a double; anything from there up does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // The comparison is strict because -2^63 itself fits.
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// The reference points either into the caller's object or to one shared empty value, so the result
// must not outlive the object passed in.
const Json& JsonObject(const Json& object, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* member = Member(object, key);
  return member && member->is_object() ? *member : kEmpty;
}

const Json& JsonArray(const Json& object, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* member = Member(object, key);
  return member && member->is_array() ? *member : kEmpty;
}

std::optional<double> JsonNumberIfPresent(const Json& object, std::string_view key) {
  const Json* member = Member(object, key);
  if (!member || !member->is_number()) return std::nullopt;
  return member->get<double>();
}

std::optional<Json> ParseJsonObject(std::string_view text, int max_depth) {
  int depth = 0;
  bool too_deep = false;
  Json::parser_callback_t limit = [&](int level, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      // The parser reports level 0 for the outermost container, so a limit of 64 admits 64 nested
      // containers and refuses the 65th.
      depth = level + 1;
      if (depth > max_depth) too_deep = true;
    }
    return !too_deep;
  };
  Json value = Json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false);
  // The flag is tested on its own, so a refusal for depth does not hang on what the parser leaves
  // of the discarded parts.
  if (too_deep || value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::string DumpJson(const Json& value) {
  // An indent of -1 keeps everything on one line, and false leaves characters beyond ASCII
  // unescaped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace wayfern::util
