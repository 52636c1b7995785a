// The write bracket against a controller session whose engine records the
// lines it is given: the S, W and Z lines, and every refusal with what it
// does to the session.
#include "host/policy/native_googcc_wire/bracket.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "googcc/src/lib/controller.h"
#include "googcc/src/session_test_support.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_googcc_wire {
namespace {

using namespace std::chrono_literals;
namespace gs = tavric_googcc::session;
namespace rtp = platform::webrtc::rtp;
using platform::runtime::Task;

// What the engine heard, and whether it accepts write starts.
struct Transcript {
  // Held while the engine appends a line and while `lines_of` copies them.
  std::mutex mutex;
  std::vector<std::string> lines;
  // The answer given to each S; false makes `entering_wire` refuse the write.
  bool accept = true;
  // Adds an emission to the answer to S, which `begin` treats as an error.
  bool release_on_start = false;
};

// Keeps each command line and answers with the command's own event and time, without any
// controller logic, so a test sees exactly what the bracket sent.
class RecordingEngine final : public gs::Engine {
 public:
  explicit RecordingEngine(std::shared_ptr<Transcript> t) : t_(std::move(t)) {}
  tavric_googcc::ffi::Result<tavric_googcc::Response> execute(const tavric_googcc::PreparedCommand& c) override {
    std::lock_guard lock(t_->mutex);
    t_->lines.push_back(c.line());
    tavric_googcc::Response r;
    // The event is the line's first word: "S 1000 41 65535" gives "S".
    r.event = c.line().substr(0, c.line().find(' '));
    r.time_us = c.time().value();
    if (r.event == "S") {
      r.write_start_accepted = t_->accept;
      // An empty emission is enough, since `begin` looks only at whether the list has entries.
      if (t_->release_on_start) r.emissions.emplace_back();
    }
    return r;
  }

 private:
  std::shared_ptr<Transcript> t_;
};

// The engine shares the transcript, so its lines can still be read after the session has closed. A
// failed creation throws, because the helper returns a plain session.
Task<gs::Session> session_for(std::shared_ptr<Transcript> t) {
  gs::EngineFactory factory = [t]() -> tavric_googcc::ffi::Result<std::unique_ptr<gs::Engine>> {
    return std::make_unique<RecordingEngine>(t);
  };
  auto s = co_await gs::Session::create(std::move(factory));
  if (!s) throw std::runtime_error(s.error().message);
  co_return std::move(*s);
}

// There are no header extensions, so the header takes 12 bytes and the default packet marshals to
// 112.
rtp::Packet packet_of(std::uint16_t seq, std::size_t payload = 100, std::uint8_t padding = 0) {
  rtp::Packet p;
  p.header = {.payload_type = 98, .sequence_number = seq, .timestamp = 9000, .ssrc = 0xAB};
  p.payload = rtp::share(rtp::Bytes(payload, 1));
  p.padding_size = padding;
  return p;
}

// Copies the custody from the packet itself, so `begin` accepts that packet and no other. The
// context holds a copy of the session handle; closing through it shows in the test's `s`.
std::shared_ptr<Context> context_for(const gs::Session& s, const rtp::Packet& p, std::uint64_t emission) {
  return std::make_shared<Context>(
      s, emission,
      Custody{.ssrc = p.header.ssrc, .timestamp = p.header.timestamp, .sequence = p.header.sequence_number});
}

std::vector<std::string> lines_of(Transcript& t) {
  std::lock_guard lock(t.mutex);
  return t.lines;
}

// One bracketed write: begin at +1 ms, entering at +2 ms, complete at +3 ms.
Task<Result<Accounted>> bracketed(std::shared_ptr<Context> ctx, const rtp::Packet& p, std::uint16_t twcc,
                                  Result<std::size_t> written, std::uint64_t overhead = 28) {
  // The three sleeps advance the virtual clock by 3 ms per call, so successive writes start at
  // 1000, 4000, 7000 and 10000 microseconds.
  co_await platform::runtime::sleep(1ms);
  auto open = co_await begin(ctx, p.header, twcc);
  if (!open) co_return std::unexpected(open.error());
  co_await platform::runtime::sleep(1ms);
  auto entering = (*open)->entering_wire(p, 0);
  // Does what a writer must do: the refusal replaces the transport's result and the bracket is
  // still completed, not dropped.
  if (!entering) written = std::unexpected(entering.error());
  co_await platform::runtime::sleep(1ms);
  co_return co_await complete(std::move(**open), p, std::move(written), p.marshal_size(), overhead);
}

TEST(WriteBracket, TheLinesOfWrittenFailedAndRefusedStarts) {
  auto rt = platform::runtime::Runtime::virtual_time();
  auto t = std::make_shared<Transcript>();
  rt.block_on([](std::shared_ptr<Transcript> t) -> Task<void> {
    gs::Session s = co_await session_for(t);
    const auto a = packet_of(7);
    // The transport reports 122 bytes, so the W line carries 122 + 28 = 150 network bytes beside
    // the 112 RTP bytes. 65535 is the largest transport-wide number.
    auto written = co_await bracketed(context_for(s, a, 41), a, 65535, 122U);
    EXPECT_TRUE(written.has_value());
    const auto b = packet_of(8);
    // An error yields the not-written form: 0 for written, -1 for the number, zero sizes and
    // identity, and the completion time 6000 in place of an entry time.
    const auto failed =
        co_await bracketed(context_for(s, b, 42), b, 0, std::unexpected(error("the transport refused the datagram")));
    EXPECT_TRUE(failed.has_value());  // completed: the write's own error is its result
    const auto c = packet_of(9);
    (void)co_await bracketed(context_for(s, c, 43), c, 1, 0U);  // nothing accepted
    // Set between writes, so it applies from the fourth start on.
    t->accept = false;
    const auto d = packet_of(10);
    auto ctx = context_for(s, d, 44);
    const auto refused = co_await bracketed(ctx, d, 2, 122U);
    // The outer result has a value because the completion was reported; the refusal is in the
    // inner one.
    EXPECT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->written.has_value());
    if (!refused->written) EXPECT_EQ(refused->written.error().message, "probe emission returned before physical entry");
    // The flag tells the release owner that the emission was not sent, and the answers are stored
    // even so.
    EXPECT_TRUE(ctx->retired.load());
    EXPECT_TRUE(ctx->answers().has_value());
    EXPECT_FALSE(s.is_closed());
  }(t));
  // 112 RTP bytes + 28 of overhead is 140 on the wire; the write entered at 2 ms.
  const std::vector<std::string> golden{
      "S 1000 41 65535", "W 3000 41 1 65535 150 2000 112 7 9000 171",
      "S 4000 42 0",     "W 6000 42 0 -1 0 6000 0 0 0 0",
      "S 7000 43 1",     "W 9000 43 0 -1 0 9000 0 0 0 0",
      "S 10000 44 2",    "Z 12000",
  };
  // The refused start ends in a Z that carries only its time: started at 10000, completed 2 ms
  // later at 12000.
  EXPECT_EQ(lines_of(*t), golden);
}

