// Columns behind single-valued navigations: a path such as Customer/Name in
// an expression becomes a column of the read, registered in the read's
// navigation scope and joined in (Left, one join per distinct navigation
// prefix) once the read's expressions are lowered. Also the key pairs a
// navigation correlates a parent and its related rows on.
#include <algorithm>
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/rewrite/include.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::lower {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
namespace include = velid_webdata_rewrite::include;
using error::ODataError;

namespace {

// Whether two properties may be paired: the same IR scalar, decimals with equal facets.
bool same_class(const Property& a, const Property& b) {
  const ir::types::ScalarType x = scalar_of(a.ty);
  const ir::types::ScalarType y = scalar_of(b.ty);
  if (x.kind != y.kind) return false;
  if (x.kind != ir::types::ScalarType::Kind::Decimal) return true;
  // Decimals pair only when precision and scale both match: precision 10 scale 2 against precision
  // 12 scale 2 is refused, although the scales agree.
  return a.ty.precision == b.ty.precision && a.ty.scale == b.ty.scale;
}

// The separator goes in only once something has been written, so the steps Customer and Name give
// "Customer/Name". That text then serves as the column's name throughout the read.
std::string joined(const std::vector<SharedStr>& path) {
  std::string out;
  for (const SharedStr& s : path) {
    if (!out.empty()) out += '/';
    out += s.view();
  }
  return out;
}

}  // namespace

// There are three outcomes: a column name to use instead of the path, an empty optional when the
// path is not one this scope can turn into a column and must stay as it is, and an error when it
// passes through valid navigations but ends badly.
Result<std::optional<std::string>> Lowerer::resolve_path(const EntitySet& set, const std::vector<SharedStr>& path) {
  const std::string text = joined(path);
  // A property carrying the whole path as its name wins at once. That also covers a set already
  // widened with this column, so resolving the same path again is harmless.
  if (set.prop(text) != nullptr) return std::optional<std::string>(text);
  // Sets are compared by name, not by address, so a widened copy of the scope's set still matches
  // while a path over some other set is left alone.
  if (!nav || set.navigations.empty() || set.name != nav->set->name) return std::optional<std::string>{};
  const EntitySet* at = &set;
  std::vector<SharedStr> navs;
  // Every step but the last has to be a single-valued navigation. An unknown or collection-valued
  // step is not an error here; the caller keeps the path unchanged.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const auto* n = at->nav(path[i].view());
    if (n == nullptr || n->many) return std::optional<std::string>{};
    navs.push_back(n->name);
    at = &catalog.target(*n);
  }
  const std::string_view last = path.back().view();
  if (const Property* p = at->prop(last)) {
    // Two uses of Customer/Name in one read share a column, so the second finds the first by its
    // text and registers nothing.
    const bool known = std::any_of(nav->cols.begin(), nav->cols.end(), [&](const NavCol& c) { return c.name == text; });
    if (!known) {
      // The column starts as a copy of the target's property. It takes the full path as its name,
      // so it cannot be mistaken for a property Name of the base set, and it becomes nullable
      // because a Left join yields null where no related row exists.
      Property column = *p;
      column.name = SharedStr(text);
      column.nullable = true;
      column.label.reset();
      std::optional<cat::facts::CatalogCollation> collation;
      // The collation is looked up under the target's own property name; widened() later files it
      // under the full path.
      if (const auto* c = at->collations.of(last)) collation = *c;
      nav->cols.push_back({std::move(navs), std::move(column), std::move(collation), text});
    }
    return std::optional<std::string>(text);
  }
  if (at->nav(last) != nullptr) {
    return std::unexpected(ODataError::not_implemented("`" + text + "` ends at the navigation property `" +
                                                       std::string(last) + "`; only its properties can be used")
                               .with_target(text));
  }
  return std::unexpected(ODataError::invalid_query("`" + std::string(last) + "` is not a property of `" +
                                                   at->name.str() + "` (in `" + text + "`)")
                             .with_target(text));
}

