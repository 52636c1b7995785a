/*
 * Tracks in a thread-local pointer which queue is current on each thread, with scoped setters that
 * save the old value and put it back.
 */
#include "googcc/native/src/api/task_queue/task_queue_base.h"

namespace webrtc {
namespace {
thread_local TaskQueueBase* current_queue = nullptr;
}  // namespace

TaskQueueBase* TaskQueueBase::Current() { return current_queue; }

TaskQueueBase::CurrentTaskQueueSetter::CurrentTaskQueueSetter(TaskQueueBase* task_queue) : previous_(current_queue) {
  current_queue = task_queue;
}

// Restoring the saved value rather than null keeps an outer setter's queue current when scopes
// nest.
TaskQueueBase::CurrentTaskQueueSetter::~CurrentTaskQueueSetter() { current_queue = previous_; }

}  // namespace webrtc
