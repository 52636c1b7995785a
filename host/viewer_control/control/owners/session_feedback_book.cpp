#include "host/viewer_control/control/owners/session_feedback_book.h"

#include <cassert>
#include <chrono>

#include "host/policy/adaptive/decoded.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/chroma_resume/browser_recovery.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_feedback/dc_outage/request_hole.h"
#include "host/viewer_feedback/dc_repair/handle.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"

namespace tavric_host::control::owners {

namespace {

using Steady = std::chrono::steady_clock;

class RegistryRecoveryFacts final : public ChainRecoveryFacts {
 public:
  RegistryRecoveryFacts(std::shared_ptr<chain_facts::SinkTable> sinks, native_policy::Policy native_policy)
      : sinks_(std::move(sinks)), native_policy_(std::move(native_policy)) {}
  bool owner_managed(std::uint32_t sid) override {
    if (native_primary(sid)) return false;
    const auto owner = owner_of(sid);
    return owner && owner->managed();
  }
  bool reference_episode_open(std::uint32_t sid) override {
    if (native_primary(sid)) return false;
    const auto owner = std::dynamic_pointer_cast<chain_facts::ChainRecovery>(owner_of(sid));
    return owner && owner->owner().reference_episode_open();
  }
  void viewer_fact_observed(std::uint32_t sid, const ViewerDecoderFact& fact) override {
    if (native_primary(sid)) return;
    const auto owner = owner_of(sid);
    if (!owner) return;
    recovery_publication::LaneFacts facts;
    facts.dgen = fact.dgen;
    if (fact.dfid) facts.last = *fact.dfid;
    owner->viewer_fact_observed(fact.reporter_id, fact.epoch, fact.decoded_source_generation, facts,
                                /*reference=*/false, fact.wallclock_us);
  }

 private:
  // Stream 0 is the native RTP path's while a native policy is live; its
  // recovery is not the chain owner's then.
  bool native_primary(std::uint32_t sid) const { return sid == 0 && native_policy_.primary_codec().has_value(); }
  std::shared_ptr<chain_facts::RecoveryOwner> owner_of(std::uint32_t sid) const {
    return sinks_ ? sinks_->recovery_owner(sid) : nullptr;
  }

  std::shared_ptr<chain_facts::SinkTable> sinks_;
  native_policy::Policy native_policy_;
};

dc_capacity::UnitId unit_of(std::uint64_t key) {
  const auto fid = static_cast<std::uint32_t>(key >> 32);
  return (key & 1) != 0 ? dc_capacity::UnitId::chroma(fid) : dc_capacity::UnitId::media(fid);
}

std::optional<ReceiptRefusal> receipt_refusal_of(std::optional<wt_probe_diag::ReceiptRefusal> r) {
  if (!r) return std::nullopt;
  switch (*r) {
    case wt_probe_diag::ReceiptRefusal::NoWindow: return ReceiptRefusal::no_window;
    case wt_probe_diag::ReceiptRefusal::WrongWindow: return ReceiptRefusal::wrong_window;
    case wt_probe_diag::ReceiptRefusal::UnknownUnit: return ReceiptRefusal::unknown_unit;
    case wt_probe_diag::ReceiptRefusal::Duplicate: return ReceiptRefusal::duplicate;
    case wt_probe_diag::ReceiptRefusal::NonMonotonicTime: return ReceiptRefusal::non_monotonic_time;
  }
  return ReceiptRefusal::wrong_window;
}

class HandleOutageRepair final : public OutageRepairOwner {
 public:
  explicit HandleOutageRepair(std::shared_ptr<dc_repair::Handle> handle)
      : handle_(std::move(handle)), identity_(handle_->identity()) {}
  std::uint32_t sid() const override { return identity_.sid; }
  std::uint32_t epoch() const override { return identity_.epoch; }
  std::uint64_t source_generation() const override { return identity_.source_gen; }
  std::optional<std::string> outage_generation_refusal(std::uint64_t wire_gen) override {
    return handle_->outage_generation_refusal(wire_gen);
  }
  HoleOutcome outage_application_hole_check(std::uint64_t wire_gen, std::uint32_t seq,
                                            const KeyRequestFacts& facts) override {
    dc_repair::HoleApplication record{.value = facts.decoder_generation()};
    if (facts.reference && facts.reference->dfid != 0) record.dfid = facts.reference->dfid;
    dc_repair::HoleCheck check = handle_->outage_application_hole_check(wire_gen, seq, record);
    switch (check.kind) {
      case dc_repair::HoleCheck::Kind::known: return HoleOutcome{.check = HoleCheck::covered};
      case dc_repair::HoleCheck::Kind::applied: return HoleOutcome{.check = HoleCheck::accepted};
      case dc_repair::HoleCheck::Kind::refused: break;
    }
    return HoleOutcome{.check = HoleCheck::refused, .why = std::move(check.why)};
  }
  std::optional<std::uint32_t> recovery_fid(std::uint64_t wire_gen, std::uint32_t seq) override {
    return handle_->recovery_fid(wire_gen, seq);
  }

