// The write bracket against a controller session whose engine records the
// lines it is given: the S, W and Z lines, and every refusal with what it
// does to the session.
#include "host/policy/native_googcc_wire/bracket.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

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
  std::mutex mutex;
  std::vector<std::string> lines;
  bool accept = true;
  bool release_on_start = false;
};

class RecordingEngine final : public gs::Engine {
 public:
  explicit RecordingEngine(std::shared_ptr<Transcript> t) : t_(std::move(t)) {}
  tavric_googcc::ffi::Result<tavric_googcc::Response> execute(const tavric_googcc::PreparedCommand& c) override {
    std::lock_guard lock(t_->mutex);
    t_->lines.push_back(c.line());
    tavric_googcc::Response r;
    r.event = c.line().substr(0, c.line().find(' '));
    r.time_us = c.time().value();
    if (r.event == "S") {
      r.write_start_accepted = t_->accept;
      if (t_->release_on_start) r.emissions.emplace_back();
    }
    return r;
  }

 private:
  std::shared_ptr<Transcript> t_;
};

Task<gs::Session> session_for(std::shared_ptr<Transcript> t) {
  gs::EngineFactory factory = [t]() -> tavric_googcc::ffi::Result<std::unique_ptr<gs::Engine>> {
    return std::make_unique<RecordingEngine>(t);
  };
  auto s = co_await gs::Session::create(std::move(factory));
  if (!s) throw std::runtime_error(s.error().message);
  co_return std::move(*s);
}

rtp::Packet packet_of(std::uint16_t seq, std::size_t payload = 100, std::uint8_t padding = 0) {
  rtp::Packet p;
  p.header = {.payload_type = 98, .sequence_number = seq, .timestamp = 9000, .ssrc = 0xAB};
  p.payload = rtp::share(rtp::Bytes(payload, 1));
  p.padding_size = padding;
  return p;
}

std::shared_ptr<Context> context_for(const gs::Session& s, const rtp::Packet& p, std::uint64_t emission) {
  return std::make_shared<Context>(
      s, emission, Custody{.ssrc = p.header.ssrc, .timestamp = p.header.timestamp, .sequence = p.header.sequence_number});
}

std::vector<std::string> lines_of(Transcript& t) {
  std::lock_guard lock(t.mutex);
  return t.lines;
}

// One bracketed write: begin at +1 ms, entering at +2 ms, complete at +3 ms.
Task<Result<Accounted>> bracketed(std::shared_ptr<Context> ctx, const rtp::Packet& p, std::uint16_t twcc,
                                  Result<std::size_t> written, std::uint64_t overhead = 28) {
  co_await platform::runtime::sleep(1ms);
  auto open = co_await begin(ctx, p.header, twcc);
  if (!open) co_return std::unexpected(open.error());
  co_await platform::runtime::sleep(1ms);
  auto entering = (*open)->entering_wire(p, 0);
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
    auto written = co_await bracketed(context_for(s, a, 41), a, 65535, 122U);
    EXPECT_TRUE(written.has_value());
    const auto b = packet_of(8);
    const auto failed = co_await bracketed(context_for(s, b, 42), b, 0,
                                           std::unexpected(error("the transport refused the datagram")));
    EXPECT_TRUE(failed.has_value());  // completed: the write's own error is its result
    const auto c = packet_of(9);
    (void)co_await bracketed(context_for(s, c, 43), c, 1, 0U);  // nothing accepted
    t->accept = false;
    const auto d = packet_of(10);
    auto ctx = context_for(s, d, 44);
    const auto refused = co_await bracketed(ctx, d, 2, 122U);
    EXPECT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->written.has_value());
    if (!refused->written) EXPECT_EQ(refused->written.error().message, "probe emission returned before physical entry");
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
  EXPECT_EQ(lines_of(*t), golden);
}

