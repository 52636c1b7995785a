#include "host/lanes/egress_adapter/lane_plan.h"

#include <algorithm>

namespace tavric_host::egress_adapter {

namespace {

bool names(const std::vector<ids::StreamId>& desired, ids::StreamId sid) {
  return std::find(desired.begin(), desired.end(), sid) != desired.end();
}

AppliedBinding applied_of(const LaneIdentity& lane) { return {lane.sid, lane.generation, lane.epoch}; }

}  // namespace

std::expected<std::vector<AppliedBinding>, EgressApplyDefect> plan_egress_apply(
    ids::SessionId dispatched, const std::vector<ids::StreamId>& desired, const std::vector<LaneIdentity>& retained,
    const std::vector<LaneIdentity>& minted) {
  for (std::size_t i = 0; i < minted.size(); ++i) {
    const LaneIdentity& lane = minted[i];
    const bool earlier = std::any_of(minted.begin(), minted.begin() + static_cast<std::ptrdiff_t>(i),
                                     [&lane](const LaneIdentity& m) { return m.sid == lane.sid; });
    if (earlier) return std::unexpected(EgressApplyDefect::duplicate_binding(lane.sid));
    if (!names(desired, lane.sid)) return std::unexpected(EgressApplyDefect::unnamed_binding(lane.sid));
    if (std::find(retained.begin(), retained.end(), lane) != retained.end()) {
      return std::unexpected(EgressApplyDefect::reminted_binding(lane.sid));
    }
  }

  std::vector<AppliedBinding> out;
  std::vector<ids::StreamId> placed;
  for (ids::StreamId sid : desired) {
    if (names(placed, sid)) continue;
    const auto same_sid = [sid](const LaneIdentity& l) { return l.sid == sid; };
    if (auto m = std::find_if(minted.begin(), minted.end(), same_sid); m != minted.end()) {
      out.push_back(applied_of(*m));
    } else if (auto r = std::find_if(retained.begin(), retained.end(),
                                     [&](const LaneIdentity& l) { return same_sid(l) && l.session == dispatched; });
               r != retained.end()) {
      out.push_back(applied_of(*r));
    } else if (auto other = std::find_if(retained.begin(), retained.end(), same_sid); other != retained.end()) {
      return std::unexpected(EgressApplyDefect::held_elsewhere(sid, other->session));
    } else {
      return std::unexpected(EgressApplyDefect::missing_binding(sid));
    }
    placed.push_back(sid);
  }
  return out;
}

std::optional<std::string> validate_egress_report(ids::SessionId dispatched, const std::vector<ids::StreamId>& desired,
                                                  const std::vector<AppliedBinding>& granted,
                                                  const std::vector<AppliedBinding>& applied) {
  for (const AppliedBinding& lane : applied) {
    if (std::find(granted.begin(), granted.end(), lane) == granted.end()) {
      return "ungranted applied identity for sid " + std::to_string(lane.sid.value());
    }
  }
  std::vector<LaneIdentity> stamped;
  stamped.reserve(applied.size());
  for (const AppliedBinding& lane : applied)
    stamped.push_back({dispatched, lane.sid, lane.generation, lane.lane_epoch});
  if (auto plan = plan_egress_apply(dispatched, desired, {}, stamped); !plan) return plan.error().reason();
  return std::nullopt;
}

}  // namespace tavric_host::egress_adapter
