// The query string of a request as a `ParsedQuery`: the system query options
// ($filter, $select, $expand, $orderby, $top, $skip, $count, $apply, $levels,
// $format, $skiptoken), the parameter aliases and the raw items in arrival
// order. Option names ignore ASCII case and take an optional "$".
//
//   auto q = parse_query("$top=5&$expand=Lines($select=Qty)&@p=1", 8);
//   // q->query.top == 5, q->query.expand[0].path == "Lines", q->aliases["p"] == "1"
//
// Expression options stay raw text (spaces from `+` already "%20") for the
// expression parser; $expand is parsed here into nested queries, no deeper
// than the given limit, so hostile nesting costs at most limit passes over
// the text. Everything is owned: nothing borrows from the request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/odata/error.h"

namespace velid_webdata_odata::query {

using error::ODataError;
using velid_webdata_ir::shared_str::SharedStr;

struct Levels {
  enum class Kind : std::uint8_t { Max, Depth };
  Kind kind = Kind::Max;
  std::uint32_t depth = 0;  // Depth: at least 1

  static Levels max() { return {Kind::Max, 0}; }
  static Levels of(std::uint32_t n) { return {Kind::Depth, n}; }
  friend bool operator==(const Levels&, const Levels&) = default;
};

struct ExpandItem;

struct Query {
  std::optional<std::string> filter;
  std::optional<std::string> orderby;
  std::optional<std::string> select;
  std::optional<std::string> apply;
  std::vector<ExpandItem> expand;
  std::optional<Levels> levels;  // only inside an $expand item
  std::optional<std::uint64_t> top;
  std::optional<std::uint64_t> skip;
  std::optional<bool> count;
  std::optional<std::string> skiptoken;  // decoded
  std::optional<std::vector<velid_webdata_ir::value::Value>> resume;
  std::optional<std::string> format;  // decoded
  // Left empty here and filled by later steps of a read.
  std::optional<std::string> binding_filter;
  // Properties an operation binding lets the filter use whatever the set's
  // filter restrictions say.
  std::vector<std::string> exempt;
  // One row per distinct combination of `partitions`: the one with the
  // greatest `order` (the newest version of each file).
  struct Newest {
    std::vector<std::string> partitions;
    std::string order;
    friend bool operator==(const Newest&, const Newest&) = default;
  };
  std::optional<Newest> newest;
  std::vector<SharedStr> shared_texts;
  std::optional<SharedStr> shared_text;
  std::optional<std::pair<SharedStr, SharedStr>> shared_pair;

  friend bool operator==(const Query&, const Query&);
};

struct ExpandItem {
  Query query;
  std::string path;    // decoded navigation name, or "*"
  bool count = false;  // written as path/$count
  friend bool operator==(const ExpandItem& a, const ExpandItem& b);
};

struct SelectItem {
  bool all = false;   // the item `*`
  std::string field;  // otherwise the property name
  static SelectItem star() { return {true, {}}; }
  static SelectItem of(std::string name) { return {false, std::move(name)}; }
  friend bool operator==(const SelectItem&, const SelectItem&) = default;
};

struct ParsedQuery {
  Query query;
  std::vector<std::string> items;                        // every non-empty item as received, after `+` replacement
  std::unordered_map<std::string, std::string> aliases;  // name without "@" to raw value
};

// `text` is what follows "?" (without any "#..."). The first refusal ends the
// parse; no partial result is returned.
std::expected<ParsedQuery, ODataError> parse_query(std::string_view text, std::uint16_t max_expand_depth);

// `depth` is 1 for the request's own $expand.
std::expected<std::vector<ExpandItem>, ODataError> parse_expand(std::string_view raw, std::uint32_t depth,
                                                                std::uint16_t max_expand_depth);

std::expected<std::vector<SelectItem>, ODataError> parse_select(std::string_view raw);

}  // namespace velid_webdata_odata::query
