// Standard Base64 with padding (RFC 4648 section 4) and lowercase hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace wayfern::util {

std::string Base64Encode(ByteView data);
// Strict: the standard alphabet, padding required, no white space. nullopt on anything else.
std::optional<Bytes> Base64Decode(std::string_view text);

std::string HexEncode(ByteView data);
// Accepts upper and lower case digits; nullopt on an odd length or a non-digit.
std::optional<Bytes> HexDecode(std::string_view text);

}  // namespace wayfern::util