std::optional<EntitySet> Lowerer::widened(const EntitySet& set) const {
  // An empty result means there is nothing to add, not a failure; callers then go on with the set
  // they already have.
  if (!nav || nav->cols.empty() || set.name != nav->set->name) return std::nullopt;
  EntitySet out = set;
  for (const NavCol& c : nav->cols) {
    // A set that was widened before already holds some of these columns, and adding them again
    // would duplicate properties and collation entries.
    if (out.prop(c.name) != nullptr) continue;
    out.properties.push_back(c.column);
    if (c.collation) out.collations.entries.emplace_back(c.name, *c.collation);
  }
  return out;
}

Result<std::optional<EntitySet>> Lowerer::nav_set(const EntitySet& set, ir::arena::ExprArena& arena, ExprId root) {
  // Paths are gathered first and replaced afterwards, so no node changes while the walk still
  // holds a reference into the arena.
  std::vector<std::pair<ExprId, std::vector<SharedStr>>> paths;
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ExprId at = stack.back();
    stack.pop_back();
    const ir::expr::Expr& e = arena.get(at);
    if (const auto* f = e.get<ir::expr::Field>()) {
      // A field with a variable belongs to that variable rather than to the row, and a one-name
      // field needs no join, so both are skipped.
      if (!f->var && f->path.size() >= 2) paths.emplace_back(at, f->path);
      continue;
    }
    for (const ExprId k : e.children()) stack.push_back(k);
  }
  for (const auto& [at, path] : paths) {
    auto name = resolve_path(set, path);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!*name) continue;
    // The node is replaced under its own id, so whatever expression contains it now reads the
    // single column without being rebuilt.
    if (auto ok = arena.replace(at, ir::expr::Field{std::nullopt, {SharedStr(**name)}}); !ok) {
      return std::unexpected(error::from_build_error(ok.error()));
    }
  }
  // The scope gathers columns over the whole read, so the set returned can include columns
  // registered by earlier expressions as well as this one.
  return widened(set);
}

Result<bool> Lowerer::finish_navs() {
  // The scope is taken out before anything can fail, so it is closed on every return. The result
  // is false when no path was used and the plan stays as it was.
  std::optional<NavScope> scope = std::exchange(nav, std::nullopt);
  if (!scope || scope->cols.empty()) return false;
  include::Widening w;
  for (const Property& p : scope->set->properties) w.columns.push_back(include::WideColumn::base(p.name));
  // A secured read's flag columns are selected by name further up, in the final projection, so the
  // widened read has to carry them too.
  if (secured) {
    for (const SharedStr& h : velid_webdata_rewrite::policy::hideable(catalog, scope->set->source_ref())) {
      w.columns.push_back(include::WideColumn::base(velid_webdata_rewrite::policy::hidden_flag(h.view())));
    }
  }
  // Maps each navigation prefix to the index of its join. Customer/Name creates join 0 for
  // Customer; Customer/Country/Code then reuses join 0 as parent and adds join 1 for Customer,
  // Country.
  std::vector<std::pair<std::vector<SharedStr>, std::uint32_t>> prefixes;
  for (const NavCol& c : scope->cols) {
    const EntitySet* at = scope->set;
    // Empty for the first step, whose join hangs directly off the base read.
    std::optional<std::uint32_t> parent;
    std::vector<SharedStr> prefix;
    for (const SharedStr& step : c.path) {
      prefix.push_back(step);
      const auto* n = at->nav(step.view());
      // resolve_path walked these same steps when it registered the column, so a missing one is an
      // internal error, not a bad request.
      if (n == nullptr)
        return std::unexpected(ODataError::bug("navigation `" + step.str() + "` vanished from its set"));
      const EntitySet& target = catalog.target(*n);
      auto seen = std::find_if(prefixes.begin(), prefixes.end(), [&](const auto& p) { return p.first == prefix; });
      if (seen != prefixes.end()) {
        parent = seen->second;
        at = &target;
        continue;
      }
      // A join off the target's key would fan rows out; a keyless target
      // with no constraints would cross-join every row.
      bool through_key = !n->pairs.empty();
      // Each key property of the target must be matched by some pair. With a key of Id and Region
      // and a single pair onto Id, the check for Region turns this false, since one row could
      // match several regions.
      for (const std::string& k : target.key) {
        through_key = through_key &&
                      std::any_of(n->pairs.begin(), n->pairs.end(), [&](const auto& pr) { return pr.second == k; });
      }
      if (!through_key) {
        return std::unexpected(ODataError::not_implemented("the navigation property `" + n->name.str() +
                                                           "` is not through the key of `" + target.name.str() +
                                                           "`, so a path through it cannot be a join")
                                   .with_target(n->name.str()));
      }
      include::IncludeJoin j;
      j.parent = parent;
      for (const auto& [own, other] : n->pairs) {
        const Property* l = at->prop(own);
        const Property* r = target.prop(other);
        if (l == nullptr || r == nullptr) {
          return std::unexpected(ODataError::bug("navigation `" + n->name.str() + "` constrains an unknown property"));
        }
        if (!same_class(*l, *r)) {
          return std::unexpected(ODataError::not_implemented("the navigation property `" + n->name.str() +
                                                             "` joins properties of different types"));
        }
        j.keys.push_back(
            {SharedStr(own), SharedStr(other), at->text_collation(own, config.collation), std::nullopt, std::nullopt});
      }
      j.source = target.source_ref();
      j.kind = ir::plan::JoinKind::Left;
      // Read before the push, so it is the position the new join is about to take.
      const auto index = static_cast<std::uint32_t>(w.joins.size());
      w.joins.push_back(std::move(j));
      prefixes.emplace_back(prefix, index);
      parent = index;
      at = &target;
    }
    // The text after the last slash is the property's name on the joined target: in
    // "Customer/Name" the slash is at 8, so the name starts at 9. resolve_path registers only
    // paths with a navigation step, so the loop above has set the parent.
    const std::string_view column = std::string_view(c.name).substr(c.name.rfind('/') + 1);
    w.columns.push_back(include::WideColumn::joined(*parent, SharedStr(c.name), SharedStr(column)));
  }
  auto ok = include::include_from(plan, scope->node, w);
  if (!ok) return std::unexpected(ODataError::bug("navigation join: " + ok.error().message()));
  return true;
}

