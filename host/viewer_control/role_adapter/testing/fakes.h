// Test doubles for the role adapter: an input half and a hand-off executor
// that record every call into one shared journal (so a test can check the
// order across both), an executor that does nothing, and an awaitable for a
// port task's answer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/awaitable.h"

#include "host-control/handles/fences.h"
#include "host/viewer_control/role_adapter/handoff.h"
#include "host/viewer_control/role_adapter/role_adapter.h"

namespace tavric_host::role_adapter::testing {

class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Waits for a port task's answer; none when the task was lost.
template <typename T>
class Answer : public platform::runtime::Awaitable<Answer<T>> {
 public:
  explicit Answer(pd::TaskHandle<T>& task) : task_(task) {}
  bool poll(const platform::runtime::Waker& waker) override { return task_.poll_ready(waker); }
  std::optional<T> await_resume() { return task_.join().outcome; }

 private:
  pd::TaskHandle<T>& task_;
};

inline std::string plan_name(const HandoffPlan& plan) {
  switch (plan.kind) {
    case HandoffPlan::Kind::None: return "none";
    case HandoffPlan::Kind::AdoptGeneration: return "adopt";
    case HandoffPlan::Kind::NeutralizePads: return "pads(" + std::to_string(plan.outgoing) + ")";
  }
  return "?";
}

// An executor that does nothing but let a release decide: a base for tests
// that watch only some of the steps.
class QuietExecutor : public HandoffExecutor {
 public:
  void neutralize_pads(std::uint64_t, std::uint64_t) override {}
  void adopt_generation(std::uint64_t) override {}
  platform::runtime::Task<void> retire_held_input(std::uint64_t) override { co_return; }
  void release_held_input() override {}
  platform::runtime::Task<void> execute(HandoffPlan, std::vector<RolePublication>, std::uint64_t) override {
    co_return;
  }
  platform::runtime::Task<bool> execute_with_release(HandoffPlan, std::vector<RolePublication>, std::uint64_t,
                                                     platform::runtime::Task<bool> release) override {
    co_return co_await std::move(release);
  }
  void quarantine_pads(ids::AuthorityEpoch) override {}
  void quarantine_input_authority(ids::AuthorityEpoch) override {}
};

class RecordingExecutor final : public HandoffExecutor {
 public:
  explicit RecordingExecutor(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  platform::runtime::Task<void> execute(HandoffPlan plan, std::vector<RolePublication> publications,
                                        std::uint64_t generation) override {
    journal_->add("execute " + plan_name(plan) + " @" + std::to_string(generation) + " publications " +
                  std::to_string(publications.size()));
    publish_roles(publications, generation);
    co_return;
  }
  platform::runtime::Task<bool> execute_with_release(HandoffPlan plan, std::vector<RolePublication> publications,
                                                     std::uint64_t generation,
                                                     platform::runtime::Task<bool> release) override {
    journal_->add("execute_with_release " + plan_name(plan) + " @" + std::to_string(generation));
    const bool released = co_await std::move(release);
    if (released) publish_roles(publications, generation);
    co_return released;
  }
  void neutralize_pads(std::uint64_t cid, std::uint64_t generation) override {
    journal_->add("neutralize_pads " + std::to_string(cid) + " @" + std::to_string(generation));
  }
  void adopt_generation(std::uint64_t generation) override {
    journal_->add("adopt_generation @" + std::to_string(generation));
  }
  platform::runtime::Task<void> retire_held_input(std::uint64_t epoch) override {
    journal_->add("retire_held_input @" + std::to_string(epoch));
    co_return;
  }
  void release_held_input() override { journal_->add("release_held_input"); }
  void quarantine_pads(ids::AuthorityEpoch epoch) override {
    journal_->add("quarantine_pads @" + std::to_string(epoch.value()));
  }
  void quarantine_input_authority(ids::AuthorityEpoch epoch) override {
    journal_->add("quarantine_input_authority @" + std::to_string(epoch.value()));
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// Answers every call at once. `watch` (optional) is read when a
// neutralisation is reported, to show what the session saw by then.
class RecordingInput final : public InputApplyHalf {
 public:
  explicit RecordingInput(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  bool release_ok = true;
  std::optional<RoleReceiver> watch;

  platform::runtime::Task<bool> release_for_handoff(ids::AuthorityEpoch epoch) override {
    journal_->add("release_for_handoff @" + std::to_string(epoch.value()));
    co_return release_ok;
  }
  void apply_routes(pd::ReconcileInputRoutesRequest request,
                    pd::TaskCompleter<pd::InputRoutesOutcome> completer) override {
    journal_->add("apply_routes r" + std::to_string(request.revision.value()));
    std::move(completer).send(pd::InputRoutesOutcome{request.revision, request.authority_epoch});
  }
  void neutralized(pd::NeutralizeRequest request,
                   tavric_host_control::effect::InputNeutralizationDisposition disposition,
                   pd::TaskCompleter<pd::InputNeutralizationOutcome> completer) override {
    std::string line = std::string("neutralized ") +
                       (disposition == tavric_host_control::effect::InputNeutralizationDisposition::Neutralized
                            ? "Neutralized"
                            : "AuthorityQuarantined");
    if (watch) {
      const RoleState seen = *watch->borrow();
      line += seen.role == Role::controller ? " (sees controller @" : " (sees rider @";
      line += std::to_string(seen.epoch) + ")";
    }
    journal_->add(std::move(line));
    std::move(completer).send(
        pd::InputNeutralizationOutcome{request.session, request.transfer, request.authority_epoch, disposition});
  }
  void recovered(ids::AuthorityEpoch epoch, std::shared_ptr<tavric_host_control::handles::InputRecoveryCommitCheck>,
                 pd::TaskCompleter<pd::InputRecoveryOutcome> completer) override {
    journal_->add("recovered @" + std::to_string(epoch.value()));
    std::move(completer).send(pd::InputRecoveryOutcome{epoch, false});
  }
  void retire_route(pd::RetireRouteRequest route,
                    pd::TaskCompleter<pd::InputRouteRetirementOutcome> completer) override {
    journal_->add("retire_route sid " + std::to_string(route.route.sid.value()));
    std::move(completer).send(pd::InputRouteRetirementOutcome{route.route.sid, route.route.generation});
  }

 private:
  std::shared_ptr<Journal> journal_;
};

}  // namespace tavric_host::role_adapter::testing
