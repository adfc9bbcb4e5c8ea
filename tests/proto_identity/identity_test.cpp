/*
 * Checks the identity and cryptography helpers and the server address rules against fixed
 * expectations. Published vectors pin the exact output of signing, HMAC and PBKDF2, and the tests
 * around them cover wrong lengths, altered data and empty input. The pairing code is compared with
 * a second computation written here on top of Sha256, whose own output is pinned by a known
 * digest. Address checks run from a table of accepted and refused texts, followed by tests of the
 * parsed parts.
 */
#include "proto/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/labels.h"
#include "util/encoding.h"

namespace wayfern::proto {
namespace {

Bytes Hex(std::string_view text) { return util::HexDecode(text).value(); }
// Results are compared with the vectors as text, so the encoder has to write lowercase digits.
std::string HexOf(ByteView bytes) { return util::HexEncode(bytes); }

// All fields but the name are hexadecimal: a 32-byte seed, a 32-byte public key, a message of any
// length including none, and a 64-byte signature.
struct Ed25519Vector {
  const char* name;
  const char* seed;
  const char* pub;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc).
const Ed25519Vector kEd25519Vectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
    {"sha_abc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "b"
     "bd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "0"
     "303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032VectorsSignAndVerify) {
  for (const auto& vector : kEd25519Vectors) {
    SCOPED_TRACE(vector.name);
    auto identity = IdentityFromSeed(Hex(vector.seed));
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(HexOf(identity->Seed()), vector.seed);
    EXPECT_EQ(HexOf(identity->Pub()), vector.pub);
    Bytes message = Hex(vector.message);
    // Ed25519 signing uses no randomness, so the signature can be compared with a fixed value and
    // not merely verified.
    EXPECT_EQ(HexOf(identity->Sign(message)), vector.signature);
    EXPECT_TRUE(Verify(Hex(vector.pub), message, Hex(vector.signature)));
  }
}

TEST(Ed25519, VerifyRejectsAlteredInputs) {
  // The third vector has a two-byte message, so there is a first byte to alter; the first vector's
  // message is empty.
  const auto& vector = kEd25519Vectors[2];
  Bytes pub = Hex(vector.pub);
  Bytes message = Hex(vector.message);
  Bytes signature = Hex(vector.signature);

  Bytes otherMessage = message;
  // Flips a single bit, turning af82 into ae82.
  otherMessage[0] ^= 1;
  EXPECT_FALSE(Verify(pub, otherMessage, signature));
  Bytes otherSignature = signature;
  // Byte 10 lies in the first half of the signature, which encodes a curve point; the second half
  // holds a scalar.
  otherSignature[10] ^= 0x80;
  EXPECT_FALSE(Verify(pub, message, otherSignature));
  // A well-formed key that belongs to another vector, so only the mismatch can cause the refusal.
  EXPECT_FALSE(Verify(Hex(kEd25519Vectors[0].pub), message, signature));
  // A public key that is not a curve point.
  EXPECT_FALSE(Verify(Bytes(32, 0xff), message, signature));
}

TEST(Ed25519, VerifyGuardsLengths) {
  const auto& vector = kEd25519Vectors[1];
  Bytes pub = Hex(vector.pub);
  Bytes message = Hex(vector.message);
  Bytes signature = Hex(vector.signature);

  // Each altered value is one byte too short or too long: 31 and 33 for the key, 63 and 65 for the
  // signature. The long ones begin with the correct bytes, so a check that read only the expected
  // length would wrongly accept them.
  Bytes shortPub(pub.begin(), pub.end() - 1);
  Bytes longPub = pub;
  longPub.push_back(0);
  Bytes shortSignature(signature.begin(), signature.end() - 1);
  Bytes longSignature = signature;
  longSignature.push_back(0);
  EXPECT_FALSE(Verify(shortPub, message, signature));
  EXPECT_FALSE(Verify(longPub, message, signature));
  EXPECT_FALSE(Verify(pub, message, shortSignature));
  EXPECT_FALSE(Verify(pub, message, longSignature));
  EXPECT_FALSE(Verify({}, message, {}));
}

// 64 bytes is the size of a seed followed by its public key, a common way to store Ed25519 private
// keys. That form is refused as well and is not cut down to its first half.
TEST(Identity, SeedLengthMustBeExact) {
  EXPECT_FALSE(IdentityFromSeed(Bytes(31, 7)).has_value());
  EXPECT_FALSE(IdentityFromSeed(Bytes(33, 7)).has_value());
  EXPECT_FALSE(IdentityFromSeed({}).has_value());
  EXPECT_FALSE(IdentityFromSeed(Bytes(64, 7)).has_value());
}

TEST(Identity, SameSeedGivesSameKeyPairAndID) {
  Bytes seed(32, 0x5a);
  auto first = IdentityFromSeed(seed);
  auto second = IdentityFromSeed(seed);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ID(), second->ID());
  EXPECT_EQ(first->Pub(), second->Pub());
  // The id is derived from the public key alone, so anyone holding the key can recompute it.
  EXPECT_EQ(first->ID(), DeviceID(first->Pub()));
}

TEST(Identity, NewIdentitiesDifferAndRoundTripThroughTheirSeed) {
  auto first = NewIdentity();
  auto second = NewIdentity();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->Seed(), second->Seed());
  EXPECT_EQ(first->Seed().size(), 32u);
  // The seed is all that has to be stored: the public key, and with it the id, follows from it.
  auto rebuilt = IdentityFromSeed(first->Seed());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->Pub(), first->Pub());

  Bytes message = util::ToBytes("register nonce");
  Bytes signature = first->Sign(message);
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_TRUE(Verify(first->Pub(), message, signature));
  // The same message and signature under another valid key must fail.
  EXPECT_FALSE(Verify(second->Pub(), message, signature));
}

