// The installation state of a desktop host, prepared at every host start: the
// node key ("node.key") and the organisation root ("velid-root.json") in the
// state folder. Each is created once when absent and only read afterwards; a
// host nobody configured gets a standalone root of its own.
//
//   install_state::initialize(tavric_host::state_dir::state_dir());   // logs its own failure
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/platform/install_settings/install_settings.h"

namespace tavric_app::install_state {

inline constexpr std::string_view kRootFile = "velid-root.json";

// Checks a saved organisation root: one JSON object with exactly one member,
// "public_key" (an installer's root) or "secret_key" (a standalone root's
// seed), holding 64 hexadecimal characters of either case.
tavric_host::install_settings::Result<void> check_root(std::string_view saved);

// Prepares the state in `dir`: checks a saved root, creates "node.key" when
// absent, then a standalone root when none is saved.
tavric_host::install_settings::Result<void> prepare(const std::filesystem::path& dir);

// `prepare` in the state folder; nothing without one. A failure is logged
// ("could not initialize Tavric installation state") and the host goes on.
void initialize(const std::optional<std::filesystem::path>& dir);

}  // namespace tavric_app::install_state
