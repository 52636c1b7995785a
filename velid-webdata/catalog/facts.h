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
#include "velid-webdata/ir/value.h"

namespace velid_webdata_catalog::facts {

using refusal::QueryOption;

// A custom error text for a property, optionally for one rule only.
struct ErrorMessage {
  std::string message;
  std::string property;
  std::optional<std::string> rule;
};

// A column whose non-null values must differ from row to row, alone or
// among the rows sharing the scope columns' values.
struct UniqueRule {
  std::vector<std::string> scope;
  std::optional<std::string> message;  // shown when the rule is broken
  std::optional<std::string> reason;   // why this service cannot check it
  std::string column;
  std::optional<std::string> binding;  // the fetch binding whose rows alone count
  bool case_sensitive = false;
};

// Rows of one set that form trees: `parent` holds the `node` value of the
// row above, and a parent of `root` (when given) or null marks a root. A
// delete cascades down the tree when `SetWrites::cascades(parent)`.
struct Hierarchy {
  std::string qualifier;
  std::string node;
  std::string parent;
  std::optional<velid_webdata_ir::value::Value> root;
};

// The facets a set keeps for a date or time property.
struct TemporalFacets {
  std::optional<std::uint32_t> precision;                      // fractional-second digits
  std::optional<std::pair<std::int32_t, std::int32_t>> years;  // inclusive
  friend bool operator==(const TemporalFacets&, const TemporalFacets&) = default;
};

// A property the server writes itself. `CreatedBy` and `ModifiedBy` take the
// caller's id as text (null without one), `CreatedAt` and `ModifiedAt` the
// request's instant; the Created stamps are written on insert only, the
// Modified ones on insert and on every update. `Version` is the version
// counter: 1 on insert, one more on every update of the entity.
enum class Stamp : std::uint8_t { CreatedBy, ModifiedBy, CreatedAt, ModifiedAt, Version };

// How the set's properties behave on writes; the write pipeline reads these.
struct SetWrites {
  std::vector<std::string> computed;
  std::vector<std::string> aux_properties;
  std::vector<std::string> immutable;
  std::vector<std::string> non_insertable;
  std::vector<std::string> owned;  // navigation names
  std::vector<std::pair<std::string, velid_webdata_ir::value::Value>> defaults;
  std::vector<std::pair<std::string, std::uint32_t>> max_lengths;
  std::vector<std::string> empty_as_null;
  std::vector<std::pair<std::string, std::uint64_t>> max_file_sizes;
  std::optional<std::string> file_too_large;  // template with ${...} placeholders
  std::vector<std::pair<std::string, TemporalFacets>> temporal;
  std::vector<ErrorMessage> messages;
  std::vector<std::string> cascade;                         // navigation names
  std::vector<std::pair<std::string, std::string>> hashes;  // property, algorithm name
  std::vector<UniqueRule> unique;                           // in declaration order
  std::vector<std::pair<std::string, Stamp>> stamps;
  std::uint32_t plain = 0;
  bool first_flag = false;
  bool compare_and_set = false;  // updates and deletes carry preconditions over the ETag columns
  bool multi_update = false;     // takes PATCH of every entity a filter selects (`$each`)
  bool multi_delete = false;     // takes DELETE of every entity a filter selects
  bool upsert = false;           // an update of a missing key creates the entity
  // Updates and deletes of entities the caller may not read are taken, each
  // only under `If-Match: *` (the caller knows no ETag to send).
  bool unreadable_updates = false;
  bool unreadable_deletes = false;

  bool is_computed(std::string_view property) const;
  bool is_immutable(std::string_view property) const;
  bool is_non_insertable(std::string_view property) const;
  bool is_empty_as_null(std::string_view property) const;
  bool is_owned(std::string_view navigation) const;
  bool cascades(std::string_view navigation) const;
  // The declared default, or the null value.
  velid_webdata_ir::value::Value default_of(std::string_view property) const;
  std::optional<std::uint32_t> max_length_of(std::string_view property) const;
  std::optional<std::uint64_t> max_file_size_of(std::string_view property) const;
  std::optional<std::string> hash_of(std::string_view property) const;
  // The precision and year range declared for a date or time property.
  std::optional<TemporalFacets> temporal_of(std::string_view property) const;
  // The first stamped property that is a version counter.
  std::optional<std::string> version_column() const;
  // The message of the first rule (in the order given) that has one for the
  // property, else the property's message without a rule.
  std::optional<std::string> error_message_on(std::string_view property, std::span<const std::string> rules) const;
  std::string file_too_large_message(std::string_view file, std::uint64_t size, std::uint64_t maximum) const;
};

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

// The declaration that a set stores files. Only what the set's file
// operations are offered by is held here: whether a type and a format
// property are named, the version property, and whether the set lists its files.
struct FileSourceSpec {
  std::optional<std::string> type_property;
  std::optional<std::string> format_property;
  std::optional<std::string> version_property;
  bool listing = false;                        // offers listFiles
  std::string name_property = "Name";          // part of the identity; renameFile's NewName
  std::string contents_property = "Contents";  // the file's data
  std::optional<std::string> id_property;      // a further part of the identity
  std::optional<std::string> stamp_property;   // the time of a save
  std::uint32_t max_versions = 1;              // how many versions a save keeps
  std::vector<std::string> rewrite;            // what a save over an existing row writes

  // The properties that name a file: the id, format, name and type properties present.
  std::vector<std::string> identity() const {
    std::vector<std::string> out;
    if (id_property) out.push_back(*id_property);
    if (format_property) out.push_back(*format_property);
    out.push_back(name_property);
    if (type_property) out.push_back(*type_property);
    return out;
  }
};

// The lower-case hexadecimal digest of `bytes` for "MD5", "SHA", "SHA1",
// "SHA-1", "SHA-256" and "SHA-512" (exact names); none for any other name.
std::optional<std::string> hash_hex(std::span<const std::uint8_t> bytes, std::string_view algorithm);
std::optional<std::string> hash_hex(std::string_view bytes, std::string_view algorithm);

}  // namespace velid_webdata_catalog::facts
