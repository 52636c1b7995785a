// The tier path of a live session: the estimator over a real hub, with the
// host's AV1 ring, the AV1 health flag and the zero-copy wire codec, commits
// the AV1 tier when the main encoder collapses and leaves it when the encoder
// turns unhealthy; the 4:4:4 chroma permission follows the tier and the
// producer's capability.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/media/ladder_alloc/registry.h"
#include "host/viewer_feedback/link_tick/session_book.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::link_tick {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using media_core::ladder::Tier;

using TierLogs = platform::log::testing::ScopedCapture;

// The primary chain's main encoder held to 2 fps by its quality floor every
// second, with 5 encodes begun: the collapse the cadence trigger looks for.
class CollapsedMain final : public tier_select::MainHistory {
 public:
  explicit CollapsedMain(std::function<std::uint64_t()> now_us) : now_us_(std::move(now_us)) {}
  std::vector<tier_select::MainSecond> seconds(std::uint32_t, std::uint64_t since_us) override {
    const std::uint64_t now = now_us_();
    const std::uint64_t n = now > since_us ? (now - since_us) / 1'000'000 : 0;
    return std::vector<tier_select::MainSecond>(n, {tier_select::MainSecond::Bound::RateBound, 2, 5, 2});
  }
  std::optional<double> floor_fps(std::uint32_t, std::uint32_t) override { return 6.0; }

 private:
  std::function<std::uint64_t()> now_us_;
};

// The tier the registry hands the primary chain (what its ladder publishes
// the codec by), or none.
std::optional<Tier> chain_tier(feedback::SessionFeedback& hub, std::uint64_t now_us) {
  const auto ceiling = hub.quality_requests().allocations()->ceiling_for(0, now_us);
  return ceiling ? ceiling->tier : std::nullopt;
}

