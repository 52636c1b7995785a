#include "host/platform/process_ids/process_ids.h"

#include <atomic>

namespace tavric_host::process_ids {
namespace {

std::atomic<std::uint64_t> g_next{1};

}  // namespace

std::uint64_t next() noexcept { return g_next.fetch_add(1, std::memory_order_relaxed); }

}  // namespace tavric_host::process_ids
