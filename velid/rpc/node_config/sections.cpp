/*
 * Turns a section name and its JSON text into a typed Parsed value, or into a refusal with a code
 * and a message. parse_section puts the text into canonical form first, and every later step works
 * on that form, so member order in the input never affects the outcome. Key names are checked
 * before values: a foreign key is refused before identity settings or reserved labels are read.
 * Nothing is kept between calls.
 */
#include "velid/rpc/node_config/sections.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "strict-json/de.h"
#include "strict-json/record.h"
#include "strict-json/value.h"

namespace velid::rpc::node_config {
namespace {

// Answers text that is malformed, empty or out of bounds; kDenied answers a section or key that
// may not be overridden at all.
constexpr std::int32_t kInvalid = 3;
constexpr std::int32_t kDenied = 7;

std::unexpected<error::Error> refuse(std::int32_t code, std::string message) {
  return std::unexpected(error::Error::rpc(code, std::move(message)));
}

constexpr std::array<std::string_view, 5> kIdentitySectionKeys = {"accept_on_behalf_of", "trusted_issuers",
                                                                  "edge_token_max_lifetime_secs", "clock_leeway_secs",
                                                                  "max_key_set_age_secs"};
constexpr std::array<std::string_view, 1> kOriginPushKeys = {"reserved"};

// Texts here are UTF-8: a C1 control is 0xC2 followed by 0x80..0x9F.
bool has_control_character(std::string_view text) {
  // Bytes are compared as unsigned char because a signed char would make every byte from 0x80 up
  // negative, and so less than 0x20. 0xC2 0x85 is caught, while 0xC2 0xA0 passes because 0xA0 lies
  // above the range. A 0xC2 at the very end has no next byte to read and passes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Only A to Z change, so the bytes of multi-byte characters stay intact: "Zone-É" becomes
// "zone-É". The length never changes.
std::string ascii_lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return text;
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& keys) {
  return fmt::format("{}", fmt::join(keys, ", "));
}

}  // namespace

std::expected<void, error::Error> check_text(std::string_view label, std::string_view text, std::size_t max_bytes,
                                             bool allow_empty) {
  if (text.empty() && !allow_empty) return refuse(kInvalid, fmt::format("{} is empty", label));
  // The limit is inclusive and counts bytes, not characters: with a limit of 16, 16 bytes pass and
  // 17 are refused.
  if (text.size() > max_bytes) return refuse(kInvalid, fmt::format("{} is longer than {} bytes", label, max_bytes));
  if (has_control_character(text)) return refuse(kInvalid, fmt::format("{} contains a control character", label));
  return {};
}

std::expected<std::vector<std::string>, error::Error> parse_reserved(std::string_view settings_json) {
  strict_json::Document doc(settings_json);
  strict_json::de::Reader reader(settings_json);
  auto root = reader.read_document(doc);
  // Unreadable text and a root that is not an object give an empty list, not an error.
  // parse_section has already refused non-objects, so this matters to direct callers.
  if (!root || root->kind() != strict_json::ValueKind::Object) return std::vector<std::string>{};
  std::optional<strict_json::BufferedValue> member;
  for (auto m : root->members()) {
    if (m.key == "reserved") member = m.value;  // a repeated member: the last one counts
  }
  if (!member) return std::vector<std::string>{};
  std::vector<std::string> labels;
  // One element of the wrong type, or a plain string in place of the array, refuses the whole
  // list.
  if (auto st = strict_json::record::Read<std::vector<std::string>>::read(*member, labels); !st) {
    return refuse(kInvalid, fmt::format("[expose.origin_push] reserved: {}", st.error().to_string()));
  }
  for (auto& label : labels) {
    if (auto ok = check_text("reserved label", label, 128, false); !ok) return std::unexpected(std::move(ok.error()));
    // Labels that become equal are both kept: "Admin" and "admin" give two entries "admin".
    label = ascii_lower(std::move(label));
  }
  return labels;
}

std::expected<Parsed, error::Error> parse_section(std::string_view section, std::string_view settings_json) {
  auto canonical = service::canonical_json(settings_json);
  const bool is_object = canonical && canonical->starts_with('{');
  if (!is_object) return refuse(kInvalid, fmt::format("[{}]: expected a JSON object", section));
  const auto known = std::ranges::find(kOverridableSections, section);
  // The name must match exactly, so "Connect" is denied. This comes before the empty-object check,
  // so an unknown section with "{}" gets 7 and not 3.
  if (known == kOverridableSections.end()) return refuse(kDenied, fmt::format("[{}] is not overridable", section));
  if (*canonical == "{}") return refuse(kInvalid, fmt::format("[{}]: the override sets nothing", section));

  // Members in ascending byte order, as the canonical text holds them.
  strict_json::Document doc(*canonical);
  strict_json::de::Reader reader(*canonical);
  auto root = reader.read_document(doc);
  // The last return serves expose.origin_push: unknown names have been refused above, and
  // expose.routes never calls this. A new section needs its own branch here, in the key list below
  // and in the final dispatch.
  const auto allowed = [&](std::string_view key) {
    if (section == "identity") return std::ranges::find(kIdentitySectionKeys, key) != kIdentitySectionKeys.end();
    if (section == "connect") return std::ranges::find(kConnectKeys, key) != kConnectKeys.end();
    return std::ranges::find(kOriginPushKeys, key) != kOriginPushKeys.end();
  };
  if (section != "expose.routes" && root) {
    // The first foreign key in byte order is the one named: {"zeta":1,"alpha":2,"rank":3} is
    // refused for alpha.
    for (auto m : root->members()) {
      if (allowed(m.key)) continue;
      const std::string keys = section == "identity"  ? joined(kIdentitySectionKeys)
                               : section == "connect" ? joined(kConnectKeys)
                                                      : joined(kOriginPushKeys);
      return refuse(kDenied, fmt::format("{}.{} is not overridable (overridable: {})", section, m.key, keys));
    }
  }
  if (section == "identity") {
    auto over = read_identity_override(*canonical);
    if (!over) return refuse(kInvalid, fmt::format("[{}]: {}", section, over.error()));
    return Parsed{std::move(*over)};
  }
  // Only the key names of a connect override are checked here; the values are carried on as
  // canonical text.
  if (section == "connect") return Parsed{Connect{std::move(*canonical)}};
  if (section == "expose.routes") return Parsed{Routes{std::move(*canonical)}};
  auto labels = parse_reserved(*canonical);
  if (!labels) return std::unexpected(std::move(labels.error()));
  return Parsed{Reserved{std::move(*labels)}};
}

}  // namespace velid::rpc::node_config
