#include "platform/mac/dispatch/qos.h"

#include <atomic>
#include <cerrno>

namespace platform::mac::dispatch {
namespace {

std::atomic<int> refusal{0};
thread_local std::optional<QosClass> current_class;

}  // namespace

int set_qos_class_self(QosClass qos, int relative_priority) {
  if (const int error = refusal.load(std::memory_order_acquire); error != 0) return error;
  // The system takes relative priorities from -15 to 0.
  if (relative_priority > 0 || relative_priority < -15) return EINVAL;
  current_class = qos;
  return 0;
}

std::optional<QosClass> qos_class_self() { return current_class; }

namespace testing {
ScopedQosRefusal::ScopedQosRefusal(int error) : previous_(refusal.exchange(error, std::memory_order_acq_rel)) {}
ScopedQosRefusal::~ScopedQosRefusal() { refusal.store(previous_, std::memory_order_release); }
}  // namespace testing

}  // namespace platform::mac::dispatch
