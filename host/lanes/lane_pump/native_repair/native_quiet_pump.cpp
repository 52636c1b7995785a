/*
 * Runs one episode at a time that resends a unit's originals over RTX until the viewer has
 * presented the newest unit, a condition fails or the deadline passes. begin opens the episode
 * from a unit's marker packet, and poll_at then checks the conditions, may move the tail on, and
 * answers with a ticket, a time to poll again or nothing. At the deadline a key is requested;
 * while a recovery attempt owns the episode no tickets are issued. The state is split between
 * State's fields and history.quiet, so a change to one usually needs its counterpart in the other.
 */
#include "host/lanes/lane_pump/native_repair/native_quiet_pump.h"

#include <algorithm>
#include <utility>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_quiet_pump {
namespace {

namespace rtp = platform::webrtc::rtp;
using native_repair_obligation::RepairIdentity;

bool on_only_one(const platform::env::Value& v) { return v.text() == "1"; }

// Strict, so an equal position is not beyond. Source generations are not compared here; callers
// check them separately.
bool beyond(const Anchor& a, const Anchor& b) { return a.position > b.position; }

bool available(const Ports& ports) { return ports.presentation && ports.presentation->available(); }

// Without a recovery port no attempt counts as running, so an expired episode stays unowned and
// keeps to its retry times.
bool recovery_running(const Ports& ports) { return ports.recovery && ports.recovery->attempt(); }

// What the primary chain shows now.
native_capture_source::Identity chain_now(const std::shared_ptr<const chain_api::ChainPort>& primary,
                                          const std::function<SourceIdentity()>& source,
                                          const std::function<std::uint64_t()>& generation) {
  if (primary) return native_capture_source::Identity::of(*primary);
  native_capture_source::Identity now{.generation = generation ? generation() : 0};
  const SourceIdentity shown = source ? source() : SourceIdentity{};
  // Ids are narrowed to 32 bits, the width passed to the source selectors.
  const auto id = static_cast<std::uint32_t>(shown.id);
  if (shown.kind == SourceIdentity::Kind::Display) now.source = chain_api::SourceSel::display(id);
  if (shown.kind == SourceIdentity::Kind::Window) now.source = chain_api::SourceSel::window(id);
  return now;
}

// Whether the primary chain still shows what `taken` recorded; without the
// chain's port, only while its generation can be read.
bool chain_admits(const native_capture_source::Identity& taken,
                  const std::shared_ptr<const chain_api::ChainPort>& primary,
                  const std::function<SourceIdentity()>& source, const std::function<std::uint64_t()>& generation) {
  if (primary) return taken.admits(*primary);
  // With no generation callback, chain_now would report 0 both when the episode began and now, and
  // the generations would match whatever the chain did. Requiring the callback rules that out.
  return generation && taken == chain_now(nullptr, source, generation);
}

// Without a presentation the answer is a default LossAnchor, whose kind is Unavailable, so callers
// need no null check.
LossAnchor loss_of(const Ports& ports, std::uint32_t rtp_ts, Instant now) {
  return ports.presentation ? ports.presentation->loss_anchor(rtp_ts, now) : LossAnchor{};
}

// The original tag of `seq` when its obligation is of `src_gen`.
std::optional<RepairIdentity> tag_of(const NativeRepairHistory& h, std::uint16_t seq, std::uint64_t src_gen) {
  auto tag = h.quiet.quiet_original(h.obligations, seq);
  if (!tag || tag->source != src_gen) return std::nullopt;
  return tag;
}

// An original that could carry the episode on; the earliest written one wins.
struct Candidate {
  RepairIdentity tag;
  Anchor anchor;
  Instant written{};
};

}  // namespace

constinit const platform::env::Switch<bool> kQuietRepair("TAVRIC_NATIVE_QUIET_REPAIR", on_only_one);

bool enabled() { return kQuietRepair.get(); }

Duration episode_length(const NativeRepairHistory& history, const native_fec::RepairRttSnapshot& rtt) {
  return native_repair_history::repair_bound(history.stale_bound_override(), rtt);
}

bool eligible_original(const rtp::Packet& packet, const std::optional<std::uint16_t>& floor) {
  if (packet.padding_size != 0 || packet.header.padding || packet.payload_view().empty()) return false;
  // Compares in 16-bit serial order, so wraparound works. With a floor of 65534, sequence 2
  // differs by 4 and passes, while 65530 differs by 65532, has the top bit set and counts as
  // before the floor. The floor itself passes.
  return !floor || (static_cast<std::uint16_t>(packet.header.sequence_number - *floor) & 0x8000U) == 0;
}

