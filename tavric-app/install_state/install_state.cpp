#include "tavric-app/install_state/install_state.h"

#include <utility>

#include "host/platform/velid_id/velid_id.h"
#include "platform/log/log.h"
#include "strict-json/de.h"
#include "strict-json/value.h"

namespace tavric_app::install_state {

namespace is = tavric_host::install_settings;
namespace velid_id = tavric_host::velid_id;

namespace {

bool hex64(std::string_view key) {
  if (key.size() != 64) return false;
  for (const char c : key) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

}  // namespace

is::Result<void> check_root(std::string_view saved) {
  const auto invalid = [] { return std::unexpected(is::Error{"invalid saved Velid root"}); };
  strict_json::Document doc(saved);
  strict_json::de::Reader reader(saved);
  auto root = reader.read_document(doc);
  if (!root || root->kind() != strict_json::ValueKind::Object) return invalid();
  std::optional<std::string> key;
  int count = 0;
  for (const auto member : root->members()) {
    ++count;
    if (member.key != "public_key" && member.key != "secret_key") return invalid();
    if (member.value.kind() != strict_json::ValueKind::String) return invalid();
    key = std::string(member.value.as_string());
  }
  if (count != 1 || !reader.finish()) return invalid();
  if (!hex64(*key)) return std::unexpected(is::Error{"Velid root keys must contain 64 hex characters"});
  return {};
}

is::Result<void> prepare(const std::filesystem::path& dir) {
  const std::filesystem::path root_path = dir / kRootFile;
  auto saved = is::read_optional(root_path);
  if (!saved) return std::unexpected(saved.error());
  if (*saved) {
    if (auto ok = check_root(**saved); !ok) return ok;
  }
  if (auto seed = velid_id::persisted_node_seed(dir, std::nullopt); !seed) return std::unexpected(seed.error());
  if (*saved) return {};
  // No root configured: this host becomes its own (standalone) root. The
  // store keeps a root another process wrote first, and that one is checked.
  auto written = is::load_or_create(root_path, []() -> is::Result<std::string> {
    auto seed = velid_id::generate_seed();
    if (!seed) return std::unexpected(seed.error());
    return R"({"secret_key":")" + velid_id::hex_lower(*seed) + R"("})";
  });
  if (!written) return std::unexpected(written.error());
  return check_root(*written);
}

void initialize(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return;
  if (auto ok = prepare(*dir); !ok) {
    TAVRIC_WARN("tavric_host::install_settings", "could not initialize Tavric installation state",
                {"error", ok.error().message});
  }
}

}  // namespace tavric_app::install_state
