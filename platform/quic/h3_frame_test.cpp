/*
 * Checks the varint, SETTINGS, QPACK and WebTransport code conversions by round trips and by
 * hand-built malformed input. The malformed cases matter as much as the round trips, since the
 * parsers must refuse such bytes rather than return a partial result.
 */
#include "platform/quic/h3_frame.h"

#include <gtest/gtest.h>

#include "platform/quic/qpack.h"
#include "platform/quic/server.h"

namespace platform::quic {
namespace {

TEST(Varint, RoundTripsAtEveryLengthBoundary) {
  // The values sit on both sides of each length change: 63 takes one byte and 64 two, 16383 two
  // and 16384 four, 2^30 - 1 four and 2^30 eight.
  for (std::uint64_t v :
       std::initializer_list<std::uint64_t>{0, 63, 64, 16383, 16384, (1ULL << 30) - 1, 1ULL << 30, h3::max_varint}) {
    std::string out;
    h3::append_varint(out, v);
    EXPECT_EQ(out.size(), h3::varint_size(v));
    std::size_t pos = 0;
    EXPECT_EQ(h3::read_varint(h3::bytes_of(out), pos), v);
    EXPECT_EQ(pos, out.size());
    // Every strict prefix is incomplete, not a smaller number.
    for (std::size_t cut = 0; cut < out.size(); ++cut) {
      std::size_t p = 0;
      EXPECT_FALSE(h3::read_varint(h3::bytes_of(out.substr(0, cut)), p));
      EXPECT_EQ(p, 0u);
    }
  }
}

TEST(Settings, ParsesAndRejectsMalformedPayloads) {
  h3::Settings s;
  s.entries = {{h3::setting::enable_webtransport, 1}, {h3::setting::h3_datagram, 1}};
  std::string frame;
  h3::append_settings_frame(frame, s);
  auto fh = h3::read_frame_header(h3::bytes_of(frame));
  ASSERT_TRUE(fh);
  EXPECT_EQ(fh->type, h3::frame_type::settings);
  // The parser expects the bare payload, so the frame's type and length are skipped first.
  auto parsed = h3::parse_settings(h3::bytes_of(frame).subspan(fh->header_size));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->has_flag(h3::setting::enable_webtransport));

  struct Case {
    const char* name;
    std::string payload;
  };
  // The explicit lengths are needed because the payloads contain zero bytes, at which a plain C
  // string would end.
  const Case bad[] = {
      {"truncated value", std::string("\x01", 1)},
      {"duplicate id", std::string("\x01\x00\x01\x00", 4)},
      {"HTTP/2 setting id", std::string("\x02\x00", 2)},
  };
  for (const auto& c : bad) EXPECT_FALSE(h3::parse_settings(h3::bytes_of(c.payload))) << c.name;
}

TEST(Qpack, LiteralSectionsDecodeBack) {
  // The 300-byte value exceeds what a 7-bit length prefix can hold, so its length needs
  // continuation bytes.
  qpack::Fields fields{
      {":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}, {"x-long", std::string(300, 'a')}};
  const std::string section = qpack::encode(fields);
  auto decoded = qpack::decode(h3::bytes_of(section), 16 * 1024);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, fields);
}

TEST(Qpack, RejectsDynamicReferencesTruncationAndOversize) {
  // Required insert count 1: refers to a dynamic table we never allowed.
  const std::string dynamic("\x02\x00\x80", 3);
  EXPECT_EQ(qpack::decode(h3::bytes_of(dynamic), 1024).error(), qpack::DecodeError::malformed);
  std::string section = qpack::encode({{"name", "value"}});
  // The last literal is now one byte shorter than its declared length.
  section.pop_back();
  EXPECT_EQ(qpack::decode(h3::bytes_of(section), 1024).error(), qpack::DecodeError::malformed);
  const std::string big = qpack::encode({{"a", std::string(2000, 'x')}});
  EXPECT_EQ(qpack::decode(h3::bytes_of(big), 1024).error(), qpack::DecodeError::too_large);
  // Static table reference (index 17 is ":method GET") with Huffman-free literals.
  const std::string indexed("\x00\x00\xd1", 3);
  // The two zero bytes are the section prefix, with no dynamic entries required. 0xd1 is 11 010001
  // in binary: an indexed line, the static table, index 17.
  auto d = qpack::decode(h3::bytes_of(indexed), 1024);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at(0), (qpack::Field{":method", "GET"}));
}

TEST(WebTransportCodes, MapIntoTheHttp3RangeAndBack) {
  // 0x1d and 0x1e lie on either side of the first gap in the mapping, which skips one reserved
  // HTTP/3 code after each run of 0x1e application codes.
  for (std::uint32_t code : {0u, 7u, 0x1du, 0x1eu, 42u, 0xffffffffu}) {
    EXPECT_EQ(http3_code_to_webtransport(webtransport_code_to_http3(code)), code) << code;
  }
  EXPECT_FALSE(http3_code_to_webtransport(0x100));
}

}  // namespace
}  // namespace platform::quic