// The controller itself behind the session, with the lines it ran kept.
class RecordedController final : public gs::Engine {
 public:
  RecordedController(tavric_googcc::Controller c, std::shared_ptr<Transcript> t) : c_(std::move(c)), t_(std::move(t)) {}
  tavric_googcc::ffi::Result<tavric_googcc::Response> execute(const tavric_googcc::PreparedCommand& c) override {
    {
      // The line is kept before the controller runs it, so a command it rejects is recorded too.
      // The lock ends with the block and is not held during `execute`.
      std::lock_guard lock(t_->mutex);
      t_->lines.push_back(c.line());
    }
    return c_.execute(c);
  }

 private:
  tavric_googcc::Controller c_;
  std::shared_ptr<Transcript> t_;
};

// Runs one command outside any bracket, stamped with the session's current time, so that setup
// commands and brackets share one clock.
Task<tavric_googcc::ffi::Result<tavric_googcc::Response>> run(const gs::Session& s, const tavric_googcc::Command& c) {
  auto prepared = tavric_googcc::prepare(c, *tavric_googcc::TimeUs::create(s.now()));
  if (!prepared) co_return std::unexpected(prepared.error());
  co_return co_await s.submit(std::move(*prepared));
}

// A controller configured for one SSRC with two packets queued, ticked until
// the pacer has released both.
Task<std::vector<tavric_googcc::Emission>> released_pair(const gs::Session& s) {
  namespace cmd = tavric_googcc::command;
  // The transport overhead of 38 equals what the first write of the test below adds to the RTP
  // size: 10 bytes of tag and 28 of overhead.
  cmd::Configure configure{
      .start_bps = 1'000'000, .min_bps = 100'000, .max_bps = 4'000'000, .transport_overhead = 38, .ip_mtu = 1200};
  // The same SSRC as in `packet_of` and in the queued packets.
  configure.owned_ssrcs.push_back(0xAB);
  std::vector<tavric_googcc::Emission> out;
  if (!(co_await run(s, configure))) co_return out;
  cmd::Enqueue enqueue;
  for (std::uint64_t id : {501, 502}) {  // apart from the emission ids
    // Both packets belong to frame 1, and only 501 is marked as its first.
    enqueue.packets.push_back(
        cmd::EnqueuedPacket{.packet_id = id, .frame_id = 1, .ip_size = 200, .ssrc = 0xAB, .first_of_frame = id == 501});
  }
  if (!(co_await run(s, enqueue))) co_return out;
  // Ticks 1 ms of virtual time apart, at most 100 times. On a failed command or too few ticks the
  // list comes back short, so callers check its size before using it.
  for (int i = 0; i < 100 && out.size() < 2; ++i) {
    const tavric_googcc::Command tick_command = cmd::PacerTick{};
    const auto tick = co_await run(s, tick_command);
    if (!tick) co_return out;
    out.insert(out.end(), tick->emissions.begin(), tick->emissions.end());
    if (out.size() < 2) co_await platform::runtime::sleep(1ms);
  }
  co_return out;
}

// As `session_for`, but with the real controller, which can refuse a command. If it cannot be
// created, the factory's error surfaces through `Session::create` and is thrown.
Task<gs::Session> real_session_for(std::shared_ptr<Transcript> t) {
  gs::EngineFactory factory = [t]() -> tavric_googcc::ffi::Result<std::unique_ptr<gs::Engine>> {
    auto c = tavric_googcc::Controller::create();
    if (!c) return std::unexpected(c.error());
    return std::make_unique<RecordedController>(std::move(*c), t);
  };
  auto s = co_await gs::Session::create(std::move(factory));
  if (!s) throw std::runtime_error(s.error().message);
  co_return std::move(*s);
}

// Leaves out the configure, enqueue and tick lines. The space in the prefix matches the whole
// event word, not just any event starting with that letter.
std::vector<std::string> bracket_lines(Transcript& t) {
  std::vector<std::string> out;
  for (const auto& l : lines_of(t)) {
    if (l.starts_with("S ") || l.starts_with("W ") || l.starts_with("Z ")) out.push_back(l);
  }
  return out;
}

// The controller keys writes by emission id (the packet id would be refused
// as an unknown write start) and accepts the lines the bracket writes: a
// packet written, then one whose write failed; the first packet written
// again is refused before any line and ends the session.
TEST(WriteBracket, TheControllerAcceptsTheBracketsLines) {
  auto rt = platform::runtime::Runtime::virtual_time();
  auto t = std::make_shared<Transcript>();
  rt.block_on([](std::shared_ptr<Transcript> t) -> Task<void> {
    gs::Session s = co_await real_session_for(t);
    const auto released = co_await released_pair(s);
    CO_ASSERT_EQ(released.size(), 2U);
    // Without this difference the test could not show which of the two ids the bracket has to use.
    CO_ASSERT_TRUE(released[0].emission_id != static_cast<std::uint64_t>(released[0].packet_id));
    // The packet as stamped: its RTP bytes are what the controller released.
    const std::size_t rtp = static_cast<std::size_t>(released[0].stamped_rtp_bytes);
    // The header is 12 bytes, so a payload of `rtp - 12` gives a packet of exactly the released
    // size, which the next line confirms.
    const auto a = packet_of(7, rtp - 12);
    CO_ASSERT_EQ(a.marshal_size(), rtp);
    auto ctx_a = context_for(s, a, released[0].emission_id);
    const auto written = co_await bracketed(ctx_a, a, 100, rtp + 10, 28);  // 10 bytes of SRTP tag
    CO_ASSERT_TRUE(written.has_value(), written.error().message);
    EXPECT_TRUE(written->written.has_value());
    CO_ASSERT_TRUE(ctx_a->answers().has_value());
    EXPECT_EQ(ctx_a->answers()->start.write_start_accepted, std::optional<bool>(true));
    const auto b = packet_of(8, rtp - 12);
    // A write that fails in the transport is a normal outcome for the controller: the completion
    // succeeds and the session stays open.
    const auto failed =
        co_await bracketed(context_for(s, b, released[1].emission_id), b, 101, std::unexpected(error("unreachable")));
    CO_ASSERT_TRUE(failed.has_value(), failed.error().message);
    EXPECT_FALSE(s.is_closed());
    // Taken just before the repeated write, to show that its refusal sends nothing.
    const std::size_t before = lines_of(*t).size();
    // The header still matches the custody, so it is the claim left by the first write that
    // refuses this one. The new transport-wide number 102 makes no difference.
    auto again = co_await begin(ctx_a, a.header, 102);
    CO_ASSERT_TRUE(!(again.has_value()));
    EXPECT_EQ(again.error().message, "GoogCC physical packet identity/custody mismatch");
    EXPECT_TRUE(s.is_closed());
    EXPECT_EQ(lines_of(*t).size(), before);
    const std::string ea = std::to_string(released[0].emission_id), eb = std::to_string(released[1].emission_id);
    // Network bytes: `rtp + 10` accepted by the transport plus 28 of overhead.
    const std::string wire = std::to_string(rtp + 38), rtps = std::to_string(rtp);
    // Times come from the stored answers, since the number of pacer ticks before the write is not
    // fixed here. The entry time is 1000 microseconds before completion, the last sleep in
    // `bracketed`.
    const std::vector<std::string> golden{
        "S " + std::to_string(ctx_a->answers()->start.time_us) + " " + ea + " 100",
        "W " + std::to_string(ctx_a->answers()->completion.time_us) + " " + ea + " 1 100 " + wire + " " +
            std::to_string(written->completed_at_us - 1000) + " " + rtps + " 7 9000 171",
    };
    const auto lines = bracket_lines(*t);
    // Two lines for each of the two writes; the refused repeat has none.
    CO_ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), golden);
    EXPECT_TRUE(lines[2].starts_with("S ") && lines[2].ends_with(" " + eb + " 101")) << lines[2];
    const std::string& w = lines[3];
    // Cuts out the second word, the time: "W 6000 42" gives "6000". It must appear again as the
    // send time, as nothing was sent.
    const std::string t3 = w.substr(2, w.find(' ', 2) - 2);
    EXPECT_EQ(w, "W " + t3 + " " + eb + " 0 -1 0 " + t3 + " 0 0 0 0");
  }(t));
}

