/*
 * Asks the kernel for the calling thread's id by direct system call.
 */
#include "googcc/native/src/rtc_base/platform_thread_types.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace webrtc {

std::uint64_t CurrentThreadId() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

}  // namespace webrtc
