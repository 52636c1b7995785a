#include "velid-expose/codec.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "velid-expose/body.h"

namespace velid_expose::codec {
namespace {

void u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void field(Bytes& b, std::string_view s) {
  u32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// A request head as a relaying peer writes it.
Bytes head(std::uint8_t version, std::string_view method, std::string_view uri,
           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view extra = "") {
  Bytes b{1, version};
  field(b, method);
  field(b, uri);
  u32(b, static_cast<std::uint32_t>(headers.size()));
  for (const auto& [n, v] : headers) {
    field(b, n);
    field(b, v);
  }
  b.insert(b.end(), extra.begin(), extra.end());
  return b;
}

TEST(RequestHeadTest, DecodesOrFailsWithItsText) {
  Bytes declared_too_many{1, 2};
  field(declared_too_many, "GET");
  field(declared_too_many, "/");
  u32(declared_too_many, 3);
  field(declared_too_many, "a");
  field(declared_too_many, "b");
  Bytes six{1, 2, 0, 0, 0, 0};
  const struct {
    std::string name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"empty", {}, "unexpected end of head"},
      {"format 2", {2, 2}, "unsupported H3-object format version 2 (expected 1)"},
      {"one byte", {1}, "unexpected end of head"},
      {"five bytes", {1, 2, 0, 0, 0}, "unexpected end of head"},
      {"method length 0", six, "invalid method"},
      {"method past the end", {1, 2, 9, 0, 0, 0, 'G'}, "unexpected end of head"},
      {"method with a space", head(2, "GE T", "/", {}), "invalid method"},
      {"uri not utf-8", head(2, "GET", "/\xff", {}), "uri not utf-8"},
      {"uri with a space", head(2, "GET", "/a b", {}), "invalid uri"},
      {"empty uri", head(2, "GET", "", {}), "invalid uri"},
      {"count 0 then a byte", head(2, "GET", "/", {}, "x"), "1 trailing byte(s) in head"},
      {"count past the pairs", declared_too_many, "unexpected end of head"},
      {"bad name", head(2, "GET", "/", {{"a b", "v"}}), "invalid header name"},
      {"line feed in a value", head(2, "GET", "/", {{"x", "a\nb"}}), "invalid header value"},
      {"DEL in a value", head(2, "GET", "/", {{"x", "a\x7f"}}), "invalid header value"},
  };
  for (const auto& c : cases) {
    auto h = decode_request_head(c.bytes);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().message, c.error) << c.name;
  }
  Bytes huge{1, 2};
  field(huge, "GET");
  field(huge, "/");
  u32(huge, kMaxHeaderCount + 1);
  EXPECT_FALSE(decode_request_head(huge)) << "a count that cannot be reserved is refused";
}

TEST(RequestHeadTest, ReadsMethodTargetVersionAndEveryValue) {
  auto h = decode_request_head(
      head(9, "POST", "/offer?x=1", {{"Content-Type", "application/sdp"}, {"x-v", "a\tb\x80"}, {"x-v", "second"}}));
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->method, "POST");
  EXPECT_EQ(h->uri, "/offer?x=1");
  EXPECT_EQ(h->version, HttpVersion::http1_1) << "codes past 4 read as HTTP/1.1";
  ASSERT_EQ(h->headers.size(), 3U);
  EXPECT_EQ(h->headers[0].name, "content-type");
  EXPECT_EQ(h->headers[1].value, "a\tb\x80");
  EXPECT_EQ(h->headers[2].value, "second");
  for (std::string_view uri : {"*", "https://edge.example/x", "edge.example:443"}) {
    EXPECT_TRUE(decode_request_head(head(0, "OPTIONS", uri, {}))) << uri;
  }
  EXPECT_EQ(decode_request_head(head(0, "GET", "/", {}))->version, HttpVersion::http0_9);
  EXPECT_TRUE(decode_request_head(head(4, "PURGE", "/", {}))) << "extension methods are tokens";
}

TEST(ResponseHeadTest, EncodesVersionStatusAndOneEntryPerValue) {
  auto empty = encode_response_head(ResponseHead{204, HttpVersion::http1_1, {}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Bytes{1, 2, 204, 0, 0, 0, 0, 0}));
  auto h2 = encode_response_head(ResponseHead{404, HttpVersion::http2, {{"set-cookie", "a"}, {"set-cookie", "b"}}});
  ASSERT_TRUE(h2);
  Bytes want{1, 3, 0x94, 0x01};
  u32(want, 2);
  field(want, "set-cookie");
  field(want, "a");
  field(want, "set-cookie");
  field(want, "b");
  EXPECT_EQ(*h2, want);
}

// A reader over scripted chunks, then an end or a failure.
class Script final : public velid_transport_core::stream_io::ChunkRead {
 public:
  Script(std::vector<std::string> chunks, bool fail) : chunks_(std::move(chunks)), fail_(fail) {}
  platform::runtime::Task<velid_transport_core::Result<std::optional<Bytes>>> read_chunk(std::size_t) override {
    if (next_ < chunks_.size()) {
      const std::string& c = chunks_[next_++];
      co_return std::optional<Bytes>(Bytes(c.begin(), c.end()));
    }
    if (fail_) co_return std::unexpected(velid_transport_core::Error("stream reset by peer"));
    co_return std::optional<Bytes>{};
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  bool fail_;
};

TEST(RelayBodyTest, StreamsInBoundedReadsThenEndsOrFailsOnce) {
  platform::runtime::Runtime::current_thread().block_on([]() -> platform::runtime::Task<void> {
    auto reader = [](std::vector<std::string> chunks, bool fail) {
      return std::make_unique<velid_transport_core::stream_io::VelidRead>(
          std::make_shared<Script>(std::move(chunks), fail));
    };
    body::RelayBody ended(reader({}, false));
    auto first = co_await ended.next_chunk(1 << 20);
    EXPECT_TRUE(first && !*first) << "a body that ends right after the head yields nothing";

    body::RelayBody big(reader({std::string(20000, 'x')}, false));
    auto a = co_await big.next_chunk(1 << 20);
    EXPECT_EQ(a.value()->size(), body::kChunk);
    auto b = co_await big.next_chunk(1 << 20);
    EXPECT_EQ(b.value()->size(), 20000 - body::kChunk);
    auto c = co_await big.next_chunk(1 << 20);
    EXPECT_TRUE(c && !*c);

    body::RelayBody failing(reader({"abc"}, true));
    EXPECT_EQ(*(co_await failing.next_chunk(100)).value(), "abc");
    auto err = co_await failing.next_chunk(100);
    EXPECT_FALSE(err);
    auto after = co_await failing.next_chunk(100);
    EXPECT_TRUE(after && !*after) << "after a failure, nothing more";
  }());
}

}  // namespace
}  // namespace velid_expose::codec
