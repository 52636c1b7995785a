#include "host/viewer_feedback/link_estimate/link_estimate.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "host/viewer_feedback/feedback/session_feedback.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::link_estimate {
namespace {

constexpr std::uint64_t kEstimateMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t est_add(std::uint64_t a, std::uint64_t b) { return a > kEstimateMax - b ? kEstimateMax : a + b; }

std::size_t span(std::uint64_t from, std::uint64_t to) { return to > from ? static_cast<std::size_t>(to - from) : 0; }

bool visible_lane(const feedback::VideoPermission& hook, std::uint32_t sid, std::uint32_t epoch) {
  return !hook || hook(sid, epoch);
}

}  // namespace

std::string LaneKey::diagnostic() const { return fmt::format("LaneKey {{ sid: {}, epoch: {} }}", sid, epoch); }

std::vector<std::pair<std::uint64_t, std::uint64_t>> rate_seconds(feedback::SessionFeedback& hub, std::uint64_t from,
                                                                  std::uint64_t to) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out(span(from, to), {0, 0});
  const feedback::VideoPermission hook = hub.video_permission().get();
  for (const feedback::LaneInput& lane : hub.live_lane_inputs()) {
    if (!visible_lane(hook, lane.sid, lane.epoch)) continue;
    const auto secs = lane.ledger->lock().ledger.seconds().rate_secs(from, to);
    for (std::size_t i = 0; i < out.size() && i < secs.size(); ++i) {
      out[i].first += secs[i].first;  // wrapping sums
      out[i].second += secs[i].second;
    }
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> frame_seconds(feedback::SessionFeedback& hub, std::uint64_t from,
                                                                   std::uint64_t to) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out(span(from, to), {0, 0});
  const feedback::VideoPermission hook = hub.video_permission().get();
  for (const feedback::LaneInput& lane : hub.live_lane_inputs()) {
    if (lane.sid != 0 || !visible_lane(hook, 0, lane.epoch)) continue;
    const auto secs = lane.ledger->lock().ledger.frame_secs(from, to);
    for (std::size_t i = 0; i < out.size() && i < secs.size(); ++i) {
      out[i].first += secs[i].first;
      out[i].second = std::max(out[i].second, secs[i].second);
    }
  }
  return out;
}

std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>> decoded_frame_seconds(
    feedback::SessionFeedback& hub, std::uint64_t from, std::uint64_t to) {
  const feedback::VideoPermission hook = hub.video_permission().get();
  for (const feedback::LaneInput& lane : hub.live_lane_inputs()) {
    if (lane.sid != 0 || !visible_lane(hook, 0, lane.epoch)) continue;
    return lane.ledger->lock().ledger.decoded_frame_secs(from, to);
  }
  return std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>>(span(from, to));
}

namespace {

std::uint32_t clamp_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// The element at half the length of the sorted list; 0 for an empty one.
std::uint64_t median(std::vector<std::uint64_t> values) {
  if (values.empty()) return 0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

}  // namespace

ViewerFrames viewer_frames(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& received,
                           const std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>>& decoded) {
  ViewerFrames out;
  std::vector<std::uint64_t> received_latency;
  received_latency.reserve(received.size());
  for (const auto& second : received) received_latency.push_back(second.second);
  std::vector<std::uint64_t> decoded_latency;
  for (const auto& second : decoded) {
    if (!second) continue;
    out.decoded_frames = clamp_u32(est_add(out.decoded_frames.value_or(0), second->first));
    decoded_latency.push_back(second->second);
  }
  out.age_ms = std::max(median(std::move(received_latency)), median(std::move(decoded_latency))) / 1'000;
  return out;
}

std::pair<media_core::ladder::LinkSignal, feedback::LinkFeedback> assemble_session(feedback::SessionFeedback& hub,
                                                                                   FrameCarry& carry,
                                                                                   const SessionInput& input,
                                                                                   std::uint64_t now_us,
                                                                                   bool clear_counter) {
  feedback::LinkFeedback freshest;
  const feedback::VideoPermission hook = hub.video_permission().get();
  const std::vector<feedback::LaneInput> lanes = hub.live_lane_inputs();
  std::vector<bool> visible;
  visible.reserve(lanes.size());
  for (const feedback::LaneInput& lane : lanes) visible.push_back(visible_lane(hook, lane.sid, lane.epoch));

  std::vector<std::pair<LaneKey, media_core::ladder::LinkSignal>> pairs;
  pairs.reserve(lanes.size());
  const feedback::SessionInputs session{input.value, input.value2, {input.flags[0], input.flags[1], input.flags[2]}};
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const feedback::LaneInput& lane = lanes[i];
    media_core::ladder::LinkSignal signal;
    if (!visible[i]) {
      auto locked = lane.ledger->lock();
      locked.ledger.reset_hidden_feedback();
      signal.handed_units = locked.ledger.handed_units();
      signal.received_age_us = kEstimateMax;
    } else {
      if (lane.feedback.received_us > freshest.received_us) freshest = lane.feedback;
      signal = lane.ledger->lock().ledger.assemble(lane.feedback, now_us, session, clear_counter);
    }
    pairs.emplace_back(LaneKey{lane.sid, lane.epoch}, signal);
  }

