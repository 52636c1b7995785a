#include "host/viewer_control/control/owners/desktop_switches.h"

namespace tavric_host::control::owners {

// No system-audio lane or virtual camera exists on this host.
void DesktopSwitches::apply_audio(bool on, std::uint32_t kbps) {
  (void)on;
  (void)kbps;
}
void DesktopSwitches::enable_camera() {}
void DesktopSwitches::end_camera() {}

// Applied at once; the count of live sessions and the user's saved value
// stay as they are, so the last session's end still puts the user's value back.
void DesktopSwitches::set_reduce_motion(bool on) { motion_->set(on); }

}  // namespace tavric_host::control::owners
