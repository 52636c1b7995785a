// The shape of one entity set the service exposes: its properties with their
// Edm types, its key, and its navigations to other sets. Sets are plain
// values the host builds and adds to a `ServiceCatalog`; every lookup here is
// a linear search by exact (byte-for-byte) name, first match wins.
//
//   EntitySet items = EntitySet::make("Items", BackendId{"virtual"});
//   items.properties = {Property::required("Code", EdmType::string())};
//   items.key = {"Code"};
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/source.h"

namespace velid_webdata_catalog::entity_set {

using velid_webdata_ir::shared_str::SharedStr;
using velid_webdata_ir::source::BackendId;

inline constexpr std::uint32_t kUnresolved = 4294967295U;

struct EdmType {
  enum class Kind : std::uint8_t {
    String,
    Boolean,
    Byte,
    SByte,
    Int16,
    Int32,
    Int64,
    Single,
    Double,
    Decimal,
    Date,
    TimeOfDay,
    DateTimeOffset,
    Duration,
    Guid,
    Binary,
  };
  Kind kind = Kind::String;
  std::optional<std::uint8_t> precision;  // Decimal
  std::optional<std::uint8_t> scale;      // Decimal

  static EdmType of(Kind k) { return {k, std::nullopt, std::nullopt}; }
  static EdmType string() { return of(Kind::String); }
  static EdmType int32() { return of(Kind::Int32); }
  static EdmType int64() { return of(Kind::Int64); }
  // "Edm.String", "Edm.Int32", ...
  std::string_view name() const;
  friend bool operator==(const EdmType&, const EdmType&) = default;
};

struct Property {
  std::optional<std::string> label;
  SharedStr name;
  bool nullable = true;
  EdmType ty;

  static Property make(SharedStr name, EdmType ty) { return {std::nullopt, std::move(name), true, ty}; }
  static Property required(SharedStr name, EdmType ty) { return {std::nullopt, std::move(name), false, ty}; }
};

struct Navigation {
  SharedStr name;
  std::string target;                                      // the target set's name
  std::vector<std::pair<std::string, std::string>> pairs;  // (parent property, child property)
  std::uint32_t target_slot = kUnresolved;
  bool many = true;  // collection-valued; false: single-valued
};

struct EntitySet {
  SharedStr name;
  BackendId backend;
  std::vector<Property> properties;
  std::vector<std::string> key;  // key property names, in key order
  std::vector<Navigation> navigations;
  std::uint32_t id = kUnresolved;
  bool hidden = false;  // not addressable by a resource path

  static EntitySet make(SharedStr name, BackendId backend);
  const Property* property(std::string_view name) const;
  const Navigation* navigation(std::string_view name) const;
  // The key properties, in key order; a key name that is no property is skipped.
  std::vector<const Property*> key_properties() const;
};

}  // namespace velid_webdata_catalog::entity_set
