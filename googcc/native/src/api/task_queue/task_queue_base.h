// A serial queue of tasks. Tasks run one at a time, in order, with the queue
// set as current on the running thread. Delete() stops the queue: tasks not
// yet run are dropped and the queue releases itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace webrtc {

class TaskQueueBase {
 public:
  using Task = std::move_only_function<void()>;

  // Stops the queue and releases it; synchronous unless called from one of
  // its own tasks.
  virtual void Delete() = 0;
  virtual void PostTask(Task task) = 0;
  virtual void PostDelayedTask(Task task, std::int64_t delay_us) = 0;

  // The queue whose task is running on this thread, or nullptr.
  static TaskQueueBase* Current();
  bool IsCurrent() const { return Current() == this; }

 protected:
  // Sets the current queue for its lifetime and restores the previous one.
  class CurrentTaskQueueSetter {
   public:
    explicit CurrentTaskQueueSetter(TaskQueueBase* task_queue);
    ~CurrentTaskQueueSetter();
    CurrentTaskQueueSetter(const CurrentTaskQueueSetter&) = delete;
    CurrentTaskQueueSetter& operator=(const CurrentTaskQueueSetter&) = delete;

   private:
    TaskQueueBase* previous_;
  };

  virtual ~TaskQueueBase() = default;
};

struct TaskQueueDeleter {
  void operator()(TaskQueueBase* task_queue) const { task_queue->Delete(); }
};

}  // namespace webrtc
