#include "host/lanes/lane_state/lane_state.h"

#include <algorithm>
#include <cmath>

#include "host/media/wire/lane_frame.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::lane_state {
namespace {

constexpr std::string_view kTarget = "tavric_host::stream_supervisor";
constexpr Duration kOneSecond = std::chrono::seconds(1);
constexpr Duration kMaxAllowance = std::chrono::seconds(8);

}  // namespace

LaneState::LaneState(const LaneCx& cx, Instant created_at)
    : resync(created_at), stats_at(created_at), gate_log_budget(cx.trace_on ? 32 : 0) {}

void LaneState::drain_carrier_resets(const LaneCx& cx) {
  if (!cx.feedback) return;
  const auto resets = cx.feedback->take_wt_frame_resets(cx.id.sid, cx.id.epoch, cx.frame_key_flag);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> removed;
  std::uint64_t bytes = 0;
  for (std::uint32_t fid : resets) {
    auto it = std::ranges::find_if(handed, [fid](const HandedUnit& h) { return h.fid == fid; });
    if (it == handed.end()) continue;
    removed.emplace_back(fid, it->bytes);
    bytes = bytes + it->bytes < bytes ? UINT64_MAX : bytes + it->bytes;
    handed.erase(it);
  }
  if (removed.empty()) return;
  if (cx.ledger) cx.ledger->write_off_units(removed, media_core::frame::wallclock_us());
  TAVRIC_INFO(kTarget, "carrier frame-stream resets released", {"sid", cx.id.sid},
              {"reset_units", static_cast<std::uint64_t>(removed.size())}, {"reset_bytes", bytes});
}

void LaneState::observe_view(LaneObservation& obs) {
  const Instant now = obs.now;
  if (obs.view.feedback_mark != 0 && (obs.view.feedback_mark != feedback_mark || !feedback_mark_at)) {
    feedback_mark = obs.view.feedback_mark;
    feedback_mark_at = now;
  }
  if (obs.view.rfid) {
    std::uint64_t sum = 0;
    std::optional<Instant> earliest;
    while (!handed.empty() && handed.front().fid <= *obs.view.rfid) {
      sum = sum + handed.front().bytes < sum ? UINT64_MAX : sum + handed.front().bytes;
      earliest = earliest ? std::min(*earliest, handed.front().at) : handed.front().at;
      handed.pop_front();
    }
    if (sum != 0) acks.push(AckSample{now, sum, *earliest});
  }
  obs.feedback_mark = feedback_mark;
  obs.feedback_mark_at = feedback_mark_at;
  acks.expire(now);
  obs.rate = acks.rate(now);
}

bool LaneState::route_failed(const LaneCx& cx, const LaneObservation& obs) {
  if (route.kind == RouteSentinel::Kind::disabled || !key_handed_at || obs.now >= key->deadline) return false;
  const auto identity = cx.feedback && !cx.feedback->is_closed() ? cx.feedback->route_identity() : std::nullopt;
  if (obs.view.dfid || obs.view.feedback_mark != 0 || obs.view.rfid) {
    route.kind = RouteSentinel::Kind::disabled;
    return false;
  }
  const bool migrated = identity && (*identity)[0] == route_start[0] && (*identity)[1] == route_start[1] &&
                        (*identity)[2] > route_start[2];
  if (!migrated) {
    route.kind = RouteSentinel::Kind::armed;
    return false;
  }
  if (route.kind == RouteSentinel::Kind::seen && *identity == route_seen) {
    if (obs.now - route.seen_at >= kOneSecond) {
      route.kind = RouteSentinel::Kind::disabled;
      return true;
    }
    return false;
  }
  route_seen = *identity;
  route = RouteSentinel{RouteSentinel::Kind::seen, obs.now};
  return false;
}

