// Lenient reads of JSON object members: a missing member, or one of the wrong type, reads as
// 0, false or empty, never as an error. Used for every message that comes from outside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wayfern::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string JsonString(const Json& object, std::string_view key);
bool JsonBool(const Json& object, std::string_view key);
// Any JSON number; NaN never occurs in parsed JSON.
double JsonNumber(const Json& object, std::string_view key);
// A JSON number truncated toward zero and clamped to the 64-bit range.
std::int64_t JsonInt(const Json& object, std::string_view key);
// The member when it is an object, else an empty object.
const Json& JsonObject(const Json& object, std::string_view key);
// The member when it is an array, else an empty array.
const Json& JsonArray(const Json& object, std::string_view key);
// The member when it is a number, else nullopt (for members whose absence matters).
std::optional<double> JsonNumberIfPresent(const Json& object, std::string_view key);

// Parses text as one JSON object. nullopt when it is not valid JSON or not an object; never
// throws. Nesting deeper than max_depth is refused so hostile input cannot exhaust the stack.
std::optional<Json> ParseJsonObject(std::string_view text, int max_depth = 64);

// Compact encoding that never throws: invalid UTF-8 in texts is replaced.
std::string DumpJson(const Json& value);

}  // namespace wayfern::util
