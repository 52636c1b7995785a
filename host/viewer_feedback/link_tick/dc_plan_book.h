// The data-channel source-plan walk's view of a live data-channel session
// (`DcSourcePlanBook` over the session's feedback hub and the host's chain
// ladder table): the hub's live and measured lanes, per-second rates, lane
// inputs, viewer activity and control outbox; the chains' source plans as the
// table keeps them, with their source recovery and its pending instant, which
// is stamped and taken under the table's lock on the live plan only.
//
// A recovery whose window ended without proof is exhausted through the
// lane's data-channel recovery service (the hub's current one for the
// stream's live lane, its work owned by the bound source generation): the
// service tells the viewer and closes the lane, or answers that it holds
// nothing of that source, and the session is then ended.
//
// The payload capacity is the hub's history of the last data-channel
// capacity probe, while its lane, route and checks still hold: each codec
// profile it measured is a unit of the source that profile names, and an
// enhancement profile proves no source (chroma on top of a lost base picture
// is not a picture). A revalidation trial is exhausted through the capacity
// trial the walk last found running, while its route and plan revision hold.
// The allocator hears the walk's reading with that capacity and trial; the
// hub installs no service record or source plan probe, so both read as none.
//
// A new source recovery is claimed through the stream's chain fact sink (the
// hub's host table; a full claim on the chain's current source, standing
// while that sink is still the stream's) when the hub is attached to the
// actor's recovery, else through the lane's retained producer (a source
// key-frame claim, standing while it names the live record). The ladder
// holds the claim's token over the recovery owner, which it reaches weakly.
// The chain's current source and its recovery source guard are what the
// session's chains answer (`ChainSourceLookups`); without them no claim goes
// through the fact sink and none is authorised.
//
//   HubSourcePlans plans(hub, table, [&] { return book.wall_now_us(); });
//   if (auto why = co_await service_dc_source_plan(plans, plans.session_identity())) ...
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/link_tick/dc_source_plan.h"

namespace tavric_host::chain_ladder {
class ChainLadderTable;
}  // namespace tavric_host::chain_ladder

namespace tavric_host::ladder_alloc {
struct PayloadCapacity;
struct SourceTrial;
}  // namespace tavric_host::ladder_alloc

namespace tavric_host::link_tick {

// The notice a session reaped for an exhausted recovery is ended with.
// Sorted keys: "reason", then "t".
std::string session_end_json(std::string_view notice);

// What only the session's chains answer for a new source recovery.
struct ChainSourceLookups {
  // The stream's chain's current source generation.
  std::function<std::optional<std::uint64_t>(std::uint32_t sid)> chain_source;
  // The chain's guard of its recovery source; none without the chain.
  std::function<DcLiveness(std::uint32_t sid, std::uint64_t source)> recovery_source_guard;
};

class HubSourcePlans final : public DcSourcePlanBook {
 public:
  // `table` may be none: no chain has a plan, and the walk only reads the
  // steady delivery. `wall_now_us` is the estimator's wall clock.
  HubSourcePlans(std::shared_ptr<feedback::SessionFeedback> hub, std::shared_ptr<chain_ladder::ChainLadderTable> table,
                 std::function<std::uint64_t()> wall_now_us, ChainSourceLookups chains = {});

  // The hub's reporter id: what a recovery authorised for this session
  // names as its session (the first of its two kept values).
  std::uint64_t session_identity() override { return hub_->context().reporter_id; }
  // Also reads the running capacity trial, which the walk then exhausts and
  // reports.
  std::optional<DcPayloadCapacityView> payload_capacity() override;
  bool active_trial() override;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> live_lanes() override { return hub_->live_lanes(); }
  std::optional<DcSourcePlanView> source_plan(std::uint32_t sid) override;
  bool lane_admitted(std::uint32_t sid, std::uint32_t epoch) override;

  void stamp_pending(std::uint32_t sid, std::uint64_t source, std::uint64_t serial,
                     platform::runtime::Instant now) override;
  std::optional<platform::runtime::Instant> take_pending(std::uint32_t sid, std::uint64_t source,
                                                         std::uint64_t serial) override;
  bool claim_window_present(std::uint32_t sid, std::uint64_t serial) override;
  bool retire_after_withheld(std::uint32_t sid, std::uint64_t source, std::uint64_t serial) override;
  // Through the stream's live lane's recovery service; 1 without one.
  std::uint8_t exhaust_source_claim(std::uint32_t sid, std::uint64_t source, platform::runtime::Instant at) override;
  // Through the recovery service of the capacity trial last found running;
  // 1 when that is not trial `trial_id` of `sid`, or its binding went.
  std::uint8_t exhaust_trial(std::uint32_t sid, std::uint64_t trial_id, std::uint64_t source) override;

  bool outbox_available() override { return hub_->carriers().has_control_outbox(); }
  // The outbox tells no queue depth; the announcement's settle still runs.
  bool outbox_drained() override { return true; }
  bool announce_session_end(std::string_view notice) override {
    return hub_->carriers().queue_notice(session_end_json(notice));
  }

  std::uint64_t wall_now_us() override { return wall_now_us_(); }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rate_seconds(std::uint64_t from, std::uint64_t to) override;
  std::vector<std::uint64_t> lane_inputs_us() override;
  std::uint64_t latest_activity_us() override { return hub_->lane_hooks().latest_activity_us(); }
  bool observe_dc_service(bool steady, platform::runtime::Instant now) override;
  void reconcile_published_service(std::uint64_t now_us) override;

  bool source_terminal_owner(std::uint32_t sid, std::uint32_t epoch) override {
    return !hub_->carriers().dc_source_terminal_owner(sid, epoch).expired();
  }
  bool attached_to_actor_recovery() override { return hub_->actor_recovery_slot().actor_recovery_attached(); }
  std::optional<DcSourceClaim> fact_sink_claim(std::uint32_t sid) override;
  std::optional<std::uint32_t> retained_producer_epoch(std::uint32_t sid) override;
  std::optional<DcSourceClaim> retained_producer_claim(std::uint32_t sid, feedback::KeyframeReason kind,
                                                       bool loud) override;
  DcLiveness recovery_source_guard(std::uint32_t sid, std::uint64_t source) override {
    return chains_.recovery_source_guard ? chains_.recovery_source_guard(sid, source) : nullptr;
  }
  bool authorize_source_recovery(std::uint32_t sid, std::uint64_t source, DcSourceClaim claim, DcLiveness liveness,
                                 std::array<std::uint64_t, 2> values) override;

 private:
  std::shared_ptr<feedback::SessionFeedback> hub_;
  std::shared_ptr<chain_ladder::ChainLadderTable> table_;
  std::function<std::uint64_t()> wall_now_us_;
  ChainSourceLookups chains_;
  // The live epoch of `sid`, if any.
  std::optional<std::uint32_t> live_epoch(std::uint32_t sid);
  // The allocator's records of what the last walk read: one shared object
  // per measurement, so an unchanged capacity or trial keeps its identity
  // from one walk to the next.
  std::optional<dc_capacity::NormalizedCapacity> capacity_;
  std::optional<dc_capacity::DcSourceTrial> trial_;
  std::shared_ptr<const ladder_alloc::PayloadCapacity> capacity_record_;
  std::shared_ptr<const ladder_alloc::SourceTrial> trial_record_;
};

}  // namespace tavric_host::link_tick
