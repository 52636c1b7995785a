#include "host/capture/signpost/signpost.h"

#include <atomic>

#include "host/platform/logging/log_budget.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::signpost {
namespace {
// The intervals begun and ended since the process started, counted beside
// the lines of the process log that trace them.
logging::LineBudget& begun() { return logging::process_budget(logging::Budget::signpost_interval_begins); }
logging::LineBudget& ended() { return logging::process_budget(logging::Budget::signpost_interval_ends); }
// A test's override of the environment: -1 none, else 0 off and 1 on.
std::atomic<int> g_override{-1};

bool enabled() {
  const int forced = g_override.load(std::memory_order_relaxed);
  return forced < 0 ? LOG().has_value() : forced == 1;
}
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
  if (!enabled()) return;
  begun().next();
  TAVRIC_TRACE("tavric_host::signpost", "signpost interval begin", {"name", NAME_ENCODE}, {"id", id});
}

void encode_end(std::uint64_t id) {
  if (!enabled()) return;
  ended().next();
  TAVRIC_TRACE("tavric_host::signpost", "signpost interval end", {"name", NAME_ENCODE}, {"id", id});
}

namespace testing {
std::uint64_t intervals_begun() noexcept { return begun().used(); }
std::uint64_t intervals_ended() noexcept { return ended().used(); }
ScopedEnabled::ScopedEnabled(bool on) : previous_(g_override.exchange(on ? 1 : 0)) {}
ScopedEnabled::~ScopedEnabled() { g_override.store(previous_); }
}  // namespace testing

}  // namespace tavric_host::signpost
