// Reads the service front and the write pipeline compose themselves: one
// entity by its key values (a stored entity re-read, its current entity tag)
// and every row of a set with its default columns.
//
//   entity_read_with(config, catalog, lines, {}, {{"ItemCode", Value::string("a")}, {"No", 2U}}, false)
//   // Project <- Filter(ItemCode eq 'a' and No eq $2) <- Scan(Lines)
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/lower.h"

namespace velid_webdata_odata::lower {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
namespace node = ir::plan::node;
using error::ODataError;

// Built on the first call and kept until the program exits, so the returned reference outlives any
// Lowerer that is given it.
const std::unordered_map<std::string, std::string>& no_aliases() {
  static const std::unordered_map<std::string, std::string> none;
  return none;
}

namespace {

// Builds one `field eq value` term in the Lowerer's plan. With the key {"No", 2U} the variant
// holds a parameter id, so the right side becomes parameter $2; a key holding a Value becomes a
// literal. The name is looked up among all properties of the set, so it is the caller who supplies
// the complete key.
Result<ExprId> key_equality(Lowerer& l, const EntitySet& set, const KeyValue& k) {
  const Property* p = set.prop(k.name.view());
  if (p == nullptr)
    return std::unexpected(ODataError::bug("`" + k.name.str() + "` is not a key of `" + set.name.str() + "`"));
  auto left = shared_field(l.plan, p->name);
  if (!left) return left;
  Result<ExprId> right = std::visit(
      [&](const auto& v) -> Result<ExprId> {
        // The visitor takes `const auto&`, so decltype is a const reference; without decay_t this
        // test would never match Value.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ir::value::Value>) {
          return lit(l.plan, v);
        } else {
          // A bare parameter id carries no type, so the property being compared supplies it.
          auto e = l.plan.expr(ir::expr::Param{type_of(p->ty), ir::id::ParamId{v}});
          if (!e) return std::unexpected(error::from_build_error(e.error()));
          return *e;
        }
      },
      k.value);
  if (!right) return right;
  // Text keys compare under the collation the set gives for this property, with the service's
  // configured one passed in.
  auto eq = l.plan.expr(ir::expr::Compare{ir::expr::CompareOp::Eq,
                                          set.text_collation(p->name.view(), l.config.collation), *left, *right});
  if (!eq) return std::unexpected(error::from_build_error(eq.error()));
  return *eq;
}

}  // namespace

Result<Lowered> entity_read_with(const cat::config::ServiceConfig& config,
                                 const cat::service_catalog::ServiceCatalog& catalog, const EntitySet& set,
                                 const query::Query& q, const std::vector<KeyValue>& key, bool secured) {
  // Without key values the filter would select every row: never one entity.
  if (key.empty()) {
    return std::unexpected(ODataError::bug("an entity read of `" + set.name.str() + "` without key values"));
  }
  Lowerer l(config, catalog, no_aliases(), secured, false);
  auto base = l.scan(set);
  if (!base) return std::unexpected(std::move(base.error()));
  std::vector<ExprId> terms;
  terms.reserve(key.size());
  for (const KeyValue& k : key) {
    auto eq = key_equality(l, set, k);
    if (!eq) return std::unexpected(std::move(eq.error()));
    terms.push_back(*eq);
  }
  // The check for an empty key makes front() valid. One key value is used as it is; And is built
  // only for two or more, and the first id is copied out before the vector is moved away.
  ExprId predicate = terms.front();
  if (terms.size() > 1) {
    auto all = l.plan.expr(ir::expr::And{std::move(terms)});
    if (!all) return std::unexpected(error::from_build_error(all.error()));
    predicate = *all;
  }
  // The filter sits below the projection, so the key fields resolve against the scanned columns,
  // whatever columns the query then keeps.
  auto filtered = l.add(node::Filter{*base, predicate});
  if (!filtered) return std::unexpected(std::move(filtered.error()));
  auto projected = l.project_and_expand(set, *filtered, q, 1, false);
  if (!projected) return std::unexpected(std::move(projected.error()));
  // The plan is taken out of the Lowerer, which is left with an empty one; nothing may be added
  // through it afterwards.
  return Lowered{Entity{std::move(projected->second), false}, std::exchange(l.plan, ir::plan::Plan{}), std::nullopt,
                 projected->first};
}

// Same path as the entity read but without a filter, so the projection sits directly on the scan
// and the result has a Collection shape.
Result<Lowered> rows_read(const cat::config::ServiceConfig& config, const cat::service_catalog::ServiceCatalog& catalog,
                          const EntitySet& set, bool secured) {
  Lowerer l(config, catalog, no_aliases(), secured, false);
  auto base = l.scan(set);
  if (!base) return std::unexpected(std::move(base.error()));
  const query::Query none;
  auto projected = l.project_and_expand(set, *base, none, 1, false);
  if (!projected) return std::unexpected(std::move(projected.error()));
  Collection out;
  out.shape = std::move(projected->second);
  return Lowered{std::move(out), std::exchange(l.plan, ir::plan::Plan{}), std::nullopt, projected->first};
}

}  // namespace velid_webdata_odata::lower
