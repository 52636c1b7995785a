// How a deferred capture waits for a change instead of polling, and what
// every admission decision leaves in the recovery receipt for diagnosis.
//
// A `ControlObservation` remembers the control revision of each work and the
// plan revision a decision rested on. Registering a wake installs it where
// those revisions move on (a work's allocation waiter, the ladder's plan
// watch); an observation already stale wakes at once, inside the call.
//
//   Deferral d = ...;                        // from reserve_source
//   d.controls.register_wake(wake);          // wake queues a retry
//
// Works keep only a weak reference to the wake, so a wake the capture side
// dropped is never called. `register_wake` locks one work at a time and calls
// the wake with no lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "host/policy/native_source_admission/ports.h"

namespace tavric_host::native_source_admission {

// A controller whose publications may unblock deferred source work.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual void register_wake(ControlWake wake) = 0;
};

class ControlObservation {
 public:
  struct Observed {
    Work work;
    std::uint64_t control_revision = 0;
  };
  struct PlanPart {
    std::uint32_t sid = 0;
    std::uint64_t revision = 0;
  };

  ControlObservation() = default;
  explicit ControlObservation(std::vector<std::shared_ptr<Controller>> controllers)
      : controllers_(std::move(controllers)) {}

  // Every work with its current control revision and, with a plan, the pair
  // (sid, plan revision); the ports are where the plan part is watched.
  static ControlObservation capture(const std::vector<Work>& works, std::optional<PlanPart> plan,
                                    std::shared_ptr<AdmissionPorts> ports);
  // The same with the revisions already read (`revisions[i]` of `works[i]`).
  static ControlObservation of(const std::vector<Work>& works, std::span<const std::uint64_t> revisions,
                               std::optional<PlanPart> plan, std::shared_ptr<AdmissionPorts> ports);
  // The observation of the stream's primary works, for a capture that holds
  // a frame back.
  static ControlObservation primary(const std::shared_ptr<AdmissionPorts>& ports, std::uint32_t sid);

  bool is_empty() const noexcept { return controllers_.empty() && works_.empty() && !plan_; }
  void register_wake(const ControlWake& wake) const;

  const std::vector<Observed>& works() const noexcept { return works_; }
  const std::optional<PlanPart>& plan() const noexcept { return plan_; }

 private:
  std::vector<std::shared_ptr<Controller>> controllers_;
  std::vector<Observed> works_;
  std::optional<PlanPart> plan_;
  std::shared_ptr<AdmissionPorts> ports_;
};

// The work's control revision now.
std::uint64_t control_revision(const Work& work);
// sid 0, admission on, no game mode and AV1 not the active codec.
bool managed_stream(AdmissionPorts& ports, std::uint32_t sid);
// The primary works of a managed stream; none otherwise.
std::vector<Work> bounded_primary_owners(AdmissionPorts& ports, std::uint32_t sid);
// A service of `plan` runs a data-channel trial.
bool has_trial(const SourcePlan& plan);
// A service of the stream's current plan runs a data-channel trial.
bool dc_plan_managed(AdmissionPorts& ports, std::uint32_t sid);
// The capture saw changed pixels of `source`.
void note_content_demand(AdmissionPorts& ports, std::uint32_t sid, std::uint64_t source);

NativePlanObservation source_plan_observation(const SourcePlan& plan, const SelectionLink* selection);
// Writes one plan observation into `receipt` (nothing without one).
void record_source_plan(const Receipt& receipt, PlanObservationKind kind, const std::optional<SourcePlan>& plan,
                        const SelectionLink* selection, Instant now);

}  // namespace tavric_host::native_source_admission
