// The host start of a run without a one-shot option: select the control
// mode, take the profile's serving lock, compose the actor host, serve until
// SIGINT, then drain in order. Until the desktop shell exists this is what
// `tavric-app` runs; its host engine thread will make the same calls.
#pragma once

#include <cstdio>

namespace tavric_app {

// Returns the process exit status: 0 after a clean "halted" drain. Tells
// the person at the terminal where to open the viewer on `out`.
int run_host(std::FILE* out);

}  // namespace tavric_app
