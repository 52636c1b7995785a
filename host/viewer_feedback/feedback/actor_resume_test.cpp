// Resuming the actor's video: which stream's window restarts and which
// producer is asked for a key.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/testing/fake_key_producer.h"

namespace tavric_host::feedback {
namespace actor_resume_test {
namespace {

// A lane whose delivery window has been running for a while.
void run_window(const SharedLedger& ledger) {
  // Every field gets the opposite of what a restart leaves behind, so `window_restarted` stays
  // false until the code under test has run.
  auto locked = ledger->lock();
  auto& fb = locked.ledger.feedback();
  fb.restart_requested = false;
  fb.window_spans_2s = true;
  fb.restart_us = 1'000;
  fb.rate_instant = std::chrono::steady_clock::now();
}

// All four fields must have been reset, so a partial restart does not pass. It locks the ledger
// itself.
bool window_restarted(const SharedLedger& ledger) {
  auto locked = ledger->lock();
  const auto& fb = locked.ledger.feedback();
  return fb.restart_requested && !fb.window_spans_2s && !fb.restart_us && !fb.rate_instant;
}

using Answer = std::optional<std::pair<std::uint32_t, std::shared_ptr<const KeyProducer>>>;

TEST(ResumeActorStream, RestartsTheLiveLanesWindowAndArmsAKeyOnlyForTheExpectedEpoch) {
  // The defaults describe a hook that answers epoch 4, the epoch published below for stream 7, so
  // a row names only its departures from that and the expected results.
  struct Case {
    std::string name;
    bool hook = true;
    std::optional<std::uint32_t> producer_epoch = 4;  // none: the hook has no producer for the stream
    std::optional<std::uint32_t> expected;
    bool can_prepare = true;
    bool restarted;
    std::size_t prepared;
    std::size_t armed;
  };
  // The window and the key are expected separately because they can part ways. An expected epoch
  // of 3 against the producer's 4 returns before either step. A refusing producer is asked only
  // after the window has restarted, so that row has a restart and one prepare but no arm.
  const std::vector<Case> cases = {
      {.name = "no expected epoch", .expected = std::nullopt, .restarted = true, .prepared = 1, .armed = 1},
      {.name = "the producer's epoch", .expected = 4, .restarted = true, .prepared = 1, .armed = 1},
      {.name = "another epoch: nothing", .expected = 3, .restarted = false, .prepared = 0, .armed = 0},
      {.name = "no hook", .hook = false, .restarted = false, .prepared = 0, .armed = 0},
      {.name = "no producer", .producer_epoch = std::nullopt, .restarted = false, .prepared = 0, .armed = 0},
      // The producer belongs to a lane the book no longer holds live: only its key.
      {.name = "a producer of a retired epoch", .producer_epoch = 2, .restarted = false, .prepared = 1, .armed = 1},
      {.name = "the producer refuses", .can_prepare = false, .restarted = true, .prepared = 1, .armed = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = SessionFeedback::create();
    // The book's live lane for stream 7 has epoch 4; a producer answering epoch 2 therefore finds
    // no ledger to restart, and this one must stay untouched.
    const SharedLedger ledger = hub->publish_lane(7, 4);
    run_window(ledger);
    auto producer = std::make_shared<testing::FakeKeyProducer>();
    producer->can_prepare = c.can_prepare;
    if (c.hook) {
      // The hook shares ownership of the producer but refers to the case, which outlives the hub
      // created in this iteration.
      ASSERT_TRUE(hub->actor_recovery_slot().attach_actor_recovery([&c, producer](std::uint32_t sid) -> Answer {
        if (sid != 7 || !c.producer_epoch) return std::nullopt;
        // `std::in_place` builds the pair inside the optional, converting the fake's pointer to
        // the `KeyProducer` one.
        return Answer{std::in_place, *c.producer_epoch, producer};
      }));
    }
    hub->actor_recovery().resume_actor_stream(7, c.expected);
    EXPECT_EQ(window_restarted(ledger), c.restarted);
    // Fatal on a mismatch, since the entry is indexed next.
    ASSERT_EQ(producer->log->prepared.size(), c.prepared);
    if (c.prepared == 1) {
      EXPECT_EQ(producer->log->prepared[0], std::pair(KeyframeReason::VisibilityResume, true));
    }
    EXPECT_EQ(producer->log->armed.size(), c.armed);
    if (c.armed == 1) EXPECT_EQ(producer->log->armed[0], std::nullopt) << "a resume carries no loss evidence";
  }
}

TEST(ResumeActorVideo, ResumesEveryLiveStreamInAscendingOrder) {
  auto hub = SessionFeedback::create();
  hub->enter_supervised();  // no placeholder stream 0: the actor's lanes only
  std::map<std::uint32_t, SharedLedger> ledgers;
  // Published out of order, so the ascending order expected below cannot come from the order of
  // publication.
  for (const auto& [sid, epoch] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 1}, {2, 3}, {9, 2}}) {
    ledgers[sid] = hub->publish_lane(sid, epoch);
    run_window(ledgers[sid]);
  }
  std::vector<std::uint32_t> asked;
  std::map<std::uint32_t, std::shared_ptr<testing::FakeKeyProducer>> producers;
  for (std::uint32_t sid : {2U, 5U, 9U}) producers[sid] = std::make_shared<testing::FakeKeyProducer>();
  ASSERT_TRUE(hub->actor_recovery_slot().attach_actor_recovery([&](std::uint32_t sid) -> Answer {
    // Recording inside the hook captures the order in which the streams are resumed, before any
    // key is prepared for them.
    asked.push_back(sid);
    const auto epochs = hub->epochs();  // the hook may read the book: no lock of it is held
    // `at` throws for a stream missing from either map, so an unexpected resume fails the test
    // instead of quietly adding an entry.
    return Answer{std::in_place, epochs.at(sid), producers.at(sid)};
  }));
  hub->actor_recovery().resume_actor_video();
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{2, 5, 9}));
  // Each stream has its own producer, so a single arm on each shows that no stream was skipped or
  // resumed twice.
  for (const auto& [sid, ledger] : ledgers) {
    EXPECT_TRUE(window_restarted(ledger)) << sid;
    EXPECT_EQ(producers.at(sid)->log->armed.size(), 1U) << sid;
  }
}

}  // namespace
}  // namespace actor_resume_test
}  // namespace tavric_host::feedback
