#include "host/viewer_feedback/feedback/session_feedback.h"

#include <algorithm>
#include <utility>

#include "host/media/ladder_alloc/session_allocator.h"
#include "host/media/ladder_alloc/split.h"
#include "host/platform/process_ids/process_ids.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/policy/adaptive/decoded.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/chroma_resume/browser_recovery.h"
#include "host/viewer_feedback/feedback/recovery_modes.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::feedback {
StreamFeedback StreamFeedback::fresh(std::uint32_t epoch, std::shared_ptr<tier_select::KeyLedger> keys) {
  StreamFeedback record;
  record.ledger = std::make_shared<LedgerCell>();
  {
    auto locked = record.ledger->lock();
    locked.ledger.set_key_ledger(std::move(keys));
    record.cell_one = locked.ledger.cell_one();
    record.cell_two = locked.ledger.cell_two();
  }
  record.epoch = epoch;
  return record;
}

std::string_view end_notice_name(EndNotice notice) noexcept {
  switch (notice) {
    case EndNotice::LaneNeverOpened: return "LaneNeverOpened";
    case EndNotice::OutboxRefused: return "OutboxRefused";
    case EndNotice::Announced: return "Announced";
  }
  return "unknown";
}

std::shared_ptr<SessionFeedback> SessionFeedback::create(
    chain_ladder::ChainLadders ladders, ladder_alloc::ControllerGen controller_gen,
    std::shared_ptr<std::atomic<std::uint64_t>> last_report_us,
    std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode, std::shared_ptr<RecoveryFacts> recovery_facts,
    std::shared_ptr<adaptive::DecodedFrames> decoded, std::shared_ptr<adaptive::HevcRegistry> hevc,
    std::shared_ptr<adaptive::ChromaOfferRegistry> chroma_offers, std::shared_ptr<chain_facts::SinkTable> fact_sinks) {
  const std::uint64_t id = process_ids::next();
  return std::shared_ptr<SessionFeedback>(new SessionFeedback(
      id, std::move(ladders), std::move(controller_gen), std::move(last_report_us), std::move(game_mode),
      std::move(recovery_facts), std::move(decoded), std::move(hevc), std::move(chroma_offers), std::move(fact_sinks)));
}

SessionFeedback::SessionFeedback(
    std::uint64_t reporter_id, chain_ladder::ChainLadders ladders, ladder_alloc::ControllerGen controller_gen,
    std::shared_ptr<std::atomic<std::uint64_t>> last_report_us,
    std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode, std::shared_ptr<RecoveryFacts> recovery_facts,
    std::shared_ptr<adaptive::DecodedFrames> decoded, std::shared_ptr<adaptive::HevcRegistry> hevc,
    std::shared_ptr<adaptive::ChromaOfferRegistry> chroma_offers, std::shared_ptr<chain_facts::SinkTable> fact_sinks)
    : context_{.reporter_id = reporter_id,
               .created = std::chrono::steady_clock::now(),
               .game_mode = std::move(game_mode),
               .recovery_facts = recovery_facts ? std::move(recovery_facts) : std::make_shared<RecoveryFacts>(),
               .key_ledger = std::make_shared<tier_select::KeyLedger>(),
               .browser_recovery_book = chroma_resume::BrowserRecoveryBook::create(),
               .decoded = decoded ? std::move(decoded) : std::make_shared<adaptive::DecodedFrames>(),
               .hevc =
                   hevc ? std::move(hevc) : std::make_shared<adaptive::HevcRegistry>(adaptive::hevc_enabled(), nullptr),
               .chroma_offers =
                   chroma_offers ? std::move(chroma_offers) : std::make_shared<adaptive::ChromaOfferRegistry>(),
               .fact_sinks = fact_sinks ? std::move(fact_sinks) : std::make_shared<chain_facts::SinkTable>()},
      last_report_us_(std::move(last_report_us)),
      quality_(std::move(ladders), std::move(controller_gen), [this] { return live_lanes(); }),
      carriers_(CarrierBindings::create(reporter_id)),
      repair_owners_(reporter_id) {
  inner_.epochs.emplace(0, 0);
  inner_.lanes.emplace(0, StreamFeedback::fresh(0, context_.key_ledger));
}

