/*
 * Runs the pump's bounded write and flush against a fake lane writer and checks the timeout
 * setting behind them, then compares the framed init of a reference base byte for byte. The fake
 * takes chunks, hangs, fails or finishes after a delay, and the runtime keeps virtual time, so a
 * 10 s bound can be measured exactly. BoundedWriteTest puts a recorder in place of the global log,
 * which lets the tests compare log lines as well as results. The timeout reaches the code under
 * test through an environment variable set before the write starts.
 */
#include "host/lanes/lane_pump/dc_pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::dc_pump {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

TEST(StreamWriteTimeoutTest, MalformedValuesGiveTheDefaultAndSmallOnesTheFloor) {
  // Text that is not an unsigned 64-bit number gives the 10 s default: 18446744073709551616 is
  // 2^64, one too many. Numbers under 1000 rise to the 1 s floor. 2^64 - 1 does parse, but is too
  // many milliseconds for a Duration and saturates. A leading plus is accepted, a leading space is
  // not.
  const std::pair<std::optional<std::string>, rt::Duration> cases[] = {
      {std::nullopt, 10'000ms},
      {"", 10'000ms},
      {"+", 10'000ms},
      {"-5", 10'000ms},
      {"abc", 10'000ms},
      {" 2000", 10'000ms},
      {"18446744073709551616", 10'000ms},
      {"0", 1'000ms},
      {"500", 1'000ms},
      {"1000", 1'000ms},
      {"1001", 1'001ms},
      {"+2500", 2'500ms},
      {"18446744073709551615", rt::Duration::max()},
  };
  for (const auto& [value, want] : cases) {
    platform::env::ScopedVar var("TAVRIC_WRITE_TIMEOUT_MS", value);
    EXPECT_EQ(stream_write_timeout(), want) << value.value_or("(unset)");
  }
}

// A lane writer whose behaviour the test picks.
class ScriptedWriter {
 public:
  enum class Mode { TakesChunks, Wedges, Fails, TakesAfter };
  explicit ScriptedWriter(Mode mode, std::size_t chunk = 4, rt::Duration delay = {})
      : mode_(mode), chunk_(chunk), delay_(delay) {}

  rt::Task<std::expected<std::size_t, LaneIoError>> write(std::span<const std::uint8_t> bytes) {
    switch (mode_) {
      // Never resumes, so a wedged write can end only through the caller's timeout.
      case Mode::Wedges: co_await rt::pending(); break;
      case Mode::Fails: co_return std::unexpected(LaneIoError{"connection reset"});
      case Mode::TakesAfter: co_await rt::sleep(delay_); break;
      case Mode::TakesChunks: break;
    }
    // A short write is a success that reports its count, so the caller has to come back with the
    // rest: at the default chunk of 4, ten bytes go as 4, 4 and 2.
    const std::size_t n = std::min(chunk_, bytes.size());
    taken.insert(taken.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  rt::Task<std::expected<void, LaneIoError>> flush() {
    switch (mode_) {
      case Mode::Wedges: co_await rt::pending(); break;
      // The text differs from the write's error, so a log line shows which of the two calls
      // failed.
      case Mode::Fails: co_return std::unexpected(LaneIoError{"stream stopped"});
      case Mode::TakesAfter: co_await rt::sleep(delay_); break;
      case Mode::TakesChunks: break;
    }
    co_return std::expected<void, LaneIoError>{};
  }

  // The bytes accepted so far, in order and across calls; a resend or a gap after a short write
  // would show here.
  std::vector<std::uint8_t> taken;

 private:
  Mode mode_;
  std::size_t chunk_;
  rt::Duration delay_;
};
// A mismatch with the concept fails here, at compile time, rather than deep inside a template.
static_assert(LaneWriter<ScriptedWriter>);

class BoundedWriteTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Each call installs a new, empty recorder, which the table test uses to separate its rows.
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(BoundedWriteTest, EachWriterEndsTheWriteWithinTheBound) {
  using M = ScriptedWriter::Mode;
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, in reading order
    const char* name;
    std::optional<std::string> timeout_ms;
    M mode;
    rt::Duration delay;
    bool write_ok, flush_ok;
    // Virtual time spent in the write alone; the flush is not timed.
    rt::Duration write_took;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"chunked writer takes it all", std::nullopt, M::TakesChunks, {}, true, true, 0s, {}},
      {"wedged at the default bound",
       std::nullopt,
       M::Wedges,
       {},
       false,
       false,
       10s,
       {"B3 stream write TIMED OUT (wedged) — ending pump what=\"media-au\"",
        "B3 stream flush TIMED OUT (wedged) — ending pump what=\"media-flush\""}},
      {"wedged at a set bound",
       "3000",
       M::Wedges,
       {},
       false,
       false,
       3s,
       {"B3 stream write TIMED OUT (wedged) — ending pump what=\"media-au\"",
        "B3 stream flush TIMED OUT (wedged) — ending pump what=\"media-flush\""}},
      {"fails at once",
       std::nullopt,
       M::Fails,
       {},
       false,
       false,
       0s,
       {"B3 stream write failed — ending pump what=\"media-au\" error=\"connection reset\"",
        "B3 stream flush FAILED — ending pump what=\"media-flush\" error=\"stream stopped\""}},
      // Done at the very instant of the deadline: the write side wins.
      {"done as the bound expires", "2000", M::TakesAfter, 2s, true, true, 2s, {}},
  };
  for (const Case& c : cases) {
    // The framework has already run SetUp once for the test. Running it again per row drops the
    // lines of the row before.
    SetUp();
    platform::env::ScopedVar var("TAVRIC_WRITE_TIMEOUT_MS", c.timeout_ms);
    auto runtime = rt::Runtime::virtual_time();
    // The case is a parameter, which the coroutine frame copies, so the body does not depend on
    // the closure object staying alive.
    runtime.block_on([](const Case* c) -> rt::Task<void> {
      using M = ScriptedWriter::Mode;
      // A chunk of 64 takes the ten-byte unit in one write and so in one 2 s sleep. Chunks of 4
      // would need three sleeps, 6 s against a bound of 2 s.
      ScriptedWriter w(c->mode, c->mode == M::TakesAfter ? 64 : 4, c->delay);
      const std::vector<std::uint8_t> unit = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      const rt::Instant start = rt::now();
      EXPECT_EQ(co_await write_bounded(w, unit, "media-au"), c->write_ok) << c->name;
      EXPECT_EQ(rt::now() - start, c->write_took) << c->name;
      if (c->write_ok) {
        EXPECT_EQ(w.taken, unit) << c->name;
      }
      // Runs even after a failed write, which is why the failing rows expect a write line and a
      // flush line.
      EXPECT_EQ(co_await flush_bounded(w, "media-flush"), c->flush_ok) << c->name;
    }(&c));
    EXPECT_EQ(log_->lines(), c.lines) << c.name;
    TearDown();
  }
}

TEST_F(BoundedWriteTest, ATimeoutTooLargeForTheClockIsClampedNotUnbounded) {
  platform::env::ScopedVar var("TAVRIC_WRITE_TIMEOUT_MS", "18446744073709551615");
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ScriptedWriter w(ScriptedWriter::Mode::Wedges);
    const std::vector<std::uint8_t> unit = {1, 2, 3};
    EXPECT_FALSE(co_await write_bounded(w, unit, "media-au"));
  }());
  // Virtual time jumps to the saturated deadline, so the line proves that the bound fired without
  // a real wait.
  EXPECT_EQ(log_->count("B3 stream write TIMED OUT (wedged) — ending pump"), 1u);
}

TEST(ReferenceBaseInitTest, TheOwnerIsTheLastKeyAsAString) {
  const wire::SourceIdent src{false, 7, "Studio Display"};
  struct Case {
    bool has_owner;
    std::optional<wire::SourceIdent> source;
    std::string json;
  };
  const Case cases[] = {
      {true, src,
       R"({"role":"base","codec":"avc1.640033","codedWidth":1920,"codedHeight":1080,"b3":true,"chroma444":true,)"
       R"("sid":0,"epoch":3,"src":{"kind":"display","id":7,"label":"Studio Display"},"sourceOwner":"42"})"},
      {false, src,
       R"({"role":"base","codec":"avc1.640033","codedWidth":1920,"codedHeight":1080,"b3":true,"chroma444":true,)"
       R"("sid":0,"epoch":3,"src":{"kind":"display","id":7,"label":"Studio Display"}})"},
      {true, std::nullopt,
       R"({"role":"base","codec":"avc1.640033","codedWidth":1920,"codedHeight":1080,"b3":true,"chroma444":true,)"
       R"("sid":0,"epoch":3,"sourceOwner":"42"})"},
  };
  for (const Case& c : cases) {
    // The owner id 42 is passed in each row; has_owner alone decides whether it is written.
    auto framed =
        reference_base_init_owned("avc1.640033", 1920, 1080, true, wire::StreamIdent{0, 3, c.source}, c.has_owner, 42);
    if (!framed) {
      ADD_FAILURE() << c.json;
      continue;
    }
    // The JSON follows four zero bytes and one length byte. The cast keeps the low 8 bits, so a
    // row's text must stay under 256 bytes; the longest here has 195.
    std::vector<std::uint8_t> want = {0, 0, 0, 0, static_cast<std::uint8_t>(c.json.size())};
    want.insert(want.end(), c.json.begin(), c.json.end());
    EXPECT_EQ(*framed, want) << c.json;
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump::dc_pump
