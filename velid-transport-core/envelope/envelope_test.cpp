// The call envelopes byte for byte, and the strict decoder's refusals.
#include "velid-transport-core/envelope/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velid-transport-core/envelope/canonical.h"

namespace velid_transport_core::envelope {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every field is written even at its default, so the smallest header still has a fixed size.
TEST(StreamHeaderBytes, DefaultHeaderIsThirteenBytesAndRoundTrips) {
  const StreamHeader h;
  auto bytes = encode_stream_header(h);
  ASSERT_TRUE(bytes);
  // After the prefix come two empty strings (0 * 4 + 2 = 02), four zero integers, two empty lists
  // of 00 0C and the zero session_id: 2 + 2 + 4 + 4 + 1 = 13 bytes.
  EXPECT_EQ(*bytes, (Bytes{0xA1, 0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x0C, 0x00}));
  EXPECT_EQ(*decode_stream_header(*bytes), h);
}

TEST(StreamHeaderBytes, FullHeaderRoundTrips) {
  // 32767, -128 and 2147483647 are the limits of their field types, and the accented value takes
  // multi-byte UTF-8 through the reader's check.
  StreamHeader h{"velid.lease.Grantor", "grant",   1, -7, 32767, -128, {"velid-hlc", "velid-on-behalf-of"},
                 {"12", "ünïcode"},     2147483647};
  auto bytes = encode_stream_header(h);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*decode_stream_header(*bytes), h);
}

// Checks that an unlisted code survives the round trip as a number even though status_code()
// reports it as Unknown.
TEST(RpcStatusBytes, CodesAndTheUnknownMapping) {
  struct Case {
    std::int32_t code;
    std::uint8_t wire;
    StatusCode named;
  };
  // The wire byte is the zigzag form: -1 becomes 1, 16 becomes 32 (0x20) and 14 becomes 28 (0x1C).
  for (const Case c :
       {Case{-1, 0x01, StatusCode::Unknown}, Case{16, 0x20, StatusCode::Unauthenticated},
        Case{17, 0x22, StatusCode::Unknown}, Case{0, 0x00, StatusCode::Ok}, Case{14, 0x1C, StatusCode::Unavailable}}) {
    const RpcStatus s = RpcStatus::error(c.code, "");
    auto bytes = encode_rpc_status(s);
    ASSERT_TRUE(bytes);
    // Index 2 is the first byte after tag and version, and these codes all fit in one varint byte.
    EXPECT_EQ((*bytes)[2], c.wire) << c.code;
    auto back = decode_rpc_status(*bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->code, c.code);
    EXPECT_EQ(back->status_code(), c.named);
  }
  EXPECT_EQ(to_string(StatusCode::Unknown), "Unknown");
}

TEST(RpcStatusBytes, NotDispatchedCarriesOneDetail) {
  const RpcStatus s = RpcStatus::not_dispatched(14, "server is draining");
  EXPECT_EQ(s.detail_keys, std::vector<std::string>{"velid.not_dispatched"});
  EXPECT_EQ(s.detail_values, std::vector<std::string>{"true"});
  auto bytes = encode_rpc_status(s);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*decode_rpc_status(*bytes), s);
}

TEST(EnvelopeRefusals, UnpairedKeysAreRefusedBothWays) {
  StreamHeader h;
  h.metadata_keys = {"a", "b"};
  h.metadata_values = {"1"};
  auto e = encode_stream_header(h);
  // error() may be read only when no value is held, so the failure is asserted first.
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "envelope: StreamHeader.metadata: 2 keys but 1 values");
  RpcStatus s = RpcStatus::error(1, "x");
  s.detail_keys = {"k"};
  EXPECT_EQ(encode_rpc_status(s).error().text, "RpcStatus.details: 1 keys but 0 values");

  // Written by hand: the decoder reads the whole input, then checks the pairs.
  const Bytes unpaired{0xA3, 0x01, 0x00, 0x02, 0x01, 0x0C, 0x06, 0x6B, 0x00, 0x0C};
  // The bytes are code 0, an empty message, one key "k" (06 is 1 * 4 + 2, then 6B) and an empty
  // value list. Nothing trails, so only the pair check can fail.
  EXPECT_EQ(decode_rpc_status(unpaired).error().text, "RpcStatus.details: 1 keys but 0 values");
}

