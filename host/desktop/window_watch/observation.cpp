#include "host/desktop/window_watch/observation.h"

namespace tavric_host::window_watch {

std::string_view kind_name(Applied::Kind kind) noexcept {
  switch (kind) {
    case Applied::Kind::Moved: return "Moved";
    case Applied::Kind::Unchanged: return "Unchanged";
    case Applied::Kind::Paused: return "Paused";
    case Applied::Kind::Resuming: return "Resuming";
    case Applied::Kind::Resumed: return "Resumed";
    case Applied::Kind::Gone: return "Gone";
    case Applied::Kind::Nothing: break;
  }
  return "Nothing";
}

std::string_view reason_name(PauseReason reason) noexcept {
  switch (reason) {
    case PauseReason::Minimized: return "Minimized";
    case PauseReason::SecureDesktop: return "SecureDesktop";
    case PauseReason::NotVisible: break;
  }
  return "NotVisible";
}

}  // namespace tavric_host::window_watch
