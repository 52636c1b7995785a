// Whether the edge's host policy is held and names at least one identity
// provider: new remote sign-in is possible only while it is. The host-policy
// refresh loop sets it after every pass (through its readiness hook); the
// owner's access page reads it.
#pragma once

#include <atomic>

namespace tavric_host::local_control {

inline std::atomic<bool> EDGE_POLICY_READY{false};  // NOLINT: the process's one host policy

}  // namespace tavric_host::local_control
