// Why a catalog's declarations do not resolve. Each variant renders as one
// sentence naming the set first:
//
//   CatalogError::missing_target("Orders", "Customer", "Customers").to_string()
//   // "`Orders`: the navigation `Customer` targets `Customers`, which is not an entity set of the catalog"
#pragma once

#include <cstdint>
#include <string>

namespace velid_webdata_catalog::catalog_error {

struct CatalogError {
  enum class Kind : std::uint8_t {
    Operation,
    MissingTarget,
    MissingLinkTable,
    MissingUnionMember,
    KeysetNotProperty,
    KeysetNotInt64,
    KeysetNullable,
  };
  Kind kind = Kind::MissingTarget;
  std::string set;
  // The operation, navigation, union member or keyset ordering the error is about.
  std::string name;
  // The target or link table (missing ones), the Edm type (KeysetNotInt64) or
  // the validator's text (Operation).
  std::string detail;

  static CatalogError operation(std::string set, std::string op, std::string detail) {
    return {Kind::Operation, std::move(set), std::move(op), std::move(detail)};
  }
  static CatalogError missing_target(std::string set, std::string nav, std::string target) {
    return {Kind::MissingTarget, std::move(set), std::move(nav), std::move(target)};
  }
  static CatalogError missing_link_table(std::string set, std::string nav, std::string table) {
    return {Kind::MissingLinkTable, std::move(set), std::move(nav), std::move(table)};
  }
  static CatalogError missing_union_member(std::string set, std::string member) {
    return {Kind::MissingUnionMember, std::move(set), std::move(member), {}};
  }
  static CatalogError keyset_not_property(std::string set, std::string ordering) {
    return {Kind::KeysetNotProperty, std::move(set), std::move(ordering), {}};
  }
  static CatalogError keyset_not_int64(std::string set, std::string ordering, std::string edm) {
    return {Kind::KeysetNotInt64, std::move(set), std::move(ordering), std::move(edm)};
  }
  static CatalogError keyset_nullable(std::string set, std::string ordering) {
    return {Kind::KeysetNullable, std::move(set), std::move(ordering), {}};
  }

  std::string to_string() const;
  friend bool operator==(const CatalogError&, const CatalogError&) = default;
};

}  // namespace velid_webdata_catalog::catalog_error