TEST(WriteBracket, RefusalsAndWhichCloseTheSession) {
  struct Case {
    const char* what;
    std::function<Task<std::string>(gs::Session)> run;  // the refusal's text
    bool closes;
  };
  const Case cases[] = {
      {"no active context is not bracketed",
       [](gs::Session) -> Task<std::string> {
         auto open = co_await begin(nullptr, packet_of(1).header, 5);
         co_return open && !*open ? "" : "bracketed";
       },
       false},
      {"a second write of one packet",
       [](gs::Session s) -> Task<std::string> {
         const auto p = packet_of(1);
         auto ctx = context_for(s, p, 1);
         (void)co_await bracketed(ctx, p, 5, 100U);
         auto again = co_await begin(ctx, p.header, 6);
         co_return again ? "" : again.error().message;
       },
       true},
      {"another packet than the released one",
       [](gs::Session s) -> Task<std::string> {
         auto again = co_await begin(context_for(s, packet_of(1), 1), packet_of(2).header, 6);
         co_return again ? "" : again.error().message;
       },
       true},
      {"no transport-wide sequence",
       [](gs::Session s) -> Task<std::string> {
         auto open = co_await begin(context_for(s, packet_of(1), 1), packet_of(1).header, std::nullopt);
         co_return open ? "" : open.error().message;
       },
       true},
      {"accepted bytes plus overhead reaching 2^32",
       [](gs::Session s) -> Task<std::string> {
         const auto p = packet_of(1);
         auto r = co_await bracketed(context_for(s, p, 1), p, 5, std::size_t(0xFFFF'FFFF) - 27, 28);
         co_return r ? "" : r.error().message;
       },
       true},
      {"a probe pad one byte off its template",
       [](gs::Session s) -> Task<std::string> {
         const auto p = packet_of(1, 0, 200);
         auto ctx = context_for(s, p, 1);
         ctx->geometry = Geometry{.marshalled = p.marshal_size() + 1, .header = 12, .payload = 0, .padding = 201};
         auto r = co_await bracketed(ctx, p, 5, 100U);
         co_return r && !r->written ? r->written.error().message : "";
       },
       false},
      {"a source retired before the write",
       [](gs::Session s) -> Task<std::string> {
         const auto p = packet_of(1);
         auto ctx = context_for(s, p, 1);
         ctx->admission = [] { return Admission::SourceRetired; };
         auto r = co_await bracketed(ctx, p, 5, 100U);
         co_return r && !r->written ? r->written.error().message : "";
       },
       false},
  };
  const std::string want[] = {"",
                              "GoogCC physical packet identity/custody mismatch",
                              "GoogCC physical packet identity/custody mismatch",
                              "GoogCC write missing TWCC",
                              "wire byte overflow",
                              "generated template differs from final stamped wire geometry",
                              "source admission retired before physical write"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto rt = platform::runtime::Runtime::virtual_time();
    auto t = std::make_shared<Transcript>();
    rt.block_on([](std::shared_ptr<Transcript> t, const Case& c, const std::string& want) -> Task<void> {
      gs::Session s = co_await session_for(t);
      EXPECT_EQ(co_await c.run(s), want) << c.what;
      co_await platform::runtime::sleep(1ms);
      EXPECT_EQ(s.is_closed(), c.closes) << c.what;
    }(t, cases[i], want[i]));
  }
}

TEST(WriteBracket, AStartThatReleasesPacketsClosesTheSession) {
  auto rt = platform::runtime::Runtime::virtual_time();
  auto t = std::make_shared<Transcript>();
  t->release_on_start = true;
  rt.block_on([](std::shared_ptr<Transcript> t) -> Task<void> {
    gs::Session s = co_await session_for(t);
    auto open = co_await begin(context_for(s, packet_of(1), 1), packet_of(1).header, 3);
    EXPECT_FALSE(open.has_value());
    if (!open) EXPECT_EQ(open.error().message, "write-start unexpectedly released packets");
    EXPECT_TRUE(s.is_closed());
  }(t));
}

}  // namespace
}  // namespace tavric_host::native_googcc_wire
