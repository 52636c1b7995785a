// Cascading deletes: the rows an entity owns over its owned collection
// navigations (and theirs, down to 16 steps) go with it, and so does its
// subtree in a hierarchy whose parent column the set cascades, one layer
// per level. Planning counts the
// rows of every path, refuses the delete when the caller could not delete
// some of them, and pushes one criteria delete per path, deepest first, so
// that the group deletes what the paths reach when it runs. A
// "velid.max-affected" bound adds a recount inside the group that rolls
// everything back when more rows than allowed would go.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/exec/batch.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/exec.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/prefer.h"
#include "velid-webdata/odata/write/cascade.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write::cascade {

namespace {

namespace node = ir::plan::node;
namespace expr = ir::expr;
namespace policy = velid_webdata_rewrite::policy;
using velid_webdata_catalog::entity_set::Navigation;
using velid_webdata_catalog::facts::Hierarchy;
using velid_webdata_catalog::refusal::WriteKind;

// Only navigation steps raise the depth; a hierarchy level lengthens the path without counting
// here. The entity's own set is depth 0, so the 16th nested navigation is still planned and a 17th
// is refused.
constexpr std::size_t kMaxDepth = 16;
// The largest count a signed 64-bit literal can hold.
constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// One plan under construction. The ids its methods return belong to this plan and mean nothing in
// another Builder. `run_rows` and `push_plan` move the plan out, so each read or group member
// needs a Builder of its own.
struct Builder {
  ir::plan::Plan plan;

