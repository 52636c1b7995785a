// Makes task queues. The default factory runs each queue on a thread of its
// own named after the queue.
#pragma once

#include <memory>
#include <string_view>

#include "googcc/native/src/api/task_queue/task_queue_base.h"

namespace webrtc {

class FieldTrialsView;

class TaskQueueFactory {
 public:
  // 0 normal, 1 to 3 high, 4 background.
  enum class Priority { kNormal = 0, kHigh = 1, kLow = 4 };

  virtual ~TaskQueueFactory() = default;
  virtual std::unique_ptr<TaskQueueBase, TaskQueueDeleter> CreateTaskQueue(std::string_view name,
                                                                           Priority priority) const = 0;
};

std::unique_ptr<TaskQueueFactory> CreateDefaultTaskQueueFactory(const FieldTrialsView* field_trials = nullptr);
// The same factory under the name the platform's dispatch-queue flavour has.
std::unique_ptr<TaskQueueFactory> CreateTaskQueueGcdFactory();

}  // namespace webrtc