// Unswapped, a pair CustomerId to Id comes out with CustomerId first; swapped, Id comes first. The
// collation is that of the own side's property in both cases.
Result<std::vector<ir::expr::KeyPair>> Lowerer::key_pairs(const EntitySet& own, const cat::entity_set::Navigation& n,
                                                          const EntitySet& target, bool swap) const {
  std::vector<ir::expr::KeyPair> out;
  for (const auto& [mine, theirs] : n.pairs) {
    const Property* l = own.prop(mine);
    const Property* r = target.prop(theirs);
    if (l == nullptr || r == nullptr) {
      return std::unexpected(ODataError::bug("navigation `" + n.name.str() + "` constrains an unknown property"));
    }
    if (!same_class(*l, *r)) {
      return std::unexpected(ODataError::not_implemented("the navigation property `" + n.name.str() +
                                                         "` relates properties of different types")
                                 .with_target(n.name.str()));
    }
    ir::expr::KeyPair p{swap ? SharedStr(theirs) : SharedStr(mine), swap ? SharedStr(mine) : SharedStr(theirs),
                        own.text_collation(mine, config.collation)};
    out.push_back(std::move(p));
  }
  return out;
}

// The same pairing as key_pairs for two sets given directly, as when one side is a link table.
// Empty input gives an empty list, and the caller must decide whether an uncorrelated read is
// acceptable.
Result<std::vector<ir::expr::KeyPair>> Lowerer::link_pairs(const EntitySet& a, const EntitySet& b,
                                                           const cat::entity_set::Pairs& pairs, bool swap) const {
  std::vector<ir::expr::KeyPair> out;
  for (const auto& [left, right] : pairs) {
    const Property* l = a.prop(left);
    const Property* r = b.prop(right);
    if (l == nullptr || r == nullptr)
      return std::unexpected(ODataError::bug("a link navigation names an unknown property"));
    if (!same_class(*l, *r)) {
      return std::unexpected(ODataError::not_implemented("a link navigation relates properties of different types"));
    }
    out.push_back({swap ? r->name : l->name, swap ? l->name : r->name, a.text_collation(left, config.collation)});
  }
  return out;
}

}  // namespace velid_webdata_odata::lower