// Bytes accepted plus overhead that reach 2^32 cannot be reported: the
// completion is refused and the real controller's session ends with it.
TEST(WriteBracket, AWireByteOverflowEndsTheControllersSession) {
  auto rt = platform::runtime::Runtime::virtual_time();
  auto t = std::make_shared<Transcript>();
  rt.block_on([](std::shared_ptr<Transcript> t) -> Task<void> {
    gs::Session s = co_await real_session_for(t);
    const auto released = co_await released_pair(s);
    CO_ASSERT_TRUE(!(released.empty()));
    const auto a = packet_of(7, static_cast<std::size_t>(released[0].stamped_rtp_bytes) - 12);
    // 0xFFFFFFFF - 27 + 28 is exactly 2^32, the smallest total refused; one byte less would still
    // fit.
    const std::size_t accepted = 0xFFFF'FFFFU - 27U;
    const auto r = co_await bracketed(context_for(s, a, released[0].emission_id), a, 0, accepted, 28);
    CO_ASSERT_TRUE(!(r.has_value()));
    // This is the outer error: the completion itself failed, unlike a refusal before the wire,
    // which is returned inside `written`.
    EXPECT_EQ(r.error().message, "wire byte overflow");
    co_await platform::runtime::sleep(1ms);
    EXPECT_TRUE(s.is_closed());
    // The overflow is found before `finish`, so neither W nor Z follows the S.
    EXPECT_EQ(bracket_lines(*t).size(), 1U) << "only the start reached the controller";
  }(t));
}

