#include "velid-transport-core/contract/canonical.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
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

// Appends to a byte string through a cursor of its own: the string is
// grown ahead (to a size hint, doubling past it) and cut to what was written
// when the sink goes, so each byte costs a store, not a call.
class Sink {
 public:
  Sink(Bytes& out, std::size_t hint) : out_(out), len_(out.size()) { out_.resize(len_ + hint); }
  ~Sink() { out_.resize(len_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void push_back(std::uint8_t v) {
    room(1);
    out_[len_++] = v;
  }
  void append(const void* p, std::size_t n) {
    room(n);
    if (n != 0) std::memcpy(out_.data() + len_, p, n);
    len_ += n;
  }
  void varint(std::uint64_t v) {
    room(10);
    std::uint8_t* d = out_.data() + len_;
    while (v >= 0x80) {
      *d++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *d++ = static_cast<std::uint8_t>(v);
    len_ = static_cast<std::size_t>(d - out_.data());
  }

 private:
  void room(std::size_t n) {
    if (len_ + n > out_.size()) [[unlikely]]
      out_.resize(std::max(out_.size() * 2, len_ + n));
  }
  Bytes& out_;
  std::size_t len_;
};

// The serialiser's primitives, as `canonical::write_*` writes them.
inline void u8(Sink& out, std::uint64_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
inline void zz32(Sink& out, std::int32_t v) {
  out.varint((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
}
inline void str(Sink& out, std::string_view s) {
  out.varint(static_cast<std::uint64_t>(s.size()) * 4 + 2);
  out.append(s.data(), s.size());
}
void hex_bytes(Sink& out, std::string_view s);

// Most references are absent: one byte, no call.
inline void hex_ref(Sink& out, std::string_view s) {
  if (s.empty()) {
    out.push_back(0);
    return;
  }
  hex_bytes(out, s);
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytes(decoded): the decoded length then the bytes; 00 for any text that
// is not whole pairs of hex digits.
void hex_bytes(Sink& out, std::string_view s) {
  const bool valid = !s.empty() && s.size() % 2 == 0 && std::ranges::all_of(s, [](char c) { return nibble(c) >= 0; });
  if (!valid) {
    out.push_back(0);
    return;
  }
  out.varint(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>((nibble(s[i]) << 4) | nibble(s[i + 1])));
  }
}
inline void list_header(Sink& out, std::size_t n) {
  out.varint(n);
  out.push_back(wire::kListElementHeader);
}

// Room for a type's bytes, so writing them allocates once.
std::size_t type_size_hint(const TypeDef& def) {
  std::size_t n = 32 + def.package.size() + def.name.size();
  for (const auto& f : def.fields) {
    n += 32 + f.name.size() + f.value_primitive.size() + f.value_ref.size() / 2 + f.value_self_ref.size() +
         f.key_primitive.size() + f.key_ref.size() / 2 + f.aux_hash.size() / 2;
  }
  for (const auto& e : def.enum_values) n += 12 + e.name.size();
  for (const auto& v : def.variants) n += 12 + v.name.size() + v.type_hash.size() / 2;
  return n;
}

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The positions of `items` in stable NFC order of `name_of(item)`. ASCII
// names are their own NFC keys and are compared in place; any other name
// has its key computed once.
// A name as a sort key: its first eight bytes big-endian and zero-padded
// (which decide most comparisons in one step), the whole name for ties, and
// its place in the input.
struct SortKey {
  std::uint64_t head;
  std::string_view name;
  std::size_t index;
};

std::uint64_t head_of(std::string_view name) {
  std::uint64_t h = 0;
  for (std::size_t k = 0; k < 8; ++k) h = (h << 8) | (k < name.size() ? static_cast<std::uint8_t>(name[k]) : 0);
  return h;
}

template <typename T, typename NameOf>
std::vector<std::size_t> nfc_order(const std::vector<T>& items, NameOf name_of) {
  bool ascii = true;
  for (const auto& it : items) ascii = ascii && is_ascii(name_of(it));
  std::vector<std::string> nfc;  // NFC forms, only when some name needs one
  if (!ascii) {
    nfc.reserve(items.size());
    for (const auto& it : items) nfc.push_back(nfc_key(name_of(it)));
  }
  std::vector<SortKey> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string_view n = ascii ? std::string_view(name_of(items[i])) : std::string_view(nfc[i]);
    keys.push_back({head_of(n), n, i});
  }
  // Byte order of NFC forms is their code-point order; equal names keep
  // their input order (the index decides), so the sort need not be stable.
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.name != b.name) return a.name < b.name;
    return a.index < b.index;
  });
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const auto& k : keys) order.push_back(k.index);
  return order;
}

template <typename T, typename NameOf>
std::vector<T> nfc_sorted(const std::vector<T>& items, NameOf name_of) {
  std::vector<T> out;
  out.reserve(items.size());
  for (std::size_t i : nfc_order(items, name_of)) out.push_back(items[i]);
  return out;
}

constexpr auto field_name = [](const FieldDef& f) -> const std::string& { return f.name; };
constexpr auto method_name = [](const MethodDef& m) -> const std::string& { return m.name; };

void write_field(Sink& out, const FieldDef& f, std::int32_t id) {
  zz32(out, id);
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

void write_capability_requirement_to(Sink& out, const CapabilityRequirement& req);

void write_optional_requirement(Sink& out, const std::optional<CapabilityRequirement>& req) {
  if (!req) {
    out.push_back(kAbsent);
    return;
  }
  out.push_back(kPresent);
  write_capability_requirement_to(out, *req);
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
  auto sorted = nfc_sorted(fields, field_name);
  for (std::size_t p = 0; p < sorted.size(); ++p) sorted[p].id = static_cast<std::int32_t>(p + 1);
  return sorted;
}

std::vector<MethodDef> nfc_sorted_methods(const std::vector<MethodDef>& methods) {
  return nfc_sorted(methods, method_name);
}

void write_type_def(Bytes& bytes, const TypeDef& def) {
  Sink out(bytes, type_size_hint(def));
  u8(out, static_cast<std::uint32_t>(def.kind));
  str(out, def.package);
  str(out, def.name);
  // In canonical order, numbered from 1 whatever ids they carry.
  const auto order = nfc_order(def.fields, field_name);
  list_header(out, order.size());
  for (std::size_t p = 0; p < order.size(); ++p)
    write_field(out, def.fields[order[p]], static_cast<std::int32_t>(p + 1));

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

void write_capability_requirement(Bytes& bytes, const CapabilityRequirement& req) {
  Sink out(bytes, 16);
  write_capability_requirement_to(out, req);
}

namespace {

void write_capability_requirement_to(Sink& out, const CapabilityRequirement& req) {
  u8(out, static_cast<std::uint32_t>(req.kind));
  std::vector<std::string> roles;
  roles.reserve(req.roles.size());
  for (const auto& r : req.roles) roles.push_back(normalize_identifier(r));
  // Normalised already: byte order of the NFC forms is the NFC order.
  std::stable_sort(roles.begin(), roles.end());
  list_header(out, roles.size());
  for (const auto& r : roles) str(out, r);
}

}  // namespace

namespace {

void write_method_def_to(Sink& out, const MethodDef& m) {
  str(out, m.name);
  u8(out, static_cast<std::uint32_t>(m.pattern));
  hex_ref(out, m.request_type);
  hex_ref(out, m.response_type);
  u8(out, m.idempotent ? 1 : 0);
  const auto bits = std::bit_cast<std::uint64_t>(m.timeout);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  write_optional_requirement(out, m.requires_);
}

}  // namespace

void write_method_def(Bytes& bytes, const MethodDef& m) {
  Sink out(bytes, 128);
  write_method_def_to(out, m);
}

void write_service_contract(Bytes& bytes, const ServiceContract& c) {
  Sink out(bytes, 64 + c.methods.size() * 128);
  str(out, c.name);
  zz32(out, c.version);
  const auto order = nfc_order(c.methods, method_name);
  list_header(out, order.size());
  for (std::size_t i : order) write_method_def_to(out, c.methods[i]);
  list_header(out, c.serialization_modes.size());
  for (const auto& mode : c.serialization_modes) str(out, mode);
  u8(out, c.scoped ? 1 : 0);
  write_optional_requirement(out, c.requires_);
  str(out, c.producer_language);
}

Bytes canonical_xlang_bytes_type_def(const TypeDef& def) {
  Bytes out;
  write_type_def(out, def);
  return out;
}

Bytes canonical_xlang_bytes_service_contract(const ServiceContract& contract) {
  Bytes out;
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
      return std::unexpected(Error(
          fmt::format("ServiceContract.producer_language = {} is not a recognized language identifier; must be one of "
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
