// What every controller component is built with: field trials, a clock, a
// task-queue factory and an event log. An environment is cheap to copy; the
// objects it owns (through a shared chain) live until the last copy goes.
#pragma once

#include <memory>

namespace webrtc {

class Clock;
class FieldTrialsView;
class RtcEventLog;
class TaskQueueFactory;

namespace environment_internal {
// One link of the ownership chain: owns one object and keeps the previous
// links alive. Reference counts are atomic (shared_ptr).
struct OwnedNode {
  std::shared_ptr<const void> object;
  std::shared_ptr<const OwnedNode> previous;
};
}  // namespace environment_internal

class Environment {
 public:
  const FieldTrialsView& field_trials() const { return *field_trials_; }
  Clock& clock() const { return *clock_; }
  TaskQueueFactory& task_queue_factory() const { return *task_queue_factory_; }
  RtcEventLog& event_log() const { return *event_log_; }

 private:
  friend class EnvironmentFactory;
  Environment(std::shared_ptr<const environment_internal::OwnedNode> storage, const FieldTrialsView* field_trials,
              Clock* clock, TaskQueueFactory* task_queue_factory, RtcEventLog* event_log)
      : storage_(std::move(storage)),
        field_trials_(field_trials),
        clock_(clock),
        task_queue_factory_(task_queue_factory),
        event_log_(event_log) {}

  std::shared_ptr<const environment_internal::OwnedNode> storage_;
  const FieldTrialsView* field_trials_;
  Clock* clock_;
  TaskQueueFactory* task_queue_factory_;
  RtcEventLog* event_log_;
};

}  // namespace webrtc
