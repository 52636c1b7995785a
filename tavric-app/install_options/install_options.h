// The installer's one-shot run: "tavric-app --configure-install <file>" checks
// an installation settings file before anything else starts. This build
// reads and checks the file but does not apply it yet: a well-formed file is
// refused with a sentence that says so, so an installer never takes the run
// for a success.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavric_app::install_options {

// The installation settings file: each member may be absent or null; any
// other member and a repeated one are refused.
struct InstallSettings {
  std::optional<std::string> root_public_key;
  std::optional<std::string> edge_url;
  std::optional<std::string> node_key_file;
  bool operator==(const InstallSettings&) const = default;
};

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
// `state_dir` is the host state folder, nothing when there is none.
std::expected<Outcome, Failure> handle_install_options(std::span<const std::string_view> args,
                                                       const std::optional<std::filesystem::path>& state_dir);

}  // namespace tavric_app::install_options
