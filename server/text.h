// Small text rules shared by the protocol, the account API and the admin commands.
#pragma once

#include <string>
#include <string_view>

namespace wayfern::server {

// White space removed at both ends and ASCII letters in lower case, as the agent sends it.
std::string NormalEmail(std::string_view email);
// Whether a normal e-mail address (as NormalEmail gives it) can be one: a local part and a
// domain with a dot around one "@", at most 254 bytes, no white space or control characters.
bool IsPlausibleEmail(std::string_view email);
// At most max bytes, cut at a UTF-8 character boundary.
std::string TruncateUtf8(std::string_view text, std::size_t max);
// Characters, not bytes: continuation bytes of UTF-8 are not counted.
std::size_t CharacterCount(std::string_view text);
// The key that limits count a client by: an IPv4 address as it is, an IPv6 address by its /64
// network (one subscriber usually holds a whole /64), anything else unchanged.
std::string ClientGroup(std::string_view address);
// 16 lowercase hexadecimal characters.
bool IsDeviceId(std::string_view text);

}  // namespace wayfern::server
