// The modes of an actor-mode recovery request and the process's recovery facts.
#include "host/viewer_feedback/feedback/recovery_modes.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "host/policy/key_budget/frame_identity.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::feedback {

namespace {

constexpr std::string_view kRecoveryTarget = "tavric_host::feedback";

bool budgetable(KeyframeReason reason) {
  switch (reason) {
    case KeyframeReason::ClientRequest:
    case KeyframeReason::CarrierOutage:
    case KeyframeReason::BaseLag:
    case KeyframeReason::HostLaneDamage: return true;
    default: return false;
  }
}

bool names_full_key(const LaneKeyRecords& records, std::uint32_t fid, std::uint64_t source_gen) {
  return records.full_key && records.full_key->key_fid == fid && records.full_key->key_source_gen == source_gen;
}

bool within_window(std::uint64_t at_us, std::uint64_t now_us) {
  return now_us >= at_us && now_us - at_us <= kRecoveryEvidenceWindowUs;
}

std::string optional_text(const auto& value) { return value ? debug_text(*value) : std::string("None"); }

}  // namespace

std::string debug_text(const KeyFreshnessFailure& failure) {
  return fmt::format("KeyFreshnessFailure {{ fid: {}, source_gen: {}, at_us: {} }}", failure.fid, failure.source_gen,
                     failure.at_us);
}

std::string debug_text(const DeliveredKeyDiscard& discard) {
  return fmt::format("DeliveredKeyDiscard {{ epoch: {}, source_gen: {}, fid: {}, at_us: {} }}", discard.epoch,
                     discard.source_gen, discard.fid, discard.at_us);
}

RecoverySwitches RecoverySwitches::read() {
  return {platform::env::read("TAVRIC_DC_RECOVERY_BUDGET"), platform::env::read("TAVRIC_WT_CUT_BEFORE_KEY")};
}

RecoveryMode choose_recovery_mode(bool dc_session, KeyframeReason reason, bool game_mode,
                                  const RecoverySwitches& switches) {
  RecoveryMode mode = RecoveryMode::Ordinary;
  if (dc_session && switches.dc_budget.text() == "1") {
    mode = RecoveryMode::DcBudget;
  } else if (!dc_session && reason == KeyframeReason::HostLaneDamage && switches.wt_cut.text() != "0") {
    // Unset, not text or any other value leaves the cut on.
    mode = RecoveryMode::WtCut;
  }
  if (game_mode || !budgetable(reason)) return RecoveryMode::Ordinary;
  return mode;
}

std::optional<KeyFreshnessFailure> key_freshness_evidence(const LaneKeyRecords& records, std::uint64_t now_us) {
  if (!records.freshness || records.third_key_flag) return std::nullopt;
  const KeyFreshnessFailure& failure = *records.freshness;
  if (!within_window(failure.at_us, now_us)) return std::nullopt;
  if (!names_full_key(records, failure.fid, failure.source_gen)) return std::nullopt;
  return failure;
}

std::optional<DeliveredKeyDiscard> delivered_key_discard(const LaneKeyRecords& records, std::uint64_t now_us) {
  if (!records.discard || !records.second_key_flag || records.first_shared_cell) return std::nullopt;
  const DeliveredKeyDiscard& discard = *records.discard;
  if (!within_window(discard.at_us, now_us)) return std::nullopt;
  if (!names_full_key(records, discard.fid, discard.source_gen)) return std::nullopt;
  return discard;
}

std::optional<LaneKeyRecords::CutKey> lane_cut_key(const LaneKeyRecords& records, std::uint32_t epoch) {
  if (!records.cut || records.cut->epoch != epoch) return std::nullopt;
  if (!names_full_key(records, records.cut->fid, records.cut->source_gen)) return std::nullopt;
  return records.cut;
}

LaneKeyRecords key_records_of(const ByteLedger& ledger, std::uint32_t epoch) {
  LaneKeyRecords records;
  records.full_key = ledger.full_key();
  if (!records.full_key) return records;
  const FullKey& key = *records.full_key;
  // The handed key is what a lane-damage request weighs: it stays evidence
  // until the viewer has received it.
  if (const auto handed_us = ledger.key_handed_wall_us()) {
    records.freshness = KeyFreshnessFailure{key.key_fid, key.key_source_gen, *handed_us};
  }
  records.third_key_flag = ledger.feedback().key_delivery.has_value();
  // A decoder the viewer replaced after the key reached it threw the key
  // away; while the key is still queued or in delivery the lane fails and
  // replaces it itself.
  const auto& watch = ledger.feedback().key_decode_watch;
  if (watch && watch->generation_moved) {
    records.second_key_flag = true;
    if (const auto fid = ledger.replaced_fid()) {
      const ByteLedger::CommittedCut cut{epoch, key.key_source_gen, *fid, watch->moved_at_us};
      // A discard that already fed a cut is no longer evidence.
      if (ledger.committed_cut() != cut) {
        records.discard = DeliveredKeyDiscard{epoch, key.key_source_gen, *fid, watch->moved_at_us};
      }
    }
  }
  records.first_shared_cell = ledger.cell_one()->load(std::memory_order_acquire);
  return records;
}

// ---- the process's facts ----

bool RecoveryFacts::primary_owned_elsewhere() {
  // The pin is the host's, held in its chains' tables (the primary's is made
  // when the primary first starts).
  const auto primary = tables_ ? tables_->find(0) : nullptr;
  const bool pinned = primary && primary->measure && primary->measure->pin().has_value();
  return pinned || native_policy_.primary_codec().has_value();
}