// A viewer that decodes AV1 on a link that carries everything: every 100 ms
// the lane hands a frame and the viewer reports it received and painted; it
// decodes 4 frames a second of the main tier and all 10 of the AV1 tier. The
// primary chain follows the tier the session publishes (the zero-copy wire
// codec), and while it codes AV1 the host's AV1 ring records a submission
// and a delta per frame, as the AV1 worker and its output path do.
rt::Task<void> av1_viewer(std::shared_ptr<feedback::SessionFeedback> hub, std::shared_ptr<SessionTickBook> book,
                          std::shared_ptr<tier_select::Av1Ring> ring, std::shared_ptr<chain_api::ChainHints> hints,
                          std::shared_ptr<std::atomic<bool>> stop) {
  std::uint32_t fid = 0;
  std::uint64_t decoded = 0;
  while (!stop->load()) {
    co_await rt::sleep(100ms);
    const std::uint64_t now = book->wall_now_us();
    const bool av1 = chain_tier(*hub, now) == Tier::Av1 && hints->av1_healthy.load();
    hints->active_codec.store(av1 ? chain_api::kActiveCodecAv1 : 0);
    ++fid;
    hub->ledger_for(0, 1)->lock().ledger.record_handed_after_ingest(fid, 1'200, now - 20'000, now, false);
    if (av1 || fid % 10 < 4) ++decoded;
    (void)hub->lane_reports().apply_link_fb_at(
        {.sid = 0, .epoch = 1, .pts = fid, .rfid = fid, .seq = fid, .dfid = fid, .dcount = decoded, .dgen = 1}, now);
    if (av1) {
      (void)ring->push({now, 0, 0, 0, 0, tier_select::kAv1Submission, 10});
      (void)ring->push({now, 2'000, 12'000, 30, 600'000, tier_select::kAv1Delta, 10});
    }
  }
}

TEST(TierPath, AnAv1ViewerOfACollapsedMainEncoderIsCommittedToAv1AndLeavesItWhenTheEncoderFails) {
  TierLogs logs;
  auto hints = std::make_shared<chain_api::ChainHints>();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&logs, hints]() -> rt::Task<void> {
    auto hub = feedback::SessionFeedback::create();
    hub->publish_lane(0, 1);
    hub->av1_capable.store(true);
    auto ring = std::make_shared<tier_select::Av1Ring>();
    std::shared_ptr<SessionTickBook> book;
    auto main = std::make_shared<CollapsedMain>([&book] { return book->wall_now_us(); });
    book = std::make_shared<SessionTickBook>(hub, 30, 1'500'000, nullptr, nullptr,
                                             TierSources{.av1_ring = ring, .main_history = main, .hints = hints});
    TickShared shared;
    LinkEstimator est = LinkEstimator::create(book, shared, 1'500'000);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto feeding = rt::spawn(av1_viewer(hub, book, ring, hints, stop));

    // No AV1 encoder yet: the main tier collapses, and nothing is tried.
    hints->av1_healthy.store(false);
    auto running = rt::spawn(std::move(est.task));
    co_await rt::sleep(21s);
    EXPECT_EQ(logs.count("tier select"), 0U);
    EXPECT_NE(chain_tier(*hub, book->wall_now_us()), Tier::Av1);

    // The encoder is healthy: two collapsed passes start a trial, the chain
    // applies AV1, two passes of faster decoding commit it.
    hints->av1_healthy.store(true);
    for (int i = 0; i < 12 && logs.count("tier select event=\"Accepted to=Av1") == 0; ++i) co_await rt::sleep(5s);
    EXPECT_EQ(logs.count("tier select event=\"TrialStarted to=Av1 reference_fps=4"), 1U);
    EXPECT_EQ(logs.count("tier select event=\"Accepted to=Av1"), 1U);
    EXPECT_EQ(chain_tier(*hub, book->wall_now_us()), Tier::Av1);
    EXPECT_EQ(hints->active_codec.load(), chain_api::kActiveCodecAv1);
    EXPECT_FALSE(shared.chroma_permit->load());  // never with the AV1 tier
    co_await rt::sleep(10s);
    EXPECT_EQ(chain_tier(*hub, book->wall_now_us()), Tier::Av1);  // it holds

    // The encoder fails: the next pass leaves for the main tier.
    hints->av1_healthy.store(false);
    co_await rt::sleep(6s);
    EXPECT_EQ(logs.count("tier select event=\"Left from=Av1 why=AV1 unavailable\""), 1U);
    EXPECT_EQ(chain_tier(*hub, book->wall_now_us()), Tier::Main);
    EXPECT_FALSE(est.reaped->load());

    stop->store(true);
    (void)co_await std::move(feeding);
    running.abort();
    (void)co_await std::move(running);
  }());
}

// The 4:4:4 chroma lane may run at a main-tier rung of 3 Mbit/s and more when
// the primary stream's producer can make it; a producer that declares it
// cannot never gets it.
TEST(TierPath, ChromaIsPermittedOnTheMainTierOnlyWhenTheProducerMakesIt) {
  struct Case {
    const char* what;
    std::function<bool(std::uint32_t)> chroma444;
    bool permitted;
  };
  const Case cases[] = {
      {"nothing declared", {}, true},
      {"the producer makes 4:4:4", [](std::uint32_t sid) { return sid == 0; }, true},
      {"the producer cannot", [](std::uint32_t) { return false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TierLogs logs;
    auto hints = std::make_shared<chain_api::ChainHints>();
    hints->av1_healthy.store(false);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([&c, &logs, hints]() -> rt::Task<void> {
      auto hub = feedback::SessionFeedback::create();
      hub->publish_lane(0, 1);
      auto book = std::make_shared<SessionTickBook>(hub, 30, 24'000'000, nullptr, nullptr,
                                                    TierSources{.chroma444 = c.chroma444, .hints = hints});
      EXPECT_EQ(book->producer_chroma444(), c.permitted);
      TickShared shared;
      LinkEstimator est = LinkEstimator::create(book, shared, 24'000'000);
      auto running = rt::spawn(std::move(est.task));
      co_await rt::sleep(16s);  // two warm-up passes, then a full pass at the 24 Mbit/s start rung
      EXPECT_EQ(logs.count("ladder step=0 rung_kbps=24000"), 1U);
      EXPECT_EQ(shared.chroma_permit->load(), c.permitted);
      running.abort();
      (void)co_await std::move(running);
    }());
  }
}

}  // namespace
}  // namespace tavric_host::link_tick