void LaneState::judge_key(const LaneCx& cx, const LaneQueue& q, LaneObservation& obs) {
  const Instant now = obs.now;
  std::optional<OwedKey> failed_key;
  if (key && key->state == KeyState::Progressing) {
    const std::uint32_t fid = key->fid;
    const bool route_failure = route_failed(cx, obs);
    if (obs.view.dfid && *obs.view.dfid >= fid) {
      key->state = KeyState::Delivered;
      resync.full_key_failed = false;
      resync.consecutive_failures = 0;
      if (cx.repair) cx.repair->outage_key_result(fid, true);
    } else if (cx.repair && cx.repair->key_failed(fid)) {
      key->state = KeyState::Failed;
      resync.note_key_failed();
      resync.full_key_failed = true;
      lose_sync(cx, "key-repair-refused", {});
      cx.repair->outage_key_result(fid, false);
      TAVRIC_INFO(kTarget, "lane Full key failed after repair refusal; replacement admitted", {"sid", cx.id.sid},
                  {"fid", fid});
      obs.key_refused = true;
    } else {
      const bool past_deadline = now >= key->deadline;
      const bool replaced = obs.view.replaced_fid == fid;
      if (route_failure || past_deadline || replaced) {
        key->state = KeyState::Failed;
        resync.note_key_failed();
        if (key_unit && key_unit->kind == wire::KIND_KEY) resync.full_key_failed = true;
        if (cx.repair) cx.repair->outage_key_result(fid, false);
        if (replaced && !past_deadline) {
          lose_sync(cx, "key-decoder-rebuilt", {});
          TAVRIC_INFO(kTarget, "lane key received by a decoder the viewer then replaced — failed", {"sid", cx.id.sid},
                      {"fid", fid});
        } else if (route_failure) {
          lose_sync(cx, "key-startup-route-changed", {});
          TAVRIC_INFO(kTarget, "lane startup key received no feedback after route migration — replacement admitted",
                      {"sid", cx.id.sid}, {"fid", fid});
        } else {
          lose_sync(cx, "key-decode-deadline", {});
          TAVRIC_INFO(kTarget, "lane key not decoded by its deadline — failed", {"sid", cx.id.sid}, {"fid", fid});
        }
        if (key_unit) failed_key = OwedKey{*key, *key_unit};
      }
    }
  }
  poll_owed(cx, obs.view.dfid, now, std::move(failed_key));
  obs.key_outstanding = key && key->state == KeyState::Progressing;
  if (cx.key_in_delivery) {
    cx.key_in_delivery->set(obs.key_outstanding, q.has_key(),
                            obs.key_outstanding && key_unit && key_unit->kind == wire::KIND_RKEY,
                            q.has_reference_key());
  }
}

void LaneState::poll_owed(const LaneCx& cx, std::optional<std::uint32_t> dfid, Instant now,
                          std::optional<OwedKey> failed) {
  if (reported && dfid && *dfid >= *reported) reported.reset();
  if (dfid) std::erase_if(owed, [&](const OwedKey& k) { return k.track.fid <= *dfid; });

  struct Due {
    OwedKey key;
    std::string_view verdict;
  };
  std::vector<Due> due;
  for (auto it = owed.begin(); it != owed.end();) {
    if (it->track.deadline <= now) {
      due.push_back(Due{std::move(*it), "replaced-decode-deadline"});
      it = owed.erase(it);
    } else {
      ++it;
    }
  }
  if (failed) due.push_back(Due{std::move(*failed), "retry-decode-deadline"});
  if (due.empty()) return;
  std::ranges::stable_sort(due, {}, [](const Due& d) { return d.key.track.deadline; });

  bool first = true;
  for (const Due& d : due) {
    const std::uint32_t fid = d.key.track.fid;
    if (first) {
      // An absent `reported` absorbs the first due key without a report.
      if (reported && *reported != fid) cx.key_undeliverable(fid, d.key.unit, d.verdict, false);
      first = false;
    } else if (!reported || *reported != fid) {
      cx.key_undeliverable(fid, d.key.unit, d.verdict, false);
    }
    reported = reported ? std::max(*reported, fid) : fid;
  }
}

Duration LaneState::handoff_allowance(std::uint64_t bytes, double rate) {
  if (!(rate > 1.0)) return kMaxAllowance;
  const double extra = 2.0 * static_cast<double>(bytes) / rate;
  if (extra < std::ldexp(1.0, -31)) return kOneSecond;
  const double secs = std::min(8.0, 1.0 + extra);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

void LaneState::key_handed_off(std::uint32_t fid, std::uint64_t bytes, Instant now, double rate) {
  if (!key || key->fid != fid || key->state != KeyState::Progressing) return;
  key->deadline = std::min(key->deadline, now + handoff_allowance(bytes, rate));
}

}  // namespace tavric_host::lane_state