std::optional<LaneKeyRecords> RecoveryFacts::lane_records(SessionFeedback& hub, std::uint32_t sid,
                                                          std::uint32_t epoch) {
  SharedLedger ledger = hub.ledger_for(sid, epoch);
  if (!ledger) return std::nullopt;
  auto locked = ledger->lock();
  return key_records_of(locked.ledger, epoch);
}

bool RecoveryFacts::key_settled(std::uint64_t revision) { return !plan_ || plan_->key_settled(revision); }

void RecoveryFacts::note_key_delivered() {
  if (plan_) plan_->note_key_delivered();
}

bool RecoveryFacts::key_size_known(std::uint32_t sid, std::uint64_t source_gen) {
  return tables_ && key_budget::key_size_estimate(*tables_, sid, source_gen).has_value();
}

// ---- one request ----

bool request_recovery(SessionFeedback& hub, RecoveryFacts& facts, std::optional<std::uint32_t> sid_given,
                      std::uint32_t epoch, const KeyProducer& producer, KeyframeReason reason,
                      const std::optional<KeyEvidence>& evidence, std::uint64_t now_us) {
  RecoveryMode mode = choose_recovery_mode(hub.dc_session.load(std::memory_order_acquire), reason,
                                           hub.context().game_mode_on(), RecoverySwitches::read());
  std::unique_ptr<PreparedKey> prepared = producer.prepare(reason, true);
  if (!prepared) return false;
  if (evidence) prepared->attach_evidence(*evidence);
  const std::optional<std::uint32_t> sid = sid_given ? sid_given : prepared->request_sid();
  if (!sid) mode = RecoveryMode::Ordinary;  // no lane to weigh it against

  auto arm = [&prepared] { return std::move(*prepared).arm(); };
  auto post = [&](const std::optional<KeyFreshnessFailure>& failure,
                  const std::optional<DeliveredKeyDiscard>& discard) {
    if (*sid == 0 && facts.primary_owned_elsewhere()) return arm();
    std::unique_ptr<PreparedRecovery> back =
        hub.recovery_queue().post_recovery_request(*sid, epoch, std::move(prepared));
    if (back) {
      // No consumer, or the queue is full: the caller arms its own key.
      prepared.reset(static_cast<PreparedKey*>(back.release()));
      return arm();
    }
    TAVRIC_INFO(kRecoveryTarget, "DC recovery budget request posted", {"sid", *sid}, {"epoch", epoch},
                {"reason", static_cast<unsigned>(reason)}, {"failure", optional_text(failure)},
                {"discard", optional_text(discard)});
    return true;
  };

  switch (mode) {
    case RecoveryMode::Ordinary: return arm();
    case RecoveryMode::DcBudget: {
      if (reason != KeyframeReason::HostLaneDamage) return post(std::nullopt, std::nullopt);
      const auto records = facts.lane_records(hub, *sid, epoch);
      if (auto failure = records ? key_freshness_evidence(*records, now_us) : std::nullopt) {
        prepared->attach_freshness_failure(*failure);
        return post(failure, std::nullopt);
      }
      TAVRIC_INFO(kRecoveryTarget,
                  "DC recovery budget request withheld — no key-freshness evidence on the lane ledger; armed "
                  "ordinarily",
                  {"sid", *sid}, {"epoch", epoch}, {"reason", static_cast<unsigned>(reason)});
      return arm();
    }
    case RecoveryMode::WtCut: break;
  }

  const auto records = facts.lane_records(hub, *sid, epoch);
  const auto discard = records ? delivered_key_discard(*records, now_us) : std::nullopt;
  if (const auto cut = records ? lane_cut_key(*records, epoch) : std::nullopt) {
    if (cut->plan_revision && !facts.key_settled(*cut->plan_revision)) {
      prepared->attach_plan_revision(*cut->plan_revision);
      return arm();
    }
    TAVRIC_INFO(kRecoveryTarget, "WT cut before key re-ask — the cut's key was coded but never handed; new key",
                {"sid", *sid}, {"epoch", epoch},
                {"plan_revision", cut->plan_revision ? std::to_string(*cut->plan_revision) : std::string("None")},
                {"reason", static_cast<unsigned>(reason)});
    return arm();
  }
  const std::optional<std::uint64_t> generation = prepared->unit_generation();
  const bool estimate = generation && facts.key_size_known(*sid, *generation);
  if (discard && estimate) {
    prepared->attach_delivered_discard(*discard);
    return post(std::nullopt, discard);
  }
  TAVRIC_INFO(
      kRecoveryTarget, "WT cut-before-key request armed ordinarily — no delivered-key discard or no key-size estimate",
      {"sid", *sid}, {"epoch", epoch}, {"discard", optional_text(discard)},
      {"estimate", estimate ? std::string("Some") : std::string("None")}, {"reason", static_cast<unsigned>(reason)});
  return arm();
}

bool ActorRecoverySteps::request_actor_recovery_evidence(std::uint32_t epoch, const KeyProducer& producer,
                                                         KeyframeReason reason,
                                                         const std::optional<KeyEvidence>& evidence) {
  return request_recovery(hub_, *hub_.context_.recovery_facts, std::nullopt, epoch, producer, reason, evidence,
                          media_core::frame::wallclock_us());
}

}  // namespace tavric_host::feedback
