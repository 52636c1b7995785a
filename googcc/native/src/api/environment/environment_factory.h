// Builds an Environment: whatever is not set is filled with the defaults
// (the process-wide trials, the real-time clock, the default task-queue
// factory and a null event log).
#pragma once

#include <memory>

#include "googcc/native/src/api/environment/environment.h"
#include "googcc/native/src/api/field_trials_view.h"

namespace webrtc {

class EnvironmentFactory {
 public:
  EnvironmentFactory() = default;
  explicit EnvironmentFactory(const Environment& env);

  // The factory (and every environment it makes) owns these; null is ignored.
  void Set(std::unique_ptr<const FieldTrialsView> field_trials);
  void Set(std::unique_ptr<TaskQueueFactory> task_queue_factory);
  void Set(std::unique_ptr<RtcEventLog> event_log);
  // Not owned; null is ignored.
  void Set(const FieldTrialsView* field_trials);
  void Set(Clock* clock);
  void Set(TaskQueueFactory* task_queue_factory);
  void Set(RtcEventLog* event_log);

  Environment CreateWithDefaults() &&;
  Environment Create() const;

 private:
  void Own(std::shared_ptr<const void> object);

  std::shared_ptr<const environment_internal::OwnedNode> storage_;
  const FieldTrialsView* field_trials_ = nullptr;
  Clock* clock_ = nullptr;
  TaskQueueFactory* task_queue_factory_ = nullptr;
  RtcEventLog* event_log_ = nullptr;
};

// An environment with the given objects (any may be null) and defaults for
// the rest.
Environment CreateEnvironment(std::unique_ptr<const FieldTrialsView> field_trials = nullptr, Clock* clock = nullptr,
                              RtcEventLog* event_log = nullptr);

}  // namespace webrtc
