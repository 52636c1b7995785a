// The data model of service contracts: payload type definitions, methods,
// services and capability requirements, as every producer of a contract fills
// them in. Texts are UTF-8; hashes inside definitions are lowercase hex text
// (64 characters for a 32-byte hash), decoded when canonical bytes are written.
//
//   TypeDef empty{.package = "velid", .name = "Empty"};
//   type_def_fqn(empty) == "velid.Empty";
//
// Numbers that canonical bytes write as one byte (kinds, containers, patterns)
// keep their declared widths here, so a producer's out-of-range value is
// written truncated exactly as every other producer writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velid_transport_core::contract {

// Kinds of a field's value or key leaf.
inline constexpr std::uint32_t kLeafPrimitive = 0;
inline constexpr std::uint32_t kLeafRef = 1;
inline constexpr std::uint32_t kLeafSelfRef = 2;

// Kinds of a type definition.
inline constexpr std::int32_t kKindMessage = 0;
inline constexpr std::int32_t kKindEnum = 1;
inline constexpr std::int32_t kKindUnion = 2;

// Containers of a field: none, a list, and two keyed forms.
inline constexpr std::uint32_t kContainerNone = 0;
inline constexpr std::uint32_t kContainerList = 1;
inline constexpr std::uint32_t kContainerSet = 2;
inline constexpr std::uint32_t kContainerMap = 3;

struct FieldDef {
  std::string name;
  std::int32_t id = 0;  // ignored by the canonical writer, which numbers fields itself
  std::uint32_t value_kind = kLeafPrimitive;
  std::string value_primitive;  // "string", "var_uint32", ... when the kind is primitive
  std::string value_ref;        // hex type hash when the kind is a reference
  std::string value_self_ref;   // full name when the reference closes a cycle
  std::uint32_t container = kContainerNone;
  std::uint32_t key_kind = kLeafPrimitive;
  std::string key_primitive;
  std::string key_ref;
  std::uint8_t attr_flag = 0;
  std::uint8_t reserved_flag = 0;
  std::string aux_hash;
  std::uint8_t aux_hash_absent = 1;
  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

struct EnumValueDef {
  std::string name;
  std::int32_t value = 0;
  friend bool operator==(const EnumValueDef&, const EnumValueDef&) = default;
};

struct UnionVariantDef {
  std::string name;
  std::string type_hash;  // hex hash of the variant's payload type
  std::int32_t id = 0;
  friend bool operator==(const UnionVariantDef&, const UnionVariantDef&) = default;
};

struct TypeDef {
  std::string package;
  std::string name;
  std::vector<FieldDef> fields;
  std::vector<EnumValueDef> enum_values;
  std::vector<UnionVariantDef> variants;
  std::int32_t kind = kKindMessage;
  friend bool operator==(const TypeDef&, const TypeDef&) = default;
};

enum class CapabilityKind : std::int32_t { Role = 0, AnyOf = 1, AllOf = 2 };

struct CapabilityRequirement {
  std::vector<std::string> roles;
  CapabilityKind kind = CapabilityKind::Role;
  friend bool operator==(const CapabilityRequirement&, const CapabilityRequirement&) = default;
};

// Method patterns, written as one byte; the manifest uses their texts.
inline constexpr std::int32_t kPatternUnary = 0;
inline constexpr std::int32_t kPatternServerStream = 1;
inline constexpr std::int32_t kPatternClientStream = 2;
inline constexpr std::int32_t kPatternBidiStream = 3;

struct MethodDef {
  std::string name;
  std::string request_type;   // hex type hash
  std::string response_type;  // hex type hash
  std::optional<CapabilityRequirement> requires_;
  double timeout = 0.0;  // seconds; 0 when the method declares none
  std::int32_t pattern = kPatternUnary;
  bool idempotent = false;
  friend bool operator==(const MethodDef&, const MethodDef&) = default;
};

struct ServiceContract {
  std::string name;
  std::int32_t version = 0;
  std::vector<MethodDef> methods;
  std::vector<std::string> serialization_modes;  // "xlang", "native", "row", in declared order
  std::string producer_language;                 // empty unless "native" is declared
  std::optional<CapabilityRequirement> requires_;
  bool scoped = false;  // false: shared; true: one instance per session
  friend bool operator==(const ServiceContract&, const ServiceContract&) = default;
};

// `name`, or `package.name` when the package is not empty.
std::string type_def_fqn(const TypeDef& def);

// The serialiser format the canonical bytes follow, as manifests name it.
// Every writer and reader of manifests uses this one text (15 characters).
inline constexpr std::string_view kDefaultCanonicalEncoding = "xser-xlang/0.15";
inline std::string default_canonical_encoding() { return std::string(kDefaultCanonicalEncoding); }

// The manifest's scope text of a contract that does not say.
inline constexpr std::string_view kDefaultScoped = "shared";
inline std::string default_scoped() { return std::string(kDefaultScoped); }

// The manifest text of a method pattern ("unary" for an unknown number).
std::string_view pattern_text(std::int32_t pattern);

}  // namespace velid_transport_core::contract
