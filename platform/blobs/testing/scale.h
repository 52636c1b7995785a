// Tests only: how far the sizes and rounds of the heavy blob tests are cut.
// Optimised builds (the release preset, which scripts/blobs_bench.sh runs)
// take the full figures; under the sanitizers, whose unoptimised hashing
// would take minutes over them, an eighth.
#pragma once

#include <cstddef>

namespace platform::blobs::test_scale {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kCut = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kCut = 8;
#else
inline constexpr std::size_t kCut = 1;
#endif
#else
inline constexpr std::size_t kCut = 1;
#endif

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

}  // namespace platform::blobs::test_scale
