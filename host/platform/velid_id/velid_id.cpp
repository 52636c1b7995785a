#include "host/platform/velid_id/velid_id.h"

#include <atomic>
#include <mutex>
#include <string_view>

#include "host/platform/state_dir/state_dir.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/random.h"
#include "platform/runtime/panic.h"

namespace tavric_host::velid_id {
namespace {

struct NodeKey {
  Seed seed{};
  std::string public_hex;
};

std::once_flag g_once;
NodeKey* g_key = nullptr;  // set once, never freed
std::atomic<bool> g_loaded{false};

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

void load_once() {
  std::call_once(g_once, [] {
    Seed seed{};
    if (auto dir = state_dir::state_dir()) {
      auto s = persisted_node_seed(*dir, std::nullopt);
      if (!s) platform::runtime::panic("load the Velid node key: " + s.error().message);
      seed = *s;
    } else {
      auto s = generate_seed();
      if (!s) platform::runtime::panic(s.error().message);
      seed = *s;
    }
    auto key = platform::crypto::Ed25519PrivateKey::from_seed(seed);
    if (!key) platform::runtime::panic("load the Velid node key: " + key.error().message);
    g_key = new NodeKey{seed, hex_lower(key->public_key())};
    g_loaded.store(true, std::memory_order_release);
  });
}

}  // namespace

install_settings::Result<Seed> generate_seed() {
  auto bytes = platform::crypto::random_array<32>();
  if (!bytes) return std::unexpected(install_settings::Error{"generate Velid key: " + bytes.error().message});
  return *bytes;
}

install_settings::Result<Seed> persisted_node_seed(const std::filesystem::path& dir, std::optional<Seed> supplied) {
  const std::filesystem::path path = dir / "node.key";
  auto text = install_settings::load_or_create(path, [&]() -> install_settings::Result<std::string> {
    Seed seed{};
    if (supplied) {
      seed = *supplied;
    } else {
      auto fresh = generate_seed();
      if (!fresh) return std::unexpected(fresh.error());
      seed = *fresh;
    }
    return platform::crypto::base64_encode(seed);
  });
  if (!text) return std::unexpected(text.error());
  auto decoded = platform::crypto::base64_decode(trim_ascii(*text));
  if (!decoded || decoded->size() != 32) {
    return std::unexpected(
        install_settings::Error{"invalid node key at " + path.string() + "; restore it from backup"});
  }
  Seed seed{};
  std::copy(decoded->begin(), decoded->end(), seed.begin());
  if (supplied && *supplied != seed) {
    return std::unexpected(install_settings::Error{"the supplied node key differs from the saved node key"});
  }
  return seed;
}

Seed node_secret_seed() {
  load_once();
  return g_key->seed;
}

std::string node_pubkey_hex() {
  load_once();
  return g_key->public_hex;
}

std::optional<std::string> current_node_public_key() {
  if (!g_loaded.load(std::memory_order_acquire)) return std::nullopt;
  return g_key->public_hex;
}

std::string hex_lower(platform::crypto::ByteView bytes) { return platform::crypto::hex_encode(bytes); }

}  // namespace tavric_host::velid_id