TEST(WriteBracket, RefusalsAndWhichCloseTheSession) {
  // `run` returns the refusal's text, or an empty string if there was none, and `closes` says
  // whether the session must be closed afterwards.
  struct Case {
    const char* what;
    std::function<Task<std::string>(gs::Session)> run;  // the refusal's text
    bool closes;
  };
  const Case cases[] = {
      {"no active context is not bracketed",
       [](gs::Session) -> Task<std::string> {
         // Having no context is a success with an empty optional, not an error; any other outcome
         // returns "bracketed" and fails the comparison.
         auto open = co_await begin(nullptr, packet_of(1).header, 5);
         co_return open && !*open ? "" : "bracketed";
       },
       false},
      {"a second write of one packet",
       [](gs::Session s) -> Task<std::string> {
         const auto p = packet_of(1);
         auto ctx = context_for(s, p, 1);
         (void)co_await bracketed(ctx, p, 5, 100U);
         // The first write completed normally, yet a context is good for one write only, whatever
         // number the second carries.
         auto again = co_await begin(ctx, p.header, 6);
         co_return again ? "" : again.error().message;
       },
       true},
      {"another packet than the released one",
       [](gs::Session s) -> Task<std::string> {
         // Only the sequence number differs, 2 against 1; SSRC and timestamp are equal.
         auto again = co_await begin(context_for(s, packet_of(1), 1), packet_of(2).header, 6);
         co_return again ? "" : again.error().message;
       },
       true},
      {"no transport-wide sequence",
       [](gs::Session s) -> Task<std::string> {
         // The custody matches, so the missing number is the sole reason for the refusal.
         auto open = co_await begin(context_for(s, packet_of(1), 1), packet_of(1).header, std::nullopt);
         co_return open ? "" : open.error().message;
       },
       true},
      {"accepted bytes plus overhead reaching 2^32",
       [](gs::Session s) -> Task<std::string> {
         const auto p = packet_of(1);
         // The same sum of exactly 2^32 as above, here with the recording engine.
         auto r = co_await bracketed(context_for(s, p, 1), p, 5, std::size_t(0xFFFF'FFFF) - 27, 28);
         co_return r ? "" : r.error().message;
       },
       true},
      {"a probe pad one byte off its template",
       [](gs::Session s) -> Task<std::string> {
         const auto p = packet_of(1, 0, 200);
         auto ctx = context_for(s, p, 1);
         // The packet marshals to 12 + 200 = 212 bytes, while the template announces 213 with 201
         // of padding.
         ctx->geometry = Geometry{.marshalled = p.marshal_size() + 1, .header = 12, .payload = 0, .padding = 201};
         auto r = co_await bracketed(ctx, p, 5, 100U);
         // Looks for the text in the inner result: the refusal is completed as a write that did
         // not happen, so the session stays open.
         co_return r && !r->written ? r->written.error().message : "";
       },
       false},
      {"a source retired before the write",
       [](gs::Session s) -> Task<std::string> {
         const auto p = packet_of(1);
         auto ctx = context_for(s, p, 1);
         // Asked just before the bytes would go out, after the start was already accepted, so the
         // bracket still needs its completion.
         ctx->admission = [] { return Admission::SourceRetired; };
         auto r = co_await bracketed(ctx, p, 5, 100U);
         co_return r && !r->written ? r->written.error().message : "";
       },
       false},
  };
  // Paired with `cases` by index, so both lists must keep the same order and length.
  const std::string want[] = {"",
                              "GoogCC physical packet identity/custody mismatch",
                              "GoogCC physical packet identity/custody mismatch",
                              "GoogCC write missing TWCC",
                              "wire byte overflow",
                              "generated template differs from final stamped wire geometry",
                              "source admission retired before physical write"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A fresh runtime, transcript and session for each case, so a session closed by one does not
    // affect the next.
    auto rt = platform::runtime::Runtime::virtual_time();
    auto t = std::make_shared<Transcript>();
    // The references into `cases` and `want` stay valid because `block_on` returns before the loop
    // moves on.
    rt.block_on([](std::shared_ptr<Transcript> t, const Case& c, const std::string& want) -> Task<void> {
      gs::Session s = co_await session_for(t);
      EXPECT_EQ(co_await c.run(s), want) << c.what;
      // Gives a close that takes effect on a later turn of the runtime time to show.
      co_await platform::runtime::sleep(1ms);
      EXPECT_EQ(s.is_closed(), c.closes) << c.what;
    }(t, cases[i], want[i]));
  }
}

// Covers a start that succeeds but whose answer carries an emission, which no caller of `begin`
// would pick up.
TEST(WriteBracket, AStartThatReleasesPacketsClosesTheSession) {
  auto rt = platform::runtime::Runtime::virtual_time();
  auto t = std::make_shared<Transcript>();
  t->release_on_start = true;
  rt.block_on([](std::shared_ptr<Transcript> t) -> Task<void> {
    gs::Session s = co_await session_for(t);
    auto open = co_await begin(context_for(s, packet_of(1), 1), packet_of(1).header, 3);
    EXPECT_FALSE(open.has_value());
    if (!open) EXPECT_EQ(open.error().message, "write-start unexpectedly released packets");
    // Checked without a sleep: `begin` drops the started write as it returns, and that closes the
    // session.
    EXPECT_TRUE(s.is_closed());
  }(t));
}

}  // namespace
}  // namespace tavric_host::native_googcc_wire
