// The round's notification phases: which claimed notifications are served,
// in what order and how many per round, and that what cannot be served
// stays where it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host-control/runtime/host_runtime.h"
#include "host-control/supervisor/testing/recording_ports.h"

namespace tavric_host_control::runtime {
namespace {

namespace n = notification;
using model::stream::SourceClaim;
using model::stream::SourceSel;

class ClaimClock final : public ports::Clock {
 public:
  ids::Timestamp sample() override { return ids::Timestamp{++now_}; }
  ids::Timestamp observe() override { return ids::Timestamp{++now_}; }

 private:
  std::uint64_t now_ = 4'000;
};

std::unique_ptr<HostRuntime> claiming_runtime() {
  auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
  return HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                 std::make_shared<ClaimClock>(), ports->bundle());
}

// A runtime that has published its first custody, whose sweep is sampled:
// a chain mailbox planted in its books after that has no supervisor record,
// which the custody sweep reports, so the tests that plant one of a chain
// the host no longer runs start here and see only how its items are served.
std::unique_ptr<HostRuntime> swept_runtime() {
  auto runtime = claiming_runtime();
  (void)runtime->run_round();
  return runtime;
}

// A mailbox placed in the runtime's books under `source`, bound as given.
std::shared_ptr<handles::SourceMailbox> mailbox_at(HostRuntime& runtime, std::uint64_t source,
                                                   n::NotificationBinding binding) {
  auto mailbox = std::make_shared<handles::SourceMailbox>(ids::NotificationSourceId{source}, runtime.wake());
  mailbox->set_binding(binding);
  runtime.books().mailboxes.insert_or_assign(ids::NotificationSourceId{source}, mailbox);
  return mailbox;
}

void post(handles::SourceMailbox& mailbox, n::NotificationBinding binding, n::BackendNotification event,
          std::optional<ids::ReadinessEpisodeId> episode = std::nullopt) {
  auto sequence = mailbox.next_synthetic_sequence();
  ASSERT_TRUE(sequence.has_value());
  ASSERT_TRUE(
      mailbox.post(n::BackendNotificationEnvelope{mailbox.source(), *sequence, binding, episode, std::move(event)}));
}

TEST(NotificationClaimTest, FourTerminalsPerRoundFromTheLowestKey) {
  auto runtime = claiming_runtime();
  std::vector<std::shared_ptr<handles::SourceMailbox>> boxes;
  // Transports of sessions that are not (or no longer) admitted: each end
  // is served as a stale one.
  for (std::uint64_t key = 1; key <= 5; ++key) {
    const n::NotificationBinding binding = n::TransportBinding{ids::SessionId{40 + key}};
    boxes.push_back(mailbox_at(*runtime, key, binding));
    post(*boxes.back(), binding, n::TransportEnded{});
  }
  const auto first = runtime->run_round();
  EXPECT_TRUE(first.progress);
  EXPECT_FALSE(first.halted);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(boxes[i]->has_unreduced_terminal()) << i;
  EXPECT_TRUE(boxes[4]->peek_terminal().has_value()) << "the fifth waits for the next round";
  EXPECT_EQ(runtime->settler().disposed_commits(), 4U);
  EXPECT_TRUE(runtime->run_round().progress);
  EXPECT_FALSE(boxes[4]->has_unreduced_terminal());
  EXPECT_EQ(runtime->settler().disposed_commits(), 5U);
}

TEST(NotificationClaimTest, AChainTerminalOfNoLiveOrStartingChainStaysInItsMailbox) {
  auto runtime = swept_runtime();
  const n::NotificationBinding binding = n::ChainBinding{ids::StreamId{0}, ids::Generation{1}, ids::ChainLease{77}};
  auto mailbox = mailbox_at(*runtime, 3, binding);
  post(*mailbox, binding,
       n::ChainTerminated{model::stream::FailureReason::of(model::stream::FailureReason::Kind::CaptureFailed)});
  const auto peeked = mailbox->peek_terminal();
  ASSERT_TRUE(peeked.has_value());
  EXPECT_FALSE(runtime->terminal_runnable(*peeked));
  (void)runtime->run_round();
  EXPECT_TRUE(mailbox->peek_terminal().has_value());
  EXPECT_EQ(runtime->settler().disposed_commits(), 0U);
  EXPECT_FALSE(runtime->halt().has_value());
}

TEST(NotificationClaimTest, ReadinessIsRunnableOnlyForTheAwaitedLeaseAndEpisode) {
  auto runtime = claiming_runtime();
  auto& primary = runtime->state().streams.at(ids::kPrimaryStream);
  primary.phase = model::stream::phase::PrimaryConfirming{SourceClaim::of(SourceSel::display(0)),
                                                          std::nullopt,
                                                          ids::ChainLease{5},
                                                          ids::ReadinessEpisodeId{9},
                                                          ids::CaptureSourceGeneration{0},
                                                          ids::OperationToken{1},
                                                          std::nullopt,
                                                          model::stream::ChainActivity::running(),
                                                          false};
  struct Case {
    std::string name;
    n::NotificationBinding binding;
    std::optional<ids::ReadinessEpisodeId> episode;
    bool runnable;
  };
  const ids::Generation generation = primary.generation;
  const std::vector<Case> cases{
      {"awaited", n::ChainBinding{ids::kPrimaryStream, generation, ids::ChainLease{5}}, ids::ReadinessEpisodeId{9},
       true},
      {"stale episode", n::ChainBinding{ids::kPrimaryStream, generation, ids::ChainLease{5}},
       ids::ReadinessEpisodeId{8}, false},
      {"other lease", n::ChainBinding{ids::kPrimaryStream, generation, ids::ChainLease{6}}, ids::ReadinessEpisodeId{9},
       false},
      {"no episode", n::ChainBinding{ids::kPrimaryStream, generation, ids::ChainLease{5}}, std::nullopt, false},
      {"no such row", n::ChainBinding{ids::StreamId{12}, generation, ids::ChainLease{5}}, ids::ReadinessEpisodeId{9},
       false},
      {"not a chain", n::TransportBinding{ids::SessionId{1}}, ids::ReadinessEpisodeId{9}, false},
  };
  for (const auto& c : cases) {
    const n::BackendNotificationEnvelope envelope{ids::NotificationSourceId{1}, ids::NotificationSequence{1}, c.binding,
                                                  c.episode, n::ChainProducing{}};
    EXPECT_EQ(runtime->readiness_runnable(envelope), c.runnable) << c.name;
  }
}

TEST(NotificationClaimTest, ActivityIsTakenOncePerRoundAndServed) {
  auto runtime = swept_runtime();
  // A chain that the host no longer runs: its pause is served as stale
  // evidence and changes nothing.
  const n::NotificationBinding binding = n::ChainBinding{ids::StreamId{31}, ids::Generation{1}, ids::ChainLease{4}};
  auto mailbox = mailbox_at(*runtime, 8, binding);
  post(*mailbox, binding,
       n::ChainPauseStateChanged{model::stream::ChainActivity::paused(model::stream::BackendPauseReason::Minimized)});
  ASSERT_TRUE(mailbox->has_activity());
  EXPECT_TRUE(runtime->run_round().progress);
  EXPECT_FALSE(mailbox->has_activity());
  EXPECT_EQ(runtime->settler().disposed_commits(), 1U);
  EXPECT_FALSE(runtime->halt().has_value());
  EXPECT_FALSE(runtime->run_round().progress);  // nothing left: the loop may sleep
}

}  // namespace
}  // namespace tavric_host_control::runtime
