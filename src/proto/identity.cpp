/*
 * Wraps OpenSSL for the device's Ed25519 key, signatures, hashes, MACs, key derivation and random
 * bytes, and checks server addresses. NewIdentity draws a seed and hands it to IdentityFromSeed,
 * which derives the public key and stores both as one byte string that the Identity methods slice.
 * Failures are reported as an empty value, nullopt, false or an error Result, so callers have to
 * look at what they get. ValidateServer is independent of the key code: it splits the address
 * itself and leaves the host and port to ParseAuthority.
 */
#include "proto/identity.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>

#include "proto/labels.h"
#include "util/encoding.h"
#include "util/text.h"

namespace wayfern::proto {
namespace {

// The first three are Ed25519's fixed sizes in bytes, the last is SHA-256's. A stored key is the
// seed followed by the public key, so 64 bytes.
constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kDigestSize = 32;

// These deleters let unique_ptr release the OpenSSL objects on each early return.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Takes the oldest error of the calling thread's queue and drops the rest, so a later failure is
// not described with a stale text.
std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Null when OpenSSL refuses the seed; both callers test for it.
Pkey PrivateKeyFromSeed(ByteView seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// Plain ASCII ranges, because isalpha and its relatives depend on the locale and are undefined for
// negative char values.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

// True when text consists of the characters `allowed` accepts and well-formed %HH escapes.
template <typename Allowed>
bool IsEncoded(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // An escape needs two characters after the "%": in "%4" the sum 0 + 2 reaches the size 2 and
      // is refused, in "%41" it stays below 3.
      if (i + 2 >= text.size()) return false;
      if (!IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!allowed(text[i])) return false;
  }
  return true;
}

bool IsPathChar(char c) {
  return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/';
}
// RFC 3986 allows the same characters in a query and a fragment, so ValidateServer uses this for
// both.
bool IsQueryChar(char c) { return IsPathChar(c) || c == '?'; }
bool IsUserInfoChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; }
bool IsRegNameChar(char c) { return IsUnreserved(c) || IsSubDelim(c); }

// Right for hex digits only, as anything else falls through to the last line. 'B' gives 11.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes the %HH escapes of a text that IsEncoded accepted.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // "%2D" becomes 2 * 16 + 13 = 45, which is '-'. The two reads ahead stay in range only
      // because IsEncoded has refused cut-off escapes.
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// ASCII is enough for a scheme, whose characters ValidateServer has already checked.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host and port of an RFC 3986 authority; nullopt when it does not follow the grammar.
struct HostPort {
  // Percent-decoded, or an IPv6 address without its brackets.
  std::string host;
  // Digits kept as text; empty for both "host" and "host:".
  std::string port;
};
std::optional<HostPort> ParseAuthority(std::string_view authority) {
  // Splits at the last '@'. In "a@b@c" the user info is then "a@b", which is refused because '@'
  // is not allowed there unescaped. Valid user info is checked and left out of the host.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!IsEncoded(authority.substr(0, at), IsUserInfoChar)) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  HostPort parts;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" the bracket closes at index 4, so the literal is "::1" and the rest ":80".
    // The copy supplies the terminating null that inet_pton needs.
    std::string literal(authority.substr(1, close - 1));
    in6_addr address;
    if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return std::nullopt;
    parts.host = literal;
    rest = authority.substr(close + 1);
  } else {
    // An IPv6 address without brackets does not pass: "::1" is cut at its first colon, and the
    // second one then fails the digit test for the port.
    std::size_t colon = authority.find(':');
    std::string_view name = authority.substr(0, colon);
    if (!IsEncoded(name, IsRegNameChar)) return std::nullopt;
    parts.host = PercentDecode(name);
    // Escapes may not smuggle control characters into the name given to the resolver.
    for (char c : parts.host) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    }
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty()) {
    // Only a port may follow the closing bracket, so "[::1]x" is refused.
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    for (char c : rest) {
      if (!IsDigit(c)) return std::nullopt;
    }
    parts.port = rest;
  }
  return parts;
}

}  // namespace

util::Result<Identity> NewIdentity() {
  auto seed = RandomBytes(kSeedSize);
  if (!seed) return seed.error();
  auto identity = IdentityFromSeed(*seed);
  // The identity has its own copy by now. Wiping comes before the error check so that the seed is
  // cleared on both paths.
  OPENSSL_cleanse(seed->data(), seed->size());
  if (!identity) return util::MakeError("The device key could not be created.");
  return *identity;
}

std::optional<Identity> IdentityFromSeed(ByteView seed) {
  if (seed.size() != kSeedSize) return std::nullopt;
  Pkey key = PrivateKeyFromSeed(seed);
  if (!key) return std::nullopt;
  Bytes pub(kPublicKeySize);
  std::size_t length = pub.size();
  // The length goes in as the buffer's capacity and comes back as the number of bytes written,
  // hence the second check.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length) != 1 ||
      length != kPublicKeySize) {
    return std::nullopt;
  }
  Identity identity;
  // Seed first, public key second: Pub, Seed and Sign cut the bytes at that boundary.
  identity.priv_.assign(seed.begin(), seed.end());
  identity.priv_.insert(identity.priv_.end(), pub.begin(), pub.end());
  return identity;
}

std::string Identity::ID() const { return DeviceID(Pub()); }

Bytes Identity::Pub() const {
  // An Identity without a full key yields an empty result; without this test the iterators would
  // run past the end.
  if (priv_.size() != kSeedSize + kPublicKeySize) return {};
  return Bytes(priv_.begin() + kSeedSize, priv_.end());
}

