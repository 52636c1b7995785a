// The node's Ed25519 identity: its 32-byte seed lives in "node.key" in the
// state folder (standard padded base64, 44 characters, owner-only), is
// created once on the first start and never rewritten. Loaded once per
// process; every other part of the host uses it as the node key.
//
// Beside it, "device-link.json" holds the owner's device link: signed by the
// node key for the account that first approved access with linking, written
// once and never replaced.
//
//   std::string key = velid_id::node_pubkey_hex();   // 64 lowercase hex, the page's "velidKey"
//   std::optional<std::string> owner = velid_id::linked_owner_email();
//
// Without HOME the key is random and lives only for this process, and no
// link can be kept.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "host/platform/install_settings/install_settings.h"
#include "platform/crypto/bytes.h"
#include "tavric-saas-rpc/device_link.h"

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

using DeviceLink = tavric_saas_rpc::device_link::DeviceLink;

// The account a device link is saved for: the node key text its sign-in was
// bound to, and its OpenID issuer, subject and e-mail.
struct LinkedAccount {
  std::string bound_node_key;
  std::string issuer;
  std::string subject;
  std::string email;
};

// A device link file larger than this is refused before it is read further.
inline constexpr std::size_t kMaxDeviceLinkBytes = 4096;

// "<state folder>/device-link.json"; "Tavric host state directory is
// unavailable" without HOME.
install_settings::Result<std::filesystem::path> device_link_path();
// The link saved at `path`, checked against the node key text `node_key`:
// nothing when no file is there; "device link exceeds its size limit" past
// 4,096 bytes, the reader's message for a file that is no link, "invalid host
// device link" for one not signed for this node.
install_settings::Result<std::optional<DeviceLink>> device_link_at(const std::filesystem::path& path,
                                                                   const std::string& node_key);
// Saves the link for `account` at `path`, signed by `key` at `linked_at_unix`,
// unless one is already saved: then it succeeds only when that one is this
// node's and names the same issuer and subject ("the device link belongs to
// a different account or host"). "device link belongs to another host" when
// the sign-in was bound to another node key, "account information cannot be
// signed as a device link" for fields the link cannot hold.
install_settings::Result<void> save_device_link_at(const std::filesystem::path& path,
                                                   const platform::crypto::Ed25519PrivateKey& key,
                                                   const LinkedAccount& account, std::uint64_t linked_at_unix);

// The same in the state folder with this process's node key.
install_settings::Result<std::optional<DeviceLink>> device_link();
install_settings::Result<void> save_device_link(const LinkedAccount& account, std::uint64_t linked_at_unix);
// The e-mail of the saved link; nothing without one or when it cannot be
// read (the error is dropped). Read by the desktop shell's status.
std::optional<std::string> linked_owner_email();

}  // namespace tavric_host::velid_id
