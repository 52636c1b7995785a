// Process entry of tavric-app: settles the one-shot modes that end the
// process, then starts logging and the host (the desktop shell's host engine).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/env/env.h"

namespace tavric_app {

// Returns the process exit status.
int main(std::span<const std::string_view> args);

// The first "--build-info" among the arguments after the program path.
bool wants_build_info(std::span<const std::string_view> args);

// TAVRIC_TWOCHAIN_PROBE: the self-test's run length in seconds when it holds
// text (a decimal number with an optional leading "+"; anything else is 10);
// nothing when unset or not text.
std::optional<std::uint64_t> twochain_probe_seconds(const ::platform::env::Value& value);

}  // namespace tavric_app
