/*
 * Carries what a capture producer reports into its chain's record and on to the actor's sink. Each
 * report first locks the weak coordinator reference, so one that arrives after the coordinator is
 * gone does nothing. Records are read and changed under the records lock, and sink posts are made
 * while it is held. Retiring a chain is started only after that lock is released, from a copy of
 * the chain pointer.
 */
#include "host/chains/chain_adapter/actor_facts.h"

#include <utility>

#include "host-control/handles/refusals.h"
#include "platform/log/log.h"

namespace tavric_host::chain_adapter {

namespace ms = tavric_host_control::model::stream;

namespace {

constexpr const char* kFactsLog = "tavric_host::chain_adapter";

SourceSel source_of(chain_facts::SourceKind kind, std::uint32_t id) {
  return kind == chain_facts::SourceKind::Window ? SourceSel::window(id) : SourceSel::display(id);
}

std::string refusal_text(tavric_host_control::handles::SinkRefusal refusal) {
  return std::string(tavric_host_control::handles::name_of(refusal));
}

}  // namespace

// Answers the pending start once, with the record's lease and the source actually captured.
// Production evidence is posted before that answer; a refusal is only logged and does not hold the
// answer back.
void ActorFacts::ready(chain_facts::SourceKind kind, std::uint32_t id) {
  const auto coordinator = coordinator_.lock();
  if (!coordinator) return;
  auto lock = coordinator->lock_records();
  auto* r = coordinator->first(sid_);
  if (r == nullptr) return;
  if (sid_ != 0 && r->sink) {
    if (auto posted = r->sink->producing(); !posted) {
      const std::string refusal = refusal_text(posted.error());
      TAVRIC_DEBUG(kFactsLog, "readiness production evidence refused", {"sid", sid_}, {"refusal", refusal});
    }
  }
  if (!r->start) return;
  // Taken out of the record before use, so a repeated readiness report finds no pending start and
  // stops above.
  auto start = std::move(*r->start);
  r->start.reset();
  pd::ChainStarted started;
  started.lease = r->lease;
  started.actual = actor_source(source_of(kind, id));
  started.initial_activity = ms::ChainActivity::running();
  if (r->sink) {
    if (const auto armed = r->sink->mailbox()->armed()) started.episode = armed->episode;
  }
  std::move(start).send(started);
}

// Stamps the record on each frame and posts whatever evidence the frame supports. A retiring
// record is left untouched.
void ActorFacts::frame(bool key, std::uint64_t src_gen) {
  const auto coordinator = coordinator_.lock();
  if (!coordinator) return;
  auto lock = coordinator->lock_records();
  auto* r = coordinator->first(sid_);
  if (r == nullptr || r->retiring) return;
  r->last_frame = std::chrono::steady_clock::now();
  const ids::SecureEpoch epoch = r->secure_epoch;
  bool skip_paused = false;
  // Production is posted again while an earlier post is pending or when the secure epoch has
  // moved, for example from 4 to 5; later frames of epoch 5 then skip this step unless it is still
  // pending.
  if (r->producing_pending || (r->producing_epoch && *r->producing_epoch != epoch)) {
    if (r->sink && r->sink->producing()) r->producing_pending = false;
    r->producing_epoch = epoch;
    // While production evidence is still pending, the paused evidence waits for a later frame.
    skip_paused = r->producing_pending;
  }
  // Frames from a window last seen as paused and not visible are reported once per epoch. The
  // epoch is noted only when the sink accepts, so a refused post is tried again on the next frame.
  if (!skip_paused && r->last_observation && r->last_observation->kind == WindowObservation::Kind::PausedNotVisible &&
      (!r->paused_producing_epoch || *r->paused_producing_epoch != epoch) && r->sink) {
    if (r->sink->paused_producing(epoch)) r->paused_producing_epoch = epoch;
  }
  if (sid_ != 0 && key && r->sink) {
    if (auto posted = r->sink->keyframe_observed(ids::CaptureSourceGeneration{src_gen}); !posted) {
      const std::string refusal = refusal_text(posted.error());
      TAVRIC_TRACE(kFactsLog, "keyframe not admitted", {"sid", sid_}, {"provenance", src_gen}, {"refusal", refusal});
    }
  }
}

void ActorFacts::start_failed(std::string reason) {
  const auto coordinator = coordinator_.lock();
  if (!coordinator) return;
  std::shared_ptr<chain_core::OwnedChain> chain;
  {
    // The lock covers only the copy of the chain pointer and is gone before the retirement below.
    auto lock = coordinator->lock_records();
    if (auto* r = coordinator->first(sid_)) chain = r->chain;
  }
  if (chain) retire(coordinator, sid_, chain, std::move(reason));
}

void ActorFacts::producer_exited() {
  const auto coordinator = coordinator_.lock();
  if (!coordinator) return;
  // Only stream 0 can end this way, and the question is put to the primary before the records lock
  // is taken.
  const bool display_removed = sid_ == 0 && coordinator->chains().primary()->automatic_display_removed();
  std::shared_ptr<chain_core::OwnedChain> chain;
  {
    auto lock = coordinator->lock_records();
    auto* r = coordinator->first(sid_);
    if (r == nullptr) return;
    bool pending = false;
    if (display_removed && r->chain && !r->retiring) {
      // Taken while the records lock is held, so code that needs both locks must keep this order.
      auto retargets = coordinator->lock_retargets();
      pending = coordinator->retarget_pending(sid_, r->lease);
    }
    if (display_removed && r->chain && !r->retiring && !pending) {
      // Set before the lock is released, so that frames and primary reports arriving during the
      // join skip this record.
      r->retiring = true;
      chain = r->chain;
      lock.unlock();
      // Joining can block, so it runs as a background job. The job holds the coordinator and the
      // chain by shared pointer, which keeps both alive until it ends.
      coordinator->spawn_blocking([coordinator, sid = sid_, chain] {
        join_and_release(coordinator, sid, chain, std::nullopt,
                         FailureReason::of(FailureReason::Kind::AutomaticDisplayRemoved));
      });
      return;
    }
    // An ordinary exit is reported as a capture failure, and the record is marked as retiring only
    // if the sink accepts that.
    if (!r->retiring && r->sink &&
        r->sink->terminated(FailureReason::of(FailureReason::Kind::CaptureFailed, "capture producer exited"))) {
      r->retiring = true;
    }
    chain = r->chain;
  }
  if (chain) retire(coordinator, sid_, chain, std::nullopt);
}

void ActorFacts::primary_resolved(chain_facts::SourceKind kind, std::uint32_t id, std::string label) {
  const auto coordinator = coordinator_.lock();
  if (!coordinator) return;
  auto lock = coordinator->lock_records();
  ChainRecord* r = nullptr;
  // Passes over retiring records, so the report goes to the first record of this stream that is
  // still in use.
  for (auto& candidate : coordinator->records()) {
    if (candidate.sid == sid_ && !candidate.retiring) {
      r = &candidate;
      break;
    }
  }
  if (r == nullptr || !r->sink) return;
  const SourceSel source = source_of(kind, id);
  if (auto posted = r->sink->primary_registered(actor_source(source), std::move(label)); posted) {
    // The first accepted source stays; later reports still reach the sink but do not replace it.
    if (!r->resolved_source) r->resolved_source = source;
  } else {
    const std::string refusal = refusal_text(posted.error());
    TAVRIC_DEBUG(kFactsLog, "adoption report refused at the sink", {"sid", sid_}, {"refusal", refusal});
  }
}

// Stores the latest rectangle on the stream's first record that is not retiring, without telling
// the sink.
void ActorFacts::primary_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  const auto coordinator = coordinator_.lock();
  if (!coordinator) return;
  auto lock = coordinator->lock_records();
  for (auto& r : coordinator->records()) {
    if (r.sid == sid_ && !r.retiring) {
      r.primary_rect = std::array<std::int32_t, 4>{x, y, w, h};
      return;
    }
  }
}

}  // namespace tavric_host::chain_adapter
