#include "host/viewer_feedback/link_tick/native_runner.h"

#include <gtest/gtest.h>

#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::link_tick {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

// A viewer that has stopped acknowledging: every watchdog poll counts a stall.
struct StalledBook final : NativeRunnerBook {
  rt::Instant started{};  // set when the run starts
  bool is_hidden = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> measured{{0, 1}};
  int commits = 0;
  int cost_rows = 0;
  bool has_evidence = true;
  struct Publication {
    std::uint32_t bps;
    bool live;
    bool operator==(const Publication&) const = default;
  };
  std::vector<Publication> published;
  std::vector<NativeRates> native;
  std::vector<std::uint64_t> evidence;

  std::uint64_t wall_now_us() override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - started).count());
  }
  bool hidden() override { return is_hidden; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> measured_lanes() override { return measured; }
  PassEstimate assemble(std::uint64_t now_us, bool commit) override {
    commits += commit ? 1 : 0;
    PassEstimate est;
    est.signal.undelivered_ms = 12'000;
    est.ack_age_ms = 12'000;
    est.signal.delivery_bytes_per_s = 250'000;
    if (has_evidence) est.evidence_us = now_us;
    return est;
  }
  void publish(std::uint32_t rate_bps, bool live, std::uint64_t evidence_us, const NativeRates& rates) override {
    published.push_back({rate_bps, live});
    native.push_back(rates);
    evidence.push_back(evidence_us);
  }
  std::uint64_t allocator_created_us() override { return kCreatedUs; }
  static constexpr std::uint64_t kCreatedUs = 77;
  void log_dc_physical_cost() override { ++cost_rows; }
};

struct Outcome {
  std::optional<EstimatorEnd> end;
  rt::Instant at{};
};

// Runs the runner for `run_for` of virtual time; `activate_at` decides the
// activation then (none: never), with `failure` as its error when set.
Outcome run(std::shared_ptr<StalledBook> book, std::optional<rt::Duration> activate_at,
            std::optional<std::string> failure, rt::Duration run_for, TickShared shared = {}) {
  auto runtime = rt::Runtime::virtual_time();
  return runtime.block_on([](std::shared_ptr<StalledBook> book, std::optional<rt::Duration> activate_at,
                             std::optional<std::string> failure, rt::Duration run_for,
                             TickShared shared) -> rt::Task<Outcome> {
    book->started = rt::now();
    auto activation = native_googcc_root::Activation::make();
    auto reaped = std::make_shared<std::atomic<bool>>(false);
    auto handle = rt::spawn(run_selected_native_policy(book, activation, std::make_shared<rt::Notify>(), reaped,
                                                       std::make_shared<std::atomic<std::uint32_t>>(0),
                                                       {std::move(shared), 24'000'000, 8'000'000}));
    const rt::Instant start = rt::now();
    if (activate_at) {
      co_await rt::sleep(*activate_at);
      if (failure) {
        activation->set_failed(*failure);
      } else {
        activation->set_activated();
      }
    }
    auto ended = co_await rt::select_biased(handle, rt::sleep_until(start + run_for));
    if (ended.index() == 0) {
      EXPECT_TRUE(reaped->load()) << "a runner that ends has reaped";
      co_return Outcome{std::get<0>(ended).value(), rt::now()};
    }
    handle.abort();
    EXPECT_FALSE(reaped->load());
    co_return Outcome{std::nullopt, rt::now()};
  }(std::move(book), activate_at, std::move(failure), run_for, std::move(shared)));
}

TEST(SelectedNativePolicy, NeverPollsTheWatchdogsBeforeActivation) {
  auto book = std::make_shared<StalledBook>();
  const Outcome r = run(book, std::nullopt, std::nullopt, 61s);
  EXPECT_FALSE(r.end) << "a stalled viewer is not reaped while the controller is not up";
  EXPECT_EQ(book->commits, 0);
  EXPECT_EQ(book->cost_rows, 12) << "every 5 s";
  ASSERT_EQ(book->published.size(), 13u) << "the start and every interval";
  EXPECT_EQ(book->published.front(), (StalledBook::Publication{2'000'000, true}));
  EXPECT_EQ(book->published.back(), (StalledBook::Publication{2'000'000, false}));
}

