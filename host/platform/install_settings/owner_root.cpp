/*
 * Parses the saved organisation root and reduces it to an access status. organisation_status reads
 * the file, has read_owner_root check the JSON shape, then tests the key with is_hex64; a failure
 * at any of these stages ends as unavailable.
 */
#include "host/platform/install_settings/owner_root.h"

#include "host/platform/install_settings/install_settings.h"
#include "strict-json/de.h"
#include "strict-json/value.h"

namespace tavric_host::install_settings {

std::optional<OwnerRoot> read_owner_root(std::string_view text) {
  strict_json::Document doc(text);
  strict_json::de::Reader reader(text);
  auto root = reader.read_document(doc);
  if (!root || root->kind() != strict_json::ValueKind::Object) return std::nullopt;
  // Also serves as the "member seen" mark: a second member finds it set, and for `{}` the loop
  // does not run, so it is returned empty.
  std::optional<OwnerRoot> out;
  for (const auto member : root->members()) {
    if (out) return std::nullopt;  // exactly one member
    OwnerRoot::Kind kind{};
    if (member.key == "public_key") {
      kind = OwnerRoot::Kind::public_key;
    } else if (member.key == "secret_key") {
      kind = OwnerRoot::Kind::secret_key;
    } else {
      return std::nullopt;
    }
    if (member.value.kind() != strict_json::ValueKind::String) return std::nullopt;
    // The key is copied into its own string, so the result does not depend on `doc`, which ends
    // with this call.
    out = OwnerRoot{kind, std::string(member.value.as_string())};
  }
  // Rejects text left after the object, as in `{"public_key":"..."} x`, which the loop above
  // cannot notice.
  if (!reader.finish()) return std::nullopt;
  return out;
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

tavric_tray_ipc::OrganisationStatus organisation_status(const std::optional<std::filesystem::path>& state_dir) {
  using tavric_tray_ipc::OrganisationStatus;
  if (!state_dir) return OrganisationStatus::unavailable;
  auto saved = read_optional(*state_dir / kRootFile);
  // The outer test catches a failed read, the inner one an absent file; the status does not tell
  // them apart.
  if (!saved || !*saved) return OrganisationStatus::unavailable;
  auto root = read_owner_root(**saved);
  if (!root || !is_hex64(root->key)) return OrganisationStatus::unavailable;
  return root->kind == OwnerRoot::Kind::public_key ? OrganisationStatus::root_configured
                                                   : OrganisationStatus::standalone;
}

}  // namespace tavric_host::install_settings
