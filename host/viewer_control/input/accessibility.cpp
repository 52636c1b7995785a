#include "host/viewer_control/input/accessibility.h"

#include "platform/mac/accessibility/accessibility.h"

namespace tavric_host::input {

bool has_accessibility() { return platform::mac::accessibility::is_process_trusted(); }

bool request_accessibility() { return platform::mac::accessibility::is_process_trusted_with_prompt(true); }

}  // namespace tavric_host::input
