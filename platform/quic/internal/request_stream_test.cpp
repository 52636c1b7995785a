/*
 * Tests the request stream parser and the request head checks on bytes built in memory, with no
 * connection. Small helpers encode frames and varints, cases() pairs byte strings with the lines
 * they should produce, and transcript() feeds the bytes piece by piece and writes each event as a
 * line. The main test compares transcripts of the same bytes split in different ways. Two more
 * tests look at what the parser keeps buffered and at which pseudo-header sets parse_request_head
 * accepts.
 */
#include "platform/quic/internal/request_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::quic::internal {
namespace {

// Builds a whole frame, so the length in its header matches the payload. Cases that need a header
// without its payload use varints() instead.
std::string frame(std::uint64_t type, const std::string& payload) {
  std::string out;
  h3::append_frame(out, type, payload);
  return out;
}

std::string headers(const qpack::Fields& f) { return frame(h3::frame_type::headers, qpack::encode(f)); }
std::string data(const std::string& payload) { return frame(h3::frame_type::data, payload); }

// Encodes bare varints one after another. As a frame type and a length they announce a payload
// that need not follow, which is how the cases test refusals made from the length alone.
std::string varints(std::initializer_list<std::uint64_t> values) {
  std::string out;
  for (auto v : values) h3::append_varint(out, v);
  return out;
}

std::string hex(h3::ErrorCode code) {
  char buf[24];
  // The longest result is "0x" with 16 digits and the terminator, 19 bytes, so it fits in buf.
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(code));
  return buf;
}

// Kept small so that short inputs cross the limits: a body of 17 bytes is refused, as is a header
// section announced as 5000 bytes. Trailers get twice the section limit, 8192, so that case
// announces 9000.
constexpr RequestStreamLimits kLimits{.max_field_section_size = 4096, .max_request_body = 16};

// What a parser makes of `pieces` delivered one after another, as lines
// that do not depend on how the bytes were split: WebTransport data is
// gathered into one line at the end.
std::vector<std::string> transcript(const std::vector<std::string>& pieces, bool fin) {
  RequestStreamParser p(kLimits);
  std::vector<std::string> out;
  std::string wt_data;
  bool wt = false;
  for (const auto& piece : pieces) {
    p.feed(piece);
    // Drains the parser after each piece, as its contract asks: finish() would take unread whole
    // frames for a frame cut short.
    for (;;) {
      auto ev = p.next();
      if (std::holds_alternative<request_event::NeedMore>(ev)) break;
      if (auto* e = std::get_if<request_event::WebTransportStream>(&ev)) {
        out.push_back("webtransport stream, session " + std::to_string(e->session_id) + ", preamble " +
                      std::to_string(e->preamble_size));
        wt = true;
        // The preamble event may already carry data, depending on where the pieces were cut.
        // Collecting it with the later data events hides that difference.
        wt_data += e->data;
      } else if (auto* e = std::get_if<request_event::WebTransportData>(&ev)) {
        EXPECT_TRUE(wt) << "data before the preamble";
        // An empty event would leave the transcript unchanged, so it has to be caught here.
        EXPECT_FALSE(e->data.empty()) << "an empty data event";
        wt_data += e->data;
      } else if (auto* e = std::get_if<request_event::Request>(&ev)) {
        out.push_back("request " + e->head.method + " " + e->head.path);
      } else if (auto* e = std::get_if<request_event::WebTransportConnect>(&ev)) {
        out.push_back("webtransport connect " + e->head.path);
      } else if (std::holds_alternative<request_event::UnsupportedConnect>(ev)) {
        out.push_back("unsupported connect");
      } else if (auto* e = std::get_if<request_event::Reject>(&ev)) {
        out.push_back("reject " + hex(e->code));
      } else if (auto* e = std::get_if<request_event::CloseConnection>(&ev)) {
        out.push_back("close " + hex(e->code) + " " + std::string(e->reason));
      }
    }
  }
  // Written whenever a preamble was seen, even if no data followed, so that the number of lines
  // does not depend on the split.
  if (wt) out.push_back("data \"" + wt_data + "\"");
  if (fin) {
    auto end = p.finish();
    if (auto* e = std::get_if<request_event::Complete>(&end)) {
      out.push_back("complete \"" + e->body + "\"");
    } else if (auto* e = std::get_if<request_event::Reject>(&end)) {
      out.push_back("end: reject " + hex(e->code));
    } else {
      // Stands for Nothing: the stream was a WebTransport stream or a CONNECT, or the parser had
      // already stopped.
      out.push_back("end");
    }
  }
  return out;
}