  // A lane's handed count only adds what it gained since the last tick; a
  // fresh ledger under the same key starts counting from its own count.
  for (const auto& [key, signal] : pairs) {
    const auto it = carry.seen.find(key);
    const std::uint64_t previous = it == carry.seen.end() ? 0 : it->second;
    if (signal.handed_units >= previous) carry.total = est_add(carry.total, signal.handed_units - previous);
    carry.seen[key] = signal.handed_units;
  }
  std::erase_if(carry.seen, [&pairs](const auto& entry) {
    return std::ranges::none_of(pairs, [&entry](const auto& p) { return p.first == entry.first; });
  });

  media_core::ladder::LinkSignal s;
  for (const auto& [key, signal] : pairs) {
    if (key.sid == 0) {
      s.feedback_age_us = signal.feedback_age_us;
      break;
    }
  }
  s.received_age_us = kEstimateMax;
  for (const auto& [key, signal] : pairs) {
    s.queue_age_ms = std::max(s.queue_age_ms, signal.queue_age_ms);
    s.excess_queue_ms = std::max(s.excess_queue_ms, signal.excess_queue_ms);
    s.undelivered_bytes = est_add(s.undelivered_bytes, signal.undelivered_bytes);
    s.delivery_rate_bps = est_add(s.delivery_rate_bps, signal.delivery_rate_bps);
    s.received_age_us = std::min(s.received_age_us, signal.received_age_us);
    s.feedback_counter = est_add(s.feedback_counter, signal.feedback_counter);
    s.progress = s.progress || signal.progress;
    s.busy = s.busy || signal.busy;
  }
  // The ladder reads the same three readings under its own names: the
  // oldest undelivered unit's age, how far delivery lags, and the summed
  // delivery rate. Left unset, it sees an idle link however the lanes fare.
  s.undelivered_ms = s.queue_age_ms;
  s.backlog_ms = s.excess_queue_ms;
  s.delivery_bytes_per_s = s.delivery_rate_bps;
  // A lane whose acknowledgements moved since it was last read: what a
  // plain tick needs, beside fresh feedback, to count a healthy tick.
  s.ack_advanced = s.progress;
  // The lanes' overload signals since the last full pass: a lane that sheds
  // what its carrier cannot take keeps its undelivered age low, so this is
  // how the ladder learns of it.
  s.congestion_signals = s.feedback_counter;
  s.session_value = input.value;
  s.handed_units = carry.total;
  s.session_value2 = input.value2;
  std::copy(std::begin(input.flags), std::end(input.flags), std::begin(s.session_flags));
  return {s, freshest};
}

AccountingObservation AccountingObserver::observe(feedback::SessionFeedback& hub, std::uint64_t from,
                                                  std::uint64_t to) {
  const std::vector<feedback::LaneInput> lanes = hub.live_lane_inputs();
  const feedback::VideoPermission hook = hub.video_permission().get();
  std::vector<bool> visible;
  visible.reserve(lanes.size());
  for (const feedback::LaneInput& lane : lanes) visible.push_back(visible_lane(hook, lane.sid, lane.epoch));

  AccountingObservation out;
  out.from = from;
  out.to = to;
  out.previous_members.reserve(members_.size());
  for (const Member& m : members_) out.previous_members.push_back(m.triple);

  std::vector<Member> next;
  next.reserve(lanes.size());
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const feedback::LaneInput& lane = lanes[i];
    const LaneKey key{lane.sid, lane.epoch};
    std::uint64_t incarnation = 0;
    const auto same =
        std::ranges::find_if(members_, [&](const Member& m) { return m.triple.key == key && m.ledger == lane.ledger; });
    if (same != members_.end()) {
      incarnation = same->triple.incarnation;
    } else {
      incarnation = ++last_incarnation_;
    }

    LaneAccounting a;
    a.sid = lane.sid;
    a.epoch = lane.epoch;
    a.ledger_incarnation = incarnation;
    a.visible = visible[i];
    a.from = from;
    a.to = to;
    {
      auto locked = lane.ledger->lock();
      a.ledger_read_at_us = media_core::frame::wallclock_us();
      const feedback::ByteLedger& ledger = locked.ledger;
      a.pending = locked.ledger.pending();
      a.accounting_start_sec = ledger.seconds().accounting_start_sec();
      a.first_event_us = ledger.first_event_us();
      a.seconds = ledger.seconds().accounting_interval(from, to);
      a.missing_attribution_events = ledger.seconds().missing_attribution_events();
      a.rate_unit_evictions = ledger.rate_unit_evictions();
      a.uncredited_rate_unit_evictions = ledger.uncredited_rate_unit_evictions();
    }
    a.complete =
        a.accounting_start_sec && from <= to && from >= *a.accounting_start_sec && a.missing_attribution_events == 0;
    out.lanes.push_back(std::move(a));
    next.push_back({MemberTriple{key, incarnation, visible[i]}, lane.ledger});
  }

  if (observed_) {
    std::vector<MemberTriple> before = out.previous_members;
    std::vector<MemberTriple> after;
    after.reserve(next.size());
    for (const Member& m : next) after.push_back(m.triple);
    std::ranges::sort(before);
    std::ranges::sort(after);
    out.endpoint_members_changed = before != after;
  }
  members_ = std::move(next);
  observed_ = true;
  out.membership_continuity = out.endpoint_members_changed ? "discontinuous" : "unknown_between_observations";
  return out;
}

}  // namespace tavric_host::link_estimate