// The remaining fields keep their old values. That is harmless because begin overwrites them
// before use, except previous_tail_, which is read only in LaterTail, after advance_tail has set
// it.
void State::end(NativeRepairHistory& history) {
  phase_ = Phase::Inactive;
  history.quiet.close_episode(history.obligations);
}

// The early returns, taken when the packet is no unpadded marker with an obligation of this
// generation or when it has no write time or anchor, leave a running episode as it was.
void State::begin(NativeRepairHistory& history, const Ports& ports, const rtp::Packet& last, std::uint64_t src_gen,
                  std::uint32_t fid, Instant now) {
  const std::uint16_t seq = last.header.sequence_number;
  const auto* ob = history.obligations.find(seq);
  if (!ob || ob->token.src_gen != src_gen || !last.header.marker || last.padding_size != 0 || last.header.padding) {
    return;
  }
  const auto written = history.written_at(seq);
  if (!written || !ports.presentation) return;
  const auto anchor = ports.presentation->recovery_anchor(src_gen, fid);
  if (!anchor) return;
  const native_capture_source::Identity chain = chain_now(ports.primary, ports.chain_source, ports.chain_src_gen);
  if (phase_ != Phase::Inactive) {
    // A running episode on the same chain only takes the new unit as its newest anchor. The tail
    // and deadline stay put, so steady sending cannot postpone expiry.
    if (src_gen_ == src_gen && chain_ == chain && !ports.presentation->recovery_presented(newest_anchor_, now)) {
      newest_anchor_ = *anchor;
      fid_ = fid;
      return;
    }
    end(history);
  }
  const auto tag = history.quiet.quiet_original(history.obligations, seq);
  const Duration span = episode_length(history, ports.rtt ? ports.rtt() : native_fec::RepairRttSnapshot{});
  // Both times count from the packet's write, not from now: written at 1000 ms with a 400 ms span,
  // the first resend is due at 1100 ms and the deadline is 1400 ms. State changes only once the
  // history has accepted the episode.
  if (!tag || !history.quiet.begin_quiet_episode(history.obligations, *tag, *written + kFirstDue, span)) return;
  phase_ = Phase::FirstTail;
  chain_ = chain;
  deadline_ = *written + span;
  retry_at_.reset();
  src_gen_ = src_gen;
  tail_anchor_ = newest_anchor_ = *anchor;
  fid_ = fid;
  owned_ = false;
}

bool State::holds(const NativeRepairHistory& /*history*/, const Ports& ports, const PollInput& in, Instant now) const {
  // available also establishes that the presentation pointer is set, which the last line here and
  // poll_at dereference.
  if (!in.allowed || !in.eligible || !available(ports)) return false;
  if (!ports.gate_observes_recovery || !ports.gate_observes_recovery()) return false;
  // The chain's generation now too: a new generation ends the episode.
  if (src_gen_ != chain_.generation || !chain_admits(chain_, ports.primary, ports.chain_source, ports.chain_src_gen)) {
    return false;
  }
  return !ports.presentation->recovery_presented(newest_anchor_, now);
}

// Called once the tail has been presented while a newer unit has not. It picks the earliest
// written original after the newest presented one; an unclear answer returns with the episode
// unchanged.
void State::advance_tail(NativeRepairHistory& history, const Ports& ports, const PollInput& in, Instant now) {
  const auto& packets = history.packets();
  // The newest eligible original the viewer presented.
  std::optional<std::size_t> presented;
  for (std::size_t i = packets.size(); i-- > 0;) {
    if (!eligible_original(packets[i], in.floor)) continue;
    if (loss_of(ports, packets[i].header.timestamp, now).kind == LossAnchor::Kind::Presented) {
      presented = i;
      break;
    }
  }
  if (!presented) return;
  std::optional<Candidate> best;
  for (std::size_t i = *presented + 1; i < packets.size(); ++i) {
    const auto& p = packets[i];
    if (!eligible_original(p, in.floor)) continue;
    const LossAnchor loss = loss_of(ports, p.header.timestamp, now);
    if (loss.kind == LossAnchor::Kind::Presented) continue;
    // One original with an unknown state or another generation cancels the whole move rather than
    // being skipped.
    if (loss.kind != LossAnchor::Kind::Completed || loss.anchor.src_gen != src_gen_) return;
    const auto written = history.written_at(p.header.sequence_number);
    const auto tag = tag_of(history, p.header.sequence_number, src_gen_);
    if (!written || !tag) return;
    if (!best || *written < best->written) best = Candidate{.tag = *tag, .anchor = loss.anchor, .written = *written};
  }
  if (!best) return;
  if (const auto until = history.quiet.advance_quiet_prefix(history.obligations, best->tag)) {
    phase_ = Phase::LaterTail;
    // The old tail must be saved before it is overwritten: in LaterTail only originals beyond it
    // are armed or authorized.
    previous_tail_ = tail_anchor_;
    tail_anchor_ = best->anchor;
    deadline_ = *until;
  }
}