SessionFeedback::~SessionFeedback() {
  {
    std::lock_guard lock(inner_mutex_);
    for (auto& [sid, lane] : inner_.lanes) {
      if (lane.recovery_owner) lane.recovery_owner->detach(context_.reporter_id, lane.epoch);
    }
  }
  context_.decoded->drop_reporter(context_.reporter_id);
}

SharedLedger SessionFeedback::ledger_for(std::uint32_t sid, std::uint32_t epoch) {
  std::lock_guard lock(inner_mutex_);
  const auto e = inner_.epochs.find(sid);
  const auto lane = inner_.lanes.find(sid);
  if (e == inner_.epochs.end() || e->second != epoch || lane == inner_.lanes.end()) return nullptr;
  return lane->second.ledger;
}

SharedLedger SessionFeedback::publish_locked(Inner& inner, std::uint32_t sid, std::uint32_t epoch) {
  StreamFeedback record = StreamFeedback::fresh(epoch, context_.key_ledger);
  SharedLedger ledger = record.ledger;
  inner.lanes.insert_or_assign(sid, std::move(record));
  inner.epochs[sid] = epoch;
  // The highest epoch ever published; kept past retirement.
  auto& published = inner.published[sid];
  published = std::max(published, epoch);
  return ledger;
}

SharedLedger SessionFeedback::publish_lane(std::uint32_t sid, std::uint32_t epoch) {
  // The stream's chain owner, looked up before any lock of the hub (the sink
  // table comes first in the lock order).
  std::shared_ptr<recovery_publication::LaneOwner> chain_owner = context_.fact_sinks->recovery_owner(sid);
  std::shared_ptr<recovery_publication::LaneOwner> replaced_owner;
  std::uint32_t replaced_epoch = 0;
  SharedLedger ledger;
  {
    std::lock_guard topology(topology_lock_);
    std::lock_guard lock(inner_mutex_);
    // The same epoch again (a second carrier of the lane, a restarted
    // forwarder) keeps the lane's record and what it has learned.
    if (const auto e = inner_.epochs.find(sid); e != inner_.epochs.end() && e->second == epoch) {
      if (const auto lane = inner_.lanes.find(sid); lane != inner_.lanes.end()) return lane->second.ledger;
      ledger = publish_locked(inner_, sid, epoch);
      return ledger;
    }
    if (const auto old = inner_.lanes.find(sid); old != inner_.lanes.end()) {
      replaced_owner = std::move(old->second.recovery_owner);
      replaced_epoch = old->second.epoch;
    }
    ledger = publish_locked(inner_, sid, epoch);
    // The old lane's owner would otherwise keep this session as a reporter.
    if (replaced_owner) replaced_owner->detach(context_.reporter_id, replaced_epoch);
    if (chain_owner) {
      chain_owner->register_reporter(context_.reporter_id, epoch);
      inner_.lanes.at(sid).recovery_owner = std::move(chain_owner);
    }
    context_.decoded->drop_reporter_stream(context_.reporter_id, sid);
    context_.decoded->register_reporter(context_.reporter_id, sid, epoch);
    reset_capacity_state_locked(sid);
    if (sid == 0) link_reports_.set_primary(LinkFeedback{});
  }
  return ledger;
}

void SessionFeedback::reset_capacity_state_locked(std::uint32_t sid) {
  capabilities_.set_wt_capacity_base_only(false);
  {
    std::lock_guard book(capacity_book_mutex_);
    capacity_book_.reset();
  }
  // The units a data-channel probe still waits for were handed on the old
  // topology; a late receipt for them proves nothing now.
  budget_.set_missing_units(std::nullopt);
  if (sid == 0) {
    chroma_.reset_gate();
    {
      std::lock_guard probe(wt_probe_mutex_);
      if (wt_probe_.state() == wt_probe_diag::ProbeReceipts::State::Capacity) wt_probe_.finish_capacity();
      wt_probe_.units().clear();
    }
    // The reserved bytes stay counted against the minute's allowance.
    budget_.release_wt_reservation(std::chrono::steady_clock::now());
    outcomes_.clear();
  }
  // A plan made for the old topology no longer holds.
  plans_.set_plan(std::nullopt);
}

