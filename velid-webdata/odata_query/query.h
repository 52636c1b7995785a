// The entry points of the OData expression parser: `$filter` and `$orderby`
// texts as received (still percent-encoded) become IR expressions in an
// expression arena, or one `ParseError` whose span counts received bytes.
//
//   auto f = parse_filter("Price gt 5 and Name eq 'a'", Options::defaults());
//   // f->arena holds the nodes, f->root the boolean expression
//
// A text parses completely or fails: a construct that is valid OData but has
// no IR form fails the parse (kind `Unsupported`) once the whole text has been
// read, so a grammar error later in the text wins over it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/odata_query/parse_error.h"

namespace velid_webdata_odata_query {

struct Options {
  // Parameter aliases: name without the "@" (exact, case-sensitive) to the
  // value's OData text as received; the value is decoded and parsed in place
  // where the alias is used.
  std::unordered_map<std::string, std::string> aliases;
  // Most items one list (array, `in` list) may hold.
  std::uint64_t max_list_items = 10000;
  // Most nodes one parse may add to the arena.
  std::uint64_t max_nodes = 100000;
  // Nesting limit of the arena `parse_filter` creates (clamped to 1..256);
  // the `_into` entry points use the limit of the arena they are given.
  std::uint16_t max_depth = 64;
  // Whether a type name not beginning with "Edm." names an enumeration type;
  // when empty such names are structured types.
  std::function<bool(std::string_view)> is_enum_type;

  static Options defaults() { return Options{}; }
};

struct OrderItem {
  velid_webdata_ir::id::ExprId expr;
  bool descending = false;
  friend bool operator==(const OrderItem&, const OrderItem&) = default;
};

struct Filter {
  velid_webdata_ir::arena::ExprArena arena;
  velid_webdata_ir::id::ExprId root;
};

// A new arena with `options.max_depth`; on failure the arena is dropped.
std::expected<Filter, ParseError> parse_filter(std::string_view text, const Options& options);

// Into the caller's arena. On failure the nodes already added stay there,
// unattached; nothing is removed.
std::expected<velid_webdata_ir::id::ExprId, ParseError> parse_filter_into(velid_webdata_ir::arena::ExprArena& arena,
                                                                          std::string_view text,
                                                                          const Options& options);
std::expected<std::vector<OrderItem>, ParseError> parse_orderby_into(velid_webdata_ir::arena::ExprArena& arena,
                                                                     std::string_view text, const Options& options);

}  // namespace velid_webdata_odata_query
