// The secure desktop's changes and the input authority's quarantine, served
// through the real pipeline.
#include "host-control/actor/host_policy.h"
#include "host-control/actor/testing/reducer_harness.h"

#include <array>

namespace tavric_host_control::actor {
namespace {

using namespace testing;
using model::stream::SourceClaim;
using model::stream::SourceSel;

void put_row(Harness& h, std::uint32_t sid, model::stream::StreamPhase phase) {
  h.state.streams.insert_or_assign(
      ids::StreamId{sid}, model::stream::StreamRecord{std::nullopt, SourceSel::window(sid), std::move(phase), "w",
                                                      ids::StreamId{sid}, ids::Generation{1}});
}

SourceClaim claim_of(std::uint32_t sid) { return SourceClaim::of(SourceSel::window(sid)); }

outcome::Decision secure_change(Harness& h, bool active, std::uint64_t receipt) {
  return h.serve(LifecycleEnvelope{command::SecureDesktopChanged{active},
                                   command::CommandOutcomeTarget{ids::ReceiptTarget{receipt}}});
}

bool receipt_committed(const outcome::Decision& decision, std::uint64_t receipt) {
  return std::any_of(decision.receipts.begin(), decision.receipts.end(), [&](const auto& answered) {
    return answered.first.value() == receipt && answered.second.kind == outcome::ReceiptOutcome::Kind::Committed;
  });
}

std::optional<bool> secure_status(const outcome::Decision& decision) {
  std::optional<bool> last;
  for (const auto& publication : decision.publications) {
    if (const auto* status = std::get_if<outcome::publication::HostStatus>(&publication)) last = status->secure_desktop;
  }
  return last;
}

template <typename R>
std::vector<R> issued_requests(const outcome::Decision& decision) {
  std::vector<R> out;
  for (const auto& issued : decision.effects) {
    if (const auto* request = std::get_if<R>(&issued.request)) out.push_back(*request);
  }
  return out;
}

const std::optional<ids::ReadinessEpisodeId>& secure_episode_of(const Harness& h, std::uint32_t sid) {
  return h.state.streams.at(ids::StreamId{sid}).phase.get_if<ph::SecureResuming>()->episode;
}

// Running row 2, paused row 3, resuming row 5 and a starting row 6: the
// secure desktop coming up tells the three chains its epoch and hides row 2;
// going away sends 2 to a secure resume and asks each chain for a key frame.
TEST(SecureDesktop, ItsChangesTellEveryChainAndRememberTheRowsItHid) {
  Harness h;
  make_primary_active(h);
  put_row(h, 2, ph::Active{claim_of(2), ids::ChainLease{2}, true});
  put_row(h, 3, ph::Paused{claim_of(3), ids::ChainLease{3}, true, model::stream::BackendPauseReason::Minimized});
  put_row(h, 5, ph::Resuming{claim_of(5), ids::ChainLease{5}, ids::ReadinessEpisodeId{50}, true});
  put_row(h, 6, ph::PendingStart{claim_of(6), std::nullopt, std::nullopt, ids::OperationToken{60}, true});
  live_viewer(h, 1, 4);
  h.drain();

  auto up = secure_change(h, true, 70);
  ASSERT_FALSE(up.fatal.has_value());
  EXPECT_TRUE(receipt_committed(up, 70));
  EXPECT_TRUE(h.state.secure_desktop_active);
  EXPECT_EQ(h.state.secure_epoch, ids::SecureEpoch{1});
  EXPECT_EQ(h.state.secure_streams,
            (std::set<std::pair<ids::StreamId, ids::Generation>>{{ids::StreamId{2}, ids::Generation{1}}}));
  EXPECT_EQ(secure_status(up), std::optional<bool>(true));
  const auto told = issued_requests<effect::request::AdvanceChainSecureEpoch>(up);
  ASSERT_EQ(told.size(), 3U);
  for (std::size_t i = 0; i < told.size(); ++i) {
    const std::uint32_t sid = std::array<std::uint32_t, 3>{2, 3, 5}[i];
    EXPECT_EQ(told[i], (effect::request::AdvanceChainSecureEpoch{ids::ChainLease{sid}, ids::StreamId{sid},
                                                                 ids::Generation{1}, ids::SecureEpoch{1}}));
  }

  auto again = secure_change(h, true, 71);
  EXPECT_TRUE(receipt_committed(again, 71)) << "no change still commits its receipt";
  EXPECT_TRUE(again.effects.empty());
  EXPECT_EQ(h.state.secure_epoch, ids::SecureEpoch{1});
  h.drain();

  auto down = secure_change(h, false, 72);
  ASSERT_FALSE(down.fatal.has_value());
  EXPECT_TRUE(receipt_committed(down, 72));
  EXPECT_FALSE(h.state.secure_desktop_active);
  EXPECT_EQ(h.state.secure_epoch, ids::SecureEpoch{2});
  EXPECT_TRUE(h.state.secure_streams.empty());
  EXPECT_EQ(secure_status(down), std::optional<bool>(false));
  EXPECT_EQ(secure_episode_of(h, 2), std::nullopt) << "the hidden row resumes once its key frame's episode is known";
  EXPECT_TRUE(h.state.streams.at(ids::StreamId{3}).phase.is<ph::Paused>());
  const auto keys = issued_requests<effect::request::RequestKeyframe>(down);
  ASSERT_EQ(keys.size(), 3U);
  EXPECT_EQ(keys[0], (effect::request::RequestKeyframe{ids::ChainLease{2}, ids::StreamId{2}, ids::Generation{1},
                                                       ids::SecureEpoch{2}, true}));
  EXPECT_FALSE(keys[1].secure_resume);
  EXPECT_FALSE(keys[2].secure_resume);
}

// The key frame's answer gives the resuming row the episode it waits on; a
// failed request keeps the preparation's episode; an answer naming another
// episode or chain changes nothing.
TEST(SecureDesktop, AResumingRowAdoptsItsKeyFramesEpisodeOnce) {
  struct Answer {
    bool failed;
    std::uint64_t lease;
    std::uint64_t episode;
  };
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::uint64_t adopted;
    std::vector<std::string_view> notes;  // of the last answer
  };
  const std::vector<Case> cases{
      {"applied", {{false, 2, 9}}, 9, {}},
      {"failed", {{true, 2, 9}}, 9, {"EffectFailed: secure resume preparation retained"}},
      {"a second episode", {{false, 2, 9}, {false, 2, 10}}, 9, {"secure resume episode"}},
      {"another chain", {{false, 2, 9}, {false, 4, 9}}, 9, {"secure resume episode"}},
  };
  for (const auto& c : cases) {
    Harness h;
    put_row(h, 2, ph::SecureResuming{std::nullopt, claim_of(2), ids::ChainLease{2}, true});
    outcome::Decision last;
    for (const Answer& a : c.answers) {
      const ids::ReadinessEpisodeId episode{a.episode};
      if (a.failed) {
        last = h.serve(effect::Completion{effect::completion::EffectFailed{
            ids::EffectId{80},
            effect::binding::Keyframe{ids::StreamId{2}, ids::Generation{1}, ids::ChainLease{a.lease},
                                      ids::SecureEpoch{0}, episode},
            effect::EffectFailureReason::TaskPanicked}});
      } else {
        last = h.serve(effect::Completion{
            effect::completion::KeyframeRequestApplied{ids::EffectId{80}, ids::StreamId{2}, ids::Generation{1},
                                                       ids::ChainLease{a.lease}, ids::SecureEpoch{0}, episode}});
      }
      ASSERT_FALSE(last.fatal.has_value()) << c.name;
    }
    EXPECT_EQ(secure_episode_of(h, 2), std::optional(ids::ReadinessEpisodeId{c.adopted})) << c.name;
    std::vector<std::string_view> notes;
    notes.reserve(last.diagnostics.size());
    for (const auto& note : last.diagnostics) notes.push_back(note.text);
    for (std::string_view note : c.notes) {
      EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end()) << c.name << ": " << note;
    }
  }
}