Bytes Identity::Seed() const {
  if (priv_.size() != kSeedSize + kPublicKeySize) return {};
  return Bytes(priv_.begin(), priv_.begin() + kSeedSize);
}

Bytes Identity::Sign(ByteView message) const {
  if (priv_.size() != kSeedSize + kPublicKeySize) return {};
  // The key object is rebuilt from the seed on each call, so calls share no OpenSSL object.
  Pkey key = PrivateKeyFromSeed(ByteView(priv_).first(kSeedSize));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return {};
  Bytes signature(kSignatureSize);
  std::size_t length = signature.size();
  // Ed25519 does its own hashing, so OpenSSL wants a null digest here and the whole message in one
  // EVP_DigestSign call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != kSignatureSize) {
    // Clears what this failure queued, so that OpenSslErrorText does not report it for an
    // unrelated call later.
    ERR_clear_error();
    return {};
  }
  return signature;
}

std::string DeviceID(ByteView publicKey) {
  // Sixteen hex digits are the first 8 bytes of the hash. OpenEnvelope recomputes this to match a
  // sender's id with its key, so a change here changes the id of each device.
  return util::HexEncode(Sha256(publicKey)).substr(0, 16);
}

bool Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // The && order keeps null objects away from OpenSSL. Only a return of 1 means a good signature;
  // 0 and negative values both count as false.
  bool valid = key && ctx &&
               EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                message.size()) == 1;
  ERR_clear_error();
  return valid;
}

// The parts are hashed one after another with nothing between them, so {"ab", "c"} and {"a", "bc"}
// give the same MAC. Callers must keep the order and the boundaries unambiguous.
Bytes HMAC(ByteView key, std::initializer_list<ByteView> parts) {
  // Fetched once: the lookup costs more than the MAC of a short message. Kept for the whole
  // process, as OpenSSL allows one fetched algorithm to be shared between threads.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return {};
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return {};
  // A writable array because the OpenSSL parameter takes a non-const pointer; the size 0 below
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A null key pointer means "keep the current key" to OpenSSL; an empty key must still be set.
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* keyData = key.empty() ? &kNoKey : key.data();
  if (EVP_MAC_init(ctx.get(), keyData, key.size(), params) != 1) return {};
  for (ByteView part : parts) {
    if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return {};
  }
  Bytes out(kDigestSize);
  std::size_t length = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != kDigestSize) {
    return {};
  }
  return out;
}

// Both devices show the same code only if each passes the viewer's key before the host's,
// whichever of the two it is itself.
std::string PairingCode(ByteView viewerPub, ByteView hostPub, ByteView nonce) {
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes digest(kDigestSize);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  for (ByteView part : {util::AsBytes(kPairingLabel), viewerPub, hostPub, nonce}) {
    EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  }
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) != 1) return {};
  // The first four digest bytes are read as a big-endian number, so the code does not depend on
  // the machine's byte order.
  std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                    (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  char code[8];
  // For n = 305419896 the last six digits are 419896, giving "419 896". Zero padding fixes the
  // text at seven characters, which with the terminator fills the buffer exactly.
  std::snprintf(code, sizeof code, "%03u %03u", n % 1000000 / 1000, n % 1000);
  return code;
}

std::optional<ServerURL> ValidateServer(std::string_view address) {
  address = util::TrimSpace(address);

  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(address[0])) return std::nullopt;
  std::string_view scheme = address.substr(0, colon);
  for (char c : scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = address.substr(colon + 1);
  // Without "//" there is no authority, so no host.
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  std::string_view fragment;
  // The fragment is cut off before the query is looked for, since it may hold a '?' itself:
  // "/a#b?c" has the path "/a", no query and the fragment "b?c".
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view path = rest.substr(0, rest.find('?'));
  // Keeps its leading '?', so that the target can be joined from path and query unchanged. The
  // check below skips it, but not on an empty query, where substr(1) would throw.
  std::string_view query = rest.substr(path.size());
  if (!IsEncoded(path, IsPathChar) ||
      !IsEncoded(query.substr(query.empty() ? 0 : 1), IsQueryChar) ||
      !IsEncoded(fragment, IsQueryChar)) {
    return std::nullopt;
  }

  auto hostPort = ParseAuthority(authority);
  if (!hostPort || hostPort->host.empty()) return std::nullopt;

  ServerURL url;
  url.text = address;
  url.scheme = LowerAscii(scheme);
  url.host = hostPort->host;
  url.port = hostPort->port;
  url.target = path.empty() ? "/" + std::string(query) : std::string(path) + std::string(query);
  if (url.scheme == "wss") return url;
  if (url.scheme == "ws" &&
      (url.host == "localhost" || url.host == "127.0.0.1" || url.host == "::1")) {
    return url;
  }
  return std::nullopt;
}

util::Result<Bytes> RandomBytes(std::size_t count) {
  Bytes out(count);
  if (count == 0) return out;
  if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    return util::MakeError("The random number source failed: " + OpenSslErrorText() + ".");
  }
  return out;
}

Bytes Pbkdf2Sha256(std::string_view password, ByteView salt, int iterations, std::size_t length) {
  Bytes out(length);
  // Callers get either all the requested bytes or an empty result. Password, salt and iteration
  // count all shape the output, so both sides of a comparison must use the same ones.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1) {
    ERR_clear_error();
    return {};
  }
  return out;
}

Bytes Sha256(ByteView data) {
  Bytes digest(kDigestSize);
  if (EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return digest;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // Only the contents are secret; the lengths of a proof and its expected value are public.
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies. Two empty inputs count
  // as equal, and HMAC returns an empty result on failure, so a caller has to rule that case out
  // first.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace wayfern::proto
