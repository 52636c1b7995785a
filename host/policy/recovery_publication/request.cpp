// Recovery requests, claims and the key-request hand-off to the encoders.
#include <algorithm>
#include <limits>

#include "host/policy/recovery_publication/internal/state.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/policy/recovery_publication/recorder.h"
#include "host/policy/recovery_publication/selection.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::recovery_publication {
namespace {

using internal::Core;
using internal::Episode;
using internal::Guard;
using internal::Pending;
using internal::State;

constexpr std::string_view kRequestTarget = "tavric_host::recovery_publication";
// Compared with <=, so a report aged 4,999,999 microseconds still counts and one of exactly five
// seconds does not.
constexpr std::uint64_t kReferenceFreshUs = 4'999'999;

// An absent value loses to a present one; two absent values stay absent.
template <typename T>
std::optional<T> larger(std::optional<T> a, std::optional<T> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// Serials identify claims for tokens and submissions, so running out panics instead of wrapping
// round to numbers already given out.
std::uint64_t next_serial(State& st, std::string_view exhausted) {
  if (st.serial == std::numeric_limits<std::uint64_t>::max()) platform::runtime::panic(exhausted);
  return ++st.serial;
}

Pending claim_without_episode(std::uint64_t serial, std::uint64_t source, Instant now, std::uint64_t wall_now) {
  Pending p;
  p.deadline = internal::add_saturating(now, internal::kClaimWindow);
  p.claimed_at = now;
  p.claim_until = p.deadline;
  p.serial = serial;
  p.source = source;
  // The comparison comes before the addition because the unsigned sum would wrap to a small value,
  // making a new claim look long expired.
  p.wall_deadline = wall_now > std::numeric_limits<std::uint64_t>::max() - internal::kClaimWindowUs
                        ? std::numeric_limits<std::uint64_t>::max()
                        : wall_now + internal::kClaimWindowUs;
  // Marks the claim as waiting for a key, which hand_off requires before it gives out a selection.
  p.ordinary_ready = true;
  return p;
}

// Every viewer can follow a reference recovery of this source and encoder.
bool all_reference_capable(const State& st, std::uint64_t source, std::uint64_t wall_now) {
  // Needed because all_of is true for an empty range, and a chain without viewers must not count
  // as capable.
  if (st.viewers.empty()) return false;
  return std::all_of(st.viewers.begin(), st.viewers.end(), [&](const auto& kv) {
    const internal::ViewerFact& f = kv.second;
    if (!f.active) return true;
    // A report stamped later than wall_now gets age 0; the plain unsigned difference would be huge
    // and make it stale.
    const std::uint64_t age = wall_now > f.reported_wall_us ? wall_now - f.reported_wall_us : 0;
    return f.current && f.source == source && f.encoder == st.encoder && f.dgen && f.decoded_fid &&
           *f.decoded_fid != 0 && age <= kReferenceFreshUs;
  });
}

bool reference_fact_valid(const State& st, std::uint64_t source) {
  // The fact holds for one source and one encoder; a change of either makes its frame id useless
  // as a reference.
  if (!st.reference || st.reference->source != source || !st.encoder || *st.encoder != st.reference->encoder) {
    return false;
  }
  // A floor of 31 rules out a reference at frame 30, while a floor of 30 still admits it.
  if (st.reference_floor && *st.reference_floor > st.reference->fid) return false;
  // Each active viewer must have acknowledged the reference under its present epoch and decoder
  // generation. An acknowledgement from before a rejoin or decoder reset does not count.
  return std::all_of(st.viewers.begin(), st.viewers.end(), [&](const auto& kv) {
    if (!kv.second.active) return true;
    const auto ack = st.reference->acks.find(kv.first);
    return ack != st.reference->acks.end() && ack->second.first == kv.second.epoch &&
           ack->second.second == kv.second.dgen;
  });
}

// Whether a request belongs to the open reference episode.
bool same_episode(const Pending& claim, const RecoveryRequest& req) {
  // The claim must have an episode, as it is dereferenced unchecked; the caller tests
  // reference_episode() first.
  const Episode& ep = *claim.ep();
  const auto member = [&]() -> const std::pair<std::uint32_t, std::optional<std::uint64_t>>* {
    if (!req.viewer) return nullptr;
    const auto it = ep.members.find(*req.viewer);
    // A viewer request without an epoch is looked up as epoch 0.
    if (it == ep.members.end() || it->second.first != req.epoch.value_or(0)) return nullptr;
    return &it->second;
  };
  // An episode opened with a decoder generation admits requests that name the same one. A request
  // without a viewer needs no more; one with a viewer must also match the generation recorded for
  // that member.
  if (const auto e = ep.request.dgen) {
    if (!req.dgen || *req.dgen != *e) return false;
    if (!req.viewer) return true;
    const auto* m = member();
    return m != nullptr && m->second == req.dgen;
  }
  // For an episode opened without a generation, a viewer that names none joins if it was recorded
  // without one. A request that does name a generation falls through and is rejected below.
  if (req.viewer && !req.dgen) {
    const auto* m = member();
    return m != nullptr && !m->second;
  }
  return !req.dgen;
}

// Runs under the caller's lock. It clears ordinary_ready and sets selected together, so a second
// take of the same claim gets nothing until the claim is re-armed.
std::optional<Selection> hand_off(const Owner& owner, Core& core, std::uint64_t source) {
  State& st = core.state;
  if (!st.current || st.current->source != source || !st.current->ordinary_ready || st.current->selected) {
    return std::nullopt;
  }
  Pending& c = *st.current;
  c.ordinary_ready = false;
  c.selected = true;
  if (Episode* ep = c.ep()) ep->set_phase(Phase::Selected);
  const bool config = c.ep() != nullptr && c.ep()->request.requires_current_encoder_config;
  // A claim without episode carries no stream id of its own; the chain's
  // last requester names it.
  if (core.recorder) {
    core.recorder->event(kRecorderKeyTaken, c.ep() != nullptr ? c.ep()->sid : st.last_requester.sid, c.serial, source);
  }
  return Selection(owner, c.serial, source, c.reference, config);
}

void count_selection(const Pending& c) {
  if (c.receipt) c.receipt->note_selected();
}

// The old claim: a submitted reference episode survives a non-structural
// replacement (`structural`: a structural request or an advanced decoder
// generation, which also drops the survivors); anything else fails.
void retire_current(State& st, bool structural) {
  if (st.current) {
    // The claim is moved out whole and the slot then reset, since a moved-from optional still
    // tests as engaged.
    std::optional<Pending> old = std::move(st.current);
    st.current.reset();
    if (Episode* ep = old->ep()) {
      const bool survives =
          !structural && old->reference && (ep->phase == Phase::Submitted || ep->phase == Phase::Published);
      if (survives) {
        const std::uint64_t serial = old->serial;
        // emplace does not replace an existing key, so an entry with this serial is erased first.
        st.pending.erase(serial);
        st.pending.emplace(serial, std::move(*old));
      } else {
        ep->set_phase(Phase::Failed);
      }
    }
  }
  if (structural) st.pending.clear();
}

// The new current claim with its episode, every active viewer a member;
// answers its serial.
std::uint64_t open_episode(State& st, const RecoveryRequest& req, std::uint32_t sid, std::uint64_t source, Instant now,
                           std::uint64_t wall_now, bool reference) {
  const std::uint64_t serial = next_serial(st, "recovery serial exhausted");
  Pending claim = claim_without_episode(serial, source, now, wall_now);
  claim.reference = reference;
  Episode ep;
  ep.request = req;
  // Records who was active at opening, with epoch and decoder generation; same_episode later
  // compares requests with these values, not with the viewers' newer facts.
  for (const auto& [key, f] : st.viewers) {
    if (f.active) ep.members.emplace(key, std::pair{f.epoch, f.dgen});
  }
  ep.serial = serial;
  ep.sid = sid;
  ep.kind = reference ? EpisodeKind::Reference : EpisodeKind::Full;
  // A request that names no hole gives no frame to recover from, so the whole frame counts as
  // damaged.
  ep.whole_frame = !req.hole_fid;
  claim.episode.emplace(now, std::move(ep));
  claim.ep()->set_phase(Phase::Claimed);
  st.current = std::move(claim);
  return serial;
}

}  // namespace

Decision Owner::request_for_source(const std::function<std::uint64_t()>& chain_source,
                                   const RecoveryRequester& requester, KeyframeReason reason,
                                   const RecoveryRequest& req) const {
  // Taken before the lock, while the chain's source is read under it, so no other request can
  // change st.source between that read and the comparison below.
  const std::uint64_t wall_now = core_->clock.wall_us();
  Guard g(*core_);
  State& st = g.st();
  const Instant now = g.now();
  const std::uint64_t source = chain_source();
  const bool is_structural = structural(reason);
  std::string_view member = "none";

  // Refusals and grants alike leave through this helper, so each decision is logged; absent frame
  // ids and generations appear as -1.
  const auto finish = [&](Decision d) {
    // A full key that must come from the current encoder configuration says so.
    if ((d.kind == Decision::Kind::Full || d.kind == Decision::Kind::Coalesced) &&
        req.requires_current_encoder_config && st.current && st.current->source == source && !st.current->reference &&
        st.current->ep() != nullptr) {
      st.current->ep()->request.requires_current_encoder_config = true;
    }
    TAVRIC_INFO(kRequestTarget, "recovery decision", {"sid", requester.sid},
                {"reason", tavric_host_control::ports::dispatch::name_of(reason)}, {"decision", d.name()},
                {"episode", st.current ? st.current->serial : 0}, {"dgen", req.dgen ? std::int64_t(*req.dgen) : -1},
                {"dfid", req.dfid ? std::int64_t{*req.dfid} : -1},
                {"hole_fid", req.hole_fid ? std::int64_t{*req.hole_fid} : -1}, {"member", member});
    return d;
  };

  // Sources only move forward: once 5 has been seen, a request arriving with 4 is refused before
  // it changes any state.
  if (st.source && source < *st.source) return finish(Decision::refuse("stale-source-stamp"));
  // A newer source makes the old reference material unusable, so the open reference is failed and
  // the viewers lose their current mark until they report again.
  if (st.source && source > *st.source) {
    internal::fail_reference(st, "source-generation");
    st.reference.reset();
    st.reference_floor.reset();
    for (auto& [key, f] : st.viewers) f.current = false;
  }
  st.source = source;
  st.last_requester = requester;
  internal::settle(st, now, true);

  if (req.source && *req.source != source) return finish(Decision::refuse("stale-source-stamp"));
  if (!is_structural && !req.receiver_damage) return finish(Decision::refuse("no-receiver-damage"));
  // Host lane damage needs no new episode while an unexpired full key is pending, as that key
  // repairs it too.
  if (reason == KeyframeReason::HostLaneDamage && st.current && !st.current->reference && st.current->deadline > now) {
    return finish({Decision::Kind::Coalesced, {}});
  }

  bool stale = false;
  bool dgen_advanced = false;
  if (req.viewer) {
    if (const auto it = st.viewers.find(*req.viewer); it != st.viewers.end()) {
      const internal::ViewerFact& f = it->second;
      // A viewer's request is stale if the viewer is inactive, its epoch is missing or different,
      // or its generation is behind. With generation 5 on record, 4 is stale, 5 is current and 6
      // counts as advanced. A viewer not on record is neither.
      stale = !f.active || !req.epoch || *req.epoch != f.epoch || (req.dgen && f.dgen && *f.dgen > *req.dgen);
      dgen_advanced = req.dgen && f.dgen && *req.dgen > *f.dgen;
    }
  }
  const bool open_reference = st.current && st.current->reference_episode();
  const bool same = open_reference && same_episode(*st.current, req);
  const bool needs_new = !same || is_structural || dgen_advanced;

  if (stale) return finish(Decision::refuse("stale-viewer-stamp"));
  if (dgen_advanced) internal::fail_reference(st, "decoder-generation");

  // Joining is considered only for non-structural requests that match the open reference episode.
  if (!needs_new) {
    Episode& ep = *st.current->ep();
    if (ep.phase == Phase::Claimed || ep.phase == Phase::Selected || ep.phase == Phase::Published) {
      member = "member";
    } else if (req.hole_fid && ep.recovery_fid) {
      // For a submitted recovery at frame 100, a hole at 90 is covered and joins, while a hole at
      // 100 or later needs a new episode.
      member = *req.hole_fid < *ep.recovery_fid ? "member" : "new";
    } else if (!req.hole_fid) {
      // Without a hole the request does not join a submitted episode; "unknown" and "new" differ
      // only in the log.
      member = req.dfid && ep.recovery_fid && *req.dfid < *ep.recovery_fid ? "unknown" : "new";
    } else {
      member = "new";
    }
    if (member == "member") {
      // Damage is merged only while the recovery is not yet submitted. Taking the larger hole, say
      // 120 over 100, makes the recovery frame follow the latest loss.
      if (ep.phase == Phase::Claimed || ep.phase == Phase::Selected) {
        if (!req.hole_fid) ep.whole_frame = true;
        ep.request.hole_fid = larger(ep.request.hole_fid, req.hole_fid);
        ep.request.dfid = larger(ep.request.dfid, req.dfid);
      }
      return finish({Decision::Kind::Coalesced, {}});
    }
  }

  // Checked after coalescing, so joining an open episode needs no rate admission.
  if (!is_structural && !req.rate_admitted) return finish(Decision::refuse("rate-limit"));
  if (!is_structural && st.current && !st.current->reference && st.current->deadline > now) {
    return finish(Decision::refuse("full-key-pending"));
  }
  // retire_current may move one more claim into st.pending, so the bound is tested before that
  // happens.
  if (st.pending.size() >= internal::kMaxSurvivors) return finish(Decision::refuse("submitted-custody-cap"));

  const bool capable = all_reference_capable(st, source, wall_now);
  // The acknowledged fact is preferred; the requester's own reference id serves as the fallback.
  std::optional<std::uint32_t> ref_fid =
      reference_fact_valid(st, source) ? std::optional<std::uint32_t>(st.reference->fid) : requester.reference_fid;
  bool precedes = false;
  if (ref_fid) {
    // The reference must lie strictly before a hole but may equal the last decoded frame: with
    // reference 30, hole 31 and dfid 30 both pass, and hole 30 does not. With neither given, the
    // answer is a full key.
    if (req.hole_fid) {
      precedes = *ref_fid < *req.hole_fid;
    } else if (req.dfid) {
      precedes = *ref_fid <= *req.dfid;
    }
  }
  const bool reference = capable && !is_structural && !dgen_advanced && requester.reference_allowed &&
                         !req.full_requested && req.reference_ok && precedes;

  // Must precede open_episode, which overwrites st.current and would lose a claim that should
  // survive.
  retire_current(st, is_structural || dgen_advanced);
  const std::uint64_t serial = open_episode(st, req, requester.sid, source, now, wall_now, reference);
  if (core_->recorder) core_->recorder->event(kRecorderEpisodeOpened, requester.sid, serial, source);
  return finish({reference ? Decision::Kind::Reference : Decision::Kind::Full, {}});
}

std::optional<Token> Owner::claim_full_source(std::uint64_t chain_source) const {
  const std::uint64_t wall_now = core_->clock.wall_us();
  Guard g(*core_);
  State& st = g.st();
  const Instant now = g.now();
  internal::settle(st, now, true);
  const auto& c = st.current;
  // An unexpired full claim blocks a new one; a reference claim on the same source gives way to
  // the stronger full key.
  const bool granted = !c || now >= c->deadline || (c->reference && c->source == chain_source);
  if (!granted) return std::nullopt;
  const std::uint64_t serial = next_serial(st, "recovery token serial exhausted");
  // The replaced claim is discarded, not moved to st.pending, so its serial no longer matches the
  // current claim.
  st.current.reset();
  st.current = claim_without_episode(serial, chain_source, now, wall_now);
  return Token(*this, serial, chain_source);
}

std::optional<NativeReceipt> Owner::claim_native_with_source(std::uint64_t chain_source, std::uint64_t wall_now_us,
                                                             std::uint64_t window_us,
                                                             const std::function<void()>& hook) const {
  Guard g(*core_);
  State& st = g.st();
  const Instant now = g.now();
  internal::settle(st, now, true);
  // A standing claim is not replaced. The same source gets that claim's receipt, which is empty
  // when the claim is not native.
  if (st.current) {
    if (st.current->source != chain_source) return std::nullopt;
    return st.current->receipt;
  }
  if (!st.pending.empty()) return std::nullopt;
  const std::uint64_t serial = next_serial(st, "recovery token serial exhausted");
  // Capped so that converting microseconds to nanoseconds still fits a signed 64-bit count. The
  // wall deadline below uses the uncapped window and saturates instead.
  const std::uint64_t window = std::min<std::uint64_t>(window_us, INT64_MAX / 1000);
  NativeReceiptState rs;
  rs.serial = serial;
  rs.source = chain_source;
  rs.accepted_us = wall_now_us;
  rs.claim_deadline_us = wall_now_us > std::numeric_limits<std::uint64_t>::max() - window_us
                             ? std::numeric_limits<std::uint64_t>::max()
                             : wall_now_us + window_us;
  rs.claim_deadline = internal::add_saturating(now, std::chrono::microseconds(window));
  NativeReceipt receipt(rs, *this);
  Pending p;
  p.deadline = rs.claim_deadline;
  p.claimed_at = now;
  p.claim_until = p.deadline;
  p.serial = serial;
  p.source = chain_source;
  p.wall_deadline = rs.claim_deadline_us;
  p.ordinary_ready = true;
  p.receipt = receipt;
  st.current = std::move(p);
  // Runs after the claim is installed but still under the lock.
  if (hook) hook();
  return receipt;
}

bool Owner::arm_structural_unless_native_pending_for(bool touch, std::uint64_t chain_source,
                                                     const std::function<void()>& arm_structural) const {
  {
    Guard g(*core_);
    State& st = g.st();
    const Instant now = g.now();
    internal::settle(st, now, true);
    // A native claim on this source stands in for the structural request; with touch set, the
    // request time is noted on its receipt unless that is retired.
    if (st.current && st.current->source == chain_source && st.current->receipt) {
      if (touch) {
        st.current->receipt->with([now](NativeReceiptState& rs) {
          if (rs.output != NativeOutput::Retired) rs.receiver_request_at = now;
        });
      }
      return false;
    }
  }
  // Called once the lock is released, so the callback does not run inside the owner's critical
  // section.
  if (arm_structural) arm_structural();
  return true;
}

std::optional<Token> Owner::adopt_standing_source_claim(std::uint64_t source) const {
  Guard g(*core_);
  State& st = g.st();
  const Instant now = g.now();
  internal::settle(st, now, false);
  const auto& c = st.current;
  // Only an unexpired full claim without a native receipt can be adopted, and not once its episode
  // is Published. The claim itself is left unchanged; the token merely names it.
  if (!c || c->source != source || c->reference || c->receipt || c->deadline <= now) return std::nullopt;
  if (c->ep() != nullptr && c->ep()->phase == Phase::Published) return std::nullopt;
  return Token(*this, c->serial, source);
}

std::pair<bool, std::optional<Selection>> Owner::take_key_request(std::uint64_t source) const {
  Guard g(*core_);
  internal::settle(g.st(), g.now(), false);
  auto selection = hand_off(*this, g.core(), source);
  const bool taken = selection.has_value();
  return {taken, std::move(selection)};
}

std::optional<Selection> Owner::select_source_work(std::uint64_t source, bool structural_request) const {
  std::optional<Selection> selection;
  {
    Guard g(*core_);
    internal::settle(g.st(), g.now(), false);
    selection = hand_off(*this, g.core(), source);
    // Counted under the same lock as the hand-off, so st.current is still the claim just selected.
    if (selection) count_selection(*g.st().current);
  }
  if (!selection && structural_request) {
    selection = join_structural_request(source);
    if (selection) {
      Guard g(*core_);
      // The lock was released after joining, so the serial is compared in case another claim has
      // become current meanwhile.
      if (g.st().current && g.st().current->serial == selection->serial()) count_selection(*g.st().current);
    }
  }
  return selection;
}

std::optional<Selection> Owner::join_structural_request(std::uint64_t source) const {
  std::uint64_t serial = 0;
  {
    Guard g(*core_);
    // Notes which claim the request means; after settling, it is looked up again by serial, so a
    // claim that settling removed is not selected.
    if (!g.st().current || g.st().current->source != source) return std::nullopt;
    serial = g.st().current->serial;
  }
  Guard g(*core_);
  State& st = g.st();
  internal::settle(st, g.now(), false);
  Pending* c = internal::find_claim(st, serial, source);
  // Unlike hand_off, this does not require ordinary_ready, so a structural request can select a
  // claim whose frame was already submitted, provided no selection is out.
  if (c == nullptr || c->selected) return std::nullopt;
  if (c->ep() != nullptr && c->ep()->phase == Phase::Published) return std::nullopt;
  c->selected = true;
  c->ordinary_ready = false;
  if (Episode* ep = c->ep()) ep->set_phase(Phase::Selected);
  const bool config = c->ep() != nullptr && c->ep()->request.requires_current_encoder_config;
  return Selection(*this, serial, source, c->reference, config);
}

}  // namespace tavric_host::recovery_publication
