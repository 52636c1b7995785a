// The vocabulary that crosses the actor's boundary: command classes and
// reply identities, refusal and wire-reason names, session end causes.
#include "host-control/outcome/outcome.h"

#include <gtest/gtest.h>

#include "host-control/command/command.h"
#include "host-control/effect/effect.h"
#include "host-control/values/model/session/session.h"

namespace tavric_host_control {
namespace {

using namespace command;
using ids::ClientOperationId;

TEST(VocabularyTest, CommandClassFollowsTheVariantAlone) {
  const ClientOperationId op("op-1");
  EXPECT_EQ(class_of(ListCatalog{}), CommandClass::Intent) << "asks for data, still an intent";
  EXPECT_EQ(class_of(SetPrimarySource{}), CommandClass::Intent);
  EXPECT_EQ(class_of(SetFocus{op, ids::StreamId{1}}), CommandClass::Request) << "only moves focus, still a request";

  EXPECT_EQ(reply_identity(ClaimControl{}), std::nullopt);
  EXPECT_EQ(reply_identity(ListCatalog{}), std::nullopt);
  EXPECT_EQ(reply_identity(SetPrimarySource{}), std::nullopt);
  EXPECT_EQ(reply_identity(AddStream{op, {}}), (ReplyIdentity{op, ReplyClass::AddOrRemove}));
  EXPECT_EQ(reply_identity(RemoveStream{op, ids::StreamId{2}}), (ReplyIdentity{op, ReplyClass::AddOrRemove}));
  EXPECT_EQ(reply_identity(SwapStream{op, ids::StreamId{2}, {}}), (ReplyIdentity{op, ReplyClass::SwapOrFocus}));
  EXPECT_EQ(reply_identity(SetFocus{op, ids::StreamId{2}}), (ReplyIdentity{op, ReplyClass::SwapOrFocus}));
  EXPECT_EQ(reply_identity(SetSubscription{op, {1, 4'294'967'295u}}),
            (ReplyIdentity{op, ReplyClass::SubscriptionOrCapture}));
  EXPECT_EQ(static_cast<int>(ReplyClass::SubscriptionOrCapture), 2);
}

TEST(VocabularyTest, RefusalsAndWireReasonsRoundTripByExactName) {
  for (std::size_t i = 0; i < outcome::kRefusalCount; ++i) {
    const auto refusal = static_cast<outcome::Refusal>(i);
    const std::string name(outcome::name_of(refusal));
    EXPECT_EQ(outcome::to_json(refusal), "\"" + name + "\"");
    EXPECT_EQ(outcome::refusal_from_name(name), refusal);
  }
  for (std::size_t i = 0; i < outcome::kWireReasonCount; ++i) {
    const auto reason = static_cast<outcome::WireReason>(i);
    EXPECT_EQ(outcome::wire_reason_from_name(outcome::name_of(reason)), reason);
  }
  EXPECT_EQ(outcome::to_json(outcome::Refusal::NotController), "\"NotController\"");
  EXPECT_EQ(outcome::to_json(outcome::WireReason::ReconcileTimeout), "\"ReconcileTimeout\"");
  EXPECT_EQ(outcome::name_of(outcome::Refusal::OutcomeMismatch), "OutcomeMismatch");
  EXPECT_EQ(outcome::refusal_from_name("notcontroller"), std::nullopt) << "case matters";
}

TEST(VocabularyTest, ViewerCodes) {
  EXPECT_EQ(outcome::viewer_code(outcome::WireReason::AlreadyOpen), "already_open");
  EXPECT_EQ(outcome::viewer_code(outcome::WireReason::NoMultistreamWire), "no_multistream_wire");
  EXPECT_EQ(outcome::viewer_code(outcome::WireReason::Unsupported), "unsupported");
  const outcome::StreamAck ack{ClientOperationId("a"), true, {ids::StreamId{1}}, std::nullopt};
  EXPECT_EQ(outcome::viewer_code_of(ack.reason), "") << "no reason, empty code";
}

TEST(VocabularyTest, SessionEndCauseForms) {
  using model::session::AuthorizationEndReason;
  using model::session::SessionEndCause;
  using model::session::SessionRootEndReason;
  EXPECT_EQ(SessionEndCause::authorization(AuthorizationEndReason::Quarantined).to_json(),
            "{\"Authorization\":\"Quarantined\"}");
  EXPECT_EQ(SessionEndCause::logout().to_json(), "\"Logout\"");
  EXPECT_EQ(SessionEndCause::session_root(SessionRootEndReason::MediaEnded).to_json(),
            "{\"SessionRoot\":\"MediaEnded\"}");
  EXPECT_EQ(SessionEndCause::session_root(SessionRootEndReason::MediaEnded).diagnostic(), "SessionRoot(MediaEnded)");
  EXPECT_EQ(model::session::to_json(AuthorizationEndReason::GrantRevoked), "\"GrantRevoked\"");
  EXPECT_NE(SessionEndCause::session_root(SessionRootEndReason::MediaEnded),
            SessionEndCause::session_root(SessionRootEndReason::ControlEnded));
}

TEST(VocabularyTest, DeadlineOwnerAndActivityJson) {
  EXPECT_EQ(effect::to_json(effect::owner::RemoveBound{ids::StreamId{1}, ids::Generation{2}, ids::EffectId{3}}),
            "{\"RemoveBound\":{\"sid\":1,\"generation\":2,\"effect\":3}}");
  EXPECT_EQ(effect::to_json(effect::owner::Subscription{ids::SessionId{9}, ids::SubscriptionGeneration{4}}),
            "{\"Subscription\":{\"session\":9,\"generation\":4}}");
  EXPECT_EQ(model::stream::ChainActivity::running().to_json(), "\"Running\"");
  EXPECT_EQ(model::stream::ChainActivity::paused(model::stream::BackendPauseReason::NotVisible).to_json(),
            "{\"Paused\":\"NotVisible\"}");
}

TEST(VocabularyTest, AppliedLanesDifferByEpochAlone) {
  const effect::AppliedLaneTuple a{ids::SessionId{1}, ids::StreamId{2}, ids::Generation{3}, ids::EgressLaneEpoch{4}};
  effect::AppliedLaneTuple b = a;
  b.lane_epoch = ids::EgressLaneEpoch{5};
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavric_host_control
