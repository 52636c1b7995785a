#include "velid-transport-core/contract/canonical.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <string_view>
#include <utility>

#include "platform/crypto/blake3.h"
#include "platform/crypto/hex.h"
#include "velid-transport-core/contract/nfc.h"
#include "velid-transport-core/envelope/canonical.h"

namespace velid_transport_core::contract {

namespace {

namespace wire = velid_transport_core::canonical;

constexpr std::uint8_t kAbsent = 0xFD;
constexpr std::uint8_t kPresent = 0x00;
constexpr std::array<std::string_view, 5> kLanguages = {"python", "typescript", "java", "csharp", "go"};

void u8(Bytes& out, std::uint64_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
void zz32(Bytes& out, std::int32_t v) { wire::write_signed(out, v); }
void str(Bytes& out, std::string_view s) { wire::write_string(out, s); }
void hex_ref(Bytes& out, std::string_view s) { wire::write_bytes_field(out, decode_hex_ref(s)); }
void list_header(Bytes& out, std::size_t n) {
  wire::write_varint(out, n);
  out.push_back(wire::kListElementHeader);
}

// Sorts `items` stably by the NFC key of `name_of(item)`, each key computed once.
template <typename T, typename NameOf>
std::vector<T> nfc_sorted(const std::vector<T>& items, NameOf name_of) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(nfc_key(name_of(items[i])), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& k : keys) out.push_back(items[k.second]);
  return out;
}

void write_field(Bytes& out, const FieldDef& f) {
  zz32(out, f.id);
  str(out, f.name);
  u8(out, f.value_kind);
  str(out, f.value_primitive);
  hex_ref(out, f.value_ref);
  str(out, f.value_self_ref);
  u8(out, f.attr_flag);
  u8(out, f.reserved_flag);
  u8(out, f.container);
  u8(out, f.key_kind);
  str(out, f.key_primitive);
  hex_ref(out, f.key_ref);
  u8(out, f.aux_hash_absent);
  hex_ref(out, f.aux_hash);
}

void write_optional_requirement(Bytes& out, const std::optional<CapabilityRequirement>& req) {
  if (!req) {
    out.push_back(kAbsent);
    return;
  }
  out.push_back(kPresent);
  write_capability_requirement(out, *req);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Bytes decode_hex_ref(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return {};
  auto decoded = platform::crypto::hex_decode(text);
  if (!decoded) return {};
  return std::move(*decoded);
}

std::vector<FieldDef> derive_nfc_sorted_field_ids(const std::vector<FieldDef>& fields) {
  auto sorted = nfc_sorted(fields, [](const FieldDef& f) -> const std::string& { return f.name; });
  for (std::size_t p = 0; p < sorted.size(); ++p) sorted[p].id = static_cast<std::int32_t>(p + 1);
  return sorted;
}

std::vector<MethodDef> nfc_sorted_methods(const std::vector<MethodDef>& methods) {
  return nfc_sorted(methods, [](const MethodDef& m) -> const std::string& { return m.name; });
}

void write_type_def(Bytes& out, const TypeDef& def) {
  u8(out, static_cast<std::uint32_t>(def.kind));
  str(out, def.package);
  str(out, def.name);
  const auto fields = derive_nfc_sorted_field_ids(def.fields);
  list_header(out, fields.size());
  for (const auto& f : fields) write_field(out, f);

  auto values = def.enum_values;
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
  list_header(out, values.size());
  for (const auto& v : values) {
    str(out, v.name);
    zz32(out, v.value);
  }

  auto variants = def.variants;
  std::stable_sort(variants.begin(), variants.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  list_header(out, variants.size());
  for (const auto& v : variants) {
    str(out, v.name);
    zz32(out, v.id);
    hex_ref(out, v.type_hash);
  }
}

void write_capability_requirement(Bytes& out, const CapabilityRequirement& req) {
  u8(out, static_cast<std::uint32_t>(req.kind));
  std::vector<std::string> roles;
  roles.reserve(req.roles.size());
  for (const auto& r : req.roles) roles.push_back(normalize_identifier(r));
  // Normalised already: byte order of the NFC forms is the NFC order.
  std::stable_sort(roles.begin(), roles.end());
  list_header(out, roles.size());
  for (const auto& r : roles) str(out, r);
}

void write_method_def(Bytes& out, const MethodDef& m) {
  str(out, m.name);
  u8(out, static_cast<std::uint32_t>(m.pattern));
  hex_ref(out, m.request_type);
  hex_ref(out, m.response_type);
  u8(out, m.idempotent ? 1 : 0);
  const auto bits = std::bit_cast<std::uint64_t>(m.timeout);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  write_optional_requirement(out, m.requires_);
}

void write_service_contract(Bytes& out, const ServiceContract& c) {
  str(out, c.name);
  zz32(out, c.version);
  const auto methods = nfc_sorted_methods(c.methods);
  list_header(out, methods.size());
  for (const auto& m : methods) write_method_def(out, m);
  list_header(out, c.serialization_modes.size());
  for (const auto& mode : c.serialization_modes) str(out, mode);
  u8(out, c.scoped ? 1 : 0);
  write_optional_requirement(out, c.requires_);
  str(out, c.producer_language);
}

Bytes canonical_xlang_bytes_type_def(const TypeDef& def) {
  Bytes out;
  out.reserve(64 + def.fields.size() * 48);
  write_type_def(out, def);
  return out;
}

Bytes canonical_xlang_bytes_service_contract(const ServiceContract& contract) {
  Bytes out;
  out.reserve(64 + contract.methods.size() * 96);
  write_service_contract(out, contract);
  return out;
}

std::expected<Bytes, Error> canonical_xlang_bytes_service_contract_checked(const ServiceContract& c) {
  const bool native = std::ranges::find(c.serialization_modes, "native") != c.serialization_modes.end();
  if (native) {
    if (c.producer_language.empty()) {
      return std::unexpected(Error(
          "ServiceContract declares 'native' in serialization_modes but producer_language is empty; must be one of "
          "python|typescript|java|csharp|go (§11.3.2.3)"));
    }
    if (std::ranges::find(kLanguages, std::string_view(c.producer_language)) == kLanguages.end()) {
      return std::unexpected(Error(fmt::format(
          "ServiceContract.producer_language = {} is not a recognized language identifier; must be one of "
          "python|typescript|java|csharp|go (§11.3.2.3)",
          quoted(c.producer_language))));
    }
  } else if (!c.producer_language.empty()) {
    return std::unexpected(Error(fmt::format(
        "ServiceContract does not declare 'native' in serialization_modes but producer_language = {}; must be empty "
        "unless native mode is declared (§11.3.2.3)",
        quoted(c.producer_language))));
  }
  return canonical_xlang_bytes_service_contract(c);
}

TypeHash compute_type_hash(std::span<const std::uint8_t> canonical) { return platform::crypto::blake3(canonical); }

std::string compute_contract_id(std::span<const std::uint8_t> canonical) {
  return platform::crypto::hex_encode(platform::crypto::blake3(canonical));
}

std::string type_def_fqn(const TypeDef& def) {
  if (def.package.empty()) return def.name;
  return def.package + "." + def.name;
}

std::string_view pattern_text(std::int32_t pattern) {
  switch (pattern) {
    case kPatternServerStream: return "server_stream";
    case kPatternClientStream: return "client_stream";
    case kPatternBidiStream: return "bidi_stream";
    default: return "unary";
  }
}

}  // namespace velid_transport_core::contract