// The :path values differ between these field sets, so the transcript line shows which request was
// parsed.
const qpack::Fields kGet{{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/a"}};
const qpack::Fields kPost{{":method", "POST"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/p"}};
const qpack::Fields kWebTransport{
    {":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/wt"}};

// One input and its expected transcript. With fin false, finish() is not called and the transcript
// ends with the last event.
struct Case {
  const char* name;
  std::string bytes;
  bool fin;
  std::vector<std::string> expected;
};

// The expected lines must hold for every split, so a case cannot depend on bytes arriving
// together. The body of 10 and 7 bytes, for instance, is refused at 17 over the limit of 16,
// whether the second DATA frame arrives whole or only its header does. In the case that ends
// inside a DATA frame, the frame is 6 bytes, a 2-byte header and "abcd"; cutting it to 4 leaves
// two payload bytes missing, so finish() reports 0x106.
std::vector<Case> cases() {
  // The parser has no rule for type 0x21, so this frame should leave no trace in a transcript.
  const std::string unknown_frame = frame(0x21, "grease");
  // The explicit length 4 is needed, since a string built from the literal alone would stop at its
  // first zero byte and be empty.
  const std::string capsule = varints({0x2843, 4}) + std::string("\0\0\0\0", 4);
  return {
      {"GET without a body", headers(kGet), true, {"request GET /a", "complete \"\""}},
      {"request still open", headers(kGet), false, {"request GET /a"}},
      {"body in two DATA frames around an unknown frame, then trailers",
       headers(kPost) + data("hello ") + unknown_frame + data("world") + headers({{"x-trailer", "1"}}),
       true,
       {"request POST /p", "complete \"hello world\""}},
      {"empty DATA frames",
       headers(kPost) + data("") + data("x") + data(""),
       true,
       {"request POST /p", "complete \"x\""}},
      {"WebTransport stream preamble and data",
       varints({0x41, 4}) + "payload",
       true,
       {"webtransport stream, session 4, preamble 3", "data \"payload\"", "end"}},
      {"WebTransport stream with a long session id",
       varints({0x41, 1'000'000}) + "x",
       false,
       {"webtransport stream, session 1000000, preamble 6", "data \"x\""}},
      {"extended CONNECT, then capsules are dropped",
       headers(kWebTransport) + data(capsule) + frame(0x21, "ab"),
       true,
       {"webtransport connect /wt", "end"}},
      {"extended CONNECT with a DATA frame still arriving",
       headers(kWebTransport) + varints({h3::frame_type::data, 100'000}) + "partial",
       false,
       {"webtransport connect /wt"}},
      {"plain CONNECT is not served, and its end needs nothing",
       headers({{":method", "CONNECT"}, {":authority", "h"}}),
       true,
       {"unsupported connect", "end"}},
      {"CONNECT for another protocol",
       headers({{":method", "CONNECT"},
                {":protocol", "websocket"},
                {":scheme", "https"},
                {":authority", "h"},
                {":path", "/"}}),
       false,
       {"unsupported connect"}},
      // Malformed frames.
      {"DATA before HEADERS, and what follows is dropped",
       data("x") + headers(kGet),
       true,
       {"close 0x105 DATA before HEADERS", "end"}},
      {"SETTINGS on a request stream",
       frame(h3::frame_type::settings, ""),
       false,
       {"close 0x105 frame not allowed on a request stream"}},
      {"HTTP/2 PRIORITY frame", frame(0x02, "ab"), false, {"close 0x105 frame not allowed on a request stream"}},
      {"GOAWAY after HEADERS",
       headers(kGet) + frame(h3::frame_type::goaway, std::string(1, '\0')),
       false,
       {"request GET /a", "close 0x105 frame not allowed on a request stream"}},
      {"PUSH_PROMISE",
       frame(h3::frame_type::push_promise, "x"),
       false,
       {"close 0x105 frame not allowed on a request stream"}},
      {"undecodable header block",
       frame(h3::frame_type::headers, std::string("\x02\x00\x80", 3)),
       false,
       {"close 0x200 bad header block"}},
      {"header block over the limit, known from its length alone",
       varints({h3::frame_type::headers, 5000}),
       false,
       {"reject 0x107"}},
      {"decoded fields over the limit",
       headers({{":method", "GET"}, {"x", std::string(4050, 'a')}}),
       false,
       {"reject 0x107"}},
      {"trailers over twice the limit",
       headers(kGet) + varints({h3::frame_type::headers, 9000}),
       false,
       {"request GET /a", "reject 0x107"}},
      {"oversize unknown frame", varints({0x21, 64 * 1024 + 1}), false, {"close 0x107 oversize unknown frame"}},
      {"oversize frame on a CONNECT stream",
       headers(kWebTransport) + varints({0x21, 64 * 1024 + 1}),
       false,
       {"webtransport connect /wt", "close 0x107 oversize frame on a CONNECT stream"}},
      {"message error", headers({{":method", "GET"}, {":path", "/"}}), true, {"reject 0x10e", "end"}},
      // Bodies over the limit are refused, and the end of the stream does not
      // complete them.
      {"body over the limit",
       headers(kPost) + data(std::string(10, 'a')) + data(std::string(7, 'b')),
       true,
       {"request POST /p", "reject 0x107", "end"}},
      {"body over the limit, known from a DATA frame's length",
       headers(kPost) + varints({h3::frame_type::data, 17}),
       true,
       {"request POST /p", "reject 0x107", "end"}},
      // Ends in the wrong place.
      {"end inside a DATA frame",
       headers(kPost) + data("abcd").substr(0, 4),
       true,
       {"request POST /p", "end: reject 0x106"}},
      {"end before any byte", "", true, {"end: reject 0x10d"}},
      {"end inside the HEADERS frame", headers(kGet).substr(0, 5), true, {"end: reject 0x10d"}},
      {"end inside a WebTransport preamble", varints({0x41, 1'000'000}).substr(0, 3), true, {"end: reject 0x10d"}},
  };
}

// Runs each case whole, then cut in two at every position, then byte by byte. The cuts reach the
// places where next() must answer NeedMore and later resume, such as inside a varint, a frame
// header or a payload.
TEST(RequestStreamParser, EventsDoNotDependOnHowTheBytesAreSplit) {
  for (const auto& tc : cases()) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(transcript({tc.bytes}, tc.fin), tc.expected);
    // Starts at 1 and stops before the size, so both pieces hold at least one byte; the case with
    // no bytes skips this loop.
    for (std::size_t cut = 1; cut < tc.bytes.size(); ++cut) {
      // ASSERT ends the whole test at the first bad cut, which avoids a failure for each position
      // of a case with thousands of bytes.
      ASSERT_EQ(transcript({tc.bytes.substr(0, cut), tc.bytes.substr(cut)}, tc.fin), tc.expected) << "cut at " << cut;
    }
    std::vector<std::string> bytewise;
    // Makes a string of one character per byte. For the empty case the list stays empty and only
    // finish() runs.
    for (char ch : tc.bytes) bytewise.emplace_back(1, ch);
    EXPECT_EQ(transcript(bytewise, tc.fin), tc.expected) << "one byte at a time";
  }
}

// Checks buffered(), the figure a caller bounds its memory by, after whole frames, during a
// partial one and after a stop.
TEST(RequestStreamParser, HoldsOnlyWhatItHasNotConsumed) {
  RequestStreamParser p(kLimits);
  p.feed(headers(kPost) + data("abc"));
  EXPECT_TRUE(std::holds_alternative<request_event::Request>(p.next()));
  EXPECT_TRUE(std::holds_alternative<request_event::NeedMore>(p.next()));
  // The DATA frame was complete, so its payload has moved to the body and nothing is left unread.
  EXPECT_EQ(p.buffered(), 0u);
  p.feed(varints({h3::frame_type::data, 5}) + "ab");
  EXPECT_TRUE(std::holds_alternative<request_event::NeedMore>(p.next()));
  // The two header bytes and "ab" stay buffered, because a DATA frame on a request stream is
  // consumed only once it is whole.
  EXPECT_EQ(p.buffered(), 4u);

  // A stopped parser keeps nothing it is fed.
  p.feed("cde" + frame(h3::frame_type::settings, ""));  // the rest of the DATA frame, then SETTINGS
  // One call does both steps: it consumes the DATA frame, now complete with 5 bytes, then meets
  // SETTINGS. The body is 8 bytes by then, under the limit of 16, so the close comes from
  // SETTINGS.
  EXPECT_TRUE(std::holds_alternative<request_event::CloseConnection>(p.next()));
  EXPECT_TRUE(p.stopped());
  p.feed(std::string(1000, 'x'));
  EXPECT_EQ(p.buffered(), 0u);
  EXPECT_TRUE(std::holds_alternative<request_event::NeedMore>(p.next()));
}

// Calls parse_request_head directly on field lists, so neither QPACK nor framing plays a part.
// Most of the refused lists differ from a valid one in a single respect.
TEST(RequestHead, ChecksPseudoHeadersPerMethod) {
  struct HeadCase {
    const char* name;
    qpack::Fields fields;
    bool ok;
  };
  const HeadCase heads[] = {
      {"GET", kGet, true},
      {"GET without :authority", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}, true},
      {"plain CONNECT", {{":method", "CONNECT"}, {":authority", "h"}}, true},
      {"extended CONNECT", kWebTransport, true},
      {"missing :method", {{":scheme", "https"}, {":path", "/"}}, false},
      {"missing :path", {{":method", "GET"}, {":scheme", "https"}}, false},
      {"missing :scheme", {{":method", "GET"}, {":path", "/"}}, false},
      {"GET with :protocol", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":protocol", "x"}}, false},
      {"plain CONNECT with :path", {{":method", "CONNECT"}, {":authority", "h"}, {":path", "/"}}, false},
      {"plain CONNECT without :authority", {{":method", "CONNECT"}}, false},
      {"extended CONNECT without :path",
       {{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"}, {":authority", "h"}},
       false},
      {"unknown pseudo-header", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":status", "200"}}, false},
      {"repeated pseudo-header", {{":method", "GET"}, {":method", "GET"}, {":scheme", "https"}, {":path", "/"}}, false},
      {"pseudo-header after a regular field",
       {{":method", "GET"}, {"a", "1"}, {":scheme", "https"}, {":path", "/"}},
       false},
      {"upper-case name", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"X-Bad", "1"}}, false},
  };
  // EXPECT keeps the loop going after a failure, and the name in the message tells which list it
  // was.
  for (const auto& tc : heads) {
    auto head = parse_request_head(tc.fields);
    EXPECT_EQ(head.has_value(), tc.ok) << tc.name;
    if (!head) {
      EXPECT_EQ(head.error(), h3::ErrorCode::message_error) << tc.name;
    }
  }
  // Checks the contents as well as the verdict: pseudo-headers land in their own members, and only
  // regular fields remain in headers.
  auto head = parse_request_head({{":method", "GET"}, {":scheme", "https"}, {":path", "/x"}, {"accept", "*/*"}});
  // ASSERT, because the lines below dereference head.
  ASSERT_TRUE(head);
  EXPECT_EQ(head->path, "/x");
  EXPECT_EQ(head->headers, (qpack::Fields{{"accept", "*/*"}}));
}

}  // namespace
}  // namespace platform::quic::internal
