// A thread's quality-of-service class, in the shape of the system call that
// sets it for the calling thread (`pthread_set_qos_class_self_np`).
//
// The stand-in accepts every class and remembers the calling thread's last
// one; a test makes the call refuse for a scope, as a system that does not
// allow the change would.
//
//   if (int rc = set_qos_class_self(QosClass::Utility, 0); rc != 0) { ... }
#pragma once

#include <cstdint>
#include <optional>

namespace platform::mac::dispatch {

enum class QosClass : std::uint8_t { UserInteractive, UserInitiated, Default, Utility, Background };

// 0 on success, otherwise an error number; the thread keeps its class then.
int set_qos_class_self(QosClass qos, int relative_priority);
// The class the calling thread last set; nothing when it never set one.
std::optional<QosClass> qos_class_self();

namespace testing {
// While alive, every `set_qos_class_self` returns `error` (non-zero).
class ScopedQosRefusal {
 public:
  explicit ScopedQosRefusal(int error);
  ~ScopedQosRefusal();
  ScopedQosRefusal(const ScopedQosRefusal&) = delete;
  ScopedQosRefusal& operator=(const ScopedQosRefusal&) = delete;

 private:
  int previous_;
};
}  // namespace testing

}  // namespace platform::mac::dispatch
