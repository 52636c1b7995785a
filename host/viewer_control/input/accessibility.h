// Whether the host may post input and read other applications' windows
// (macOS Accessibility), and asking the system to show its prompt. The shell
// uses both; the input backend samples the answer once when it is created.
#pragma once

namespace tavric_host::input {

bool has_accessibility();
// Shows the system's prompt when the answer is no; answers the current state.
bool request_accessibility();

}  // namespace tavric_host::input