 private:
  std::shared_ptr<dc_repair::Handle> handle_;
  dc_repair::Identity identity_;
};

}  // namespace

std::shared_ptr<OutageRepairOwner> handle_outage_repair(std::shared_ptr<dc_repair::Handle> handle) {
  if (!handle) return nullptr;
  return std::make_shared<HandleOutageRepair>(std::move(handle));
}

std::shared_ptr<ChainRecoveryFacts> chain_recovery_facts(std::shared_ptr<chain_facts::SinkTable> sinks,
                                                         native_policy::Policy native_policy) {
  return std::make_shared<RegistryRecoveryFacts>(std::move(sinks), std::move(native_policy));
}

SessionFeedbackBook::SessionFeedbackBook(FeedbackBookParts parts) : parts_(std::move(parts)) {
  assert(parts_.hub != nullptr);
}

std::expected<void, std::string> SessionFeedbackBook::apply_link_fb(const input::ClientMessage::LinkFeedback& r) {
  const auto applied = parts_.hub->lane_reports().apply_link_fb(feedback::LinkFbReport{.sid = r.sid,
                                                                                       .epoch = r.epoch,
                                                                                       .pts = r.pts,
                                                                                       .rfid = r.rfid,
                                                                                       .seq = r.seq,
                                                                                       .dfid = r.dfid,
                                                                                       .dcount = r.dcount,
                                                                                       .dgen = r.dgen});
  if (!applied) return std::unexpected(applied.error().diagnostic());
  return {};
}

std::optional<std::uint32_t> SessionFeedbackBook::lane_epoch(std::uint32_t sid) {
  const auto epochs = parts_.hub->epochs();
  const auto it = epochs.find(sid);
  if (it == epochs.end()) return std::nullopt;
  return it->second;
}

ReceiptAbilities SessionFeedbackBook::receipt_abilities() {
  const feedback::SessionFeedback& hub = *parts_.hub;
  return ReceiptAbilities{.wt_probe = hub.capabilities().wt_probe_capable(),
                          .dc_probe = hub.capabilities().dc_probe_capable(),
                          .wt_frame_probe = hub.capabilities().wt_frame_probe_capable(),
                          .wt_single_mixed = hub.capabilities().wt_single_mixed_receipts(),
                          .mixed_chroma = hub.capabilities().mixed_chroma_receipts(),
                          .wt_single_mixed_switch = feedback::wt_single_mixed_tracking_enabled(),
                          .mixed_chroma_switch = feedback::mixed_frame_tracking_enabled()};
}

std::expected<void, ReceiptRefusal> SessionFeedbackBook::probe_receipt(std::uint32_t sid, std::uint32_t epoch,
                                                                       std::uint32_t id, std::uint16_t seq,
                                                                       std::uint64_t recv_us) {
  const auto refused = parts_.hub->with_wt_probe([&](wt_probe_diag::ProbeReceipts& receipts) {
    return receipts.receipt({sid, epoch, id}, seq, recv_us, Steady::now());
  });
  if (const auto why = receipt_refusal_of(refused)) return std::unexpected(*why);
  return {};
}

bool SessionFeedbackBook::observe_late_probe_receipt(std::uint32_t sid, std::uint32_t epoch, std::uint32_t id,
                                                     std::uint16_t seq, std::uint64_t /*recv_us*/) {
  return parts_.hub->probe_budget().with_wt_capacity_budget([&](wt_probe_diag::WtCapacityBudget& budget) {
    return budget.observe_late_receipt({sid, epoch, id}, seq);
  });
}

void SessionFeedbackBook::capacity_marker_receipt(CapacityLane lane, std::uint32_t sid, std::uint32_t epoch,
                                                  std::uint32_t id, std::uint16_t seq, std::uint64_t recv_us) {
  parts_.hub->explicit_probes().receipt_explicit_capacity_marker(
      {sid, epoch, id}, seq, recv_us, lane == CapacityLane::wt_frame, lane == CapacityLane::wt_single, Steady::now());
}

std::optional<std::uint64_t> SessionFeedbackBook::credit_capacity_receipt(std::uint32_t sid, std::uint32_t epoch,
                                                                          std::uint64_t key, std::uint64_t recv_us) {
  return parts_.hub->capacity_units().credit_capacity_receipt(sid, epoch, unit_of(key), recv_us, Steady::now());
}

void SessionFeedbackBook::observe_late_capacity_receipt(std::uint32_t sid, std::uint32_t epoch, std::uint64_t key) {
  parts_.hub->probe_budget().observe_dc_late_receipt(sid, epoch, false, 0, unit_of(key));
}

std::optional<bool> SessionFeedbackBook::video_permitted(std::uint32_t sid, std::uint32_t epoch) {
  const feedback::VideoPermission hook = parts_.hub->video_permission().get();
  if (!hook) return std::nullopt;
  return hook(sid, epoch);
}

bool SessionFeedbackBook::chroma_recovery(ChromaRecovery kind, std::uint32_t sid, std::uint32_t epoch,
                                          std::uint64_t token, std::uint32_t seq_or_rev) {
  if (parts_.chroma) return parts_.chroma->request(kind, sid, epoch, token, seq_or_rev);
  const auto& book = parts_.hub->context().browser_recovery_book;
  switch (kind) {
    case ChromaRecovery::browser: return book->request(sid, epoch, token, seq_or_rev);
    case ChromaRecovery::watchdog: return book->request_watchdog(sid, epoch, token, seq_or_rev);
    case ChromaRecovery::decoder: return book->request_decoder(sid, epoch, token, seq_or_rev);
  }
  return false;
}

std::expected<std::shared_ptr<OutageRepairOwner>, std::string> SessionFeedbackBook::repair_owner_checked(
    std::string_view session, std::string_view clock, std::string_view lane_inc) {
  auto handle = parts_.hub->repair_owners().repair_owner_checked(session, clock, lane_inc);
  if (!handle) return std::unexpected(std::move(handle.error()));
  std::shared_ptr<OutageRepairOwner> owner =
      parts_.outage_repair ? parts_.outage_repair(*handle) : handle_outage_repair(*handle);
  if (!owner) return std::unexpected(std::string("the lane's repair owner keeps no outage repair"));
  return owner;
}

namespace {
feedback::DcRepairAsk repair_ask(const input::ClientMessage::DcRepair& r) {
  return feedback::DcRepairAsk{.chunk_version = r.chunk_version,
                               .session = r.session,
                               .clock = r.clock,
                               .lane_inc = r.lane_inc,
                               .sid = r.sid,
                               .epoch = r.epoch,
                               .source_gen = r.source_gen,
                               .wire_gen = r.wire_gen,
                               .seq = r.seq,
                               .count = r.count.value_or(0),
                               .missing = r.missing.value_or(std::vector<std::uint16_t>{}),
                               .request = r.request};
}
}  // namespace

std::pair<std::uint16_t, dc_repair::ReplayStart> SessionFeedbackBook::dc_repair_request_whole(
    const input::ClientMessage::DcRepair& request) {
  return parts_.hub->repair_requests().dc_repair_request_whole(repair_ask(request));
}

dc_repair::ReplayStart SessionFeedbackBook::dc_repair_request_versioned(const input::ClientMessage::DcRepair& request) {
  return parts_.hub->repair_requests().dc_repair_request_versioned(repair_ask(request));
}

std::optional<FeedbackBook::RepairClockReply> SessionFeedbackBook::dc_repair_clock(
    const input::ClientMessage::DcRepairClock& request) {
  auto answer =
      parts_.hub->repair_requests().dc_repair_clock(request.session, request.clock, request.lane_inc, request.nonce);
  if (!answer) return std::nullopt;
  return RepairClockReply{.text = feedback::repair_clock_text(*answer), .host_now_us = answer->host_now_us};
}

bool SessionFeedbackBook::queue_repair_answer(std::string_view json) {
  return parts_.hub->carriers().queue_notice(json);
}

bool SessionFeedbackBook::reference_episode_open(std::uint32_t sid) {
  return parts_.chain && parts_.chain->reference_episode_open(sid);
}

void SessionFeedbackBook::receiver_hole_failed(std::uint32_t sid, std::optional<std::uint32_t> epoch,
                                               const dc_outage::RequestHole& hole) {
  parts_.hub->key_requests().receiver_hole_failed(sid, epoch, hole);
}

std::expected<KeyGo, KeyRefusal> SessionFeedbackBook::check_stream(const KeyRequestFacts& facts, std::uint64_t now_us) {
  // The owners answer with their own locks; ask before the book's lock.
  const bool managed = parts_.chain && parts_.chain->owner_managed(facts.sid);
  const bool episode = parts_.chain && parts_.chain->reference_episode_open(facts.sid);
  const Steady::time_point steady_now = Steady::now();
  std::expected<KeyGo, KeyRefusal> answer = std::unexpected(KeyRefusal{.sid = facts.sid});
  std::optional<std::uint32_t> epoch;
  parts_.hub->key_requests().with_key_request(facts.sid, [&](feedback::KeyRequestView& view) {
    StreamKeyState state{.live = view.live_epoch.has_value(), .epoch = view.live_epoch.value_or(0)};
    feedback::KeyRequestRecord* record = view.record;
    state.has_record = view.has_record && record != nullptr;
    if (record != nullptr) {
      state.owner_managed = managed;
      state.decoder_generation = record->decoder_generation ? record->decoder_generation : view.reported_dgen;
      state.allows_reference_recovery = record->allows_reference_recovery;
      state.recovery_in_progress = view.recovery_in_progress;
      state.reference_episode_open = episode;
      state.key_in_delivery = view.key_in_delivery;
      state.decoded_fid = view.reported_dfid;
      if (view.reported_at && *view.reported_at <= steady_now) {
        const auto age = std::chrono::duration_cast<std::chrono::microseconds>(steady_now - *view.reported_at);
        const auto age_us = static_cast<std::uint64_t>(age.count());
        if (age_us <= now_us) state.decoded_at_us = now_us - age_us;
      }
      state.last_request_us = record->last_request_us;
    }
    answer = check_key_request(state, facts, view.multistream, now_us);
    if (record == nullptr) return;
    record->last_request_us = state.last_request_us;
    if (answer && answer->record_facts && facts.decoder_generation()) {
      record->decoder_generation = facts.decoder_generation();
    }
    epoch = view.live_epoch;
  });
  if (!answer) {
    parts_.hub->key_requests().count_key_refusal(static_cast<feedback::KeyRefusalKind>(answer.error().kind));
    return answer;
  }
  // Reports of the viewer's old decoder no longer count as a reference; the
  // chain's owner hears what the viewer's decoder now holds.
  if (answer->record_facts && epoch) {
    const auto& session = parts_.hub->context();
    session.decoded->block_reference_reporter(session.reporter_id, facts.sid, *epoch, true);
    if (parts_.chain) {
      std::optional<std::uint32_t> dfid;
      if (facts.reference && facts.reference->dfid != 0) dfid = facts.reference->dfid;
      parts_.chain->viewer_fact_observed(
          facts.sid, ViewerDecoderFact{.reporter_id = session.reporter_id,
                                       .epoch = *epoch,
                                       .decoded_source_generation = session.decoded->source_generation(facts.sid),
                                       .dgen = facts.decoder_generation(),
                                       .dfid = dfid,
                                       .wallclock_us = now_us});
    }
  }
  return answer;
}

bool SessionFeedbackBook::actor_recovery_attached() {
  return parts_.hub->actor_recovery_slot().actor_recovery_attached();
}

std::shared_ptr<const void> SessionFeedbackBook::retain_producer(std::uint32_t sid) {
  return parts_.hub->actor_recovery_slot().retain_producer(sid);
}

void SessionFeedbackBook::request_actor_recovery_evidence(const RecoveryEvidence& evidence) {
  const auto retained = parts_.hub->actor_recovery_slot().retained_producer(evidence.sid);
  if (!retained) return;
  std::optional<feedback::KeyEvidence> loss;
  if (evidence.recovery_fid) {
    loss =
        feedback::KeyEvidence{.fid = *evidence.recovery_fid, .src_gen = evidence.decoded_source_generation.value_or(0)};
  }
  parts_.hub->actor_recovery().request_actor_recovery_evidence(retained->first, *retained->second,
                                                               feedback::KeyframeReason::ClientRequest, loss);
}

std::optional<std::uint32_t> SessionFeedbackBook::unnamed_loss(const KeyRequestFacts& facts, std::uint64_t now_us) {
  if (parts_.hub->dc_session.load(std::memory_order_acquire)) return std::nullopt;
  return parts_.hub->key_requests().with_unnamed_loss_mark(
      facts.sid, [&](std::optional<std::uint64_t>& last_us) { return admit_unnamed_loss(last_us, facts, now_us); });
}

bool RegistryKeyframes::active(std::uint32_t sid) {
  const auto desc = stream_mgr::get(stream_mgr::StreamId(sid));
  return desc && desc->state.kind == stream_mgr::StreamState::Kind::Active;
}

bool RegistryKeyframes::registered(std::uint32_t sid) { return stream_mgr::get(stream_mgr::StreamId(sid)).has_value(); }

void RegistryKeyframes::force_keyframe(std::uint32_t sid) {
  adaptive::force_zc_keyframe_why("client-request", adaptive::KfTarget::stream(sid), keys_.get(), *count_);
}

}  // namespace tavric_host::control::owners
