// A nested count of a collection that an earlier expansion of the same plan
// already reads paged per parent, from the same parents: instead of running a
// second child query, the paged child fragment also returns each parent's
// total (a count window beside its row-number window) and the count reads it.
#include <algorithm>

#include "velid-webdata/fingerprint/canon.h"
#include "velid-webdata/planner/internal/emitter.h"

namespace velid_webdata_planner::emit::internal {

namespace {

// Plans match by cache key from the given roots; when either key is absent the answer is false,
// even for identical plans.
bool same_query(const ir::fragment::Fragment& a, PlanId a_root, const ir::fragment::Fragment& b, PlanId b_root) {
  const auto ka = velid_webdata_fingerprint::canon::cache_key(a.plan, a_root);
  const auto kb = velid_webdata_fingerprint::canon::cache_key(b.plan, b_root);
  return ka && kb && *ka == *kb;
}

}  // namespace

// Returns an empty optional when sharing does not apply; nothing has been changed by then, so the
// caller can go on with the fragment `cut`. Past the checks it edits places that must agree: the
// paged child fragment, the two Inputs in `b.plan` and the binding list. A failure there comes
// back as an error, not as an empty optional.
std::expected<std::optional<PlanId>, PlanError> Emitter::share_trim(Builder& b, PlanId source, FragmentId cut,
                                                                    FragmentId parent, const std::vector<Pair>& pairs,
                                                                    PlanId count, PlanId count_input,
                                                                    const SharedStr& name) {
  std::vector<TrimRec::Key> keys;
  keys.reserve(pairs.size());
  // Vector equality makes order count: the pairs (a, b) do not match a record made with (b, a).
  for (const auto& p : pairs) keys.push_back({p.child, p.decl.name, p.collation});
  const auto found = std::find_if(trims_.begin(), trims_.end(), [&](const TrimRec& t) {
    return t.fragment == b.id && t.parent_fragment == parent && t.keys == keys;
  });
  if (found == trims_.end()) return std::optional<PlanId>{};
  const TrimRec& rec = *found;
  // `cut` must be the last fragment because it is removed with pop_back below, which leaves the
  // other ids valid: with four fragments, 3 qualifies and 2 does not.
  if (cut.value + 1 != fragments_.size() || rec.child_fragment == cut || rec.child_fragment.value >= cut.value ||
      !fragments_[rec.child_fragment.value] || !fragments_[cut.value]) {
    return std::optional<PlanId>{};
  }
  const ir::fragment::Fragment& shared = *fragments_[rec.child_fragment.value];
  const ir::fragment::Fragment& dropped = *fragments_[cut.value];
  // The shared plan is compared from `base_root`, not from its present root, so what paging put on
  // top does not count as a difference. The Input check is what lets `count_input` be dereferenced
  // unguarded further down.
  if (!(shared.backend == dropped.backend) || !same_query(shared, rec.base_root, dropped, dropped.root) ||
      b.plan.node(count_input).get<node::Input>() == nullptr) {
    return std::optional<PlanId>{};
  }
  // Copied first, since erasing invalidates `rec`. The erase also means that one record serves one
  // count.
  const TrimRec taken = rec;
  trims_.erase(found);

  built(taken.child_fragment, "the fragment is built before it is taken");
  ir::fragment::Fragment frag = std::move(*fragments_[taken.child_fragment.value]);
  fragments_[taken.child_fragment.value].reset();
  ir::plan::Plan& plan = frag.plan;
  const auto* window = plan.node(taken.window).get<node::Window>();
  if (window == nullptr) fatal("recorded as the trim's window");
  node::Window row_number = *window;
  // Without an ordering the count covers the whole partition, so a parent with 12 child rows gets
  // 12 on each of them, whatever the row number.
  node::Window total{row_number.input, {}, {}, {}};
  for (const auto& k : row_number.partition) {
    auto copy = plan.expr(plan.arena().get(k.expr));
    if (!copy) return std::unexpected(PlanError::of_arena(copy.error()));
    total.partition.push_back({*copy, k.collation});
  }
  ir::plan::WindowFunction count_all;
  count_all.name = aux("total");
  count_all.func.kind = ir::plan::WindowFunc::Kind::Aggregate;
  count_all.func.aggregate.kind = ir::plan::AggFunc::Kind::Count;
  total.functions.push_back(std::move(count_all));
  // The row-number window lets go of its input before the count window takes it.
  if (auto r = replace_node(plan, taken.window, node::Values{{}, {}}); !r) return std::unexpected(std::move(r.error()));
  auto total_id = add_node(plan, std::move(total));
  if (!total_id) return std::unexpected(std::move(total_id.error()));
  row_number.input = *total_id;
  // Written back under its old id, so nodes above keep their reference. The chain is now
  // row-number window, count window, former input, which takes the totals before anything above
  // can drop rows by row number.
  if (auto r = replace_node(plan, taken.window, std::move(row_number)); !r)
    return std::unexpected(std::move(r.error()));
  const auto* projection = plan.node(taken.projection).get<node::Project>();
  if (projection == nullptr) fatal("recorded as the trim's projection");
  node::Project widened_projection = *projection;
  auto total_field = field(plan, {aux("total")});
  if (!total_field) return std::unexpected(std::move(total_field.error()));
  widened_projection.items.push_back({aux("total"), *total_field});
  if (auto r = replace_node(plan, taken.projection, std::move(widened_projection)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  fragments_[taken.child_fragment.value] = std::move(frag);

  // The paged expansion keeps its row shape over the widened Input.
  std::vector<ir::source::ColumnDecl> columns = taken.columns;
  columns.push_back(
      ir::source::ColumnDecl::required(aux("total"), ir::types::Type::of(ir::types::ScalarType::Kind::Int64)));
  const auto* paged_leaf = b.plan.node(taken.input).get<node::Input>();
  if (paged_leaf == nullptr) fatal("recorded as an Input");
  // The new leaf keeps the old InputId, so its binding still holds, while the old node id becomes
  // a Project of the former columns; nodes above see neither a new id nor the total.
  auto fresh = add_node(b.plan, node::Input{paged_leaf->id, columns});
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  std::vector<ir::plan::NamedExpr> items;
  for (const auto& c : taken.columns) {
    auto f = field(b.plan, {c.name});
    if (!f) return std::unexpected(std::move(f.error()));
    items.push_back({c.name, *f});
  }
  if (auto r = replace_node(b.plan, taken.input, node::Project{*fresh, std::move(items)}); !r) {
    return std::unexpected(std::move(r.error()));
  }

  // The count reads the same rows, through its own Input now bound to the paged fragment.
  const ir::plan::InputId count_id = b.plan.node(count_input).get<node::Input>()->id;
  if (auto r = replace_node(b.plan, count_input, node::Input{count_id, columns}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  for (auto& binding : b.inputs) {
    if (binding.input == count_id) binding.from = taken.child_fragment;
  }

  // The count's own child fragment is no longer read.
  fragments_.pop_back();
  // The next fragment appended would take the number just freed, and entries left under it would
  // be mistaken for its own.
  origins_.forget(cut.value);
  for (auto& p : summary_.placements) {
    if (p.placement.fragment == cut) p.placement.fragment = taken.child_fragment;
  }
  semi_joined_.insert(source);
  // A parent's total is repeated on its rows, so Max reads it back: three paged rows carrying 12
  // give 12, where a sum would give 36.
  ir::plan::AggFunc max;
  max.kind = ir::plan::AggFunc::Kind::Max;
  auto out = count_over(b, count, count_input, std::move(max), aux("total"), name);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::optional<PlanId>{*out};
}

}  // namespace velid_webdata_planner::emit::internal
