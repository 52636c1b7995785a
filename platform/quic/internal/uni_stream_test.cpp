/*
 * Checks that UniStreamParser gives the same events however its input is divided. Small builders
 * assemble stream types and frames, a transcript helper drives a fresh parser and flattens its
 * events into text lines, and a table pairs each byte string with the lines it must produce. Every
 * case is fed whole, cut in two at each inner position, and one byte at a time. A separate test
 * covers stop(), after which neither buffered nor later input is kept.
 */
#include "platform/quic/internal/uni_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace platform::quic::internal {
namespace {

// Writes bare varints with nothing behind them, which lets a case announce a frame type and length
// without sending the payload.
std::string varints(std::initializer_list<std::uint64_t> values) {
  std::string out;
  for (auto v : values) h3::append_varint(out, v);
  return out;
}

std::string frame(std::uint64_t type, const std::string& payload) {
  std::string out;
  h3::append_frame(out, type, payload);
  return out;
}

std::string settings_frame(std::vector<std::pair<std::uint64_t, std::uint64_t>> entries) {
  h3::Settings s;
  s.entries = std::move(entries);
  std::string out;
  h3::append_settings_frame(out, s);
  return out;
}

// What a parser makes of `pieces`, as lines that do not depend on how the
// bytes were split (WebTransport data is gathered into one line).
std::vector<std::string> transcript(const std::vector<std::string>& pieces) {
  UniStreamParser p;
  std::vector<std::string> out;
  std::string wt_data;
  bool wt = false;
  for (const auto& piece : pieces) {
    p.feed(piece);
    // One feed can complete several events, so the parser is drained before the next piece goes
    // in. NeedMore is the only way out: a parser that kept repeating Refused or CloseConnection
    // would hang here.
    for (;;) {
      auto ev = p.next();
      if (std::holds_alternative<uni_event::NeedMore>(ev)) break;
      if (std::holds_alternative<uni_event::Control>(ev)) {
        out.push_back("control");
      } else if (auto* e = std::get_if<uni_event::Settings>(&ev)) {
        std::string line = "settings";
        for (auto [id, value] : e->settings.entries) line += " " + std::to_string(id) + "=" + std::to_string(value);
        out.push_back(line);
      } else if (auto* e = std::get_if<uni_event::WebTransportStream>(&ev)) {
        out.push_back("webtransport stream, session " + std::to_string(e->session_id));
        wt = true;
        // How much data comes with this event depends on the split. Fed whole, "hello" arrives
        // here; fed bytewise, it arrives in later WebTransportData events. Joining both makes the
        // transcripts comparable.
        wt_data += e->data;
      } else if (auto* e = std::get_if<uni_event::WebTransportData>(&ev)) {
        EXPECT_TRUE(wt);
        wt_data += e->data;
      } else if (std::holds_alternative<uni_event::Ignored>(ev)) {
        out.push_back("ignored");
      } else if (auto* e = std::get_if<uni_event::Refused>(&ev)) {
        out.push_back("refused " + std::to_string(e->type));
      } else if (auto* e = std::get_if<uni_event::CloseConnection>(&ev)) {
        // The longest result is "0x", 16 hex digits and the terminator, 19 bytes in all, so
        // nothing is cut off.
        char code[24];
        std::snprintf(code, sizeof code, "0x%llx", static_cast<unsigned long long>(e->code));
        out.push_back("close " + std::string(code) + " " + std::string(e->reason));
      }
    }
  }
  // Written even if no data came, so a WebTransport stream without data still leaves a line saying
  // so.
  if (wt) out.push_back("data \"" + wt_data + "\"");
  return out;
}

TEST(UniStreamParser, EventsDoNotDependOnHowTheBytesAreSplit) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
  };
  const std::string control = varints({h3::stream_type::control});
  // The expected lines show these ids in decimal: 727725890 is enable_webtransport and 51 is
  // h3_datagram.
  const std::string settings = settings_frame({{h3::setting::enable_webtransport, 1}, {h3::setting::h3_datagram, 1}});
  // Stream types are printed in decimal and close codes in hex, so reserved type 0x21 reads as
  // "refused 33". Payloads that contain zero bytes are built with an explicit length, because a
  // plain C string would end at the first one.
  const Case cases[] = {
      {"control stream with SETTINGS, then frames that need nothing",
       control + settings + frame(h3::frame_type::goaway, std::string(1, '\0')) + frame(0x21, "grease") +
           frame(h3::frame_type::max_push_id, std::string(1, '\0')),
       {"control", "settings 727725890=1 51=1"}},
      {"control stream waiting for its first frame", control, {"control"}},
      {"WebTransport stream",
       varints({h3::stream_type::webtransport, 8}) + "hello",
       {"webtransport stream, session 8", "data \"hello\""}},
      {"QPACK encoder stream, whatever follows",
       varints({h3::stream_type::qpack_encoder}) + "\x3f\xe1\x1f",
       {"ignored"}},
      {"QPACK decoder stream", varints({h3::stream_type::qpack_decoder}), {"ignored"}},
      {"reserved stream type", varints({0x21}) + "junk", {"refused 33"}},
      {"push stream from a client", varints({h3::stream_type::push, 0}), {"close 0x103 client push stream"}},
      // Malformed control streams.
      {"control stream without SETTINGS",
       control + frame(h3::frame_type::goaway, std::string(1, '\0')),
       {"control", "close 0x10a control stream must start with SETTINGS"}},
      {"malformed SETTINGS",
       control + frame(h3::frame_type::settings, std::string("\x01\x00\x01\x00", 4)),
       {"control", "close 0x109 malformed SETTINGS"}},
      {"second SETTINGS",
       control + settings + settings,
       {"control", "settings 727725890=1 51=1", "close 0x105 frame not allowed on the control stream"}},
      {"HEADERS on the control stream",
       control + settings + frame(h3::frame_type::headers, "x"),
       {"control", "settings 727725890=1 51=1", "close 0x105 frame not allowed on the control stream"}},
      {"DATA on the control stream",
       control + settings + frame(h3::frame_type::data, "x"),
       {"control", "settings 727725890=1 51=1", "close 0x105 frame not allowed on the control stream"}},
      {"HTTP/2 frame on the control stream",
       control + settings + frame(0x06, "x"),
       {"control", "settings 727725890=1 51=1", "close 0x105 frame not allowed on the control stream"}},
      {"oversize control frame, known from its length alone",
       control + varints({0x21, 64 * 1024 + 1}),
       {"control", "close 0x107 oversize control frame"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(transcript({tc.bytes}), tc.expected);
    // Both pieces are non-empty at every cut; a case of a single byte has no cut to try.
    for (std::size_t cut = 1; cut < tc.bytes.size(); ++cut) {
      // Stops at the first bad cut, since one splitting bug would otherwise be reported for many
      // positions.
      ASSERT_EQ(transcript({tc.bytes.substr(0, cut), tc.bytes.substr(cut)}), tc.expected) << "cut at " << cut;
    }
    std::vector<std::string> bytewise;
    // The count-and-character constructor keeps a zero byte as a one-byte piece.
    for (char ch : tc.bytes) bytewise.emplace_back(1, ch);
    EXPECT_EQ(transcript(bytewise), tc.expected) << "one byte at a time";
  }
}

TEST(UniStreamParser, KeepsNothingOnceStopped) {
  UniStreamParser p;
  // The frame announces 10 payload bytes but only 3 follow, so it stays incomplete in the buffer.
  p.feed(varints({h3::stream_type::control}) + varints({h3::frame_type::settings, 10}) + "abc");
  EXPECT_TRUE(std::holds_alternative<uni_event::Control>(p.next()));
  EXPECT_TRUE(std::holds_alternative<uni_event::NeedMore>(p.next()));
  // Control has consumed the stream type. What remains is one byte of frame type, one of length
  // and the three of "abc": an incomplete frame is left unread as a whole.
  EXPECT_EQ(p.buffered(), 5u);
  p.stop();
  p.feed(std::string(100, 'x'));
  EXPECT_EQ(p.buffered(), 0u);
  EXPECT_TRUE(std::holds_alternative<uni_event::NeedMore>(p.next()));
}

}  // namespace
}  // namespace platform::quic::internal
