/*
 * Fills in records from several namespaces by hand and compares their complete debug text. Each
 * case goes through debug::to_string, which hands the value to value() and from there to the
 * operator of the record. Together they exercise nesting, variants, empty and set optionals, lists
 * and bare names with values other than the defaults.
 */
#include "host-control/debug/print.h"

#include <gtest/gtest.h>

#include "host-control/command/command.h"
#include "host-control/effect/effect.h"
#include "host-control/notification/notification.h"
#include "host-control/outcome/outcome.h"

namespace tavric_host_control {
namespace {

TEST(DebugFormTest, RecordsPrintTheirNameAndFieldsInBraces) {
  // Declared as the variant and not as AddStream, so the comparison also shows that the wrapper
  // leaves no trace in the text.
  const command::SessionCommand add =
      command::AddStream{ids::ClientOperationId("a1"), model::stream::SourceRequest{"window", 7}};
  EXPECT_EQ(debug::to_string(add),
            "AddStream { op: ClientOperationId(\"a1\"), source: SourceRequest { kind: \"window\", id: 7 } }");
  EXPECT_EQ(debug::to_string(command::SessionCommand{command::ClaimControl{}}), "ClaimControl")
      << "unit variants by name";

  // The nullopt is the episode, which must print as None and not be left out.
  const notification::BackendNotificationEnvelope note{
      ids::NotificationSourceId{3}, ids::NotificationSequence{9},
      notification::ChainBinding{ids::StreamId{1}, ids::Generation{2}, ids::ChainLease{4}}, std::nullopt,
      notification::ChainPauseStateChanged{
          model::stream::ChainActivity::paused(model::stream::BackendPauseReason::NotVisible)}};
  EXPECT_EQ(debug::to_string(note),
            "BackendNotificationEnvelope { source: NotificationSourceId(3), sequence: NotificationSequence(9), "
            "binding: Chain { sid: StreamId(1), generation: Generation(2), lease: ChainLease(4) }, episode: None, "
            "event: ChainPauseStateChanged { activity: Paused(NotVisible) } }");

  // Completion, like its binding, prints only the alternative it holds.
  const effect::Completion failed = effect::completion::EffectFailed{
      ids::EffectId{5}, effect::binding::Recover{ids::AuthorityEpoch{2}}, effect::EffectFailureReason::TaskPanicked};
  EXPECT_EQ(debug::to_string(failed),
            "EffectFailed { effect: EffectId(5), binding: Recover { authority_epoch: AuthorityEpoch(2) }, reason: "
            "TaskPanicked }");

  // The empty braces give "sids: []", and the bare TooMany becomes a set optional, hence
  // Some(TooMany).
  const outcome::Reply ack = outcome::StreamAck{ids::ClientOperationId("r"), false, {}, outcome::WireReason::TooMany};
  EXPECT_EQ(debug::to_string(ack),
            "StreamAck { op: ClientOperationId(\"r\"), ok: false, sids: [], reason: Some(TooMany) }");
}

}  // namespace
}  // namespace tavric_host_control
