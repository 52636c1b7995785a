// Debug forms of every record in command.h, value-initialised: the name
// and every field, in declaration order.
#include "host-control/command/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-control/debug/print.h"
#include "host-control/debug/testing.h"

namespace tavric_host_control::command {
namespace {

// Whole strings are compared, which covers what the compile-time check in print cannot: the
// spelling of the field names, and the order on toolchains where OrderCheckable is false.
// Renaming, adding or moving a field means changing the text here too.
TEST(CommandDebugFormTest, EveryRecordPrintsEachFieldOnceInOrder) {
  // The vectors are compared by length and position as well as by text, so an added, dropped or
  // moved alternative fails even when every single form is right.
  EXPECT_EQ(
      debug::testing::alternative_forms<SessionCommand>(),
      (std::vector<std::string>{
          "ClaimControl",
          "SessionVisibilityChanged { visible: false }",
          "StreamVisibilityChanged { sid: StreamId(0), generation: Generation(0), visible: false }",
          "CapabilityLatched { wire_multistream_latched: false, advertised_max_streams: 0 }",
          "ListCatalog",
          "SetPrimarySource { source: SourceRequest { kind: \"\", id: 0 } }",
          "AddStream { op: ClientOperationId(\"\"), source: SourceRequest { kind: \"\", id: 0 } }",
          "SwapStream { op: ClientOperationId(\"\"), sid: StreamId(0), source: SourceRequest { kind: \"\", id: 0 } }",
          "RemoveStream { op: ClientOperationId(\"\"), sid: StreamId(0) }",
          "SetSubscription { op: ClientOperationId(\"\"), raw_sids: [] }",
          "SetFocus { op: ClientOperationId(\"\"), sid: StreamId(0) }",
          "SetPrimaryCapture { op: ClientOperationId(\"\"), enabled: false }",
      }));
  // Adjacent literals join into one string, so the five pieces of AdmitSession are a single
  // element. A comma between two pieces would split it and shift everything after it. Words such
  // as Expired and TransportEnded come from value-initialised fields, so a different default
  // changes them.
  EXPECT_EQ(
      debug::testing::alternative_forms<LifecycleCommand>(),
      (std::vector<std::string>{
          "AdmitSession { session: SessionId(0), admission: VerifiedAdmission { connection: ConnectionId(0), "
          "authorization_incarnation: AuthorizationIncarnation(0), authorization_revision: AuthorizationRevision(0), "
          "principal: PrincipalKey(\"\"), permissions: PermissionSet { may_receive_media: false, may_act: false, "
          "may_enumerate_catalog: false, may_claim_control: false }, grant_binding: Direct }, startup: None, slot: "
          "SessionSlotPermit { slot: 0 }, task: SessionTaskLease(0) }",
          "AuthorizationChanged { session: SessionId(0), authorization_incarnation: AuthorizationIncarnation(0), "
          "expected_revision: AuthorizationRevision(0), next_revision: AuthorizationRevision(0), transition: Revoked { "
          "reason: Expired } }",
          "SessionEnded { session: SessionId(0), cause: TransportEnded }",
          "HostStop",
          "PrimaryMaintenance",
          "SecureDesktopChanged { active: false }",
          "InputAuthorityQuarantined { authority_epoch: AuthorityEpoch(0), cause: PhysicalResultUnknown }",
          "HostShutdown",
      }));
  // The startup inside a value-initialised AdmitSession is None, so the forms of its alternatives
  // never appear in the list above and are compared here.
  EXPECT_EQ(debug::testing::alternative_forms<SessionStartup>(),
            (std::vector<std::string>{
                "NativeSelectedSource { startup: NativeCaptureStartup { reservation: 0, initial_bps: 0 } }",
                "SelectedSource",
            }));
  // The envelope is not an alternative of either command variant, so it is printed directly. A
  // value-initialised variant holds its first alternative, which is why command shows ClaimControl
  // and outcome shows ReplyTarget.
  EXPECT_EQ(debug::to_string(SessionCommandEnvelope{}),
            "SessionCommandEnvelope { session: SessionId(0), received_at: Timestamp(0), command: ClaimControl, "
            "outcome: ReplyTarget(0) }");
  // This is the same text as inside AdmitSession above, so a record reads alike on its own and
  // nested.
  EXPECT_EQ(debug::to_string(VerifiedAdmission{}),
            "VerifiedAdmission { connection: ConnectionId(0), authorization_incarnation: AuthorizationIncarnation(0), "
            "authorization_revision: AuthorizationRevision(0), principal: PrincipalKey(\"\"), permissions: "
            "PermissionSet { may_receive_media: false, may_act: false, may_enumerate_catalog: false, "
            "may_claim_control: false }, grant_binding: Direct }");
  EXPECT_EQ(debug::to_string(NativeCaptureStartup{}), "NativeCaptureStartup { reservation: 0, initial_bps: 0 }");
  // The expected name is the one in the table, Revoked, and not AuthorizationTransition.
  EXPECT_EQ(debug::to_string(AuthorizationTransition{}), "Revoked { reason: Expired }");
}

// Ties kind_name to the printed forms, so that a kind reported on its own can be matched with the
// record name that opens a debug line.
TEST(CommandDebugFormTest, KindNamesAreTheRecordNames) {
  // kind_name is overloaded and cannot be passed by name to a template that has to deduce its
  // type. The parameter type of the lambda picks the overload.
  EXPECT_EQ(debug::testing::alternative_kinds<SessionCommand>([](const SessionCommand& v) { return kind_name(v); }),
            debug::testing::record_names(debug::testing::alternative_forms<SessionCommand>()));
  EXPECT_EQ(debug::testing::alternative_kinds<LifecycleCommand>([](const LifecycleCommand& v) { return kind_name(v); }),
            debug::testing::record_names(debug::testing::alternative_forms<LifecycleCommand>()));
}

}  // namespace
}  // namespace tavric_host_control::command