void SessionFeedback::retire_lane(std::uint32_t sid) {
  std::shared_ptr<recovery_publication::LaneOwner> retired_owner;
  std::lock_guard topology(topology_lock_);
  {
    std::lock_guard lock(inner_mutex_);
    const bool live = inner_.epochs.contains(sid) || inner_.lanes.contains(sid);
    if (const auto it = inner_.lanes.find(sid); it != inner_.lanes.end()) {
      retired_owner = std::move(it->second.recovery_owner);
      if (retired_owner) retired_owner->detach(context_.reporter_id, it->second.epoch);
      inner_.lanes.erase(it);
    }
    // The published mark stays: a pump that claims the retired lane later
    // must not bring it back.
    inner_.epochs.erase(sid);
    if (live) context_.decoded->drop_reporter_stream(context_.reporter_id, sid);
    capabilities_.set_wt_capacity_base_only(false);
    if (sid == 0) reset_capacity_state_locked(sid);
    plans_.set_plan(std::nullopt);
  }
  // Outside the hub's locks: the registry takes its own.
  quality_.allocator()->retire_lane(sid);
}

SharedLedger SessionFeedback::claim_lane(std::uint32_t sid, std::uint32_t epoch) {
  {
    std::lock_guard lock(inner_mutex_);
    // A stream published before (even if retired since) is only looked up:
    // its owner decides its epochs, a claimer never does.
    if (inner_.published.contains(sid)) {
      const auto e = inner_.epochs.find(sid);
      const auto lane = inner_.lanes.find(sid);
      if (e != inner_.epochs.end() && e->second == epoch && lane != inner_.lanes.end()) return lane->second.ledger;
      return nullptr;
    }
  }
  return publish_lane(sid, epoch);
}

void SessionFeedback::enter_supervised() {
  std::shared_ptr<recovery_publication::LaneOwner> released;  // dropped after the lock
  std::lock_guard topology(topology_lock_);
  std::lock_guard lock(inner_mutex_);
  // Only the placeholder primary the hub starts with goes: lanes a supervisor
  // (or anyone) already published, stream 0 at a later epoch included, stay.
  const auto e = inner_.epochs.find(0);
  if (e == inner_.epochs.end() || e->second != 0) return;
  inner_.epochs.erase(e);
  if (const auto it = inner_.lanes.find(0); it != inner_.lanes.end()) {
    released = std::move(it->second.recovery_owner);
    if (released) released->detach(context_.reporter_id, it->second.epoch);
    inner_.lanes.erase(it);
  }
}

std::map<std::uint32_t, std::uint32_t> SessionFeedback::epochs() {
  std::lock_guard lock(inner_mutex_);
  return inner_.epochs;
}

std::optional<std::uint32_t> SessionFeedback::current_epoch(std::uint32_t sid) {
  std::lock_guard lock(inner_mutex_);
  const auto e = inner_.epochs.find(sid);
  if (e == inner_.epochs.end()) return std::nullopt;
  return e->second;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> SessionFeedback::live_lanes() {
  std::lock_guard lock(inner_mutex_);
  return {inner_.epochs.begin(), inner_.epochs.end()};
}

void SessionFeedback::set_reference_lane_with_owner(std::uint32_t sid, std::uint32_t epoch, std::uint8_t reference,
                                                    std::shared_ptr<recovery_publication::LaneOwner> owner) {
  std::shared_ptr<recovery_publication::LaneOwner> released;  // dropped after the lock
  std::lock_guard lock(inner_mutex_);
  const auto e = inner_.epochs.find(sid);
  if (e == inner_.epochs.end() || e->second != epoch) return;
  if (const auto it = inner_.lanes.find(sid); it != inner_.lanes.end()) {
    StreamFeedback& lane = it->second;
    lane.reference = reference;
    if (owner) {
      owner->register_reporter(context_.reporter_id, epoch);
      released = std::exchange(lane.recovery_owner, std::move(owner));
    }
    if (lane.recovery_owner) {
      const bool fact = reference != 0 && !lane.inverted;
      lane.recovery_owner->viewer_fact_observed(context_.reporter_id, epoch, context_.decoded->source_generation(sid),
                                                lane.facts, fact, media_core::frame::wallclock_us());
    }
  }
  context_.decoded->reference_lane(context_.reporter_id, sid, epoch, reference != 0);
}

void LaneReports::negotiated_multistream() {
  std::lock_guard lock(hub_.inner_mutex_);
  hub_.inner_.negotiated_multistream = true;
}

bool LaneReports::multistream_negotiated() {
  std::lock_guard lock(hub_.inner_mutex_);
  return hub_.inner_.negotiated_multistream;
}

}  // namespace tavric_host::feedback
