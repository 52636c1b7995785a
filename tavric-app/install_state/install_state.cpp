#include "tavric-app/install_state/install_state.h"

#include <utility>

#include "host/platform/install_settings/edge_url.h"
#include "host/platform/install_settings/owner_root.h"
#include "host/platform/velid_id/velid_id.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hex.h"
#include "platform/log/log.h"

namespace tavric_app::install_state {

namespace is = tavric_host::install_settings;
namespace velid_id = tavric_host::velid_id;

namespace {

constexpr std::string_view kHexRule = "Velid root keys must contain 64 hex characters";

is::Result<RootKey> root_key(std::string_view hex) {
  if (!is::is_hex64(hex)) return std::unexpected(is::Error{std::string(kHexRule)});
  auto bytes = platform::crypto::hex_decode(hex);
  if (!bytes || bytes->size() != 32) return std::unexpected(is::Error{std::string(kHexRule)});
  RootKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

is::Result<velid_id::Seed> supplied_node_seed(const std::filesystem::path& file) {
  auto text = is::read_optional(file);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(is::Error{"read " + file.string() + ": No such file or directory"});
  auto decoded = platform::crypto::base64_decode(trim(**text));
  if (!decoded || decoded->size() != 32)
    return std::unexpected(is::Error{"node_key_file must contain a Tavric node.key"});
  velid_id::Seed seed{};
  std::copy(decoded->begin(), decoded->end(), seed.begin());
  return seed;
}

is::Result<void> save_edge_url(const std::filesystem::path& dir, const std::string& url) {
  auto temp = is::private_temp_file(dir / is::kEdgeUrlFile, url);
  if (!temp) return std::unexpected(temp.error());
  if (auto moved = temp->persist_replace(dir / is::kEdgeUrlFile); !moved) {
    return std::unexpected(is::Error{"save Tavric edge URL: " + moved.error().message});
  }
  return {};
}

}  // namespace

is::Result<void> check_root(std::string_view saved, const std::optional<RootKey>& supplied) {
  auto root = is::read_owner_root(saved);
  if (!root) return std::unexpected(is::Error{"invalid saved Velid root"});
  auto key = root_key(root->key);
  if (!key) return std::unexpected(key.error());
  RootKey public_key = *key;
  if (root->kind == is::OwnerRoot::Kind::secret_key) {
    auto derived = platform::crypto::Ed25519PrivateKey::from_seed(*key);
    if (!derived) return std::unexpected(is::Error{std::string(kHexRule)});
    public_key = derived->public_key();
  }
  if (supplied && *supplied != public_key) {
    return std::unexpected(is::Error{"the supplied Velid root differs from the saved root"});
  }
  return {};
}

is::Result<void> apply(const std::filesystem::path& dir, const InstallSettings& settings,
                       const std::filesystem::path& base) {
  std::optional<RootKey> root;
  if (settings.root_public_key) {
    auto key = root_key(*settings.root_public_key);
    if (!key) return std::unexpected(key.error());
    root = *key;
  }
  std::optional<std::string> edge;
  if (settings.edge_url) {
    auto url = is::edge_bootstrap_url(*settings.edge_url);
    if (!url) return std::unexpected(url.error());
    edge = std::move(*url);
  }
  std::optional<velid_id::Seed> node_seed;
  if (settings.node_key_file) {
    auto seed = supplied_node_seed(base / *settings.node_key_file);
    if (!seed) return std::unexpected(seed.error());
    node_seed = *seed;
  }
  const std::filesystem::path root_path = dir / kRootFile;
  auto saved = is::read_optional(root_path);
  if (!saved) return std::unexpected(saved.error());
  if (*saved) {
    if (auto ok = check_root(**saved, root); !ok) return ok;
  }
  if (auto seed = velid_id::persisted_node_seed(dir, node_seed); !seed) return std::unexpected(seed.error());
  if (!*saved) {
    // No root configured: the installer's, or this host becomes its own
    // (standalone) root. The store keeps a root another process wrote first,
    // and that one is checked against the supplied root.
    auto written = is::load_or_create(root_path, [&root]() -> is::Result<std::string> {
      if (root) return R"({"public_key":")" + velid_id::hex_lower(*root) + R"("})";
      auto seed = velid_id::generate_seed();
      if (!seed) return std::unexpected(seed.error());
      return R"({"secret_key":")" + velid_id::hex_lower(*seed) + R"("})";
    });
    if (!written) return std::unexpected(written.error());
    if (auto ok = check_root(*written, root); !ok) return ok;
  }
  if (edge) return save_edge_url(dir, *edge);
  return {};
}

is::Result<void> prepare(const std::filesystem::path& dir) { return apply(dir, InstallSettings{}, dir); }

void initialize(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return;
  if (auto ok = prepare(*dir); !ok) {
    TAVRIC_WARN("tavric_host::install_settings", "could not initialize Tavric installation state",
                {"error", ok.error().message});
  }
}

}  // namespace tavric_app::install_state
