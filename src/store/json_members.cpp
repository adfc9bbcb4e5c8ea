#include "store/json_members.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "util/utf8.h"

namespace wayfern::store {
namespace {

std::optional<std::uint32_t> HexQuad(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char c = text[k];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

bool IsHighSurrogate(std::uint32_t code) { return code >= 0xD800 && code <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t code) { return code >= 0xDC00 && code <= 0xDFFF; }

// The text with U+FFFD for each byte that starts no valid UTF-8 sequence and for each \u escape
// of a surrogate without its partner, which the JSON parser would refuse outright.
std::string Repair(std::string_view text, bool& replaced) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const util::Utf8Char decoded = util::DecodeUtf8(text, i);
    if (decoded.length == 0) {
      util::AppendUtf8(out, util::kReplacementCharacter);
      replaced = true;
      ++i;
      continue;
    }
    const char c = text[i];
    if (c == '"') inString = !inString;
    if (!inString || c != '\\' || i + 1 >= text.size()) {
      out.append(text.substr(i, decoded.length));
      i += decoded.length;
      continue;
    }
    if (text[i + 1] != 'u') {
      // Copied as a pair, so that an escaped quote does not end the string here.
      std::size_t length = static_cast<unsigned char>(text[i + 1]) < 0x80 ? 2 : 1;
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    auto code = HexQuad(text, i + 2);
    if (!code || (!IsHighSurrogate(*code) && !IsLowSurrogate(*code))) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (IsHighSurrogate(*code) && i + 7 < text.size() && text[i + 6] == '\\' &&
        text[i + 7] == 'u') {
      if (auto low = HexQuad(text, i + 8); low && IsLowSurrogate(*low)) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    replaced = true;
    i += 6;
  }
  return out;
}

// Records the members of the outermost object and counts its way through everything deeper.
class MemberReader {
 public:
  using Json = util::Json;

  explicit MemberReader(Json& members) : members_(members) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(Json::number_integer_t v) { return value(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return value(v); }
  bool string(Json::string_t& v) { return value(v); }
  bool binary(Json::binary_t&) { return depth_ > 0; }
  bool start_object(std::size_t) {
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    // Only an object has members.
    if (depth_ == 0) return false;
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(Json::string_t& name) {
    if (depth_ == 1) key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool value(Json v) {
    if (depth_ == 0) return false;
    if (depth_ == 1) members_[key_] = std::move(v);
    return true;
  }

  Json& members_;
  std::size_t depth_ = 0;
  std::string key_;
};

}  // namespace

ObjectMembers ReadObjectMembers(std::string_view text) {
  ObjectMembers result;
  bool replaced = false;
  std::string repaired = Repair(text, replaced);
  MemberReader reader(result.members);
  bool parsed = util::Json::sax_parse(repaired, &reader);
  result.whole = parsed && !replaced;
  return result;
}

}  // namespace wayfern::store
