/*
 * Checks request parsing, body limits, response header rules and socket address parsing through
 * their public interfaces. Tables of cases cover the target and address parsers, while the body
 * tests run coroutines to completion on a current-thread runtime. A chunk source that counts its
 * pulls shows how far a limited read goes before it gives up.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include "platform/http/response.h"
#include "platform/runtime/runtime.h"

namespace platform::http {
namespace {

// The rows cover both target forms. Only the first '?' splits, so "/a?b?c" keeps "b?c" as its
// query, and percent escapes stay undecoded. A missing path becomes "/" with or without a query
// behind the host.
TEST(Request, SplitsTargetIntoPathAndRawQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/", "/", ""},
      {"/a/b?x=%20y&z", "/a/b", "x=%20y&z"},
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},
      {"https://host:8080/p/q?r=1", "/p/q", "r=1"},
      {"https://host", "/", ""},
      {"https://host?x", "/", "x"},
      {"", "/", ""},
  };
  for (const auto& c : cases) {
    // Adds the target to a failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.target);
    Request r;
    r.set_target(c.target);
    EXPECT_EQ(r.path(), c.path);
    EXPECT_EQ(r.query(), c.query);
  }
}

// The two cookie fields arrive with different case and another header between them, yet both are
// found, in order.
TEST(Request, KeepsRepeatedHeadersInOrder) {
  Request r;
  r.add_header("Cookie", "a=1");
  r.add_header("host", "x");
  r.add_header("COOKIE", "tavric_session=abc");
  EXPECT_EQ(r.header_values("cookie"), (std::vector<std::string_view>{"a=1", "tavric_session=abc"}));
  EXPECT_EQ(r.header("Cookie"), "a=1");
  EXPECT_FALSE(r.header("accept"));
  EXPECT_EQ(r.headers()[0].name, "cookie");
}

TEST(Request, BodyReadEnforcesTheLimitAndReadsOnce) {
  runtime::Runtime rt = runtime::Runtime::current_thread();
  {
    Request r;
    // Ten bytes against a limit of ten: the limit itself is still allowed, and the next block goes
    // one byte over.
    r.set_body(std::make_unique<StringBodySource>(std::string(10, 'x')));
    auto b = rt.block_on(r.read_body(10));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), 10u);
    // The first read succeeded and used up the body, so this one must fail rather than return
    // empty text.
    auto again = rt.block_on(r.read_body(10));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::body_already_read);
  }
  {
    Request r;
    r.set_body(std::make_unique<StringBodySource>(std::string(11, 'x')));
    auto b = rt.block_on(r.read_body(10));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().code, ErrorCode::body_too_large);
  }
  {
    Request r;  // no body at all
    auto b = rt.block_on(r.read_body());
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, "");
  }
}

// A source that declares nothing and trickles chunks: the limit is found by
// counting, and reading stops at the first chunk past it.
class Trickle final : public BodySource {
 public:
  explicit Trickle(int chunks) : left_(chunks) {}
  // Each pull is counted, including one that reports the end with an empty optional. A chunk holds
  // at most 4 bytes, or fewer if the caller asks for fewer.
  runtime::Task<Result<std::optional<std::string>>> next_chunk(std::size_t max) override {
    ++pulled;
    if (left_-- == 0) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::string(std::min<std::size_t>(max, 4), 'y'));
  }
  int pulled = 0;

 private:
  int left_;
};

TEST(Request, UndeclaredBodyStopsPullingPastTheLimit) {
  runtime::Runtime rt = runtime::Runtime::current_thread();
  auto src = std::make_unique<Trickle>(1000);
  // The unique_ptr keeps ownership; this pointer reads the counter after the read has finished.
  Trickle* raw = src.get();
  // The source is passed as a parameter because a coroutine keeps its parameters in its frame,
  // while captures would stay in the temporary closure.
  auto b = rt.block_on(
      [](Trickle& s) -> runtime::Task<Result<std::string>> { co_return co_await read_limited(s, 10); }(*raw));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, ErrorCode::body_too_large);
  // Full chunks bring the total to 4, 8 and 12, past the limit at the third pull. The bound leaves
  // room for one more, far below the 1000 chunks on offer.
  EXPECT_LE(raw->pulled, 4);
}

// The second cache-control replaces the first at index 0, the cookies stay at 1 and 2, and the
// three refused calls add nothing, hence a size of 3.
TEST(Response, SetReplacesAppendAddsAndBadValuesAreSkipped) {
  Response r;
  EXPECT_TRUE(r.set_header("Cache-Control", "no-cache"));
  EXPECT_TRUE(r.append_header("set-cookie", "a=1"));
  EXPECT_TRUE(r.append_header("Set-Cookie", "b=2"));
  EXPECT_TRUE(r.set_header("cache-control", "no-store"));
  EXPECT_FALSE(r.set_header("x-bad", "a\r\nx-injected: 1"));
  EXPECT_FALSE(r.append_header("bad name", "v"));
  // The explicit length keeps the NUL inside the view; built from the bare literal, it would end
  // after "a" and be accepted.
  EXPECT_FALSE(r.set_header("x-nul", std::string_view("a\0b", 3)));
  ASSERT_EQ(r.headers().size(), 3u);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.headers()[1].value, "a=1");
  EXPECT_EQ(r.headers()[2].value, "b=2");

  r.set_body("{}", "application/json; charset=utf-8");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  r.set_header("content-type", "text/html");
  r.set_text("x");  // a default never replaces a content type already set
  EXPECT_EQ(r.header("content-type"), "text/html");
}

// A mapped IPv4 address is classified by the IPv4 address inside it but printed in its mapped
// form. An address without a port parses with port 0 and gains brackets when shown.
TEST(SocketAddress, ParsesAndClassifiesLoopback) {
  struct Case {
    const char* text;
    bool loopback;
    const char* shown;
  } cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1:80"},
      {"127.1.2.3:1", true, "127.1.2.3:1"},
      {"[::1]:443", true, "[::1]:443"},
      {"[::ffff:127.0.0.1]:9", true, "[::ffff:127.0.0.1]:9"},
      {"[::ffff:10.0.0.5]:9", false, "[::ffff:10.0.0.5]:9"},
      {"192.168.1.20:5000", false, "192.168.1.20:5000"},
      {"[fe80::1]:1", false, "[fe80::1]:1"},
      {"::2", false, "[::2]:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = SocketAddress::parse(c.text);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->is_loopback(), c.loopback);
    EXPECT_EQ(a->to_string(), c.shown);
  }
  EXPECT_FALSE(SocketAddress::parse("not an address"));
  // A port must fit in 16 bits, so at most 65535.
  EXPECT_FALSE(SocketAddress::parse("1.2.3.4:99999"));
}

}  // namespace
}  // namespace platform::http
