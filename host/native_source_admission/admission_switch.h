// Whether native source admission is on for this process. The owner of the
// native path sets it once at start-up; encode admission only reads it.
#pragma once

#include <atomic>

namespace tavric_host::native_source_admission {

namespace detail {
inline std::atomic<bool> enabled{false};
}

inline bool enabled() noexcept { return detail::enabled.load(std::memory_order_relaxed); }
inline void set_enabled(bool on) noexcept { detail::enabled.store(on, std::memory_order_relaxed); }

}  // namespace tavric_host::native_source_admission
