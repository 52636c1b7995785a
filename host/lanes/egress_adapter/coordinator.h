// The actor mode's media task of one viewer session: the egress coordinator.
//
// It owns the session's forwarder set, the lanes it holds for the actor and
// the queue of the actor's reconcile requests, and runs the session media
// loop with itself as the loop's consequences: requests are applied one at a
// time in arrival order; a forwarder's end ends its held lane (the actor
// hears of it) and never the session; the session ends on its stop signal,
// when the request queue closes, or when the link estimator ends. Forwarder
// epochs are per stream and never reused in the session.
//
// The carrier enters through the forwarder factory: the coordinator is the
// same for every carrier.
//
//   auto coordinator = std::move(*reserved).attach({factory, chain_source, stop, feedback});
//   coordinator->with_estimator(std::move(estimator), wake);
//   Result media = co_await EgressCoordinator::run(std::move(coordinator));
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/lanes/egress_adapter/actor_lane_gate.h"
#include "host/lanes/egress_adapter/egress_port.h"
#include "host/lanes/egress_adapter/held_lane.h"
#include "host/lanes/egress_adapter/lane_plan.h"
#include "host/lanes/egress_adapter/native_video.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/lanes/stream_supervisor/media_outcome.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/game_mode/game_mode.h"
#include "host/viewer_feedback/actor_quality/quality.h"

namespace tavric_host::egress_adapter {

// What attaching a reservation takes: the carrier's forwarder builder, the
// session's own access-unit source, its stop signal and feedback book.
struct EgressAttachment {
  std::shared_ptr<stream_supervisor::ForwarderFactory> factory;
  std::shared_ptr<stream_supervisor::AuSource> source;
  std::shared_ptr<stream_supervisor::StopSignal> stop;
  std::shared_ptr<feedback::SessionFeedback> feedback;
  // The host's chains the lanes read (`ForwarderSet::set_chains`); none: no
  // chunk-repair set-up of a chain's generation.
  std::shared_ptr<chain_api::ChainDirectory> chains;
};

// The streams a request wants egressing: the session's desired list, in its
// order, each stream once.
std::vector<ids::StreamId> desired_streams(const dispatch::ReconcileEgressRequest& request);

class EgressCoordinator final : public stream_supervisor::MediaConsequences {
 public:
  using Estimator = platform::runtime::Task<link_tick::EstimatorEnd>;

  EgressCoordinator(std::shared_ptr<internal::DispatchBook> book, ids::SessionId root, ids::SessionTaskLease lease,
                    RequestReceiver requests, EgressAttachment attachment);
  ~EgressCoordinator() override;

  // Builders, applied before `run`.
  EgressCoordinator& with_chroma(stream_supervisor::ChromaConfig chroma);
  EgressCoordinator& with_fixed_av1_caps(stream_supervisor::FixedAv1Caps caps);
  EgressCoordinator& with_codec_policy(stream_supervisor::CodecPolicy policy);
  // The link estimator (started by `run`) and its wake-up, notified after
  // every applied request.
  EgressCoordinator& with_estimator(Estimator estimator, std::shared_ptr<platform::runtime::Notify> applied);
  // The session's attached quality policy: after every reconcile its lane
  // table is refreshed from the book's live lanes, before the actor hears
  // the answer.
  // Stream 0 egresses through the native video path: its forwarder comes
  // from the service's factory, its admission is stream 0's gate. The
  // start-up cache stays off in the host's game mode (`game_mode`; none: off).
  EgressCoordinator& with_native_video(const std::shared_ptr<NativeVideo>& video,
                                       std::shared_ptr<std::atomic<bool>> flag, const game_mode::GameMode* game_mode);
  EgressCoordinator& with_quality_policy(std::shared_ptr<actor_quality::PolicyState> policy);

  // The session's media task; one result.
  static platform::runtime::Task<stream_supervisor::Result> run(std::unique_ptr<EgressCoordinator> coordinator);

  // ---- the media loop's consequences ----
  platform::runtime::Task<std::optional<stream_supervisor::DesiredSubs>> next_request() override;
  platform::runtime::Task<stream_supervisor::Result> apply(stream_supervisor::DesiredSubs request) override;
  std::optional<stream_supervisor::MediaOutcome> completed(const stream_supervisor::Completion& done) override;
  platform::runtime::Task<stream_supervisor::Result> shutdown() override;
  bool stop_requested() const override { return stop_->is_set(); }

  // ---- what tests and the session root observe ----
  const stream_supervisor::ForwarderSet& forwarders() const noexcept { return *set_; }
  std::vector<std::uint32_t> held_sids() const;
  std::size_t unheld_count() const noexcept { return unheld_.size(); }
  const std::shared_ptr<LaneGates>& lane_gates() const noexcept { return gates_; }

 private:
  platform::runtime::Task<void> reconcile(PendingReconcile pending);
  void refuse(PendingReconcile& pending, const std::string& reason);
  void keep_unheld(std::vector<dispatch::EgressLaneBinding>& lanes);
  void refresh_policy_lanes();

  std::unique_ptr<stream_supervisor::ForwarderSet> set_;
  std::vector<dispatch::EgressLaneBinding> unheld_;
  std::shared_ptr<internal::DispatchBook> book_;
  RequestReceiver requests_;
  std::shared_ptr<stream_supervisor::StopSignal> stop_;
  std::shared_ptr<LaneGates> gates_;
  std::shared_ptr<std::atomic<std::uint64_t>> stamp_;
  std::optional<Estimator> estimator_;
  std::shared_ptr<platform::runtime::Notify> applied_;
  std::shared_ptr<feedback::SessionFeedback> feedback_;
  std::shared_ptr<actor_quality::PolicyState> policy_;
  ids::SessionId root_;
  ids::SessionTaskLease lease_;
  std::map<std::uint32_t, HeldLane> held_;
  std::optional<PendingReconcile> current_;  // taken by next_request, applied by apply
  std::uint64_t requests_taken_ = 0;
  bool shut_down_ = false;
};

}  // namespace tavric_host::egress_adapter