TEST(SelectedNativePolicy, TheFirstTwoFullPassesAfterActivationNeverReap) {
  // Activated at 1 s; full passes at 5, 10 (held), 15, 20 and 25 s (polls);
  // the third stalled poll reaps.
  auto book = std::make_shared<StalledBook>();
  const Outcome r = run(book, 1s, std::nullopt, 120s);
  ASSERT_TRUE(r.end.has_value());
  EXPECT_EQ(r.end->why, "client ACKs stalled");
  EXPECT_EQ(book->commits, 5);
  auto held = std::make_shared<StalledBook>();
  EXPECT_FALSE(run(held, 1s, std::nullopt, 24s).end) << "no reap before the third poll";
}

TEST(SelectedNativePolicy, AHiddenPageStaysLiveAndIsNeverReaped) {
  auto book = std::make_shared<StalledBook>();
  book->is_hidden = true;
  const Outcome r = run(book, 1s, std::nullopt, 120s);
  EXPECT_FALSE(r.end);
  for (const auto& p : book->published) EXPECT_TRUE(p.live);
  EXPECT_GT(book->commits, 20);
}

// Every publication carries the native rates (the base and chroma top
// rates, 60 frames a second); chroma counts only while its lane is live and
// permitted.
TEST(SelectedNativePolicy, EveryPublicationCarriesTheNativeRates) {
  struct Case {
    bool live, permit, chroma;
  };
  for (const Case c :
       {Case{false, false, false}, Case{true, false, false}, Case{false, true, false}, Case{true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "live " << c.live << " permit " << c.permit);
    TickShared shared;
    shared.chroma_live->store(c.live);
    shared.chroma_permit->store(c.permit);
    auto book = std::make_shared<StalledBook>();
    (void)run(book, 1s, std::nullopt, 11s, shared);
    ASSERT_EQ(book->native.size(), 4u) << "the start, the activation and the passes at 5 and 10 s";
    for (const NativeRates& r : book->native) EXPECT_EQ(r, (NativeRates{24'000'000, 8'000'000, 60, c.chroma}));
  }
}

// A viewer that has reported nothing yet dates the publication at the
// allocator's creation, as the tick does, never at the epoch.
TEST(SelectedNativePolicy, APublicationWithoutEvidenceIsDatedAtTheAllocatorsCreation) {
  auto book = std::make_shared<StalledBook>();
  book->has_evidence = false;
  (void)run(book, std::nullopt, std::nullopt, 6s);
  ASSERT_FALSE(book->evidence.empty());
  for (const std::uint64_t at : book->evidence) EXPECT_EQ(at, StalledBook::kCreatedUs);
}

// An activation that fails reaps the session, but for the native sender's
// own end: the session is ending through its root then, and the runner, never
// activated, goes on without polling the watchdogs until the session ends it.
TEST(SelectedNativePolicy, AFailedActivationReapsUnlessTheSenderEndedFirst) {
  struct Case {
    const char* error;
    bool reaps;
    const char* line;
  };
  const Case cases[] = {
      {"native activation closed", true,
       R"(selected native policy activation failed error="native activation closed")"},
      {"native GoogCC requires an Actor Desktop session", true,
       R"(selected native policy activation failed error="native GoogCC requires an Actor Desktop session")"},
      {"native sender lifetime ended", false,
       R"(selected native policy activation ended with the native sender error="native sender lifetime ended")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    auto book = std::make_shared<StalledBook>();
    const Outcome r = run(book, 3s, std::string(c.error), 60s);
    EXPECT_EQ(r.end.has_value(), c.reaps);
    if (r.end) EXPECT_EQ(r.end->why, "selected native controller unavailable");
    EXPECT_EQ(log->count(c.line), 1U) << ::testing::PrintToString(log->lines());
    if (!c.reaps) {
      // The stalled book would be reaped by the first watchdog poll.
      EXPECT_EQ(book->commits, 0) << "a runner never activated makes no full pass of its own";
      EXPECT_GT(book->published.size(), 1U) << "and keeps the allocation published";
    }
    platform::log::testing::reset_global();
  }
}

}  // namespace
}  // namespace tavric_host::link_tick
