// $orderby as sort keys, made total: after the requested keys come the set's
// key properties not yet ordered by, so pages neither repeat nor skip a row.
// A set with a keyset ordering property is ordered by that property alone.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata_query/query.h"
#include "velid-webdata/typing/typing.h"
#include "velid-webdata/typing/typing_error.h"

namespace velid_webdata_odata::lower {

namespace ir = velid_webdata_ir;
namespace oq = velid_webdata_odata_query;
namespace typing = velid_webdata_typing::typing;
using error::ODataError;
using ir::plan::Direction;
using ir::plan::NullsOrder;
using ir::plan::SortKey;

namespace {

// Every message built here points the client at $orderby as the part of the request to change.
ODataError order_error(std::string message) {
  return ODataError::invalid_query(std::move(message)).with_target("$orderby");
}

// The one-name property `key` refers to on the entity read, if any.
std::optional<std::string_view> plain_name(const ir::arena::ExprArena& arena, ExprId e) {
  const auto* f = arena.get(e).get<ir::expr::Field>();
  // A field with a variable or with several steps does not count as a plain name. The view
  // returned borrows from the field in the arena, so it should be used before that node is
  // changed.
  if (f == nullptr || f->var || f->path.size() != 1) return std::nullopt;
  return f->path.front().view();
}

// One item of an $orderby made of plain property names: the name, where it
// starts in the text, and whether it sorts descending.
struct PlainItem {
  std::string_view name;
  // A byte offset into the $orderby text, kept so the field's origin can point back at the name as
  // written.
  std::uint32_t start = 0;
  bool descending = false;
};

// Only ASCII names take the short way; a name with any other letter makes plain_items give up and
// leaves the text to the parser.
bool ascii_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ascii_name_char(char c) { return ascii_name_start(c) || (c >= '0' && c <= '9'); }

// Words the grammar reads as something other than a property.
bool reserved(std::string_view name) {
  constexpr std::string_view kWords[] = {"null", "true", "false", "INF", "NaN", "not"};
  return std::find(std::begin(kWords), std::end(kWords), name) != std::end(kWords);
}

// The items of `text` when each is a property of `set` named alone, with an
// optional " asc"/" desc" (the space written or as %20): such an ordering
// needs no parse to be understood, and types as the properties do. None for
// anything else, which the parser then reads.
std::optional<std::vector<PlainItem>> plain_items(const EntitySet& set, std::string_view text) {
  std::vector<PlainItem> out;
  std::size_t at = 0;
  // Traced on "Name desc,Id": the name ends at 4, the space and "desc" move the position to 9, the
  // comma there is stepped over, and the next item starts at 10.
  while (true) {
    const std::size_t start = at;
    // Empty text and a trailing comma both end here, because each item has to begin with a name.
    // The parser then decides what to report.
    if (at >= text.size() || !ascii_name_start(text[at])) return std::nullopt;
    while (at < text.size() && ascii_name_char(text[at])) ++at;
    PlainItem item{text.substr(start, at - start), static_cast<std::uint32_t>(start), false};
    const Property* p = set.prop(item.name);
    // Encoded values need the decoding step of the parsed way and binary ones need its refusal, so
    // neither may be accepted here.
    if (p == nullptr || reserved(item.name) || p->ty.kind == EdmType::Kind::Encoded ||
        p->ty.kind == EdmType::Kind::Binary) {
      return std::nullopt;
    }
    std::string_view rest = text.substr(at);
    // Exactly one space is taken. With two, the next test sees a space instead of a direction and
    // gives up.
    std::size_t space = rest.starts_with(' ') ? 1 : rest.starts_with("%20") ? 3 : 0;
    if (space != 0) {
      rest.remove_prefix(space);
      const std::size_t word = rest.starts_with("desc") ? 4 : rest.starts_with("asc") ? 3 : 0;
      if (word == 0) return std::nullopt;
      item.descending = word == 4;
      at += space + word;
    }
    out.push_back(item);
    if (at == text.size()) return out;
    // This also stops words that merely begin with a direction: in "Name descending" the position
    // stands before "ending", which is not a comma.
    if (text[at] != ',') return std::nullopt;
    ++at;
  }
}

}  // namespace

Result<std::vector<SortKey>> Lowerer::parsed_sort_keys(const EntitySet& set, const std::optional<std::string>& text) {
  std::vector<SortKey> keys;
  // No text gives no keys rather than an error; sort_keys fills in the default order.
  if (!text) return keys;
  // A plain list over the item limit is not refused here. It falls through to the parsed way,
  // which raises the QueryTooExpensive error.
  if (auto plain = plain_items(set, *text); plain && plain->size() <= config.max_orderby_items) {
    const RowTyping rows(set, count_plans);
    for (const PlainItem& item : *plain) {
      const Property* p = set.prop(item.name);
      auto e =
          plan.expr_at(ir::expr::Field{std::nullopt, {p->name}},
                       ir::expr::Origin::span(item.start, item.start + static_cast<std::uint32_t>(item.name.size())));
      if (!e) return std::unexpected(error::from_build_error(e.error()));
      std::optional<ir::collation::Collation> collation;
      if (p->ty.kind == EdmType::Kind::String) {
        collation = rows.member_collation(std::nullopt, item.name).value_or(config.collation);
      }
      // Nulls come first ascending and last descending, so they sort as the lowest value both
      // ways. The parsed way below must use the same rule, or the same $orderby would page
      // differently depending on how it was read.
      keys.push_back({*e, item.descending ? Direction::Desc : Direction::Asc,
                      item.descending ? NullsOrder::Last : NullsOrder::First, collation});
    }
    return keys;
  }
  // Parsed items live in a scratch arena held to the plan's depth limit. They enter the plan one
  // at a time through adopt, after they have passed the type check.
  Scratch s{ir::arena::ExprArena::with_max_depth(plan.max_depth()), ExprId{0}};
  auto items = oq::parse_orderby_into(s.arena, *text, options(config, aliases, *text));
  if (!items) return std::unexpected(parse_error("$orderby", items.error()));
  if (items->size() > config.max_orderby_items) {
    return std::unexpected(ODataError::make(400, "QueryTooExpensive",
                                            "$orderby has " + std::to_string(items->size()) +
                                                " items; the service allows " +
                                                std::to_string(config.max_orderby_items))
                               .with_target("$orderby"));
  }
  for (const oq::OrderItem& item : *items) {
    // Lambdas and counts over navigations first, then single-valued paths.
    s.root = item.expr;
    if (auto ok = nav_lambdas(set, s, *text, "$orderby"); !ok) return std::unexpected(std::move(ok.error()));
    auto widened = nav_set(set, s.arena, item.expr);
    if (!widened) return std::unexpected(std::move(widened.error()));
    // The widened set knows joined columns such as Customer/Name, which the plain set would not
    // recognise. It is owned by the optional above, so that must outlive this reference and the
    // typing built on it.
    const EntitySet& wide = *widened ? **widened : set;
    // Collations are bound and encoded values decoded before the check, so the types are computed
    // for the expression in the form that will run.
    if (auto ok = bind_collations(wide, s.arena, item.expr); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = decode_encoded(wide, s.arena, item.expr); !ok) return std::unexpected(std::move(ok.error()));
    const RowTyping rows(wide, count_plans);
    typing::Typing t = typing::check(s.arena, item.expr, rows);
    if (!t.errors.empty()) return std::unexpected(type_errors("$orderby", *text, set, t.errors));
    // Resolving rewrites the expression, which makes the first set of types stale, hence the
    // second check before any type is read.
    if (!t.collation_rules.empty() || !t.enum_values.empty()) {
      if (auto ok = typing::resolve(s.arena, t, config.collation); !ok) {
        return std::unexpected(error::from_build_error(ok.error()));
      }
      t = typing::check(s.arena, item.expr, rows);
      if (!t.errors.empty()) return std::unexpected(type_errors("$orderby", *text, set, t.errors));
    }
    const std::optional<ir::types::Type>& ty = t.types.get(item.expr);
    std::optional<ir::collation::Collation> collation;
    // A bare null has no type at all and is refused together with everything that is not a scalar.
    if (!ty || ty->kind != ir::types::Type::Kind::Scalar) {
      return std::unexpected(order_error("$orderby: cannot sort by a value of type " +
                                         (ty ? ir::types::to_string(*ty) : std::string("null"))));
    }
    using SK = ir::types::ScalarType::Kind;
    if (ty->scalar.kind == SK::Binary) return std::unexpected(order_error("$orderby: binary values cannot be sorted"));
    if (ty->scalar.kind == SK::String) collation = t.collations.get(item.expr).value_or(config.collation);
    s.root = item.expr;
    auto e = adopt(s);
    if (!e) return std::unexpected(std::move(e.error()));
    keys.push_back({*e, item.descending ? Direction::Desc : Direction::Asc,
                    item.descending ? NullsOrder::Last : NullsOrder::First, collation});
  }
  return keys;
}

Result<std::vector<SortKey>> Lowerer::sort_keys(const EntitySet& set, const std::optional<std::string>& text) {
  auto keys = parsed_sort_keys(set, text);
  if (!keys) return keys;
  // A set with a keyset accepts no $orderby or that one property in either direction. With a
  // keyset of seq, "seq desc" passes and "seq,name" is refused. No key properties are added after
  // it.
  if (const auto& seq = set.reads.keyset) {
    if (keys->empty()) {
      auto f = field(plan, *seq);
      if (!f) return std::unexpected(std::move(f.error()));
      keys->push_back({*f, Direction::Asc, NullsOrder::First, std::nullopt});
    }
    // An expression that is not a plain field has no name here, so it compares unequal and is
    // refused as well.
    if (keys->size() != 1 || plain_name(plan.arena(), keys->front().expr) != std::string_view(*seq)) {
      return std::unexpected(ODataError::invalid_query("this set supports ordering only by `" + *seq + "`"));
    }
    return keys;
  }
  if (auto ok = key_tiebreak(set, *keys); !ok) return std::unexpected(std::move(ok.error()));
  return keys;
}

// Appends the missing key properties in key order, ascending. For a key of Region and Id, ordering
// by "Id desc" becomes Id descending, then Region ascending.
Result<void> Lowerer::key_tiebreak(const EntitySet& set, std::vector<SortKey>& keys) {
  for (const std::string& k : set.key) {
    // Only a plain field counts as ordering by the key. A function of Id can give equal results
    // for different ids, so Id is still appended after it.
    const bool ordered = std::any_of(keys.begin(), keys.end(), [&](const SortKey& sk) {
      return plain_name(plan.arena(), sk.expr) == std::string_view(k);
    });
    if (ordered) continue;
    const Property* p = set.prop(k);
    auto f = p != nullptr ? shared_field(plan, p->name) : field(plan, k);
    if (!f) return std::unexpected(std::move(f.error()));
    keys.push_back({*f, Direction::Asc, NullsOrder::First, set.text_collation(k, config.collation)});
  }
  return {};
}

Result<std::vector<SortKey>> Lowerer::rank_keys(const EntitySet& set) {
  auto rank = field(plan, "$rank");
  if (!rank) return std::unexpected(std::move(rank.error()));
  // Lower rank numbers come first. Rows can share a rank, so the key properties follow to keep
  // their order fixed between pages.
  std::vector<SortKey> keys{{*rank, Direction::Asc, NullsOrder::First, std::nullopt}};
  if (auto ok = key_tiebreak(set, keys); !ok) return std::unexpected(std::move(ok.error()));
  return keys;
}

Result<std::vector<SortKey>> Lowerer::apply_order_keys(const EntitySet& set, const ApplyOrder& order) {
  if (std::holds_alternative<RankOrder>(order)) return rank_keys(set);
  if (const auto* text = std::get_if<std::string>(&order)) return sort_keys(set, *text);
  // With neither a rank nor a text, the order is the keyset property or the key alone.
  return sort_keys(set, std::nullopt);
}

std::optional<std::vector<SharedStr>> Lowerer::plain_sort_properties(const EntitySet& set,
                                                                     const std::vector<SortKey>& keys) const {
  std::vector<SharedStr> out;
  // All or nothing: a single key that is an expression, a "$" column such as the rank, or a joined
  // column this set does not have makes the whole result empty.
  for (const SortKey& k : keys) {
    auto name = plain_name(plan.arena(), k.expr);
    if (!name || name->starts_with('$') || set.prop(*name) == nullptr) return std::nullopt;
    out.emplace_back(*name);
  }
  return out;
}

}  // namespace velid_webdata_odata::lower
