// The installation state of a desktop host: the node key ("node.key"), the
// organisation root ("velid-root.json") and the edge address ("edge-url") in
// the state folder. An installer's run applies its settings file once; every
// desktop host start applies empty settings. The key and the root are each
// created once when absent and only read afterwards; a host nobody
// configured gets a standalone root of its own.
//
//   install_state::apply(dir, {.root_public_key = "ab…", .edge_url = "https://edge.example"}, base);
//   install_state::initialize(tavric_host::state_dir::state_dir());   // logs its own failure
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/platform/install_settings/install_settings.h"

namespace tavric_app::install_state {

inline constexpr std::string_view kRootFile = "velid-root.json";

using RootKey = std::array<std::uint8_t, 32>;

// What an installation settings file may carry; each member may be absent.
struct InstallSettings {
  std::optional<std::string> root_public_key;  // 64 hexadecimal characters, either case
  std::optional<std::string> edge_url;         // an HTTPS origin, or it with "/_velid/node.json"
  std::optional<std::string> node_key_file;    // relative to the settings file's folder
  bool operator==(const InstallSettings&) const = default;
};

// Checks a saved organisation root ("invalid saved Velid root", "Velid root
// keys must contain 64 hex characters") and, when `supplied` is given, that
// it is the same root ("the supplied Velid root differs from the saved root");
// a standalone root's public key is derived from its seed.
tavric_host::install_settings::Result<void> check_root(std::string_view saved,
                                                       const std::optional<RootKey>& supplied = std::nullopt);

// Applies `settings` to the state in `dir`, a relative "node_key_file" taken
// from `base`. Checks everything it was given first, then the saved root,
// then writes "node.key" (if absent), "velid-root.json" (if absent) and
// "edge-url" (when given), in that order; a failed step ends the run and
// leaves what earlier steps wrote.
tavric_host::install_settings::Result<void> apply(const std::filesystem::path& dir, const InstallSettings& settings,
                                                  const std::filesystem::path& base);

// `apply` with empty settings: a host start's preparation.
tavric_host::install_settings::Result<void> prepare(const std::filesystem::path& dir);

// `prepare` in the state folder; nothing without one. A failure is logged
// ("could not initialize Tavric installation state") and the host goes on.
void initialize(const std::optional<std::filesystem::path>& dir);

}  // namespace tavric_app::install_state
