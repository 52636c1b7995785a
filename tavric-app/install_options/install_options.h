// The installer's one-shot run: "tavric-app --configure-install <file>" reads
// an installation settings file before anything else starts and applies it to
// the host state folder (the organisation root, the edge address and the node
// key); the program then ends.
//
//   auto r = handle_install_options(args, state_dir::state_dir());
//   // not_requested: start normally; applied: exit 0;
//   // error: "Could not configure Tavric Desktop: " + r.error().long_form(), exit 1
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavric-app/install_state/install_state.h"

namespace tavric_app::install_options {

// The installation settings file: each member may be absent or null; any
// other member and a repeated one are refused.
using install_state::InstallSettings;

// The reader's message (with its position) on failure.
std::expected<InstallSettings, std::string> parse_install_settings(std::string_view json);

// A failure and its causes, outermost first.
struct Failure {
  std::vector<std::string> chain;
  // The chain joined by ": ".
  std::string long_form() const;
};

enum class Outcome { not_requested, applied };

// Only the first argument after the program path can ask for the run.
// `state_dir` is the host state folder, nothing when there is none. A
// relative "node_key_file" is taken from the settings file's folder.
std::expected<Outcome, Failure> handle_install_options(std::span<const std::string_view> args,
                                                       const std::optional<std::filesystem::path>& state_dir);

}  // namespace tavric_app::install_options
