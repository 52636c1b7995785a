#include "host/media/frame_trace/frame_trace.h"

#include <optional>
#include <string_view>

#include "platform/env/env.h"

namespace tavric_host::frame_trace {
namespace {

namespace env = platform::env;

bool trace_from(const env::Value& v) noexcept { return v.text() == std::optional<std::string_view>("1"); }

constinit env::Switch<bool> g_trace("TAVRIC_FRAME_TRACE", trace_from);

}  // namespace

bool enabled() { return g_trace.get(); }

long long wall_us(std::chrono::steady_clock::time_point t, std::chrono::steady_clock::time_point steady_now,
                  std::chrono::system_clock::time_point wall_now) noexcept {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  const auto wall = duration_cast<microseconds>(wall_now.time_since_epoch()).count();
  return wall - duration_cast<microseconds>(steady_now - t).count();
}

namespace testing {
ScopedFrameTrace::ScopedFrameTrace(bool on) { g_trace.exchange_override(on); }
ScopedFrameTrace::~ScopedFrameTrace() { g_trace.exchange_override(std::nullopt); }
}  // namespace testing

}  // namespace tavric_host::frame_trace
