// Identity of the calling thread, for log prefixes.
#pragma once

#include <cstdint>

namespace webrtc {

// The kernel's id of the calling thread.
std::uint64_t CurrentThreadId();

}  // namespace webrtc
