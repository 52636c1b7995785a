#include "host/desktop/input_dispatch/release.h"

#include "host/platform/input_telemetry/counters.h"
#include "platform/log/log.h"

namespace tavric_host::input_dispatch {
namespace {
constexpr const char* kReleaseLog = "tavric_host::input_dispatch";
}

void count_unapplied(DispatchOutcome outcome) noexcept {
  using input_telemetry::Counter;
  switch (outcome) {
    case DispatchOutcome::Unsupported: input_telemetry::bump(Counter::PlatformUnsupported); break;
    case DispatchOutcome::Failed: input_telemetry::bump(Counter::PlatformFailed); break;
    case DispatchOutcome::Ambiguous: input_telemetry::bump(Counter::PlatformAmbiguous); break;
    case DispatchOutcome::Applied: break;
  }
}

DispatchOutcome dispatch_measured(InputDispatch& backend, const input::ClientMessage& message) {
  input_telemetry::Timed timed(input_telemetry::Kind::Dispatch);
  return backend.dispatch(message);
}

namespace internal {

void warn_button_not_released(std::uint32_t button, bool unconditional) {
  TAVRIC_WARN(kReleaseLog, "input: a button release was not applied; it stays held", {"button", button},
              {"unconditional", unconditional});
}

void warn_key_not_released(std::uint32_t key) {
  TAVRIC_WARN(kReleaseLog, "input: an owed key release was not applied; it stays held", {"key", key});
}

void warn_mods_not_corrected(std::uint32_t desired) {
  TAVRIC_WARN(kReleaseLog, "input: an owed modifier correction was not applied", {"desired", desired});
}

void log_release_everything(std::size_t buttons, std::size_t keys, bool had_mods) {
  TAVRIC_INFO(kReleaseLog, "input: releasing APPLIED pointer/keyboard on controller handoff/disconnect",
              {"buttons", buttons}, {"keys", keys}, {"had_mods", had_mods});
}

}  // namespace internal
}  // namespace tavric_host::input_dispatch