// A default-constructed Identity holds no key. Signing with it gives an empty result, which Verify
// would refuse for its length.
TEST(Identity, EmptyIdentityGivesEmptyValues) {
  Identity empty;
  EXPECT_TRUE(empty.Pub().empty());
  EXPECT_TRUE(empty.Seed().empty());
  EXPECT_TRUE(empty.Sign(util::ToBytes("x")).empty());
}

TEST(DeviceID, IsTheFirstSixteenHexDigitsOfSha256) {
  // Sixteen digits are the first eight bytes of the digest. The second value matches the start of
  // the full digest of "abc" in the Sha256 test below.
  EXPECT_EQ(DeviceID({}), "e3b0c44298fc1c14");
  EXPECT_EQ(DeviceID(util::ToBytes("abc")), "ba7816bf8f01cfea");
  // Any length is hashed; the result is always 16 lowercase hexadecimal characters.
  for (std::size_t length : {1u, 31u, 32u, 33u, 1000u}) {
    std::string id = DeviceID(Bytes(length, 0xab));
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

// Key and data are bytes rather than hexadecimal text because most of them are built by repeating
// one value.
struct HmacVector {
  const char* name;
  Bytes key;
  Bytes data;
  const char* mac;
};

TEST(Hmac, Rfc4231Vectors) {
  Bytes key4;
  // Builds the 25-byte key 0x01, 0x02 and so on up to 0x19.
  for (std::uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
  // There is no case5 in the table; in the RFC that one covers output cut to 128 bits, while these
  // compare all 32 bytes. Cases 6 and 7 use keys longer than the 64-byte block, which HMAC
  // replaces by their hash.
  const HmacVector vectors[] = {
      {"case1", Bytes(20, 0x0b), util::ToBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case2", util::ToBytes("Jefe"), util::ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case4", key4, Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case6", Bytes(131, 0xaa),
       util::ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case7", Bytes(131, 0xaa),
       util::ToBytes("This is a test using a larger than block-size key and a larger than "
                     "block-size data. The key needs to be hashed before being used by the HMAC "
                     "algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& vector : vectors) {
    SCOPED_TRACE(vector.name);
    EXPECT_EQ(HexOf(HMAC(vector.key, {vector.data})), vector.mac);
  }
}

// The boundaries between parts leave no trace in the result: "ab" with "c" gives the same code as
// "a" with "bc". A caller that needs them to count must use parts of fixed length or add
// separators.
TEST(Hmac, PartsAreConcatenatedWithoutSeparators) {
  Bytes key = util::ToBytes("Jefe");
  Bytes whole = HMAC(key, {util::AsBytes("what do ya want for nothing?")});
  EXPECT_EQ(HMAC(key, {util::AsBytes("what do ya"), util::AsBytes(" want for nothing?")}), whole);
  EXPECT_EQ(HMAC(key, {util::AsBytes("ab"), util::AsBytes("c")}),
            HMAC(key, {util::AsBytes("a"), util::AsBytes("bc")}));
  // No parts at all is the same as one empty part.
  EXPECT_EQ(HMAC(key, {}), HMAC(key, {util::AsBytes("")}));
  EXPECT_NE(HMAC(key, {}), HMAC(util::ToBytes("Jeff"), {}));
}

// HMAC pads a short key with zeros to the block size, so an empty key is valid and gives a fixed
// result.
TEST(Hmac, EmptyKeyAndMessage) {
  EXPECT_EQ(HexOf(HMAC({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// The last two arguments are the iteration count and the output length in bytes. One iteration
// covers the first HMAC round, two adds the chaining, and 4096 repeats it at length.
TEST(Pbkdf2, KnownVectors) {
  Bytes salt = util::ToBytes("salt");
  EXPECT_EQ(HexOf(Pbkdf2Sha256("password", salt, 1, 32)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(HexOf(Pbkdf2Sha256("password", salt, 2, 32)),
            "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
  EXPECT_EQ(HexOf(Pbkdf2Sha256("password", salt, 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  // RFC 7914 section 11.
  EXPECT_EQ(HexOf(Pbkdf2Sha256("passwd", salt, 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664"
            "b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(HexOf(Sha256(util::AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Checks the answers only; timing is not measured. A common prefix is not enough when the lengths
// differ, and two empty inputs count as equal.
TEST(ConstantTimeEqual, ComparesContentsAndLengths) {
  EXPECT_TRUE(ConstantTimeEqual(util::AsBytes("abc"), util::AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(util::AsBytes("abc"), util::AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(util::AsBytes("abc"), util::AsBytes("ab")));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  EXPECT_FALSE(ConstantTimeEqual({}, util::AsBytes("a")));
}

TEST(RandomBytes, GivesTheCountAsked) {
  // Asking for nothing succeeds with an empty result and is not an error.
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto some = RandomBytes(16);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->size(), 16u);
  // Two equal draws of 16 random bytes have a chance of one in 2^128, so a match means the
  // generator repeats itself.
  EXPECT_NE(*some, *RandomBytes(16));
}

// The code as the viewer computes it: SHA-256 over the label and the three inputs, the first
// four digest bytes big-endian, modulo one million, six digits split three and three.
std::string ExpectedPairingCode(ByteView viewerPub, ByteView hostPub, ByteView nonce) {
  // The parts are joined without separators, so both sides must agree on their order and on the
  // exact bytes of the label.
  Bytes input = util::ToBytes(kPairingLabel);
  for (ByteView part : {viewerPub, hostPub, nonce})
    input.insert(input.end(), part.begin(), part.end());
  Bytes digest = Sha256(input);
  // Each byte is widened to 32 unsigned bits before the shift. A plain byte would be promoted to
  // signed int, and a first byte of 0x80 or more would be shifted into the sign bit.
  std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                    (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  std::string digits = std::to_string(n % 1000000);
  // The remainder has one to six digits, so the subtraction cannot go below zero. For digest bytes
  // 00 0f 42 6a, n is 1000042, the remainder 42, and four zeros give "000042", shown as "000 042".
  digits.insert(0, 6 - digits.size(), '0');
  return digits.substr(0, 3) + " " + digits.substr(3);
}

TEST(PairingCode, FollowsTheSharedRule) {
  // The label is part of the hashed input, so one extra byte, such as a terminator, would change
  // the codes.
  EXPECT_EQ(kPairingLabel.size(), 14u);
  Bytes viewer(32, 1);
  Bytes host(32, 2);
  // Runs many nonces because a single one could match by luck or miss the short remainders. ASSERT
  // stops at the first mismatch instead of reporting up to 200.
  for (int i = 0; i < 200; ++i) {
    Bytes nonce = util::ToBytes("nonce-" + std::to_string(i));
    std::string code = PairingCode(viewer, host, nonce);
    ASSERT_EQ(code, ExpectedPairingCode(viewer, host, nonce));
    ASSERT_EQ(code.size(), 7u);
    ASSERT_EQ(code[3], ' ');
  }
  // The order of the inputs matters: the viewer passes them the same way round.
  Bytes nonce = util::ToBytes("n");
  EXPECT_NE(PairingCode(viewer, host, nonce), PairingCode(host, viewer, nonce));
}

TEST(PairingCode, KeepsLeadingZeros) {
  // Nonces found by search so that n mod 1000000 is 42 and 7001.
  Bytes viewer(32, 1);
  Bytes host(32, 2);
  // Without padding these would come out as "42" and "7001", and the split after three digits
  // would go wrong.
  EXPECT_EQ(PairingCode(viewer, host, util::AsBytes("nonce-7133")), "000 042");
  EXPECT_EQ(PairingCode(viewer, host, util::AsBytes("nonce-229070")), "007 001");
}

TEST(ValidateServer, AcceptsAndRejectsByTheRules) {
  struct Case {
    const char* address;
    bool accepted;
  };
  const Case cases[] = {
      {"wss://signal.example.com/ws", true},
      {"  wss://signal.example.com/ws\t\n", true},
      {"wss://10.1.2.3:8443/ws?x=1", true},
      {"wss://[2001:db8::1]:443/ws", true},
      {"WSS://signal.example.com/ws", true},
      {"ws://localhost/ws", true},
      {"ws://localhost:8080/ws", true},
      {"ws://127.0.0.1:9000/ws", true},
      {"ws://[::1]:9000/ws", true},
      {"Ws://localhost/ws", true},
      {"ws://user@localhost/ws", true},
      {"ws://LOCALHOST/ws", false},
      {"ws://signal.example.com/ws", false},
      {"ws://127.0.0.2/ws", false},
      {"ws://localhost.example.com/ws", false},
      {"ws://localhost@example.com/ws", false},
      {"ws://[::2]/ws", false},
      {"ws://::1/ws", false},
      {"http://localhost/ws", false},
      {"https://signal.example.com/ws", false},
      {"ftp://signal.example.com/", false},
      {"wss:///ws", false},
      {"wss://:443/ws", false},
      {"wss:signal.example.com/ws", false},
      {"signal.example.com/ws", false},
      {"//signal.example.com/ws", false},
      {"", false},
      {"   ", false},
      {"wss://sig nal.example.com/ws", false},
      {"wss://signal.example.com/w s", false},
      {"wss://signal.example.com:44x3/ws", false},
      {"wss://[::1/ws", false},
      {"wss://[not-ip]/ws", false},
      {"wss://signal.example.com/%zz", false},
      {"wss://signal.example.com/ws\x01", false},
      {"1wss://signal.example.com/", false},
  };
  for (const auto& c : cases) {
    // Prints the address with a failure, since the comparison itself shows only two booleans.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ValidateServer(c.address).has_value(), c.accepted);
  }
}

TEST(ValidateServer, ReturnsTheParsedParts) {
  auto url = ValidateServer("  WSS://signal.example.com:8443/ws/v1?room=a%20b#frag ");
  ASSERT_TRUE(url);
  // The text keeps the address as typed apart from the trimmed spaces, while the scheme is given
  // in lowercase for comparing.
  EXPECT_EQ(url->text, "WSS://signal.example.com:8443/ws/v1?room=a%20b#frag");
  EXPECT_EQ(url->scheme, "wss");
  EXPECT_EQ(url->host, "signal.example.com");
  EXPECT_EQ(url->port, "8443");
  // The fragment is left out because it is not sent in an HTTP request. The %20 stays escaped, as
  // the target goes on the wire in that form.
  EXPECT_EQ(url->target, "/ws/v1?room=a%20b");

  auto bare = ValidateServer("ws://[::1]");
  ASSERT_TRUE(bare);
  // The brackets only mark an IPv6 address inside a URL, so the host is given without them.
  EXPECT_EQ(bare->host, "::1");
  // A port that was not given stays empty and is not filled in with the scheme's default.
  EXPECT_EQ(bare->port, "");
  EXPECT_EQ(bare->target, "/");

  auto queryOnly = ValidateServer("wss://h?x=1");
  ASSERT_TRUE(queryOnly);
  // A request target has to start with a slash, so one is put before a query that has no path.
  EXPECT_EQ(queryOnly->target, "/?x=1");
}

TEST(ValidateServer, HostileInput) {
  EXPECT_FALSE(ValidateServer(std::string(100000, 'a')));
  // The zero byte is added as a std::string, because a literal converted from a C string would end
  // there.
  EXPECT_FALSE(ValidateServer("wss://" + std::string(1, '\0') + "host/"));
  EXPECT_FALSE(ValidateServer("wss://%"));
  EXPECT_FALSE(ValidateServer("wss://host%4"));
  // %00 is a well-formed escape but stands for a null byte, so it is refused in a host. In the
  // next address, C functions would read the decoded name as plain localhost.
  EXPECT_FALSE(ValidateServer("wss://host%00name/ws"));
  EXPECT_FALSE(ValidateServer("ws://localhost%00.example.com/ws"));
  // Host escapes are decoded before the ws rule is applied: %68 is "h", so this passes as
  // localhost.
  auto escaped = ValidateServer("ws://local%68ost/ws");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->host, "localhost");
  // Length alone is no reason to refuse: a 5000-character host is accepted, and the 100000 letters
  // above fail for having no scheme.
  EXPECT_TRUE(ValidateServer("wss://" + std::string(5000, 'h') + "/ws"));
}

}  // namespace
}  // namespace wayfern::proto