// One byte sequence each, and the exact text the decoder gives.
TEST(EnvelopeRefusals, StrictDecoderTexts) {
  struct Case {
    const char* what;
    Bytes in;
    const char* text;
  };
  // Each input is well formed up to the field its error names. In the first, 1A is 26, a six-byte
  // string starting at offset 4 of a six-byte input. In the list count case, only three bytes
  // remain for five elements. In the last, nine FF bytes fill 63 bits and the tenth, 02, is more
  // than the one bit left.
  const Case cases[] = {
      {"truncated method",
       {0xA1, 0x01, 0x02, 0x1A, 0x61, 0x62},
       "envelope: method: canonical: unexpected EOF (need 6 bytes at offset 4, have 6)"},
      {"empty", {}, "envelope: StreamHeader: empty input"},
      {"tag alone", {0xA1}, "envelope: StreamHeader: wrong tag 0xa1 (want 0xa1)"},
      {"other tag", {0xA3, 0x01}, "envelope: StreamHeader: wrong tag 0xa3 (want 0xa1)"},
      {"version 2", {0xA1, 0x02}, "envelope: StreamHeader: unsupported version 0x02"},
      {"non-minimal varint", {0xA1, 0x01, 0x02, 0x02, 0x80, 0x00}, "envelope: version: non-minimal varint"},
      {"long string header", {0xA1, 0x01, 0x82, 0x00}, "envelope: service: non-canonical string header"},
      {"deadline 32768",
       {0xA1, 0x01, 0x02, 0x02, 0x00, 0x00, 0x80, 0x80, 0x04},
       "envelope: deadline: 32768 out of range"},
      {"list count beyond input",
       {0xA1, 0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0C, 0x02, 0x02, 0x02},
       "envelope: metadata_keys: list count 5 exceeds input"},
      {"long list header",
       {0xA1, 0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x0C},
       "envelope: metadata_keys: non-canonical list header"},
      {"list element header",
       {0xA1, 0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D},
       "envelope: metadata_keys: canonical: list element header mismatch (got 0xd, expected 0xc)"},
      {"trailing byte",
       {0xA1, 0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x0C, 0x00, 0x00},
       "envelope: StreamHeader: 1 trailing bytes"},
      {"not utf-8 bits",
       {0xA1, 0x01, 0x03},
       "envelope: service: canonical: string header has non-UTF8 encoding bits (header=0x3)"},
      {"varint past u64",
       {0xA1, 0x01, 0x02, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       "envelope: version: canonical: varint exceeds u64 range"},
  };
  for (const Case& c : cases) {
    auto r = decode_stream_header(c.in);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.text) << c.what;
  }
  // 06 announces one byte of text, and C3 opens a two-byte sequence that never gets its second
  // byte.
  auto bad = decode_stream_header(Bytes{0xA1, 0x01, 0x06, 0xC3});
  ASSERT_FALSE(bad);
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
  // wording of the UTF-8 fault open.
  EXPECT_EQ(bad.error().text.rfind("service: canonical: invalid UTF-8 in string: ", 0), 0U) << bad.error().text;
}

TEST(CanonicalWriters, StringsBytesAndLists) {
  Bytes out;
  canonical::write_string(out, "ab");
  canonical::write_bytes_field(out, Bytes{1, 2, 3});
  canonical::write_string_list(out, {});
  // Shows the two length forms side by side: the string "ab" has the header 2 * 4 + 2 = 0A, while
  // the three-byte field has plain 03. The empty list still writes its element header.
  EXPECT_EQ(out, (Bytes{0x0A, 'a', 'b', 0x03, 1, 2, 3, 0x00, 0x0C}));
  // A 32-character string needs a two-byte header: 32 * 4 + 2 = 130.
  Bytes longer;
  canonical::write_string(longer, std::string(32, 'x'));
  // 130 leaves its low seven bits, 2, in the first byte with the continuation bit set, giving 82;
  // the remaining 1 follows.
  EXPECT_EQ(longer[0], 0x82);
  EXPECT_EQ(longer[1], 0x01);
}

}  // namespace
}  // namespace velid_transport_core::envelope