outcome::Decision quarantine_fact(Harness& h, ids::AuthorityEpoch epoch, command::InputQuarantineCause cause) {
  return h.serve(LifecycleEnvelope{command::InputAuthorityQuarantined{epoch, cause}, std::nullopt});
}

bool has_note(const outcome::Decision& decision, std::string_view text) {
  return std::any_of(decision.diagnostics.begin(), decision.diagnostics.end(),
                     [&](const auto& note) { return note.text == text; });
}

// A stale fact changes nothing; a current one quarantines and mints one
// recovery, a second keeps the first cause; only the recovery's own answer
// restores the authority and hands the runtime its commit.
TEST(InputQuarantine, OneRecoveryPerEpochAndOnlyItsOwnAnswerEndsIt) {
  using Cause = command::InputQuarantineCause;
  Harness h;
  make_stable(h, 1);
  const ids::AuthorityEpoch epoch = h.state.control.authority_epoch;

  auto stale = quarantine_fact(h, ids::AuthorityEpoch{epoch.value() + 1}, Cause::WorkerFailed);
  EXPECT_TRUE(has_note(stale, "stale input quarantine epoch"));
  EXPECT_FALSE(h.state.input_recovery.quarantined);
  EXPECT_TRUE(stale.effects.empty());

  auto fact = quarantine_fact(h, epoch, Cause::NeutralizationFailed);
  const auto minted = issued_requests<effect::request::RecoverInputAuthority>(fact);
  ASSERT_EQ(minted.size(), 1U);
  EXPECT_EQ(minted[0].authority_epoch, epoch);
  const ids::EffectId recovery = fact.effects.at(0).id;
  EXPECT_TRUE(h.state.input_recovery.quarantined);
  EXPECT_EQ(h.state.input_recovery.cause, Cause::NeutralizationFailed);
  EXPECT_EQ(h.state.input_recovery.recovery, std::optional(recovery));

  auto second = quarantine_fact(h, epoch, Cause::RetirementFailed);
  EXPECT_TRUE(second.effects.empty()) << "no second recovery under one epoch";
  EXPECT_EQ(h.state.input_recovery.cause, Cause::NeutralizationFailed);

  auto foreign = h.serve(
      effect::Completion{effect::completion::InputAuthorityRecovered{ids::EffectId{recovery.value() + 100}, epoch}});
  EXPECT_TRUE(has_note(foreign, "stale input recovery owner"));
  EXPECT_TRUE(h.state.input_recovery.quarantined);
  const outcome::Settlement accepted{recovery, outcome::settlement::InputRecovered{}};
  EXPECT_EQ(std::count(foreign.settlements.begin(), foreign.settlements.end(), accepted), 0);

  auto own = h.serve(effect::Completion{effect::completion::InputAuthorityRecovered{recovery, epoch}});
  EXPECT_FALSE(h.state.input_recovery.quarantined);
  EXPECT_EQ(std::count(own.settlements.begin(), own.settlements.end(), accepted), 1);
}

// A quarantine left waiting under an old epoch is recovered under the new
// one as soon as a turn moves the authority epoch.
TEST(InputQuarantine, AMovedAuthorityEpochMintsTheRecoveryUnderTheNewEpoch) {
  Harness h;
  const ids::AuthorityEpoch old_epoch = h.state.control.authority_epoch;
  h.state.input_recovery = model::host::InputRecovery{true, ids::AuthorityEpoch{old_epoch.value() + 7},
                                                      command::InputQuarantineCause::WorkerFailed, std::nullopt};
  live_viewer(h, 1, 4);
  const ids::AuthorityEpoch now_epoch = h.state.control.authority_epoch;
  ASSERT_NE(now_epoch, old_epoch) << "the admitted controller moved the epoch";
  EXPECT_EQ(h.state.input_recovery.authority_epoch, now_epoch);
  auto minted = h.take<effect::request::RecoverInputAuthority>();
  ASSERT_TRUE(minted.has_value());
  EXPECT_EQ(minted->second.authority_epoch, now_epoch);
  EXPECT_EQ(h.state.input_recovery.recovery, std::optional(minted->first));
}

}  // namespace
}  // namespace tavric_host_control::actor