// True restarts the poll on a new episode. False with done set means there is nothing to do now;
// false without it lets poll_at go on to expire, as the deadline has already passed.
bool State::after_owned(NativeRepairHistory& history, const Ports& ports, const PollInput& in, Instant now,
                        bool& done) {
  done = false;
  if (recovery_running(ports)) {
    done = true;
    return false;
  }
  const auto presented = ports.recovery ? ports.recovery->presented_anchor() : std::nullopt;
  // The attempt's key counts only if it reached the tail or went past it.
  if (presented && presented->src_gen == src_gen_ && !beyond(tail_anchor_, *presented)) {
    const Duration span = episode_length(history, ports.rtt ? ports.rtt() : native_fec::RepairRttSnapshot{});
    std::optional<Candidate> best;
    bool cancelled = false;
    for (const auto& p : history.packets()) {
      if (!eligible_original(p, in.floor)) continue;
      const LossAnchor loss = loss_of(ports, p.header.timestamp, now);
      if (loss.kind == LossAnchor::Kind::Presented) continue;
      if (loss.kind != LossAnchor::Kind::Completed) {
        cancelled = true;
        break;
      }
      if (loss.anchor.src_gen != src_gen_ || !beyond(loss.anchor, *presented)) continue;
      const auto written = history.written_at(p.header.sequence_number);
      if (!written) continue;
      if (!best || *written < best->written) {
        // Only the sequence number is filled in here; tag_of looks up the full tag below, for the
        // winner alone.
        best = Candidate{.tag = {.osn = p.header.sequence_number}, .anchor = loss.anchor, .written = *written};
      }
    }
    const auto tag = best && !cancelled ? tag_of(history, best->tag.osn, src_gen_) : std::nullopt;
    // The candidate's own window must still be open: written at 1000 ms with a 300 ms span, it
    // qualifies until just before 1300 ms.
    if (tag && best->written + span > now) {
      // The attempt's key was presented: a newer unit takes the episode on.
      history.quiet.close_episode(history.obligations);
      if (history.quiet.begin_quiet_episode(history.obligations, *tag, best->written + kFirstDue, span)) {
        phase_ = Phase::FirstTail;
        deadline_ = best->written + span;
        retry_at_.reset();
        tail_anchor_ = newest_anchor_ = best->anchor;
        owned_ = false;
        return true;
      }
    }
    // Everything up to the newest unit has been presented, so the episode is finished.
    if (!beyond(newest_anchor_, *presented)) {
      end(history);
      done = true;
      return false;
    }
  }
  owned_ = false;
  // Setting the retry to now lets expire ask for another key within this same poll.
  retry_at_ = now;
  return false;
}

Poll State::expire(NativeRepairHistory& history, const Ports& ports, Instant now) {
  // Empty at the first expiry, so the first request goes out at once.
  if (retry_at_ && now < *retry_at_) return {.at = retry_at_};
  const bool accepted = ports.recovery && ports.recovery->request_observed(kNativeLagReason);
  // A refused request still leaves the episode owned if an attempt is already running.
  owned_ = recovery_running(ports) || accepted;
  TAVRIC_INFO(kTarget, "native quiet episode expired", {"src_gen", src_gen_}, {"fid", std::uint64_t{fid_}},
              {"accepted", accepted}, {"owned", owned_});
  // Stops the resends but leaves phase_ active, so later polls still reach after_owned or the next
  // retry.
  history.quiet.close_episode(history.obligations);
  if (owned_) {
    retry_at_.reset();
    return {};
  }
  // A request refused at 5000 ms is repeated no sooner than 5250 ms.
  retry_at_ = now + kRetrySpacing;
  return {.at = retry_at_};
}

