// A journal record joins what was known before the reduction with how the
// turn ended: the queue delay is measured from the ingress stamp, and the
// outcome keeps only targets and identifiers.
#include "host-control/journal/record.h"

#include <gtest/gtest.h>

namespace tavric_host_control::journal {
namespace {

TEST(JournalSeedTest, QueueDelayComesFromTheIngressStamp) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> stamp;
    std::uint64_t at;
    Measured expected;
  };
  const Case cases[] = {
      {"no stamp", std::nullopt, 10, measured::NoIngressStamp{}},
      {"stamped later than served", 11, 10, measured::ClockWentBackwards{}},
      {"equal", 10, 10, measured::Micros{0}},
      {"waited", 4, 10, measured::Micros{6}},
  };
  for (const auto& c : cases) {
    JournalSeed seed;
    if (c.stamp) seed.ingress_stamp = ids::Timestamp{*c.stamp};
    seed.at = ids::Timestamp{c.at};
    auto record = seed.finalize({}, disposition::ReleaseAuthorized{}, measured::ClockPoisoned{},
                                ids::WorkspaceRevision{0}, {}, {});
    EXPECT_EQ(record.queue_delay, c.expected) << c.name;
  }
}

TEST(JournalSeedTest, TheRecordSummarisesTheDecision) {
  const command::SessionCommandEnvelope envelope{ids::SessionId{9}, ids::Timestamp{3}, command::ClaimControl{},
                                                 ids::ReceiptTarget{5}};
  JournalSeed seed{envelope.received_at, CommandSummary::of(envelope), 12, ids::Timestamp{8},
                   ids::WorkspaceRevision{4}};
  outcome::Decision decision;
  decision.receipts.push_back({ids::ReceiptTarget{5}, outcome::ReceiptOutcome{}});
  decision.settlements.push_back({ids::EffectId{2}, outcome::settlement::Recycle{}});
  decision.fail(outcome::FatalReason::identity_space_exhausted("EffectId"));
  const TurnCounts counts{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

  auto record = seed.finalize(decision, disposition::ReducerFatal{}, measured::Micros{30}, ids::WorkspaceRevision{6},
                              PolicyEpochs{}, counts);

  EXPECT_EQ(record.sequence, 12U);
  EXPECT_EQ(record.command.kind, "ClaimControl");
  EXPECT_EQ(record.command.session, ids::SessionId{9});
  ASSERT_EQ(record.outcome.receipts.size(), 1U);
  EXPECT_EQ(record.outcome.receipts[0].first, ids::ReceiptTarget{5});
  EXPECT_EQ(record.outcome.fatal, outcome::FatalReason::identity_space_exhausted("EffectId"));
  ASSERT_EQ(record.settlements.size(), 1U);
  EXPECT_EQ(record.settlements[0].kind, "Recycle");
  EXPECT_EQ(record.queue_delay, Measured{measured::Micros{5}});
  EXPECT_EQ(record.reduce, Measured{measured::Micros{30}});
  EXPECT_EQ(record.workspace_before, ids::WorkspaceRevision{4});
  EXPECT_EQ(record.workspace_after, ids::WorkspaceRevision{6});
  EXPECT_EQ(record.counts, counts);
  EXPECT_EQ(name_of(record.disposition), "ReducerFatal");
}

}  // namespace
}  // namespace tavric_host_control::journal
