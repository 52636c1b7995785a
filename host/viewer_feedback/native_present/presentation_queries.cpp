// The ledger's questions: anchors, losses, presentation facts, and the
// hand-over of a written recovery key to its watch.
#include <algorithm>
#include <chrono>

#include "host/policy/native_feedback_diag/native_feedback_diag.h"
#include "host/viewer_feedback/native_present/internal/limits.h"
#include "host/viewer_feedback/native_present/presentation.h"
#include "platform/log/log.h"

namespace tavric_host::native_present {
namespace {

using internal::kHistoryAge;
using internal::kReceiptAge;
using internal::kTarget;

IdleAnchor anchor_of_au(const SentAu& e) {
  return IdleAnchor{.src_gen = e.src_gen, .fid = e.fid, .ordinal = e.ordinal};
}

bool within_age(std::optional<Instant> at, Instant now, std::chrono::nanoseconds age) { return at && now - *at <= age; }

}  // namespace

LossAnchor NativePresentation::loss_anchor(std::uint32_t rtp_ts, Instant now) {
  Guard s = lock();
  if (!active(*s)) return {LossAnchor::Kind::Unavailable, {}};
  const auto e = std::ranges::find_if(s->history, [&](const SentAu& a) { return a.rtp_ts == rtp_ts; });
  if (e == s->history.end()) return {LossAnchor::Kind::Unmapped, {}};
  if (now - e->written_at > kHistoryAge) return {LossAnchor::Kind::Unavailable, {}};
  if (e->ordinal <= s->presented_ordinal) return {LossAnchor::Kind::Presented, {}};
  return {LossAnchor::Kind::Completed, anchor_of_au(*e)};
}

LossFrontier NativePresentation::loss_frontier() {
  Guard s = lock();
  if (!active(*s) || !s->work || s->custody_unknown || s->loss_unknown) return {LossFrontier::Kind::Unknown, 0};
  for (const SentAu& e : s->history) {
    if (e.pending_loss) return {LossFrontier::Kind::Pending, e.rtp_ts};
  }
  if (s->pending_loss) return {LossFrontier::Kind::Pending, *s->pending_loss};
  return {LossFrontier::Kind::None, 0};
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> NativePresentation::covered_original() {
  Guard s = lock();
  if (!active(*s) || !s->src_gen) return std::nullopt;
  for (const SentAu& e : s->history) {
    if (e.ordinal == s->presented_ordinal && e.src_gen == *s->src_gen && s->last_presented_fid == e.fid) {
      return std::pair{e.src_gen, e.rtp_ts};
    }
  }
  return std::nullopt;
}

std::optional<IdleAnchor> NativePresentation::idle_anchor(Instant now) {
  Guard s = lock();
  if (!active(*s) || s->au_open || s->partial || s->history.empty()) return std::nullopt;
  const SentAu& newest = s->history.back();
  if (newest.ordinal != s->presented_ordinal || s->last_presented_fid != newest.fid) return std::nullopt;
  if (!within_age(s->last_receipt_at, now, kHistoryAge) || now - newest.written_at > kHistoryAge) return std::nullopt;
  if (s->known_loss_at && *s->known_loss_at > *s->last_receipt_at) return std::nullopt;
  return anchor_of_au(newest);
}

bool NativePresentation::presented_exact(std::uint64_t src_gen, std::uint32_t fid) {
  Guard s = lock();
  if (s->disabled || s->src_gen != src_gen) return false;
  return std::ranges::any_of(s->history,
                             [&](const SentAu& e) { return e.src_gen == src_gen && e.fid == fid && e.presented; });
}

std::optional<std::uint32_t> NativePresentation::presented_unsent_trial_successor(
    const IdleAnchor& anchor, std::uint32_t trial_fid, const std::vector<std::uint32_t>& successor_fids) {
  Guard s = lock();
  if (!active(*s) || s->src_gen != anchor.src_gen || successor_fids.empty() || s->au_open) return std::nullopt;
  if (s->known_loss_at && !(s->last_receipt_at && *s->last_receipt_at >= *s->known_loss_at)) return std::nullopt;
  const bool anchor_presented = std::ranges::any_of(s->history, [&](const SentAu& e) {
    return e.src_gen == anchor.src_gen && e.fid == anchor.fid && e.ordinal == anchor.ordinal && e.presented;
  });
  if (!anchor_presented) return std::nullopt;
  const auto gen = [&](const SentAu& e) { return e.src_gen == anchor.src_gen; };
  if (std::ranges::any_of(s->history, [&](const SentAu& e) { return gen(e) && e.fid == trial_fid; })) {
    return std::nullopt;
  }
  for (const SentAu& e : s->history) {
    if (gen(e) && e.presented && e.ordinal > anchor.ordinal &&
        std::ranges::find(successor_fids, e.fid) != successor_fids.end()) {
      return e.fid;
    }
  }
  return std::nullopt;
}

std::optional<IdleAnchor> NativePresentation::recovery_anchor(std::uint64_t src_gen, std::uint32_t fid) {
  Guard s = lock();
  if (!active(*s) || s->src_gen != src_gen) return std::nullopt;
  for (const SentAu& e : s->history) {
    if (e.src_gen == src_gen && e.fid == fid) return anchor_of_au(e);
  }
  return std::nullopt;
}

bool NativePresentation::recovery_presented(const IdleAnchor& anchor, Instant now) {
  Guard s = lock();
  return !s->disabled && s->src_gen == anchor.src_gen && s->presented_ordinal >= anchor.ordinal &&
         within_age(s->last_receipt_at, now, kReceiptAge) && within_age(s->last_presented_written_at, now, kReceiptAge);
}

bool NativePresentation::has_recent_progress(Instant now) {
  Guard s = lock();
  return !s->disabled && s->presented_ordinal != 0 && within_age(s->last_receipt_at, now, kReceiptAge) &&
         within_age(s->last_presented_written_at, now, kReceiptAge);
}

bool NativePresentation::has_completed_au() { return lock()->completed != 0; }

bool NativePresentation::available() {
  Guard s = lock();
  return active(*s);
}

bool NativePresentation::confirmable() {
  Guard s = lock();
  return active(*s) && (s->last_receipt_at.has_value() || protocol_->negotiated());
}

bool NativePresentation::observe_recovery_write(std::uint64_t episode, const IdleAnchor& anchor,
                                                const std::shared_ptr<RecoveryWatch>& watch, Instant deadline) {
  Guard s = lock();
  if (s->disabled || s->src_gen != anchor.src_gen || !watch) return false;
  const auto e = std::ranges::find_if(s->history, [&](const SentAu& a) { return anchor_of_au(a) == anchor; });
  if (e == s->history.end()) return false;
  const RecoveryMapping mapping{
      .written_at = e->written_at, .presented_at = e->presented_at, .anchor = anchor, .rtp_ts = e->rtp_ts};
  if (!watch->observe_write(episode, mapping, protocol_)) return false;
  {
    auto p = protocol_->lock();
    if (p->retired) return false;
    p->owner = PresentationOwner{.episode = episode, .watch = watch, .deadline = deadline};
  }
  protocol_->wake().notify_one();
  return true;
}

bool NativePresentation::pin_recovery(PresentationProtocol& protocol, std::uint64_t episode, const IdleAnchor& anchor,
                                      Instant now) {
  protocol.sync_owner(now, true);
  auto p = protocol.lock();
  return p->anchor && p->anchor->episode == episode && p->anchor->idle_anchor == anchor;
}

bool NativePresentation::presented(std::uint32_t rtp_ts, Instant now) {
  Guard s = lock();
  const auto outcome = [&](std::string_view text, std::optional<std::uint64_t> ordinal,
                           std::optional<std::uint64_t> age_ms) {
    native_feedback_diag::presentation_outcome(diag_owner_, rtp_ts, text, ordinal, age_ms);
    return text == "accepted";
  };
  if (!active(*s)) return outcome("inactive", std::nullopt, std::nullopt);
  const auto e = std::ranges::find_if(s->history, [&](const SentAu& a) { return a.rtp_ts == rtp_ts; });
  if (e == s->history.end()) return outcome("unmapped", std::nullopt, std::nullopt);
  const auto age = now > e->written_at ? now - e->written_at : std::chrono::nanoseconds(0);
  const auto age_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
  if (!s->src_gen || *s->src_gen != e->src_gen) return outcome("wrong-source", e->ordinal, age_ms);
  if (e->ordinal <= s->presented_ordinal) return outcome("duplicate-or-older", e->ordinal, age_ms);
  if (age > kReceiptAge) return outcome("stale-au", e->ordinal, age_ms);
  e->presented = true;
  e->presented_at = now;
  accept_presented(*s, *e, now);
  sync(*s, std::source_location::current());
  TAVRIC_DEBUG(kTarget, "native presented AU receipt accepted", {"fid", e->fid}, {"src_gen", e->src_gen},
               {"rtp_ts", rtp_ts}, {"ordinal", e->ordinal});
  return outcome("accepted", e->ordinal, age_ms);
}

NativePresentation::Summary NativePresentation::summary() {
  Guard s = lock();
  return Summary{.src_gen = s->src_gen,
                 .sending_ts = s->sending_ts,
                 .pending_loss = s->pending_loss,
                 .completed = s->completed,
                 .presented_ordinal = s->presented_ordinal,
                 .retired_unpresented_custody = s->retired_unpresented_custody,
                 .retained = s->history.size(),
                 .oldest_rtp_ts = s->history.empty() ? std::nullopt : std::optional(s->history.front().rtp_ts),
                 .pump_started = s->pump_started,
                 .disabled = s->disabled,
                 .loss_unknown = s->loss_unknown,
                 .custody_unknown = s->custody_unknown};
}

}  // namespace tavric_host::native_present
