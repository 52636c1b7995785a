// Process entry of tavric-app: settles the one-shot modes that end the
// process, then starts logging and the host (the desktop shell's host engine).
#pragma once

#include <span>
#include <string_view>

namespace tavric_app {

// Returns the process exit status.
int main(std::span<const std::string_view> args);

// The first "--build-info" among the arguments after the program path.
bool wants_build_info(std::span<const std::string_view> args);

}  // namespace tavric_app
