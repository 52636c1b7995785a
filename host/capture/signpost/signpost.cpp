#include "host/capture/signpost/signpost.h"

#include "host/platform/logging/log_budget.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::signpost {
namespace {
// The intervals begun and ended since the process started, counted beside
// the lines of the process log that trace them.
logging::LineBudget& begun() { return logging::process_budget(logging::Budget::signpost_interval_begins); }
logging::LineBudget& ended() { return logging::process_budget(logging::Budget::signpost_interval_ends); }
// Whether intervals are emitted: the presence of the variable, read once (a
// test may override it).
constinit platform::env::Switch<bool> g_enabled("TAVRIC_SIGNPOST",
                                                [](const platform::env::Value& v) { return v.is_set(); });

bool enabled() { return g_enabled.get(); }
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
ScopedEnabled::ScopedEnabled(bool on) : previous_(g_enabled.exchange_override(on)) {}
ScopedEnabled::~ScopedEnabled() { g_enabled.exchange_override(previous_); }
}  // namespace testing

}  // namespace tavric_host::signpost
