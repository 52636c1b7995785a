/*
 * Reads the calling thread's CPU clock as one nanosecond count, with a branch for Apple platforms
 * and POSIX clock_gettime elsewhere.
 */
#include "googcc/src/cpu_time.h"

#include <time.h>

namespace tavric_googcc::cpu_time {

CpuTime thread_cpu_time_ns() {
#if defined(__APPLE__)
  const uint64_t ns = clock_gettime_nsec_np(CLOCK_THREAD_CPUTIME_ID);
#else
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0 || now.tv_sec < 0) return {};
  const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1'000'000'000U + static_cast<uint64_t>(now.tv_nsec);
#endif
  // clock_gettime_nsec_np returns 0 on failure, so the zero test covers that branch too.
  return CpuTime{.valid = ns != 0, .ns = ns};
}

}  // namespace tavric_googcc::cpu_time