  std::expected<ir::id::ExprId, ODataError> add(expr::Expr e) {
    auto id = plan.expr(std::move(e));
    if (!id) return std::unexpected(error::from_build_error(id.error()));
    return *id;
  }
  std::expected<ir::id::PlanId, ODataError> node(ir::plan::PlanNode n) {
    auto id = plan.add(std::move(n));
    if (!id) return std::unexpected(error::from_plan_build_error(id.error()));
    return *id;
  }
  std::expected<ir::id::ExprId, ODataError> field(const std::string& name) {
    return add(expr::Field{std::nullopt, {SharedStr(name)}});
  }
  // Clamps before the cast: a limit of 2^64-1 becomes 2^63-1, where a bare cast would turn it into
  // -1.
  std::expected<ir::id::ExprId, ODataError> int64(std::uint64_t n) {
    return add(expr::Literal{Value::int64(static_cast<std::int64_t>(std::min(n, kMaxCount)))});
  }
  // `rows` projected to the one column k = `column`.
  std::expected<ir::id::PlanId, ODataError> project(ir::id::PlanId rows, const std::string& column) {
    auto f = field(column);
    if (!f) return std::unexpected(std::move(f.error()));
    return node(node::Project{rows, {{SharedStr("k"), *f}}});
  }
  // "{column} in (k of `sub`)" under the column's text collation in `set`.
  std::expected<ir::id::ExprId, ODataError> in(const Engine& engine, const EntitySet& set, const std::string& column,
                                               ir::id::PlanId sub) {
    auto f = field(column);
    if (!f) return f;
    // The collation is that of the column being tested, so `set` must be the set or link table
    // that holds `column`, not the one that `sub` reads.
    return add(expr::In{set.text_collation(column, engine.config().collation), *f,
                        expr::InSet::of_sub_plan(expr::SubPlan::make(sub))});
  }
};

// The pair's first name is the owner's column and its second the owned row's. `Builder::in` tests
// one column against one projected column, so a link over several pairs is refused; following just
// its first pair could match rows of other owners.
std::expected<std::pair<std::string, std::string>, ODataError> one_pair(const Navigation& nav) {
  if (nav.pairs.size() != 1) {
    return std::unexpected(ODataError::not_implemented(
        "`" + nav.name.str() +
        "` is owned over more than one pair of columns, which a cascading delete does not follow"));
  }
  return nav.pairs.front();
}

// Both conditions count: a navigation to a single entity is not followed even when the set lists
// it as owned.
bool followed(const EntitySet& set, const Navigation& nav) { return nav.many && set.writes.is_owned(nav.name.view()); }

bool cascading(const EntitySet& set, const Hierarchy& h) { return set.writes.cascades(h.parent); }

// The state carried along a path: `rows` is a node in the Builder's plan and `set` is the set
// those rows belong to, which the next step starts from. Once `restricted` is true, no later step
// resets it.
struct Chain {
  ir::id::PlanId rows;
  const EntitySet* set = nullptr;
  bool restricted = false;  // a decision narrowed some step
};

// The caller's delete decision applied over `rows` of `set`.
std::expected<ir::id::PlanId, ODataError> restrict(const Engine& engine, const Planning& planning, Builder& b,
                                                   const EntitySet& set, ir::id::PlanId rows, bool& restricted) {
  const auto* p = engine.catalog().policy_of(set.name.view());
  // A set without a policy lets the rows through and leaves `restricted` as it was, which is what
  // allows `chain_count` to skip its second read.
  if (p == nullptr) return rows;
  auto decided = policy::decide(*p, set.source_ref(), policy::Operation::Remove, planning.context, engine.catalog());
  if (!decided) return std::unexpected(engine::policy_error(decided.error()));
  // The delete decision is applied as a filter on a read, so a row the caller may not delete drops
  // out quietly here. The refusal comes later, when `discover` compares the counts.
  auto narrowed = policy::restrict_read_site(b.plan, rows, *decided);
  if (!narrowed) return std::unexpected(engine::policy_error(policy::PolicyError::rewrite(narrowed.error())));
  // Set for any decision, even one that happens to keep every row; the secured count is then read
  // instead of assumed.
  restricted = true;
  return *narrowed;
}

using Reached = std::pair<ir::id::PlanId, const EntitySet*>;

// The rows of the navigation's target that `rows` own.
std::expected<Reached, ODataError> navigate(const Engine& engine, Builder& b, ir::id::PlanId rows,
                                            const Navigation& nav) {
  auto pair = one_pair(nav);
  if (!pair) return std::unexpected(std::move(pair.error()));
  const EntitySet* target = engine.catalog().set(nav.target);
  if (target == nullptr) return std::unexpected(ODataError::bug("a navigation names a missing set"));
  auto parents = b.project(rows, pair->first);
  if (!parents) return std::unexpected(std::move(parents.error()));
  auto child_scan = b.node(node::Scan{target->source_ref()});
  if (!child_scan) return std::unexpected(std::move(child_scan.error()));
  // A membership test and not a join, so a child row comes out once even if several parent rows
  // carry the same link value.
  auto linked = b.in(engine, *target, pair->second, *parents);
  if (!linked) return std::unexpected(std::move(linked.error()));
  auto children = b.node(node::Filter{*child_scan, *linked});
  if (!children) return std::unexpected(std::move(children.error()));
  return Reached{*children, target};
}

// The rows exactly `step.level` levels below the chain's rows in the step's
// hierarchy, walked down over a fresh scan of the same set.
std::expected<Reached, ODataError> descend(const Engine& engine, Builder& b, const Chain& chain, const Step& step) {
  const EntitySet& set = *chain.set;
  const Hierarchy& h = *step.hierarchy;
  auto all = b.node(node::Scan{set.source_ref()});
  if (!all) return std::unexpected(std::move(all.error()));
  std::optional<ir::id::ExprId> root;
  if (h.root) {
    auto marker = b.add(expr::Literal{*h.root});
    if (!marker) return std::unexpected(std::move(marker.error()));
    root = *marker;
  }
  ir::plan::TraverseSpec spec;
  spec.direction = ir::plan::TraverseDirection::Down;
  spec.key = SharedStr(h.node);
  spec.collation = set.text_collation(h.node, engine.config().collation);
  spec.parent = SharedStr(h.parent);
  // The start rows come from the same set as the scan, so they are matched by the same node
  // column.
  spec.start_key = SharedStr(h.node);
  spec.output = SharedStr("$distance");
  // Stops the walk at the wanted level; the filter on `$distance` below then drops the nearer
  // ones. For level 3 the traversal yields distances 1 to 3 and the filter keeps 3. Without it,
  // each level would contain the ones above it again and its rows would be counted more than once.
  spec.max_distance = step.level;
  // The start rows already form a layer of their own, so they must not come back as part of a
  // level.
  spec.keep_start = false;
  auto below = b.node(node::Traverse{*all, chain.rows, root, std::move(spec)});
  if (!below) return std::unexpected(std::move(below.error()));
  auto distance = b.field("$distance");
  auto level = b.int64(step.level);
  if (!distance || !level) return std::unexpected(!distance ? std::move(distance.error()) : std::move(level.error()));
  auto at = b.add(expr::Compare{expr::CompareOp::Eq, std::nullopt, *distance, *level});
  if (!at) return std::unexpected(std::move(at.error()));
  auto rows = b.node(node::Filter{*below, *at});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return Reached{*rows, &set};
}

// The rows a path reaches from the deleted entity; with `secured`, each
// step held to the caller's delete decision for its set.
std::expected<Chain, ODataError> chain_rows(const Engine& engine, const Planning& planning, Builder& b,
                                            const EntitySet& root, const ValueList& key, const std::vector<Step>& path,
                                            bool secured) {
  // Each call builds the whole path again from the entity's key, so a plan made here finds its
  // rows when it runs and carries no list of keys from planning.
  auto scan = b.node(node::Scan{root.source_ref()});
  if (!scan) return std::unexpected(std::move(scan.error()));
  auto pred = cas::same_values(b.plan, root, key, true);
  if (!pred) return std::unexpected(std::move(pred.error()));
  auto rows = b.node(node::Filter{*scan, *pred});
  if (!rows) return std::unexpected(std::move(rows.error()));
  Chain chain{*rows, &root, false};
  // The entity is narrowed before the first step. If the caller may not delete it, the secured
  // path starts from no rows and everything below it drops out too.
  if (secured) {
    auto r = restrict(engine, planning, b, root, chain.rows, chain.restricted);
    if (!r) return std::unexpected(std::move(r.error()));
    chain.rows = *r;
  }
  for (const Step& step : path) {
    // A step is either a navigation or a hierarchy level; a null `nav` means that `hierarchy` and
    // `level` are set.
    auto next = step.nav != nullptr ? navigate(engine, b, chain.rows, *step.nav) : descend(engine, b, chain, step);
    if (!next) return std::unexpected(std::move(next.error()));
    chain.rows = next->first;
    // Must change before the decision below, which has to be the one for the set just reached and
    // not for the set the step came from.
    chain.set = next->second;
    if (secured) {
      auto r = restrict(engine, planning, b, *chain.set, chain.rows, chain.restricted);
      if (!r) return std::unexpected(std::move(r.error()));
      chain.rows = *r;
    }
  }
  return chain;
}

// `rows` as the one column n = 1: what counting them needs of each row.
std::expected<ir::id::PlanId, ODataError> ones(Builder& b, ir::id::PlanId rows) {
  // Giving every row the same single column also lets `push_bound` unite rows of sets whose own
  // columns differ.
  auto one = b.int64(1);
  if (!one) return std::unexpected(std::move(one.error()));
  return b.node(node::Project{rows, {{SharedStr("n"), *one}}});
}

// One read run at once, outside any group.
std::expected<std::vector<std::vector<Value>>, ODataError> run_rows(const Engine& engine, const Planning& planning,
                                                                    Builder& b, ir::id::PlanId root,
                                                                    const ir::source::BackendId& backend,
                                                                    std::vector<SharedStr> names) {
  // Takes the plan out of `b`; the caller must not build on it afterwards.
  auto op = plan_member_with(engine, std::move(b.plan), root, nullptr, false);
  if (!op) return std::unexpected(std::move(op.error()));
  ir::group::GroupMember member;
  member.op = std::move(*op);
  member.op.names = std::move(names);
  ir::group::GroupPlan group;
  group.members.push_back(std::move(member));
  group.backend = backend;
  group.options.backoff = {0, 10'000'000};
  group.options.attempts = 4;
  ir::exec::ExecContext ctx;
  ctx.principal = planning.context.principal;
  // The read shares the request's deadline, so the many counts of a deep cascade draw on one time
  // budget and do not each start a new one.
  ctx.limits = engine.limits_until(planning.request.deadline);
  auto result = velid_webdata_exec::batch::execute_group(group, engine.backends(), ctx);
  if (const auto* e = result.first_error()) return std::unexpected(exec::backend_error(*e));
  if (result.outcomes.empty()) return std::vector<std::vector<Value>>{};
  return std::move(result.outcomes.front().output.rows);
}

// How many rows the path reaches; secured, how many of them the caller may
// delete (the known count when no decision narrows any step).
std::expected<std::uint64_t, ODataError> chain_count(const Engine& engine, const Planning& planning,
                                                     const EntitySet& root, const ValueList& key,
                                                     const std::vector<Step>& path, bool secured, std::uint64_t known) {
  Builder b;
  auto chain = chain_rows(engine, planning, b, root, key, path, secured);
  if (!chain) return std::unexpected(std::move(chain.error()));
  // No set on the path has a policy, so the secured rows are the same rows and the count already
  // known stands without another read.
  if (secured && !chain->restricted) return known;
  auto counted = ones(b, chain->rows);
  if (!counted) return std::unexpected(std::move(counted.error()));
  // The entity's backend runs the whole path, whichever sets the steps lead to.
  auto rows = run_rows(engine, planning, b, *counted, root.backend, {SharedStr("n")});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The count is the number of rows returned, so every reached row travels back as a single small
  // value.
  return static_cast<std::uint64_t>(rows->size());
}

// The set's hierarchy whose subtrees its deletes take with them, if any;
// two of them are 501.
std::expected<const Hierarchy*, ODataError> cascading_hierarchy(const EntitySet& set) {
  // Stays null when no hierarchy cascades, which is a normal result and not an error.
  const Hierarchy* found = nullptr;
  for (const Hierarchy& h : set.hierarchies) {
    if (!cascading(set, h)) continue;
    if (found != nullptr) {
      return std::unexpected(ODataError::not_implemented(
          "`" + set.name.str() + "` declares a cascading delete over more than one hierarchy; one is supported"));
    }
    found = &h;
  }
  return found;
}

// A path with the number of rows it reaches before any decision narrows it; `discover` holds the
// secured count against this one.
struct Reach {
  std::vector<Step> path;
  std::uint64_t count = 0;
};

// The path's own rows, then, over a cascading hierarchy, each level below
// them down to the first empty one (at most the traversal depth).
std::expected<std::vector<Reach>, ODataError> levels(const Engine& engine, const Planning& planning,
                                                     const EntitySet& root, const ValueList& key, const EntitySet& set,
                                                     const std::vector<Step>& path) {
  // Counted without the caller's decisions, so rows hidden from the caller are included.
  auto count = chain_count(engine, planning, root, key, path, false, 0);
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<Reach> work{{path, *count}};
  auto h = cascading_hierarchy(set);
  if (!h) return std::unexpected(std::move(h.error()));
  // With no rows to start from there is nothing to walk down from, but the path itself is still
  // returned with its count of 0.
  if (*h == nullptr || *count == 0) return work;
  // A configured depth of 0 still looks one level down.
  const std::uint32_t deepest = std::max<std::uint32_t>(engine.config().limits.max_traverse_depth, 1);
  for (std::uint32_t level = 1; level <= deepest; ++level) {
    std::vector<Step> deeper = path;
    // The level is measured from the rows of `path`, not from the previous level, so each entry
    // adds one step to the same path: level 3 is one step of distance 3, not three steps.
    deeper.push_back({nullptr, *h, level});
    auto reached = chain_count(engine, planning, root, key, deeper, false, 0);
    if (!reached) return std::unexpected(std::move(reached.error()));
    // A row at level n+1 needs a parent at level n, so the first empty level ends the walk. An
    // entity with 3 children and 5 grandchildren gives counts 1, 3 and 5, and the read of level 3
    // finds 0 and stops. Data that loops is cut off by the depth limit.
    if (*reached == 0) break;
    work.push_back({std::move(deeper), *reached});
  }
  return work;
}

// Walks the owned sets recursively and appends to `layers` in the order the deletes must run:
// whatever a layer's rows own comes before the layer itself. Everything here is a read; nothing is
// pushed to the group yet.
std::expected<void, ODataError> discover(const Engine& engine, const Planning& planning, const EntitySet& root,
                                         const ValueList& key, const EntitySet& set, const std::vector<Step>& path,
                                         std::size_t depth, std::vector<Layer>& layers) {
  // Tested before any read. It also ends the recursion when owned navigations lead back to a set
  // already visited and the data keeps supplying rows.
  if (depth > kMaxDepth) {
    return std::unexpected(ODataError::not_implemented("the cascade from `" + root.name.str() +
                                                       "` follows owned navigations more than " +
                                                       std::to_string(kMaxDepth) + " deep"));
  }
  auto work = levels(engine, planning, root, key, set, path);
  if (!work) return std::unexpected(std::move(work.error()));
  for (const Reach& r : *work) {
    auto visible = chain_count(engine, planning, root, key, r.path, true, r.count);
    if (!visible) return std::unexpected(std::move(visible.error()));
    // How many and where stays unsaid: the caller cannot see those rows.
    if (*visible != r.count) {
      return std::unexpected(
          ODataError::make(403, "Forbidden", "the delete would also remove rows the caller cannot see"));
    }
  }
  // The deepest level first, each after what its rows own.
  for (auto r = work->rbegin(); r != work->rend(); ++r) {
    // An empty path is not followed further, which is also what ends the recursion through a set
    // that owns rows of its own kind.
    if (r->count > 0) {
      for (const auto& nav : set.navigations) {
        if (!followed(set, nav)) continue;
        const EntitySet* target = engine.catalog().set(nav.target);
        if (target == nullptr) return std::unexpected(ODataError::bug("a navigation names a missing set"));
        std::vector<Step> deeper = r->path;
        // The step keeps the address of the navigation inside its set, and the layer below keeps
        // that of the set, so the catalog must outlive the layers.
        deeper.push_back({&nav, nullptr, 0});
        if (auto ok = discover(engine, planning, root, key, *target, deeper, depth + 1, layers); !ok) return ok;
      }
    }
    // Added even with a count of 0, so the group still gets a delete for that path and removes
    // rows that turn up between planning and running.
    layers.push_back({r->path, r->count, &set});
  }
  return {};
}

// A member of the cascade as built: whether the caller may delete every row
// it reaches was settled when the layers were found.
std::expected<std::uint32_t, ODataError> push_plan(const Engine& engine, WriteGroup& group, Builder& b,
                                                   ir::id::PlanId root, std::optional<ir::source::SourceRef> source,
                                                   std::string label = "") {
  // Takes the plan out of `b`, so each member needs a fresh Builder.
  auto op = plan_member_with(engine, std::move(b.plan), root, nullptr, false);
  if (!op) return std::unexpected(std::move(op.error()));
  ir::group::GroupMember member;
  member.op = std::move(*op);
  return group.push(std::move(member), std::move(label), std::move(source));
}

// Pushes a check that fails as soon as the layers together reach more than `bound` rows. The
// entity's own layer is among them, so the entity counts towards the bound: with 4 owned rows, a
// bound of 4 fails and a bound of 5 passes.
std::expected<void, ODataError> push_bound(const Engine& engine, const Planning& planning, const EntitySet& set,
                                           const Cascade& cascade, std::uint64_t bound) {
  Builder b;
  std::vector<ir::id::PlanId> reached;
  for (const Layer& layer : cascade.layers) {
    auto chain = chain_rows(engine, planning, b, set, cascade.key, layer.steps, false);
    if (!chain) return std::unexpected(std::move(chain.error()));
    auto projected = ones(b, chain->rows);
    if (!projected) return std::unexpected(std::move(projected.error()));
    reached.push_back(*projected);
  }
  // Relies on at least one layer. `cascade_layers` guarantees it, since the entity's own layer is
  // added even when nothing is owned.
  ir::id::PlanId all = reached.front();
  if (reached.size() > 1) {
    auto joined = b.node(node::Union{std::move(reached)});
    if (!joined) return std::unexpected(std::move(joined.error()));
    all = *joined;
  }
  // More rows than the bound: a row past the first `bound` of them exists.
  auto most = b.int64(bound);
  auto one = b.int64(1);
  if (!most || !one) return std::unexpected(!most ? std::move(most.error()) : std::move(one.error()));
  ir::plan::PageWindow past;
  past.skip = *most;
  past.take = *one;
  // For a bound of 5 this skips 5 rows and takes 1: a sixth row comes through if there is one, and
  // otherwise the page is empty. No sort is needed, because it matters only whether such a row
  // exists, not which one it is.
  auto beyond = b.node(node::Page{all, past});
  if (!beyond) return std::unexpected(std::move(beyond.error()));
  // A condition no row can meet, so one row past the bound fails the check and an empty page
  // passes it.
  auto never = b.add(expr::Literal{Value::boolean(false)});
  if (!never) return std::unexpected(std::move(never.error()));
  ir::plan::CheckRule rule;
  rule.name = SharedStr("PreviewStale");
  rule.code = SharedStr("PreviewStale");
  rule.kind = ir::plan::CheckKind::Invalid;
  rule.when = *never;
  auto max = b.int64(bound);  // an expression belongs to one node
  if (!max) return std::unexpected(std::move(max.error()));
  rule.params = {{SharedStr("max"), *max}};
  rule.message = SharedStr("deleting this `" + set.name.str() + "` now reaches more rows than velid.max-affected=" +
                           std::to_string(bound) + " allows; nothing was deleted, preview the delete again");
  auto checked = b.node(node::Check{*beyond, {std::move(rule)}, std::nullopt});
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto pushed = push_plan(engine, planning.group, b, *checked, std::nullopt);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return {};
}

// The rows of `layer` in the link tables of its set's navigations.
std::expected<void, ODataError> push_link_deletes(const Engine& engine, const Planning& planning, const EntitySet& root,
                                                  const ValueList& key, const Layer& layer) {
  // Looks at every navigation with a link table, owned or not. What goes is the link rows; the
  // entities on the far side are left alone.
  for (const auto& nav : layer.set->navigations) {
    if (!nav.link) continue;
    const EntitySet& table = engine.catalog().link_table(*nav.link);
    if (nav.link->pairs_in.size() != 1) {
      return std::unexpected(ODataError::not_implemented(
          "`" + layer.set->name.str() + "` links through `" + table.name.str() +
          "` over more than one pair of columns, which a cascading delete does not follow"));
    }
    // `own` is the column in the layer's rows and `column` the one in the link table that refers
    // to it.
    const auto& [own, column] = nav.link->pairs_in.front();
    // A new Builder per link table, because pushing the member uses up the plan.
    Builder b;
    auto chain = chain_rows(engine, planning, b, root, key, layer.steps, false);
    if (!chain) return std::unexpected(std::move(chain.error()));
    auto owners = b.project(chain->rows, own);
    if (!owners) return std::unexpected(std::move(owners.error()));
    auto linked = b.in(engine, table, column, *owners);
    if (!linked) return std::unexpected(std::move(linked.error()));
    auto del = b.node(node::Delete{table.source_ref(), ir::plan::Selector::of_expr(*linked), std::nullopt});
    if (!del) return std::unexpected(std::move(del.error()));
    auto pushed = push_plan(engine, planning.group, b, *del, table.source_ref());
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  return {};
}

std::expected<void, ODataError> push_layer_delete(const Engine& engine, const Planning& planning, const EntitySet& root,
                                                  const ValueList& key, const Layer& layer) {
  // The entity itself is reached by no step, so there is no link or level to build criteria from.
  if (layer.steps.empty()) return std::unexpected(ODataError::bug("the entity's own layer has no criteria"));
  const Step& last = layer.steps.back();
  const EntitySet& target = *layer.set;
  // A navigation's rows by their link to the layer's parents; a
  // hierarchy level's rows by their own node column.
  std::pair<std::string, std::string> pair{last.nav == nullptr ? last.hierarchy->node : "", ""};
  std::vector<Step> selecting = layer.steps;
  if (last.nav != nullptr) {
    auto one = one_pair(*last.nav);
    if (!one) return std::unexpected(std::move(one.error()));
    pair = *one;
    // Drops the last step so that the path selects the parents, and the rows to delete are found
    // by their link to them. With the pair (Id, OrderId), the delete takes the rows whose OrderId
    // is among the Ids of the selected parents.
    selecting.pop_back();
  } else {
    // A level keeps its full path and is matched by its own node column on both sides: the rows
    // whose node is among the nodes found at that level.
    pair.second = pair.first;
  }
  // Asked for each layer's set, because a set that allows the cascade from above may still refuse
  // deletes of its own rows; one refusal stops the whole delete.
  if (auto refusal = target.write_refusal(WriteKind::Delete)) {
    return std::unexpected(ODataError::make(409, "ModelIntegrity", std::move(*refusal)));
  }
  Builder b;
  // Unsecured on purpose: `discover` has already refused the delete if a decision held any of
  // these rows back.
  auto selected = chain_rows(engine, planning, b, root, key, selecting, false);
  if (!selected) return std::unexpected(std::move(selected.error()));
  auto owners = b.project(selected->rows, pair.first);
  if (!owners) return std::unexpected(std::move(owners.error()));
  auto owned = b.in(engine, target, pair.second, *owners);
  if (!owned) return std::unexpected(std::move(owned.error()));
  auto del = b.node(node::Delete{target.source_ref(), ir::plan::Selector::of_expr(*owned), std::nullopt});
  if (!del) return std::unexpected(std::move(del.error()));
  auto pushed = push_plan(engine, planning.group, b, *del, target.source_ref());
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return {};
}

// The hooks' delete rule checks of every row a layer reaches, each a
// member before the deletes, labelled with the row's entity text.
std::expected<void, ODataError> push_rule_checks(const Engine& engine, Planning& planning, const EntitySet& root,
                                                 const Cascade& cascade) {
  const WriteHooks* hooks = engine.write_hooks();
  // Without hooks there are no delete rules to check.
  if (hooks == nullptr) return {};
  for (const Layer& layer : cascade.layers) {
    const EntitySet& target = *layer.set;
    if (layer.steps.empty() || layer.count == 0 || !hooks->has_rule_checks(target, policy::Operation::Remove)) {
      continue;
    }
    // The limit is clamped to the largest signed value, so in effect all keys are read. They are
    // fetched now, during planning, and each row gets checks of its own, so the group grows with
    // the number of rows.
    auto keys = layer_keys(engine, planning, root, cascade.key, layer, std::numeric_limits<std::uint64_t>::max());
    if (!keys) return std::unexpected(std::move(keys.error()));
    for (const auto& row : *keys) {
      ValueList pairs;
      // `layer_keys` returns its columns in the order of `target.key`, so names and values are
      // matched by position.
      for (std::size_t i = 0; i < target.key.size() && i < row.size(); ++i) pairs.emplace_back(target.key[i], row[i]);
      auto predicate = key_predicate(pairs, [&](std::string_view name) -> std::optional<EdmType> {
        const auto* p = target.prop(name);
        return p != nullptr ? std::optional<EdmType>(p->ty) : std::nullopt;
      });
      if (!predicate) return std::unexpected(std::move(predicate.error()));
      // `pairs` is moved here, so the predicate for the label has to be built first.
      const WriteModel write{target.source_ref(), policy::Operation::Remove, {std::move(pairs)}, false};
      auto checks = hooks->write_checks(engine.catalog(), write, planning.context);
      if (!checks) return std::unexpected(std::move(checks.error()));
      for (WriteCheck& check : *checks) {
        // The checks are pushed ahead of the deletes, which leaves no place for one that must see
        // the state after them.
        if (check.after) return std::unexpected(ODataError::bug("a delete rule check runs after the write"));
        // The hook has already built the plan, so the Builder takes it over as it is, and
        // `check.root` stays valid as an id in it.
        Builder b{std::move(check.plan)};
        auto pushed =
            push_plan(engine, planning.group, b, check.root, std::nullopt, target.name.str() + "(" + *predicate + ")");
        if (!pushed) return std::unexpected(std::move(pushed.error()));
      }
    }
  }
  return {};
}

}  // namespace

// Judges by the model alone and reads no rows. It uses the same two tests as `discover`, so false
// means that planning would find just the entity's own layer.
bool cascades(const EntitySet& set) {
  return std::any_of(set.navigations.begin(), set.navigations.end(),
                     [&](const Navigation& nav) { return followed(set, nav); }) ||
         std::any_of(set.hierarchies.begin(), set.hierarchies.end(),
                     [&](const Hierarchy& h) { return cascading(set, h); });
}

// An absent header and a header without the preference both give an empty optional, which
// `push_cascade` takes as no bound.
std::expected<std::optional<std::uint64_t>, ODataError> max_affected(const std::optional<std::string>& prefer) {
  auto prefs = prefer::parse(prefer ? std::optional<std::string_view>(*prefer) : std::nullopt);
  if (!prefs) return std::unexpected(std::move(prefs.error()));
  return prefs->max_affected;
}

// The key is kept with the layers because every later plan starts its path from it. The last layer
// is always the entity itself, with no steps.
std::expected<Cascade, ODataError> cascade_layers(const Engine& engine, const Planning& planning, const EntitySet& set,
                                                  const ValueList& key) {
  Cascade out{key, {}};
  if (auto ok = discover(engine, planning, set, key, set, {}, 0, out.layers); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::vector<std::vector<Value>>, ODataError> layer_keys(const Engine& engine, const Planning& planning,
                                                                      const EntitySet& set, const ValueList& key,
                                                                      const Layer& layer, std::uint64_t limit) {
  Builder b;
  // Secured, so the caller's decisions narrow this read even though `cascade_layers` has already
  // compared the counts; a row that became hidden since then is not returned.
  auto chain = chain_rows(engine, planning, b, set, key, layer.steps, true);
  if (!chain) return std::unexpected(std::move(chain.error()));
  const EntitySet& target = *layer.set;
  std::vector<ir::plan::NamedExpr> columns;
  std::vector<SharedStr> names;
  for (const auto& name : target.key) {
    auto f = b.field(name);
    if (!f) return std::unexpected(std::move(f.error()));
    columns.push_back({SharedStr(name), *f});
    names.emplace_back(name);
  }
  auto keys = b.node(node::Project{chain->rows, std::move(columns)});
  if (!keys) return std::unexpected(std::move(keys.error()));
  // Sorting by the whole key makes the page repeatable: the same data and limit give the same
  // rows. The fields are added a second time because the projection already uses the first ones.
  std::vector<ir::plan::SortKey> order;
  for (const auto& name : target.key) {
    auto f = b.field(name);
    if (!f) return std::unexpected(std::move(f.error()));
    order.push_back({*f, ir::plan::Direction::Asc, ir::plan::NullsOrder::First,
                     target.text_collation(name, engine.config().collation)});
  }
  auto sorted = b.node(node::Sort{*keys, std::move(order)});
  if (!sorted) return std::unexpected(std::move(sorted.error()));
  auto skip = b.int64(0);
  auto take = b.int64(limit);
  if (!skip || !take) return std::unexpected(!skip ? std::move(skip.error()) : std::move(take.error()));
  ir::plan::PageWindow window;
  window.skip = *skip;
  // Clamped like any other count, so the largest unsigned limit means as many rows as a signed one
  // can express.
  window.take = *take;
  auto page = b.node(node::Page{*sorted, window});
  if (!page) return std::unexpected(std::move(page.error()));
  return run_rows(engine, planning, b, *page, set.backend, std::move(names));
}

std::expected<void, ODataError> push_cascade(const Engine& engine, Planning& planning, const EntitySet& set,
                                             const Cascade& cascade, std::optional<std::uint64_t> bound) {
  // The bound's recount and the deletes are separate members, so they have to see one consistent
  // state; otherwise rows could arrive between the two and go uncounted.
  planning.group.serializable = true;
  planning.group.cascades = true;
  if (bound) {
    // Must come before the deletes: once they have run, the paths lead to fewer rows and the
    // recount would pass when it should fail.
    if (auto ok = push_bound(engine, planning, set, cascade, *bound); !ok) return ok;
  }
  // Also ahead of the deletes, so that the rules are tested while the rows still exist.
  if (auto ok = push_rule_checks(engine, planning, set, cascade); !ok) return ok;
  for (const Layer& layer : cascade.layers) {
    // The entity's own row gets no delete here; this function pushes deletes for the rows that go
    // with it.
    if (layer.steps.empty()) continue;
    // The link rows go first, because their criteria look up the layer's rows, which the next call
    // deletes.
    if (auto ok = push_link_deletes(engine, planning, set, cascade.key, layer); !ok) return ok;
    if (auto ok = push_layer_delete(engine, planning, set, cascade.key, layer); !ok) return ok;
  }
  return {};
}

}  // namespace velid_webdata_odata::write::cascade