Poll State::arm_and_ticket(NativeRepairHistory& history, const Ports& ports, const PollInput& in, Instant now) {
  const auto rtx = ports.rtx_writer ? ports.rtx_writer() : std::nullopt;
  if (!rtx) {
    end(history);
    return {};
  }
  const auto snap = ports.rtt ? ports.rtt() : native_fec::RepairRttSnapshot{};
  const Duration span = episode_length(history, snap);
  auto& o = history.obligations;
  o.retire_migrated(snap.route_generation, rtx->writer_key, rtx->rtx.binding);
  for (const auto& p : history.packets()) {
    const std::uint16_t seq = p.header.sequence_number;
    const LossAnchor loss = loss_of(ports, p.header.timestamp, now);
    // Evaluated anew at each poll, so an original presented since the last one loses its quiet
    // resend.
    const bool keep = loss.kind == LossAnchor::Kind::Completed && loss.anchor.src_gen == src_gen_ &&
                      (phase_ != Phase::LaterTail || beyond(loss.anchor, previous_tail_)) &&
                      eligible_original(p, in.floor);
    if (!keep) {
      history.quiet.retire_quiet(o, seq);
      continue;
    }
    (void)history.quiet.arm_quiet(o, seq, p.header.timestamp, loss.anchor.src_gen, snap.route_generation,
                                  rtx->writer_key, rtx->rtx, now, span);
  }
  auto next = history.quiet.next_quiet_ticket(o, now, span);
  if (!next) return {.at = deadline_};
  if (!next->ticket.exempt) {
    const rtp::Packet* original = history.find(next->ticket.tag.osn);
    // A ticket that is not exempt must fit the copy credit at its full wire size. If it does not,
    // or the original has left the history, no ticket is issued and the next poll is set for the
    // deadline.
    if (!original || !ports.rtx_wire || o.copy_credit() < ports.rtx_wire(original->payload_view().size())) {
      return {.at = deadline_};
    }
  }
  // Capping the due time wakes the pump for expiry: a ticket due at 420 ms against a 400 ms
  // deadline comes up at 400 ms, when authority refuses it.
  next->due = std::min(next->due, deadline_);
  return {.ticket = next};
}

Poll State::poll_at(NativeRepairHistory& history, const Ports& ports, const PollInput& in, Instant now) {
  // A re-anchoring starts the poll again, at most once a turn.
  for (int round = 0; round < 2; ++round) {
    if (phase_ == Phase::Inactive) return {};
    if (!holds(history, ports, in, now)) {
      end(history);
      return {};
    }
    // holds has just shown that the newest unit is not presented, so a presented tail means a
    // later unit is still waiting.
    if (!owned_ && !recovery_running(ports) && ports.presentation->recovery_presented(tail_anchor_, now)) {
      advance_tail(history, ports, in, now);
    }
    if (owned_) {
      bool done = false;
      // A restart leaves owned_ false, so the second round cannot come back here.
      if (after_owned(history, ports, in, now, done)) continue;
      if (done) return {};
    }
    if (now >= deadline_) return expire(history, ports, now);
    return arm_and_ticket(history, ports, in, now);
  }
  return {};
}

// The check copies the episode's values, so later changes to State do not alter it; the chain,
// presentation and clock are read afresh on each call.
Authority State::authority(const Ports& ports, std::function<bool()> source_open, const QuietTicket& ticket) const {
  if (phase_ == Phase::Inactive || owned_) return std::make_shared<const std::function<bool()>>([] { return false; });
  return std::make_shared<const std::function<bool()>>(
      [open = std::move(source_open), presentation = ports.presentation, primary = ports.primary,
       chain_source = ports.chain_source, chain_gen = ports.chain_src_gen, src_gen = src_gen_, taken = chain_,
       deadline = deadline_, clock = ports.clock, later = phase_ == Phase::LaterTail, previous = previous_tail_,
       ts = ticket.rtp_ts] {
        const Instant now = clock ? clock() : platform::runtime::now();
        if (open && !open()) return false;
        if (src_gen != taken.generation || now >= deadline) return false;
        if (!chain_admits(taken, primary, chain_source, chain_gen)) return false;
        if (!presentation) return false;
        const LossAnchor loss = presentation->loss_anchor(ts, now);
        // An original presented while its write waited for pacing is no longer Completed, and the
        // write is refused.
        if (loss.kind != LossAnchor::Kind::Completed || loss.anchor.src_gen != src_gen) return false;
        return !later || beyond(loss.anchor, previous);
      });
}

}  // namespace tavric_host::lane_pump::native_quiet_pump
