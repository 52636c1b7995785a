// What viewers and lanes tell a chain's recovery owner: registrations, decode
// facts, the encoder's acknowledged reference, and what became of a recovery
// frame on each lane.
#include <algorithm>
#include <limits>

#include "host/policy/recovery_publication/internal/state.h"
#include "host/policy/recovery_publication/owner.h"

namespace tavric_host::recovery_publication {
namespace {

using internal::Episode;
using internal::Guard;
using internal::Pending;
using internal::State;

// Comparing against the maximum minus b keeps the test itself from wrapping; a sum that would not
// fit becomes the maximum.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// An overflowing product becomes the maximum, so a huge key size yields a very long allowance in
// `published`, not a wrapped, short one.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Publication may only match an episode that the viewer is a member of with
// this epoch and whose lane did not discard it.
bool publication_matches(const Pending& p, const PublicationReport& r) {
  const Episode* ep = p.ep();
  if (p.source != r.source || ep == nullptr || ep->recovery_fid != r.fid) return false;
  // The member's stored epoch must equal the reported one, so a report from an earlier or later
  // epoch of the same viewer finds no match.
  const auto m = ep->members.find(r.viewer);
  return m != ep->members.end() && m->second.first == r.epoch && !ep->discarded_by.contains({r.viewer, r.epoch});
}

// Drops the source's reference state when the source moved on.
void source_moved(State& st) {
  // The floor goes together with the fact: if it stayed, `reference_fact` would turn away frames
  // of the new source whose fid lies below the old source's floor.
  internal::fail_reference(st, "source-generation");
  st.reference.reset();
  st.reference_floor.reset();
}

}  // namespace

void Owner::register_viewer(std::uint64_t viewer, std::uint32_t epoch) const {
  Guard g(*core_);
  State& st = g.st();
  // An equal or newer epoch keeps its fact, so repeated registration is harmless; only a newer
  // epoch starts over with a fresh fact.
  if (const auto it = st.viewers.find(viewer); it != st.viewers.end() && it->second.epoch >= epoch) return;
  internal::ViewerFact f;
  f.epoch = epoch;
  f.active = true;
  f.encoder = st.encoder;
  f.observed_at = g.now();
  st.viewers.insert_or_assign(viewer, f);
  internal::reconcile_survivors(st);
}

// A detached lane's fact goes with it. An inactive fact is never read again
// (every reader skips it or counts it as gone), and its lane's key comes back
// only with a newer epoch, so keeping it would only grow the map by one fact
// for every viewer lane the chain ever served.
void Owner::detach(std::uint64_t viewer, std::uint32_t epoch) const {
  Guard g(*core_);
  State& st = g.st();
  // The epoch must match exactly: a late detach for epoch 1 leaves a lane already registered at
  // epoch 2 alone.
  if (const auto it = st.viewers.find(viewer); it != st.viewers.end() && it->second.epoch == epoch) {
    st.viewers.erase(it);
    // The departed viewer may have been the last one able to receive a submitted key, in which
    // case the claim has to wait for a new capture.
    internal::reconcile_survivors(st);
  }
}

// Stores one viewer's decode report and decides whether its reference is current. Each early
// return comes before the first write, so a rejected report changes nothing.
void Owner::viewer_fact_observed(std::uint64_t viewer, std::uint32_t epoch, std::optional<std::uint64_t> source,
                                 std::optional<std::uint64_t> dgen, std::optional<std::uint32_t> decoded_fid,
                                 bool reference_current, std::uint64_t reported_wall_us,
                                 std::optional<Instant> decoded_at) const {
  Guard g(*core_);
  State& st = g.st();
  const Instant now = g.now();
  auto it = st.viewers.find(viewer);
  if (it == st.viewers.end() || !it->second.active || it->second.epoch != epoch) return;
  // Generations are compared only when both are known; a report without one passes.
  if (dgen && it->second.dgen && *dgen < *it->second.dgen) return;
  if (now < it->second.observed_at) return;
  if (source) {
    if (st.source && *source < *st.source) return;
    // Decoded fids belong to the old source, so a newer stamp clears them for every viewer. The
    // reporting viewer's own values are filled in again below; the others wait for their next
    // report.
    if (st.source && *source > *st.source) {
      source_moved(st);
      for (auto& [key, f] : st.viewers) {
        f.current = false;
        f.decoded_fid.reset();
      }
    }
    st.source = source;
  }
  internal::ViewerFact& f = it->second;
  // Must be computed before `f.dgen` is overwritten, or the two generations would always compare
  // equal.
  const bool advanced = dgen && f.dgen && *dgen > *f.dgen;
  f.dgen = dgen;
  f.source = source;
  f.decoded_fid = decoded_fid;
  f.reported_wall_us = reported_wall_us;
  f.decoded_at = decoded_at;
  f.observed_at = now;
  f.encoder = st.encoder;
  // A viewer whose decoder generation just rose is not current, even if this report says it is.
  if (advanced || !reference_current) {
    f.current = false;
  } else if (st.awaiting_reference) {
    // While a reference is awaited, the viewer must have decoded the floor or something later:
    // with a floor of 50, frame 49 leaves it false and frame 50 makes it true. A missing floor or
    // fid also gives false.
    f.current = st.reference_floor && decoded_fid && *st.reference_floor <= *decoded_fid;
  } else {
    f.current = true;
  }
  if (advanced) internal::fail_reference(st, "decoder-generation");
  internal::settle(st, now, true);
}

// Accepts a reference only for the source already known from viewer reports, from an encoder no
// older than the recorded one and at a fid no lower than the floor.
void Owner::reference_fact(std::uint64_t source, std::uint64_t encoder, std::uint32_t fid) const {
  Guard g(*core_);
  State& st = g.st();
  const Instant now = g.now();
  if (!st.source || *st.source != source) return;
  if (st.encoder && *st.encoder > encoder) return;
  if (st.reference && st.reference->at > now) return;
  if (st.reference_floor && *st.reference_floor > fid) return;
  // A newer encoder ends the reference path first, while the old generation is still recorded; the
  // first encoder ever seen has nothing to fail.
  if (st.encoder && *st.encoder != encoder) internal::fail_reference(st, "encoder-generation");
  st.encoder = encoder;
  st.awaiting_reference = false;
  internal::ReferenceFact r;
  r.at = now;
  r.source = source;
  r.encoder = encoder;
  r.fid = fid;
  // The acks record each active viewer's epoch and decoder generation as they stand when the
  // reference is accepted.
  for (auto& [key, f] : st.viewers) {
    if (f.source == source) f.encoder = encoder;
    if (f.active) r.acks.emplace(key, std::pair{f.epoch, f.dgen});
  }
  st.reference = std::move(r);
}

void Owner::fail_reference(std::string_view why) const {
  Guard g(*core_);
  internal::fail_reference(g.st(), why);
}

// Records that a lane put a recovery frame on the wire, and extends the time allowed for its
// delivery.
void Owner::published(const PublicationReport& r) const {
  Guard g(*core_);
  State& st = g.st();
  const Instant now = g.now();
  internal::settle(st, now, false);
  internal::reconcile_survivors(st);
  const auto f = st.viewers.find(r.viewer);
  if (f == st.viewers.end() || !f->second.active || f->second.epoch != r.epoch) return;
  Pending* claim = nullptr;
  bool is_current = false;
  // The current claim is tried first; surviving claims are searched only when it does not match.
  if (st.current && publication_matches(*st.current, r)) {
    claim = &*st.current;
    is_current = true;
  } else {
    for (auto& [serial, p] : st.pending) {
      if (publication_matches(p, r)) {
        claim = &p;
        break;
      }
    }
  }
  if (claim == nullptr) return;
  Episode& ep = *claim->ep();
  // `abandoned` and `repair_failed` look up this lane key and compare the sequence, so a later
  // report on the same lane replaces the number they must name.
  if (r.wire_seq) ep.publications[{r.viewer, r.epoch, r.lane_a, r.lane_b}] = *r.wire_seq;
  ep.wire_seq = r.wire_seq;
  ep.published_wall_us = r.published_wall_us;
  // Only the first report of a viewer and epoch extends the deadlines; repeats update just the
  // sequence and wall time.
  if (ep.published_members.insert({r.viewer, r.epoch}).second) {
    const std::uint64_t rate = std::max<std::uint64_t>(r.rate_bps, 1);
    // Bytes times 8 bits times a million microseconds, divided by the rate and rounded up: 100,000
    // bytes at 1,000,000 bit/s take 800,000 µs. The rate is at least 1, so the division is
    // defined.
    const std::uint64_t bits_us = sat_mul(r.key_bytes, 8'000'000);
    const std::uint64_t transfer = bits_us / rate + (bits_us % rate != 0 ? 1 : 0);
    // A negative spread counts as zero; cast to unsigned, it would become enormous.
    const std::uint64_t spread =
        r.spread_allowance_us <= 0 ? 0 : sat_mul(static_cast<std::uint64_t>(r.spread_allowance_us), 2);
    // With a base of 50,000 and a spread of 10,000, that transfer gives 50,000 + 20,000 + 800,000
    // + 250,000 = 1,120,000 µs.
    const std::uint64_t allowance = sat_add(sat_add(sat_add(r.base_allowance_us, spread), transfer), 250'000);
    // The cap keeps the microsecond count convertible to nanoseconds in 64 bits.
    const Instant until =
        internal::add_saturating(now, std::chrono::microseconds(std::min<std::uint64_t>(allowance, INT64_MAX / 1000)));
    // The deadline only moves later, so a viewer with a short allowance cannot cut off a slower
    // one.
    ep.delivery_deadline = ep.delivery_deadline ? std::max(*ep.delivery_deadline, until) : until;
    const std::uint64_t wall = sat_add(r.published_wall_us, allowance);
    ep.delivery_wall_us = ep.delivery_wall_us ? std::max(*ep.delivery_wall_us, wall) : wall;
  }
  if (ep.phase != Phase::Published) ep.set_phase(Phase::Published);
  // A full key leaves the claim as soon as one viewer's lane publishes it, and its fid becomes the
  // floor for later references. A reference episode stays current.
  if (is_current && ep.kind == EpisodeKind::Full) {
    std::optional<Pending> taken = std::move(st.current);
    // Moving from an optional leaves it engaged, so the reset is what actually empties the claim.
    st.current.reset();
    st.last_published = internal::LastPublished{taken->source, *taken->ep()};
    st.reference_floor = r.fid;
  }
}

void Owner::discarded_by(std::uint64_t viewer, std::uint32_t epoch, std::uint64_t source, std::uint32_t fid) const {
  Guard g(*core_);
  State& st = g.st();
  if (!st.current || st.current->source != source) return;
  Episode* ep = st.current->ep();
  if (ep == nullptr || ep->phase != Phase::Submitted || ep->recovery_fid != fid) return;
  // One discard rearms a reference episode at once, whereas a full key stays submitted while
  // another member may still receive it.
  if (ep->kind == EpisodeKind::Reference) {
    st.current->rearm();
    return;
  }
  const auto m = ep->members.find(viewer);
  if (m == ep->members.end() || m->second.first != epoch) return;
  ep->discarded_by.insert({viewer, epoch});
  internal::reconcile_survivors(st);
}

void Owner::abandoned(std::uint64_t source, std::uint64_t viewer, std::uint32_t epoch, std::uint64_t lane_a,
                      std::uint64_t lane_b, std::uint32_t wire_seq) const {
  Guard g(*core_);
  State& st = g.st();
  const internal::LaneKey key{viewer, epoch, lane_a, lane_b};
  // Lane key and wire sequence must both match, so a report about an earlier send on the same lane
  // has no effect.
  const auto holds = [&](const Pending& p) {
    if (p.source != source || p.ep() == nullptr) return false;
    const auto it = p.ep()->publications.find(key);
    return it != p.ep()->publications.end() && it->second == wire_seq;
  };
  if (st.current && st.current->reference_episode() && holds(*st.current)) {
    std::optional<Pending> taken = std::move(st.current);
    st.current.reset();
    taken->ep()->set_phase(Phase::Failed);
  }
  for (auto it = st.pending.begin(); it != st.pending.end();) {
    if (holds(it->second)) {
      it->second.ep()->set_phase(Phase::Failed);
      // Erasing invalidates the iterator, so the loop continues from the one `erase` returns.
      it = st.pending.erase(it);
    } else {
      ++it;
    }
  }
}

// Applies only to the most recently published full key; once another has replaced it, late reports
// about the earlier one fail the fid or sequence check.
void Owner::repair_failed(const RepairReport& r) const {
  Guard g(*core_);
  State& st = g.st();
  if (!st.last_published || st.last_published->source != r.source) return;
  Episode& ep = st.last_published->episode;
  if (ep.recovery_fid != r.fid) return;
  const auto it = ep.publications.find({r.viewer, r.epoch, r.lane_a, r.lane_b});
  if (it == ep.publications.end() || it->second != r.wire_seq) return;
  ep.set_phase(Phase::Failed);
  st.last_published.reset();
}

}  // namespace tavric_host::recovery_publication
