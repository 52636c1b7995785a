/*
 * Checks the two read-only questions a phase answers about a backend notification: how much the
 * notification demands, and which live and running facts it would leave. Each test walks a table
 * whose rows pair a phase built by the fixtures with one event and the expected answer. The demand
 * table also varies the lease, the generation and the episode, since those decide whether an event
 * belongs to the row. The prospect table leaves them out, because the prediction does not take
 * them. Rows share no state, so their order does not matter and a new case is one more entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-control/model/stream/phase.h"
#include "host-control/model/stream/phase_fixtures.h"

namespace tavric_host_control::model::stream {
namespace {

using namespace testing;
namespace n = notification;
using D_ = EvidenceDemand;

n::BackendNotification terminated() { return n::ChainTerminated{Gone()}; }
// The epoch value has no bearing on the results: both questions ask only which kind of event this
// is.
n::BackendNotification paused_producing() { return n::ChainPausedProducing{ids::SecureEpoch{1}}; }
// Pause and run are the same event kind with opposite activity, so rows using them differ only in
// the branch on is_running.
n::BackendNotification pause() { return n::ChainPauseStateChanged{PausedBy()}; }
n::BackendNotification run() { return n::ChainPauseStateChanged{Running()}; }
// The default provenance of 0 suits rows that expect 0, where any source is accepted. Rows
// expecting 3 must pass a number, and there 4 is a mismatch.
n::BackendNotification keyframe(std::uint64_t prov = 0) { return n::ChainKeyframeObserved{Prov(prov)}; }
// The event carries no episode; the awaited one is handed to chain_evidence_demand as a separate
// argument, which is why it has its own column.
n::BackendNotification producing() { return n::ChainProducing{}; }

TEST(EvidenceDemandTest, Table) {
  // Rows are filled by position, so the two columns with defaults stay last and most rows can
  // leave them out. A new column placed before them would shift the values of the existing rows.
  struct Row {
    std::string name;
    StreamPhase phase;
    n::BackendNotification event;
    // Left empty, it stands for a notification that came without an episode, which makes key
    // frames and producing events Stale.
    std::optional<std::uint64_t> episode;
    EvidenceDemand expected;
    // Lease 1 is the one the fixture phases hold. A row that passes 2 tests a foreign lease, and
    // the PendingStart rows pass 99 to show that no lease is compared before the chain has
    // started.
    std::uint64_t lease = 1;
    // The loop uses 0 as the row's own generation, so 0 matches. The first table row sets 1 and
    // expects Stale although its termination would otherwise be a Consequence.
    std::uint32_t notification_generation = 0;
  };
  // Several cases come in pairs that change one input. A pause on a running Ready prior is a
  // Consequence in a pending swap and Internal in a settling one; paused production with lease 2
  // is Stale on a Paused row but Internal on an Active one.
  const std::vector<Row> rows = {
      {"another generation is stale whatever it says", active(), terminated(), std::nullopt, D_::Stale, 1, 1},
      {"PendingStart termination", pending_start(), terminated(), std::nullopt, D_::Consequence, 99},
      {"PendingStart source lost", pending_start(), n::NotificationSourceLost{}, std::nullopt, D_::Consequence, 99},
      {"PendingStart paused production", pending_start(), paused_producing(), std::nullopt, D_::Internal, 99},
      {"PendingStart key frame", pending_start(), keyframe(), 5, D_::Stale},
      {"Paused, its lease, paused production", paused(), paused_producing(), std::nullopt, D_::Consequence},
      {"Paused, another lease, paused production", paused(), paused_producing(), std::nullopt, D_::Stale, 2},
      {"Active, paused production", active(), paused_producing(), std::nullopt, D_::Internal, 2},
      {"another lease", active(), pause(), std::nullopt, D_::Stale, 2},
      {"Active terminated", active(), terminated(), std::nullopt, D_::Consequence},
      {"swap with confirming prior terminated", swap(prior::Confirming{E(5), D(9), Prov(0)}), terminated(),
       std::nullopt, D_::ProjectionOnly},
      {"swap with ready prior terminated", swap(prior::Ready{Running()}), terminated(), std::nullopt, D_::Consequence},
      {"ConfirmingRetarget terminated", confirming(), terminated(), std::nullopt, D_::ProjectionOnly},
      {"held FailedHeld terminated", failed(Hold::Held), terminated(), std::nullopt, D_::Internal},
      {"a stopping row's termination is stale", StreamPhase(phase::StoppingReleased{X(1), {}, L(1), true, 0}),
       terminated(), std::nullopt, D_::Stale},
      {"a settling row's termination is stale", settling(prior::Ready{Running()}), terminated(), std::nullopt,
       D_::Stale},
      {"Active running", active(), run(), std::nullopt, D_::Stale},
      {"Active paused", active(), pause(), std::nullopt, D_::Consequence},
      {"Paused running with episode", paused(), run(), 6, D_::Consequence},
      {"Paused running without episode", paused(), run(), std::nullopt, D_::Stale},
      {"Resuming running with episode", resuming(), run(), 6, D_::Internal},
      {"Resuming paused", resuming(), pause(), std::nullopt, D_::Consequence},
      {"SecureResuming paused", secure_resuming(5), pause(), std::nullopt, D_::Consequence},
      {"swap ready running, paused", swap(prior::Ready{Running()}), pause(), std::nullopt, D_::Consequence},
      {"swap ready running, running", swap(prior::Ready{Running()}), run(), std::nullopt, D_::Stale},
      {"settling swap ready running, paused", settling(prior::Ready{Running()}), pause(), std::nullopt, D_::Internal},
      {"settling swap resuming prior, paused", settling(prior::Resuming{E(5)}), pause(), std::nullopt, D_::Internal},
      {"swap confirming prior, paused", swap(prior::Confirming{E(5), D(9), Prov(0)}), pause(), std::nullopt, D_::Stale},
      {"ConfirmingRetarget key frame", confirming(1, 5, 3), keyframe(3), 5, D_::Consequence},
      {"ConfirmingRetarget key frame, other provenance", confirming(1, 5, 3), keyframe(4), 5, D_::Stale},
      {"ConfirmingRetarget key frame, no episode", confirming(), keyframe(), std::nullopt, D_::Stale},
      {"swap confirming prior key frame", swap(prior::Confirming{E(5), D(9), Prov(0)}), keyframe(), 5, D_::Consequence},
      {"settling swap confirming prior key frame is internal", settling(prior::Confirming{E(5), D(9), Prov(0)}),
       keyframe(), 5, D_::Internal},
      {"Resuming producing", resuming(), producing(), 5, D_::Consequence},
      {"Resuming producing, other episode", resuming(), producing(), 4, D_::Stale},
      {"producing without an episode", resuming(), producing(), std::nullopt, D_::Stale},
      {"SecureResuming without episode producing", secure_resuming(std::nullopt), producing(), 5, D_::Stale},
      {"swap secure prior producing", swap(prior::SecureResuming{E(5)}), producing(), 5, D_::Consequence},
      {"settling swap resuming prior producing", settling(prior::Resuming{E(5)}), producing(), 5, D_::Internal},
      {"lane terminal on a chain row", active(), n::EgressLaneTerminated{}, std::nullopt, D_::Stale},
  };
  for (const Row& row : rows) {
    // Adds the row's name to each failure message inside this iteration; without it a failed
    // comparison would not say which case it came from.
    SCOPED_TRACE(row.name);
    std::optional<ids::ReadinessEpisodeId> episode;
    // An absent number must stay an empty optional. Turning it into an id of 0 would test a wrong
    // episode instead of a missing one.
    if (row.episode) episode = E(*row.episode);
    // EXPECT rather than ASSERT lets the loop go on, so one run reports every failing row.
    EXPECT_EQ(row.phase.chain_evidence_demand(ids::Generation{0}, ids::Generation{row.notification_generation},
                                              L(row.lease), row.event, episode),
              row.expected);
  }
}

TEST(EvidenceProspectTest, Table) {
  // No lease, generation or episode here: evidence_prospect receives only the event and assumes it
  // applies to the row.
  struct Row {
    std::string name;
    StreamPhase phase;
    n::BackendNotification event;
    EvidenceProspect expected;
  };
  // Rows on an unaffected phase matter as much as the changes: a Paused row hearing a key frame
  // keeps true and false, and a PendingStart row hearing producing stays false on both.
  const std::vector<Row> rows = {
      {"termination always predicts nothing live", active(), terminated(), {false, false}},
      {"source lost on a swap", swap(prior::Ready{Running()}), n::NotificationSourceLost{}, {false, false}},
      {"Paused producing again", paused(), paused_producing(), {true, true}},
      {"Active, paused production keeps its facts", active(), paused_producing(), {true, true}},
      {"Resuming, paused production keeps its facts", resuming(), paused_producing(), {true, false}},
      {"ConfirmingRetarget key frame", confirming(), keyframe(), {true, true}},
      {"swap expired prior key frame", swap(prior::ConfirmExpired{}), keyframe(), {false, false}},
      {"swap confirming prior key frame", swap(prior::Confirming{E(5), D(9), Prov(0)}), keyframe(), {true, true}},
      {"swap paused prior key frame", swap(prior::Ready{PausedBy()}), keyframe(), {true, false}},
      {"Paused key frame", paused(), keyframe(), {true, false}},
      {"Resuming producing", resuming(), producing(), {true, true}},
      {"Paused producing", paused(), producing(), {true, false}},
      {"swap resuming prior producing", swap(prior::Resuming{E(5)}), producing(), {true, true}},
      {"swap confirming prior producing", swap(prior::Confirming{E(5), D(9), Prov(0)}), producing(), {false, false}},
      {"PendingStart producing", pending_start(), producing(), {false, false}},
      {"Active running", active(), run(), {true, true}},
      {"Paused running", paused(), run(), {false, false}},
      {"swap ready running", swap(prior::Ready{PausedBy()}), run(), {true, true}},
      {"swap resuming running", swap(prior::Resuming{E(5)}), run(), {false, false}},
      {"Active paused", active(), pause(), {true, false}},
      {"SecureResuming paused", secure_resuming(std::nullopt), pause(), {true, false}},
      {"swap expired paused", swap(prior::ConfirmExpired{}), pause(), {false, false}},
      {"swap secure paused", swap(prior::SecureResuming{std::nullopt}), pause(), {true, false}},
      {"ConfirmingRetarget paused", confirming(), pause(), {false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const EvidenceProspect got = row.phase.evidence_prospect(row.event);
    // The two facts are compared one by one, so a failure shows which of them is off.
    EXPECT_EQ(got.live, row.expected.live);
    EXPECT_EQ(got.running, row.expected.running);
  }
}

}  // namespace
}  // namespace tavric_host_control::model::stream
