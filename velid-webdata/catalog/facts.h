// Declared facts of an entity set that reads consult: which properties may be
// filtered, which query options the set refuses, the join facts per
// navigation path and keyset paging; and `hash_hex`, the digest text a hashed
// property stores. Every lookup is a linear search by exact name, first match
// wins.
//
//   SetReads r;
//   r.refused = {QueryOption::Skip};
//   r.check("S", QueryOption::Skip);
//   // Option{"`S` does not take $skip (Capabilities.SkipSupported is false)", Skip}
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/refusal.h"

namespace velid_webdata_catalog::facts {

using refusal::QueryOption;

// A collation a text property declares; only the name is used for reads.
struct CatalogCollation {
  std::string name;
  std::uint8_t first = 0;
  std::uint8_t second = 0;
};

struct SetCollations {
  std::vector<std::pair<std::string, CatalogCollation>> entries;
  const CatalogCollation* of(std::string_view property) const;
};

// Join facts declared for one navigation path, handed to the lowering as declared.
struct Joiners {
  std::optional<std::string> first;
  std::optional<std::string> second;
  std::optional<std::string> third;
  friend bool operator==(const Joiners&, const Joiners&) = default;
};

struct SetReads {
  std::vector<std::string> not_filterable;
  std::vector<std::string> aux_properties;
  std::vector<QueryOption> refused;
  std::vector<std::pair<std::string, Joiners>> joiners;
  std::optional<std::string> keyset;  // the Int64 property a keyset-paged set orders by
  std::uint64_t keyset_page = 1000;

  bool is_filterable(std::string_view property) const;
  Joiners joiners_of(std::string_view path) const;
  // Nothing, or the refusal naming the option and its capability term.
  std::optional<refusal::Option> check(std::string_view set, QueryOption option) const;
};

// The lower-case hexadecimal digest of `bytes` for "MD5", "SHA", "SHA1",
// "SHA-1", "SHA-256" and "SHA-512" (exact names); none for any other name.
std::optional<std::string> hash_hex(std::span<const std::uint8_t> bytes, std::string_view algorithm);
std::optional<std::string> hash_hex(std::string_view bytes, std::string_view algorithm);

}  // namespace velid_webdata_catalog::facts
