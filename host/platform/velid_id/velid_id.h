// The node's Ed25519 identity: its 32-byte seed lives in "node.key" in the
// state folder (standard padded base64, 44 characters, owner-only), is
// created once on the first start and never rewritten. Loaded once per
// process; every other part of the host uses it as the node key.
//
//   std::string key = velid_id::node_pubkey_hex();   // 64 lowercase hex, the page's "velidKey"
//
// Without HOME the key is random and lives only for this process.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "host/platform/install_settings/install_settings.h"
#include "platform/crypto/bytes.h"

namespace tavric_host::velid_id {

using Seed = std::array<std::uint8_t, 32>;

// 32 bytes from the secure random source; "generate Velid key: <cause>".
install_settings::Result<Seed> generate_seed();

// The seed in "<dir>/node.key", created from `supplied` (or fresh random
// bytes) when the file is absent. Fails "invalid node key at <path>; restore
// it from backup" for a file that is not canonical base64 of 32 bytes, and
// "the supplied node key differs from the saved node key".
install_settings::Result<Seed> persisted_node_seed(const std::filesystem::path& dir, std::optional<Seed> supplied);

// The process-wide seed, loaded on first use. A key file that cannot be read
// or is damaged stops the process ("load the Velid node key: ...").
Seed node_secret_seed();
// The node public key as 64 lowercase hex characters, loading the key if needed.
std::string node_pubkey_hex();
// The same, but only when the key is already loaded; never triggers the load.
std::optional<std::string> current_node_public_key();

// Two lowercase hexadecimal digits per byte.
std::string hex_lower(platform::crypto::ByteView bytes);

}  // namespace tavric_host::velid_id
