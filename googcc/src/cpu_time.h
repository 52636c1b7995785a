// The calling thread's CPU time, for the service timing of controller
// commands.
#pragma once

#include <cstdint>

namespace tavric_googcc::cpu_time {

struct CpuTime {
  bool valid = false;
  uint64_t ns = 0;
};

// A reading of 0, or a failed one, is not valid.
CpuTime thread_cpu_time_ns();

}  // namespace tavric_googcc::cpu_time
