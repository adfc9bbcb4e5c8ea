#include "util/encoding.h"

#include <gtest/gtest.h>

namespace wayfern::util {
namespace {

struct Vector {
  std::string plain;
  std::string base64;
  std::string hex;
};

// RFC 4648 section 10.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "66"},
    {"fo", "Zm8=", "666f"},
    {"foo", "Zm9v", "666f6f"},
    {"foob", "Zm9vYg==", "666f6f62"},
    {"fooba", "Zm9vYmE=", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "666f6f626172"},
};

TEST(EncodingTest, Rfc4648Vectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(Base64Encode(AsBytes(v.plain)), v.base64);
    EXPECT_EQ(Base64Decode(v.base64), ToBytes(v.plain));
    EXPECT_EQ(HexEncode(AsBytes(v.plain)), v.hex);
    EXPECT_EQ(HexDecode(v.hex), ToBytes(v.plain));
  }
}

TEST(EncodingTest, EveryByteValueRoundTrips) {
  for (std::size_t length = 0; length < 260; ++length) {
    Bytes data(length);
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(255 - i);
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << length;
    EXPECT_EQ(HexDecode(HexEncode(data)), data) << length;
  }
}

TEST(EncodingTest, Base64UsesTheStandardAlphabet) {
  Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64Encode(high), "+/+/");
  EXPECT_EQ(Base64Decode("+/+/"), high);
}

TEST(EncodingTest, Base64RefusesAnythingButTheCanonicalForm) {
  const char* kBad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Zh==",      // bits under the padding are not zero
      "Zm9=",      // the same with one padding character
      "Z===",      // a lone character cannot hold a byte
      "====",      // padding only
      "=Zg=",      // padding first
      "Zg=a",      // data after padding
      "Zg==Zm8=",  // padding inside the text
      "Zm9v\n",    // white space
      " Zm9v",     //
      "Zm9-",      // URL-safe alphabet
      "Zm9_",      //
      "Zm\x80v",   // a byte outside ASCII
  };
  for (const char* text : kBad) {
    EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
  }
  EXPECT_EQ(Base64Decode(std::string("Zm\0v", 4)), std::nullopt);
}

TEST(EncodingTest, HexEncodesLowerCaseAndReadsBothCases) {
  EXPECT_EQ(HexEncode(Bytes{0xab, 0xcd, 0x0f}), "abcd0f");
  EXPECT_EQ(HexDecode("ABcd0F"), (Bytes{0xab, 0xcd, 0x0f}));
}

TEST(EncodingTest, HexRefusesOddLengthsAndNonDigits) {
  for (const char* text : {"a", "abc", "0g", "g0", " 00", "0x00", "-1", "\xff\xff"}) {
    EXPECT_EQ(HexDecode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace wayfern::util
