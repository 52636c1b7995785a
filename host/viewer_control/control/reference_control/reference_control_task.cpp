/*
 * Writes the end of a control task as an info log line carrying the error's text.
 */
#include "host/viewer_control/control/reference_control/reference_control_task.h"

#include "platform/log/log.h"

namespace tavric_host::control::authority {

void log_control_end(const ControlError& error) {
  TAVRIC_INFO("tavric_host::control::authority", "control ended: " + error.text);
}

}  // namespace tavric_host::control::authority
