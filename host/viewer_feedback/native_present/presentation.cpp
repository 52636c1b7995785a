/*
 * Keeps a ledger of the access units written to the native path and derives from it the loss-tail
 * verdict that the source work is given. An AU is opened by `begin_au` and closed as sent or
 * withdrawn; loss notes and presentations then mark or clear its entry. Helpers that receive a
 * State expect the ledger lock to be held already, and the public methods take it. The flags for a
 * disabled ledger, unknown custody and unknown loss are only ever set here, so a single doubt
 * keeps the verdict unknown from then on.
 */
#include "host/viewer_feedback/native_present/presentation.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "host/viewer_feedback/native_present/internal/limits.h"
#include "platform/log/log.h"

namespace tavric_host::native_present {
namespace {

using internal::kHistoryAge;
using internal::kTarget;
using internal::printed;

// Null when the AU was never recorded or has left the history. The pointer is good only while its
// entry stays there.
SentAu* find_ts(State& s, std::uint32_t rtp_ts) {
  for (SentAu& e : s.history) {
    if (e.rtp_ts == rtp_ts) return &e;
  }
  return nullptr;
}

}  // namespace

NativePresentation::NativePresentation(std::shared_ptr<PresentationProtocol> protocol, std::uint64_t diag_owner)
    : protocol_(std::move(protocol)), diag_owner_(diag_owner) {}

NativePresentation::Guard NativePresentation::lock() { return state_.lock_or_panic("native presentation ledger"); }

// Works the verdict out anew from the whole state, and does nothing until work is bound. Branch
// order matters: unknown beats a marked entry, which beats a partial AU, which beats a bare
// pending loss. `at` only names the origin in the warning.
void NativePresentation::sync(State& s, std::source_location at) {
  if (!s.work) return;
  std::uint32_t kind = kLossTailClean;
  std::uint32_t count = 0;
  if (!s.pump_started || s.disabled || s.custody_unknown || s.loss_unknown) {
    kind = kLossTailUnknown;
    const auto snap = s.work->snapshot();
    if (snap.dependency_limit && !snap.closed) {
      TAVRIC_WARN(kTarget, "native presentation terminal unknown transition", {"origin_file", at.file_name()},
                  {"origin_line", at.line()}, {"pump_started", s.pump_started}, {"disabled", s.disabled},
                  {"custody_unknown", s.custody_unknown}, {"loss_unknown", s.loss_unknown},
                  {"src_gen", printed(s.src_gen)}, {"sending_ts", printed(s.sending_ts)},
                  {"pending_loss", printed(s.pending_loss)}, {"completed", s.completed}, {"retained", s.history.size()},
                  {"source_frames", snap.unsent_frames + snap.sent_frames});
    }
  } else if (const auto e = std::ranges::find_if(s.history, [](const SentAu& a) { return a.pending_loss; });
             e != s.history.end()) {
    kind = kLossTailPending;
    // Counts from the oldest marked AU to the newest, plus a partial one: with 12 completed, the
    // mark on ordinal 10 and a partial AU, 12 - 10 + 1 + 1 = 4.
    count = static_cast<std::uint32_t>(s.completed - e->ordinal + 1 + (s.partial ? 1 : 0));
  } else if (s.partial) {
    kind = kLossTailPending;
    // `base` is the completed count when the AU was cut short, so base 12 with 14 completed gives
    // 3: the partial AU and the two after it.
    count = static_cast<std::uint32_t>(s.completed - s.partial->base + 1);
  } else if (s.pending_loss) {
    // The lost AU has no ledger entry yet, so the tail is pending with a count of 0.
    kind = kLossTailPending;
  }
  s.work->publish_loss_tail(kind, count);
}

// Neither publishes the verdict nor retires the protocol; the callers do both.
void NativePresentation::disable_locked(State& s) {
  s.disabled = true;
  s.custody_unknown = true;
  s.history.clear();
}

bool NativePresentation::begin_pump(std::uint64_t src_gen, std::source_location at) {
  Guard s = lock();
  if (!s->pump_started) {
    s->pump_started = true;
    // Generation 0 leaves the field unset, and the first recorded or partly withdrawn AU then
    // fixes it.
    if (src_gen != 0) s->src_gen = src_gen;
    return true;
  }
  // A second start ends the ledger for good, since two pumps would mix their AUs in one history.
  disable_locked(*s);
  protocol_->retire();
  s->partial.reset();
  sync(*s, at);
  return false;
}

bool NativePresentation::bind_source_work(const native_source_work::Work& work, std::source_location at) {
  Guard s = lock();
  // The first work stays bound, and the refusal is published to it and not to the newcomer.
  if (s->work && !s->work->same(work)) {
    s->custody_unknown = true;
    sync(*s, at);
    return false;
  }
  s->work = work;
  sync(*s, at);
  return active(*s) && !s->custody_unknown;
}

void NativePresentation::begin_au(std::uint32_t rtp_ts) {
  Guard s = lock();
  if (!active(*s)) return;
  s->au_open = true;
  s->sending_ts = rtp_ts;
}

// Closes the open AU even when it then refuses the entry. A foreign generation or a timestamp
// already in the history disables the ledger, as later lookups by timestamp would be ambiguous.
bool NativePresentation::record(State& s, std::uint64_t src_gen, std::uint32_t fid, std::uint32_t rtp_ts, Instant now) {
  s.au_open = false;
  s.sending_ts.reset();
  if (!active(s)) return false;
  if ((s.src_gen && *s.src_gen != src_gen) || find_ts(s, rtp_ts) != nullptr) {
    disable_locked(s);
    return false;
  }
  if (!s.src_gen) s.src_gen = src_gen;
  const std::uint64_t ordinal = ++s.completed;
  bool pending = false;
  // A loss noted while the AU was being written moves onto its new entry. A loss for another
  // timestamp can no longer be placed, so it makes the loss state unknown.
  if (const auto loss = std::exchange(s.pending_loss, std::nullopt)) {
    if (*loss == rtp_ts) {
      pending = true;
    } else {
      s.loss_unknown = true;
    }
  }
  s.history.push_back(SentAu{.written_at = now,
                             .presented_at = std::nullopt,
                             .src_gen = src_gen,
                             .ordinal = ordinal,
                             .source_frame = nullptr,
                             .rtp_ts = rtp_ts,
                             .fid = fid,
                             .presented = false,
                             .pending_loss = pending});
  // The new entry has age zero, so the age test alone cannot empty the history. An AU exactly 10 s
  // old stays.
  while (s.history.size() > kHistoryLimit || now - s.history.front().written_at > kHistoryAge) {
    const SentAu& old = s.history.front();
    // Dropping a marked entry would otherwise make its loss look settled.
    if (old.pending_loss) s.loss_unknown = true;
    if (old.source_frame && !old.presented && s.retired_unpresented_custody != UINT64_MAX) {
      ++s.retired_unpresented_custody;
    }
    s.history.pop_front();
  }
  return true;
}

// The protocol and its watch can remember a timestamp longer than the history does, so they are
// asked too. A match disables the ledger, because a report for that timestamp could mean either
// picture.
bool NativePresentation::reject_retained_timestamp_reuse(State& s, std::uint32_t rtp_ts, std::source_location at) {
  bool reused = false;
  std::optional<PresentationOwner> owner;
  {
    // The protocol guard ends with this block, before `retire` is called on the same protocol.
    auto p = protocol_->lock();
    reused = (p->anchor && p->anchor->rtp_ts == rtp_ts) || (p->retired_anchor && p->retired_anchor->rtp_ts == rtp_ts);
    if (!reused && p->owner) {
      if (const auto watch = p->owner->watch.lock()) reused = watch->contains_timestamp(p->owner->episode, rtp_ts);
    }
  }
  if (!reused) return false;
  disable_locked(s);
  protocol_->retire();
  sync(s, at);
  return true;
}

bool NativePresentation::sent_au(std::uint64_t src_gen, std::uint32_t fid, std::uint32_t rtp_ts, Instant now,
                                 std::source_location at) {
  Guard s = lock();
  if (s->work) s->custody_unknown = true;  // the AU's bytes are not accounted
  if (reject_retained_timestamp_reuse(*s, rtp_ts, at)) return false;
  const bool recorded = record(*s, src_gen, fid, rtp_ts, now);
  // `record` can disable the ledger but does not touch the protocol, so the retirement follows
  // here.
  if (s->disabled) protocol_->retire();
  sync(*s, at);
  return recorded;
}

bool NativePresentation::sent_au_owned(std::uint64_t src_gen, std::uint32_t fid, std::uint32_t rtp_ts, Instant now,
                                       native_source_work::Encoded& encoded, std::source_location at) {
  Guard s = lock();
  if (reject_retained_timestamp_reuse(*s, rtp_ts, at)) return false;
  if (s->work && !s->work->same(encoded.work())) {
    s->custody_unknown = true;
    sync(*s, at);
    return false;
  }
  s->work = encoded.work();
  // Published before the frame is finished, so the work already has the current loss verdict at
  // that call.
  if (s->pending_loss && *s->pending_loss != rtp_ts) s->loss_unknown = true;
  sync(*s, at);
  auto frame = encoded.finish_original(false);
  if (!frame) {
    s->custody_unknown = true;
    sync(*s, at);
    return false;
  }
  if (record(*s, src_gen, fid, rtp_ts, now)) {
    // `record` has just appended the entry, so the back is this AU. Holding the frame there keeps
    // it until the AU is presented, superseded or dropped from the history.
    s->history.back().source_frame = std::move(*frame);
    sync(*s, at);
    return true;
  }
  if (s->disabled) protocol_->retire();
  s->custody_unknown = true;
  sync(*s, at);
  return false;
}

// Closes an AU that was not fully sent. A partial one stays in the ledger as a pending loss, while
// one with nothing written leaves no trace. A refusal makes custody unknown and leaves the AU
// open.
bool NativePresentation::withdrawn_au(std::uint64_t src_gen, std::uint32_t rtp_ts, bool partial,
                                      native_source_work::Encoded* encoded, std::source_location at) {
  Guard s = lock();
  const auto refuse = [&] {
    s->custody_unknown = true;
    sync(*s, at);
    return false;
  };
  if (!active(*s) || !s->au_open || s->sending_ts != rtp_ts || (s->src_gen && *s->src_gen != src_gen)) return refuse();
  if (encoded != nullptr) {
    const SourceFrameRef& frame = encoded->source_frame();
    // The caller's reference must be the only one; another holder would mean the frame is also in
    // use elsewhere.
    if (!frame || frame.use_count() != 1 || !s->work || !s->work->same(encoded->work())) return refuse();
  } else if (s->work) {
    return refuse();
  }
  if (partial) {
    // There is room for one partial AU and one pending loss, so a second of either with another
    // timestamp is refused.
    if (s->partial || find_ts(*s, rtp_ts) != nullptr || (s->pending_loss && *s->pending_loss != rtp_ts)) {
      return refuse();
    }
    SourceFrameRef frame;
    if (encoded != nullptr) {
      auto taken = encoded->finish_original(true);
      if (!taken) return refuse();
      frame = std::move(*taken);
    }
    if (!s->src_gen) s->src_gen = src_gen;
    s->partial =
        PartialAu{.src_gen = src_gen, .base = s->completed, .source_frame = std::move(frame), .rtp_ts = rtp_ts};
    s->pending_loss = rtp_ts;
  } else if (s->pending_loss == rtp_ts &&
             !(s->partial && s->partial->rtp_ts == rtp_ts && s->src_gen == s->partial->src_gen)) {
    s->loss_unknown = true;
    sync(*s, at);
    return false;
  }
  s->au_open = false;
  s->sending_ts.reset();
  sync(*s, at);
  return true;
}

// Clears earlier losses and releases their frames, but only from inside the open AU that replaces
// them. Called at another moment, it makes the loss state unknown.
void NativePresentation::supersede_loss_before(std::uint64_t src_gen, std::uint32_t rtp_ts, std::source_location at) {
  Guard s = lock();
  if (active(*s) && s->au_open && s->sending_ts == rtp_ts && (!s->src_gen || *s->src_gen == src_gen) &&
      find_ts(*s, rtp_ts) == nullptr) {
    for (SentAu& e : s->history) {
      e.pending_loss = false;
      e.source_frame.reset();
    }
    s->partial.reset();
    // A loss of the superseding AU itself is kept, since that one is still unsettled.
    if (s->pending_loss != rtp_ts) s->pending_loss.reset();
  } else {
    s->loss_unknown = true;
  }
  sync(*s, at);
}

LossAnchor NativePresentation::note_original_loss(std::uint32_t rtp_ts, std::source_location at) {
  Guard s = lock();
  LossAnchor out{.kind = LossAnchor::Kind::Unmapped, .anchor = {}};
  if (!active(*s)) {
    s->loss_unknown = true;
    out.kind = LossAnchor::Kind::Unavailable;
  } else if (SentAu* e = find_ts(*s, rtp_ts)) {
    // A later picture was already presented, so this loss no longer matters and is not marked.
    if (e->ordinal <= s->presented_ordinal) {
      out.kind = LossAnchor::Kind::Presented;
    } else {
      e->pending_loss = true;
      out = LossAnchor{.kind = LossAnchor::Kind::Completed, .anchor = {e->src_gen, e->fid, e->ordinal}};
    }
  } else {
    const bool writing = s->au_open && s->sending_ts == rtp_ts;
    const bool partial = s->partial && s->partial->rtp_ts == rtp_ts && s->src_gen == s->partial->src_gen;
    // Only one loss can wait without an entry; a second timestamp makes the loss state unknown.
    if ((writing || partial) && (!s->pending_loss || *s->pending_loss == rtp_ts)) {
      s->pending_loss = rtp_ts;
    } else {
      s->loss_unknown = true;
    }
  }
  sync(*s, at);
  return out;
}

void NativePresentation::known_loss(Instant now) {
  Guard s = lock();
  // Keeps the latest time, so calls that arrive out of order cannot move it back.
  if (!s->known_loss_at || *s->known_loss_at < now) s->known_loss_at = now;
}

void NativePresentation::retire_partial_before(State& s, std::uint64_t src_gen, std::uint64_t ordinal) {
  // A partial AU with base 12 was cut short after AU 12, so presenting 12 keeps it and presenting
  // 13 retires it.
  if (!s.partial || s.partial->src_gen != src_gen || s.partial->base >= ordinal) return;
  if (s.pending_loss == s.partial->rtp_ts) s.pending_loss.reset();
  s.partial.reset();
}

void NativePresentation::accept_presented(State& s, SentAu& entry, Instant now) {
  s.presented_ordinal = entry.ordinal;
  s.last_receipt_at = now;
  s.last_presented_written_at = entry.written_at;
  s.last_presented_fid = entry.fid;
  for (SentAu& e : s.history) {
    // Entries stand in ordinal order, so the first later one ends the walk. Losses after the
    // presented AU stay pending.
    if (e.ordinal > entry.ordinal) break;
    e.pending_loss = false;
    e.source_frame.reset();
  }
  retire_partial_before(s, entry.src_gen, entry.ordinal);
}

void NativePresentation::disable(std::source_location at) {
  Guard s = lock();
  s->disabled = true;
  protocol_->retire();
  // The total is logged once and then zeroed, so a repeated disable does not report it again.
  if (s->retired_unpresented_custody != 0) {
    TAVRIC_DEBUG(kTarget, "native presentation history retirement summary", {"src_gen", printed(s->src_gen)},
                 {"retired_unpresented_custody", s->retired_unpresented_custody});
    s->retired_unpresented_custody = 0;
  }
  s->history.clear();
  s->custody_unknown = true;
  s->partial.reset();
  s->au_open = false;
  s->sending_ts.reset();
  sync(*s, at);
}

}  // namespace tavric_host::native_present
