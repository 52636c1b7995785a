// A capture side for tests of the control channel over a real actor: every
// chain start is answered at once (the chain runs), and the test registers
// the primary chain's display when it chooses, after which the primary
// stream is live and a subscription to it is carried. Retargets and stops go
// to the synthetic world, which holds them.
//
//   auto chains = std::make_shared<RunningChains>(world);
//   auto ports = applying_egress_ports(world);
//   ports.chains = chains;
//   ...                                  // admit and activate a viewer
//   chains->register_primary();          // the primary stream goes live
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/handles/sinks.h"
#include "host-control/ports/dispatch/ports.h"
#include "host-control/synthetic_world/synthetic.h"

namespace tavric_host::control::testing {

class RunningChains final : public tavric_host_control::ports::dispatch::ChainPort {
 public:
  explicit RunningChains(std::shared_ptr<tavric_host_control::synthetic_world::SyntheticWorld> world)
      : world_(std::move(world)) {}

  tavric_host_control::ports::dispatch::ChainTaskRuntime start(
      tavric_host_control::ports::dispatch::ChainStartRequest request,
      std::shared_ptr<tavric_host_control::handles::ChainNotificationSink> sink) override {
    namespace hc = tavric_host_control;
    namespace pd = hc::ports::dispatch;
    auto task = pd::SupervisedChainTask::make();
    hc::ids::ChainLease lease;
    std::optional<hc::ids::ReadinessEpisodeId> episode;
    if (sink) {
      if (auto bound = sink->mailbox()->binding()) {
        if (const auto* chain = std::get_if<hc::notification::ChainBinding>(&*bound)) lease = chain->lease;
      }
      if (auto armed = sink->mailbox()->armed()) episode = armed->episode;
    }
    std::move(task.port.readiness)
        .send(pd::ChainStarted{lease, request.source.value_or(hc::model::stream::SourceSel::display(0)),
                               hc::model::stream::ChainActivity::running(),
                               episode.value_or(hc::ids::ReadinessEpisodeId{})});
    const std::lock_guard lock(mutex_);
    ++starts_;
    running_.push_back(Running{request.ids.sid, std::move(sink), std::move(task.port.worker)});
    return std::move(task.runtime);
  }
  tavric_host_control::ports::dispatch::TaskHandle<tavric_host_control::ports::dispatch::RetargetOutcome> retarget(
      tavric_host_control::ports::dispatch::ChainRetargetRequest request,
      std::shared_ptr<tavric_host_control::handles::ChainNotificationSink> /*sink*/) override {
    return world_->retarget_chain(request);
  }
  tavric_host_control::ports::dispatch::TaskHandle<tavric_host_control::ports::dispatch::ChainStopOutcome> stop(
      tavric_host_control::ids::ChainLease lease, tavric_host_control::ids::StreamId sid) override {
    return world_->stop_chain(lease, sid);
  }

  // The primary chain found its display: true when its sink took the news.
  bool register_primary(std::string label = "Main display") {
    namespace hc = tavric_host_control;
    const std::lock_guard lock(mutex_);
    for (auto& chain : running_) {
      if (chain.sid == hc::ids::kPrimaryStream && chain.sink) {
        return chain.sink->primary_registered(hc::model::stream::SourceSel::display(0), std::move(label)).has_value();
      }
    }
    return false;
  }
  std::uint64_t starts() {
    const std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  struct Running {
    tavric_host_control::ids::StreamId sid;
    std::shared_ptr<tavric_host_control::handles::ChainNotificationSink> sink;
    tavric_host_control::ports::dispatch::WorkerCompleter worker;
  };
  std::shared_ptr<tavric_host_control::synthetic_world::SyntheticWorld> world_;
  std::mutex mutex_;
  std::uint64_t starts_ = 0;
  std::vector<Running> running_;
};

}  // namespace tavric_host::control::testing
