#include "host/capture/signpost/signpost.h"

#include <atomic>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::signpost {
namespace {
std::atomic<std::uint64_t> g_begun{0};
std::atomic<std::uint64_t> g_ended{0};
}  // namespace

std::optional<LogHandle> handle_for(const char* env_value) {
  if (env_value == nullptr) return std::nullopt;
  return LogHandle{kSubsystem, kCategory};
}

const std::optional<LogHandle>& LOG() {
  static const std::optional<LogHandle> handle = handle_for(platform::env::read("TAVRIC_SIGNPOST").c_str());
  return handle;
}

void encode_begin(std::uint64_t id) {
  if (!LOG()) return;
  g_begun.fetch_add(1, std::memory_order_relaxed);
  TAVRIC_TRACE("tavric_host::signpost", "signpost interval begin", {"name", NAME_ENCODE}, {"id", id});
}

void encode_end(std::uint64_t id) {
  if (!LOG()) return;
  g_ended.fetch_add(1, std::memory_order_relaxed);
  TAVRIC_TRACE("tavric_host::signpost", "signpost interval end", {"name", NAME_ENCODE}, {"id", id});
}

namespace testing {
std::uint64_t intervals_begun() noexcept { return g_begun.load(); }
std::uint64_t intervals_ended() noexcept { return g_ended.load(); }
}  // namespace testing

}  // namespace tavric_host::signpost
