// The one-shot action that ends a session's control. The liveness lease, the
// control task's entry and the session's root hold the same `Retirement`;
// whichever reaches `retire` first runs the action, later calls do nothing.
//
//   auto retirement = Retirement::make([token] { token.cancel(); });
//   RetirementGuard guard(retirement);     // retires when dropped
//   retirement->retire();                  // runs the action once
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace tavric_host::control_liveness {

class Retirement {
 public:
  using Action = std::move_only_function<void()>;

  explicit Retirement(Action action) : action_(std::move(action)) {}
  static std::shared_ptr<Retirement> make(Action action) { return std::make_shared<Retirement>(std::move(action)); }
  // A retirement with nothing to release.
  static std::shared_ptr<Retirement> none() { return make(Action{}); }

  // Takes the action out under the lock and runs it outside, so an action
  // that retires again (or takes other locks) cannot deadlock.
  void retire();
  // Whether the action has been taken (by `retire`).
  bool spent() const;

 private:
  mutable std::mutex mutex_;
  Action action_;
  bool spent_ = false;
};

// Retires its `Retirement` when dropped, so that the action runs even when the
// holder is cancelled before it finishes.
class RetirementGuard {
 public:
  explicit RetirementGuard(std::shared_ptr<Retirement> retirement) : retirement_(std::move(retirement)) {}
  RetirementGuard(const RetirementGuard&) = delete;
  RetirementGuard& operator=(const RetirementGuard&) = delete;
  RetirementGuard(RetirementGuard&&) = default;
  RetirementGuard& operator=(RetirementGuard&&) = delete;
  ~RetirementGuard() {
    if (retirement_) retirement_->retire();
  }

 private:
  std::shared_ptr<Retirement> retirement_;
};

}  // namespace tavric_host::control_liveness
