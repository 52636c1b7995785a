// $orderby as sort keys, made total: after the requested keys come the set's
// key properties not yet ordered by, so pages neither repeat nor skip a row.
// A set with a keyset ordering property is ordered by that property alone.
#include <algorithm>
#include <utility>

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

ODataError order_error(std::string message) {
  return ODataError::invalid_query(std::move(message)).with_target("$orderby");
}

// The one-name property `key` refers to on the entity read, if any.
std::optional<std::string_view> plain_name(const ir::arena::ExprArena& arena, ExprId e) {
  const auto* f = arena.get(e).get<ir::expr::Field>();
  if (f == nullptr || f->var || f->path.size() != 1) return std::nullopt;
  return f->path.front().view();
}

}  // namespace

Result<std::vector<SortKey>> Lowerer::parsed_sort_keys(const EntitySet& set, const std::optional<std::string>& text) {
  std::vector<SortKey> keys;
  if (!text) return keys;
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
    auto widened = nav_set(set, s.arena, item.expr);
    if (!widened) return std::unexpected(std::move(widened.error()));
    const EntitySet& wide = *widened ? **widened : set;
    if (auto ok = bind_collations(wide, s.arena, item.expr); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = decode_encoded(wide, s.arena, item.expr); !ok) return std::unexpected(std::move(ok.error()));
    const RowTyping rows(wide, count_plans);
    typing::Typing t = typing::check(s.arena, item.expr, rows);
    if (!t.errors.empty()) return std::unexpected(type_errors("$orderby", *text, set, t.errors));
    if (!t.collation_rules.empty() || !t.enum_values.empty()) {
      if (auto ok = typing::resolve(s.arena, t, config.collation); !ok) {
        return std::unexpected(error::from_build_error(ok.error()));
      }
      t = typing::check(s.arena, item.expr, rows);
      if (!t.errors.empty()) return std::unexpected(type_errors("$orderby", *text, set, t.errors));
    }
    const std::optional<ir::types::Type>& ty = t.types.get(item.expr);
    std::optional<ir::collation::Collation> collation;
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
  if (const auto& seq = set.reads.keyset) {
    if (keys->empty()) {
      auto f = field(plan, *seq);
      if (!f) return std::unexpected(std::move(f.error()));
      keys->push_back({*f, Direction::Asc, NullsOrder::First, std::nullopt});
    }
    if (keys->size() != 1 || plain_name(plan.arena(), keys->front().expr) != std::string_view(*seq)) {
      return std::unexpected(ODataError::invalid_query("this set supports ordering only by `" + *seq + "`"));
    }
    return keys;
  }
  if (auto ok = key_tiebreak(set, *keys); !ok) return std::unexpected(std::move(ok.error()));
  return keys;
}

Result<void> Lowerer::key_tiebreak(const EntitySet& set, std::vector<SortKey>& keys) {
  for (const std::string& k : set.key) {
    const bool ordered = std::any_of(keys.begin(), keys.end(), [&](const SortKey& sk) {
      return plain_name(plan.arena(), sk.expr) == std::string_view(k);
    });
    if (ordered) continue;
    auto f = field(plan, k);
    if (!f) return std::unexpected(std::move(f.error()));
    keys.push_back({*f, Direction::Asc, NullsOrder::First, set.text_collation(k, config.collation)});
  }
  return {};
}

std::optional<std::vector<SharedStr>> Lowerer::plain_sort_properties(const EntitySet& set,
                                                                     const std::vector<SortKey>& keys) const {
  std::vector<SharedStr> out;
  for (const SortKey& k : keys) {
    auto name = plain_name(plan.arena(), k.expr);
    if (!name || name->starts_with('$') || set.prop(*name) == nullptr) return std::nullopt;
    out.emplace_back(*name);
  }
  return out;
}

}  // namespace velid_webdata_odata::lower
