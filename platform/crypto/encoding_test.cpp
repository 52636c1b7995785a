/*
 * Tests the base64, base58, base32 and hex codecs and the constant-time comparison. Fixed vectors
 * pin the exact text, lists of bad input pin what the decoders refuse, and random data shows that
 * decoding undoes encoding. The random generators start from a fixed seed, so a failure can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/crypto/base32.h"
#include "platform/crypto/base58.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/constant_time.h"
#include "platform/crypto/hex.h"

namespace platform::crypto {
namespace {

// Copies the text into owned bytes, the type that the decoders' results are compared with.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes unhex(std::string_view text) { return hex_decode(text).value(); }

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded).value(), bytes_of(plain)) << encoded;
    // The URL form has no padding, so the text is cut at the first '=': "Zg==" becomes "Zg".
    // Without padding find returns npos, and substr then keeps the whole text.
    std::string url(encoded.substr(0, encoded.find('=')));
    EXPECT_EQ(base64url_encode(as_bytes(plain)), url);
    EXPECT_EQ(base64url_decode(url).value(), bytes_of(plain)) << url;
  }
  EXPECT_EQ(hex_encode_upper(as_bytes("foobar")), "666F6F626172");
  EXPECT_EQ(hex_encode(as_bytes("foobar")), "666f6f626172");
}

TEST(Base64, AlphabetsDifferOnlyInTwoCharacters) {
  // The first three bytes split into the 6-bit groups 62, 63, 62, 63, the two values on which the
  // alphabets differ. The fourth byte leaves a short group, so padding is covered as well.
  const Bytes all = {0xfb, 0xff, 0xbf, 0x3e};
  EXPECT_EQ(base64_encode(all), "+/+/Pg==");
  EXPECT_EQ(base64url_encode(all), "-_-_Pg");
  // The padding is right for each decoder, so the foreign alphabet alone causes the refusal.
  EXPECT_FALSE(base64_decode("-_-_Pg=="));
  EXPECT_FALSE(base64url_decode("+/+/Pg"));
}

// Every byte string has exactly one accepted text: anything else is refused.
TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  // "Zh==" differs from "Zg==" in its spare bits alone: 'h' is 33, binary 100001, and the last
  // four bits belong to no byte. A lenient decoder would read both as "f". "Zm9=" has the same
  // fault in its two spare bits.
  for (std::string_view text : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z===", "====", "Zm9v\n", " Zm9v", "Zm 9v",
                                "Zm9vYg==Zm9v", "Zg==Zg==", "Zm9vYmFy=", "Zm8=\r\n", "Zm\x80v"}) {
    EXPECT_EQ(base64_decode(text).error().code, ErrorCode::invalid_encoding) << text;
  }
  // Padding is refused here even where base64 would demand it. "Z" and "Zm9vY" end with a lone
  // character, whose 6 bits cannot fill a byte.
  for (std::string_view text : {"Zg==", "Zh", "Zm9", "Z", "Zm9v=", "Zm9vY", "Zm9v Zm9v", "Zm+v"}) {
    EXPECT_FALSE(base64url_decode(text)) << text;
  }
}

TEST(Base64, RoundTripsRandomData) {
  std::mt19937 rng(7);
  // Lengths 0 to 69 include every remainder modulo 3, and so each way a base64 text can end.
  for (std::size_t len = 0; len < 70; ++len) {
    Bytes data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(base64_decode(base64_encode(data)).value(), data);
    EXPECT_EQ(base64url_decode(base64url_encode(data)).value(), data);
    EXPECT_EQ(hex_decode(hex_encode(data)).value(), data);
    EXPECT_EQ(base58_decode(base58_encode(data)).value(), data);
  }
}

TEST(Hex, ReadsEitherCaseAndRefusesTheRest) {
  EXPECT_EQ(hex_decode("00ff7F0a").value(), (Bytes{0x00, 0xff, 0x7f, 0x0a}));
  EXPECT_EQ(hex_decode("").value(), Bytes{});
  EXPECT_EQ(hex_decode("abc").error().code, ErrorCode::invalid_encoding);
  // The bad character is at index 2, counted from zero, and the message must give that number.
  const auto bad = hex_decode("00q1");
  ASSERT_FALSE(bad);
  // The position is reported but the offending character is not: the text may be a secret key.
  EXPECT_NE(bad.error().message.find("position 2"), std::string::npos);
  // Searches for the bare letter, so the fixed wording of the message must not contain a 'q'
  // either.
  EXPECT_EQ(bad.error().message.find('q'), std::string::npos);
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_FALSE(hex_decode(" 00"));
}

// Vectors from the Bitcoin reference base58 table.
TEST(Base58, BitcoinAlphabetTable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
  };
  // Base58 writes the bytes as one big number: 0x61 is 97 = 1 * 58 + 39, giving "2g". Leading zero
  // bytes add nothing to that number, so each is written as a '1', and ten zero bytes become ten
  // ones.
  for (const auto& [hex, encoded] : cases) {
    EXPECT_EQ(base58_encode(unhex(hex)), encoded) << hex;
    EXPECT_EQ(base58_decode(encoded).value(), unhex(hex)) << encoded;
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  // The first four are left out of the alphabet because they are easily mistaken for one another.
  // Whitespace is not trimmed, at the end or anywhere else.
  for (std::string_view text : {"0", "O", "I", "l", "2g ", "+", "3EFU7m\n", "\xff"}) {
    EXPECT_EQ(base58_decode(text).error().code, ErrorCode::invalid_encoding) << text;
  }
}

TEST(ConstantTime, ComparesContentAndLength) {
  // c differs from a in the last byte and d is a prefix of a, so neither stopping early nor
  // ignoring the length would pass.
  const Bytes a = {1, 2, 3, 4}, b = {1, 2, 3, 4}, c = {1, 2, 3, 5}, d = {1, 2, 3};
  EXPECT_TRUE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, c));
  EXPECT_FALSE(constant_time_equal(a, d));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

// RFC 4648 section 10, written in lower case; either case reads.
TEST(Base32, Rfc4648VectorsInEitherCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base32_encode(as_bytes(plain)), encoded);
    EXPECT_EQ(base32_decode(encoded).value(), bytes_of(plain)) << encoded;
    std::string upper(encoded);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(base32_decode(upper).value(), bytes_of(plain)) << upper;
  }
}

TEST(Base32, RefusesAnythingButOneCanonicalText) {
  // "mz" holds ten bits, 01100110 and 01: the byte for "f" and a nonzero remainder. "my" leaves 00
  // and is the one text accepted for that byte.
  for (const std::string_view bad : {
           "my======",  // padding
           "m",         // lengths that end inside a byte
           "mzx",
           "mzxw6y",
           "mz",          // leftover bits set
           "mzxw6ytbo1",  // '1' is not in the alphabet
           "mzxw 6yq",
       }) {
    EXPECT_FALSE(base32_decode(bad)) << bad;
  }
  std::mt19937 rng(7);
  // Lengths 0 to 63 include every remainder modulo 5, the size of a full base32 group in bytes.
  for (int n = 0; n < 64; ++n) {
    Bytes data(static_cast<std::size_t>(n));
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(base32_decode(base32_encode(data)).value(), data);
  }
}

}  // namespace
}  // namespace platform::crypto
