// Queue trimming and key requests of a lane: which queued units may go, which
// are stale, and when the lane asks its chain for a key.
#include <algorithm>

#include "host/lanes/lane_state/lane_state.h"
#include "host/media/wire/lane_frame.h"
#include "platform/log/log.h"

namespace tavric_host::lane_state {
namespace {

constexpr std::string_view kTrimTarget = "tavric_host::stream_supervisor";
constexpr Duration kFreshLimit = std::chrono::seconds(1);

std::uint64_t ms_between(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::string_view lane_condition(const LaneState& st, const LaneQueue& q, bool closed, bool key_outstanding) {
  if (st.superseding) return "superseding";
  if (st.synced && !key_outstanding) {
    if (closed) return "closed";
    return q.has_key() ? "queued-key" : "none";
  }
  return st.synced ? "key-progressing" : "unsynced";
}

}  // namespace

void LaneState::trim_queue(const LaneCx& cx, LaneQueue& q, bool closed, LaneObservation& obs) {
  const Instant now = obs.now;
  // 1. The recovery cut acts on the transport only; the lane just notes it.
  if (cx.feedback && !cx.feedback->is_closed()) {
    if (auto cut = cx.feedback->recovery_cut(cx.id.sid, cx.id.epoch)) {
      if (last_cut && *last_cut < cut->cut_count) {
        TAVRIC_INFO(kTrimTarget, "post-cut edge consumed — transport only, no lane action", {"sid", cx.id.sid},
                    {"epoch", cx.id.epoch}, {"cut_count", cut->cut_count},
                    {"lane_condition", lane_condition(*this, q, closed, obs.key_outstanding)},
                    {"sctp_inflight_bytes", cut->sctp_inflight_bytes}, {"sctp_cwnd_bytes", cut->sctp_cwnd_bytes});
      }
      last_cut = cut->cut_count;
    }
  }

  // 2. Unsynced: nothing ahead of a startable key can be decoded.
  while (!synced && !q.empty() && !q.is_startable_key(q.front().au)) {
    auto entry = q.pop_front();
    q.report_discard(entry->au);
    const bool withheld = !(cx.gate && cx.gate->admits(entry->au));
    if (withheld != admission_refused) {
      admission_refused = withheld;
      TAVRIC_INFO(kTrimTarget, "lane admission refused before the first handed key", {"sid", cx.id.sid},
                  {"epoch", cx.id.epoch}, {"fid", entry->au.fid}, {"withheld", withheld}, {"init_sent", init_sent},
                  {"synced", synced},
                  {"hidden", static_cast<std::uint32_t>(cx.feedback ? cx.feedback->page_hidden() : 2)});
    }
  }

  // 3. On frame streams a delta waits until the viewer received the key.
  const bool key_waits_for_receipt =
      cx.frame_streams && key && key->state == KeyState::Progressing && !(obs.view.rfid && *obs.view.rfid >= key->fid);

  // 4. A newer key makes everything queued before it useless.
  const auto& entries = q.entries();
  auto last_key = std::find_if(entries.rbegin(), entries.rend(),
                               [&q](const lane_queue::QueueEntry& e) { return q.is_startable_key(e.au); });
  if (last_key != entries.rend()) {
    const auto before = static_cast<std::size_t>(std::distance(last_key, entries.rend()) - 1);
    for (std::size_t i = 0; i < before; ++i) q.discard_front();
  }

  // 5. May the front go now?
  // Nothing goes on a closed broadcast, nor a delta while its key on frame
  // streams waits for the viewer's receipt.
  bool front_sendable = false;
  bool supersede = false;
  const bool delta_waits = !q.empty() && q.front().au.kind == wire::KIND_DELTA && key_waits_for_receipt;
  if (closed || delta_waits) {
    front_sendable = false;
  } else if (!obs.carrier_over && !obs.fb_stale) {
    front_sendable = true;
  } else if (!q.empty() && superseding) {
    const auto& front = q.front().au;
    const auto& ref = q.reference();
    supersede = front.kind == wire::KIND_RKEY && ref && ref->codec == front.codec && ref->width == front.width &&
                ref->height == front.height && ref->src_gen == front.src_gen;
    front_sendable = front.kind == wire::KIND_KEY || supersede;
  }

  // 6. Trace of the custody gate.
  if (gate_log_budget > 0 && !q.empty() && q.front().au.kind == wire::KIND_KEY) {
    log_gate(cx, q, obs, closed, supersede, key_waits_for_receipt);
  }

  // 7. Stale queue, unless it holds the deltas that follow a key still in
  // delivery on frame streams.
  if ((front_sendable || obs.key_outstanding) && !q.empty() && now - q.front().queued_at > kFreshLimit) {
    const auto& front = q.front().au;
    const bool successor_exempt = cx.frame_streams && key && key->state != KeyState::Failed && now < key->deadline &&
                                  key_unit && key_unit->kind == wire::KIND_KEY && front.kind == wire::KIND_DELTA &&
                                  front.src_gen == key_unit->src_gen && front.fid > key->fid;
    if (!successor_exempt) {
      const DiscardRange range = q.discarded_range(now);
      q.discard_all();
      if (cx.ledger) {
        cx.ledger->count_discarded(range.discarded_aus);
        // Units went stale waiting for the carrier: the link is over.
        cx.ledger->note_congestion();
      }
      lose_sync(cx, "fresh-queue", range);
    }
  }

  // 8. The viewer decoded past the resync key: pacing starts afresh.
  if (synced && !resync.host_damage && !resync.requested && resync.resync_key && obs.view.dfid &&
      *obs.view.dfid > *resync.resync_key) {
    const std::uint32_t settled_key = *resync.resync_key;
    resync.settle();
    TAVRIC_INFO(kTrimTarget, "lane fresh decoded successor settled resync back-off", {"sid", cx.id.sid},
                {"key", settled_key}, {"dfid", *obs.view.dfid}, {"next_ms", 500u});
  }

  obs.front_sendable = front_sendable;
}

void LaneState::log_gate(const LaneCx& cx, const LaneQueue& q, const LaneObservation& obs, bool closed, bool supersede,
                         bool key_waits) {
  const auto& front = q.front();
  const GateLog now_log{front.au.src_gen, front.au.fid, static_cast<std::uint8_t>(supersede ? 1 : 0),
                        obs.carrier_over, obs.fb_stale, key_waits};
  const bool stale = !judged_at || obs.now - *judged_at >= std::chrono::milliseconds(100);
  if (now_log == gate_log && !(!supersede && stale)) return;
  gate_log = now_log;
  gate_log_budget -= 1;
  const bool may_send = !closed && (!(front.au.kind == wire::KIND_DELTA && key_waits)) &&
                        ((!obs.carrier_over && !obs.fb_stale) || superseding);
  const std::int64_t none = -1;
  TAVRIC_INFO(
      kTrimTarget, "lane key custody gate", {"sid", cx.id.sid}, {"epoch", cx.id.epoch}, {"fid", front.au.fid},
      {"source_gen", front.au.src_gen}, {"may_send", may_send}, {"carrier_over", obs.carrier_over},
      {"fb_stale", obs.fb_stale}, {"key_waits_for_receipt", key_waits}, {"closed", closed}, {"supersede", supersede},
      {"key_progressing", obs.key_outstanding}, {"queued_aus", static_cast<std::uint64_t>(q.size())},
      {"queued_bytes", q.queued_bytes()}, {"queue_head_age_ms", ms_between(front.queued_at, obs.now)},
      {"fb_age_ms",
       obs.feedback_mark_at ? static_cast<std::int64_t>(ms_between(*obs.feedback_mark_at, obs.now)) : none},
      {"rfid", obs.view.rfid ? static_cast<std::int64_t>(*obs.view.rfid) : none},
      {"dfid", obs.view.dfid ? static_cast<std::int64_t>(*obs.view.dfid) : none}, {"remaining", gate_log_budget});
}

void LaneState::request_key(const LaneCx& cx, const LaneQueue& q, LaneObservation& obs) {
  obs.resync_wait = false;
  const bool chain_driven = !init_sent && (cx.data_channel || (cx.owner && cx.owner->managed()));
  // A stopped lane ends at its next turn: a key for it would cost the chain
  // one for nobody.
  const bool stopping = cx.stop && cx.stop->is_set();
  const bool due = !stopping && !synced && !admission_refused && !q.has_key() && !obs.key_outstanding &&
                   (obs.front_sendable || superseding);
  if (!due || !cx.gate) return;
  std::string_view cause;
  lane_queue::KeyframeReason reason{};
  if (chain_driven) {
    if (cx.source_gen_mark == nullptr || !*cx.source_gen_mark) return;
    cause = "startup-chain-missing";
    reason = lane_queue::KeyframeReason::SubscriberJoin;
  } else {
    cause = init_sent ? "resync" : "startup";
    reason = resync.full_key_failed ? lane_queue::KeyframeReason::FullKeyDecodeFailed
             : resync.host_damage   ? lane_queue::KeyframeReason::HostLaneDamage
                                    : lane_queue::KeyframeReason::BaseLag;
  }
  resync.request_reason_evidence(*cx.gate, cx.id.sid, cause, obs.now, reason, std::nullopt);
  obs.resync_wait = true;
}

}  // namespace tavric_host::lane_state
