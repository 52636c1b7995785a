/*
 * Runs a Traverse plan node: it reads the hierarchy rows, links their keys into edges down to
 * children or up to parents, walks those edges from the start keys and returns the reached rows
 * with a distance and, if asked for, a rank. open_traverse does all of this while opening, so the
 * operator it returns only hands out finished rows. breadth_first settles which keys are reached
 * and how far away they are. Ranking then walks the same edges depth first and refuses input that
 * is not a tree. Rows are referred to by their position in the hierarchy input throughout, so that
 * vector must not be reordered between the steps.
 */
#include "velid-webdata/residual/traverse.h"

#include <algorithm>
#include <cassert>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velid-webdata/ir/plan.h"
#include "velid-webdata/residual/aggregate.h"
#include "velid-webdata/residual/cmp.h"
#include "velid-webdata/residual/eval.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_residual::traverse {

namespace {

namespace node = ir::plan::node;
using cmp::NormKey;
using error::ExecError;
using ir::id::PlanId;
using ir::value::Value;
using KeyMap = std::unordered_map<NormKey, std::vector<std::size_t>, cmp::KeyHash>;
using EdgeMap = std::unordered_map<NormKey, std::vector<NormKey>, cmp::KeyHash>;
using DistMap = std::unordered_map<NormKey, std::uint32_t, cmp::KeyHash>;
using KeySet = std::unordered_set<NormKey, cmp::KeyHash>;

// An empty result means the value gives no key, and callers leave such rows out of the walk.
// Hierarchy keys, parents, the root and the start keys must all pass through here with the same
// collation, or equal keys would miss each other in the hash maps.
std::expected<std::optional<NormKey>, ExecError> norm(const Value& v, const std::optional<collate::Coll>& coll) {
  return cmp::norm_key(v, coll ? std::optional(coll->mode()) : std::nullopt, false, false);
}

// Used by ordered walks alone. An unordered walk accepts cycles and repeated keys, because
// breadth_first records a key once, at its first distance.
std::string tree_error(PlanId node, std::string_view why) {
  return "Traverse " + ir::id::to_string(node) + ": an ordered walk " + std::string(why) +
         ", so the nodes do not form a tree";
}

// The walk's facts an ordered ranking reads.
struct Walk {
  // Borrowed views of open_traverse's locals, valid only while it runs. The struct is filled by
  // position, so the field order must match the initializer there.
  const std::vector<store::Row>& rows;
  const std::vector<std::optional<NormKey>>& keys;
  const KeyMap& by_key;
  const EdgeMap& edges;
  const std::vector<NormKey>& starts;
  const KeySet& start_set;
  const DistMap& distances;
  bool keep_start;
};

// Ranks for an ordered walk, one per picked row.
class Ranking {
 public:
  Ranking(const ops::SharedProgram& program, const ir::plan::TraverseRank& rank, std::size_t key_column,
          collate::Coll tie, PlanId node)
      : program_(program), rank_(rank), key_column_(key_column), tie_(tie), node_(node) {}

  // Checks the tree shape, evaluates the sibling keys, walks depth first from the sorted starts,
  // numbers the rows met, and returns the numbers in the order of `picked`.
  std::expected<std::vector<std::int64_t>, ExecError> ranks(
      const Walk& w, const std::vector<std::pair<std::size_t, std::uint32_t>>& picked, ctx::RunCtx& ctx) {
    // breadth_first does not enter the starts themselves, so a start found among the distances was
    // reached over an edge. With starts A and B and an edge from A to B, B has distance 1 and the
    // ranking fails here.
    for (const NormKey& k : w.starts) {
      if (w.distances.contains(k)) {
        return std::unexpected(ExecError::eval(
            tree_error(node_, "reaches a start node again (a start node below another, or a cycle through it)")));
      }
    }
    // The walk below stands for a key by the first of its rows, so a second row with that key
    // would get no rank.
    const auto shared = [&](const NormKey& k) {
      const auto it = w.by_key.find(k);
      return it != w.by_key.end() && it->second.size() > 1;
    };
    bool dup = std::any_of(w.starts.begin(), w.starts.end(), shared);
    for (const auto& [k, d] : w.distances) dup = dup || shared(k);
    if (dup) {
      return std::unexpected(ExecError::eval(tree_error(node_, "reaches a node key held by more than one row")));
    }
    eval::Evaluator ev(program_);
    // Evaluated for the whole hierarchy up front and indexed by row position, so that sorting only
    // compares. An expression that fails on a row the walk does not reach therefore still fails
    // the ranking.
    siblings_.clear();
    siblings_.reserve(w.rows.size());
    for (const auto& row : w.rows) {
      if (auto t = ctx.tick(); !t) return std::unexpected(std::move(t).error());
      std::vector<Value> vals;
      vals.reserve(rank_.siblings.size());
      for (const auto& k : rank_.siblings) {
        auto v = ev.eval(k.expr, eval::RowCtx::of(row), ctx);
        if (!v) return std::unexpected(std::move(v).error());
        vals.push_back(std::move(*v));
      }
      siblings_.push_back(std::move(vals));
    }
    colls_ = ops::sort_colls(*program_, rank_.siblings);
    rows_ = &w.rows;
    failure_.reset();

    std::vector<std::size_t> roots;
    roots.reserve(w.starts.size());
    // at() finds an entry because open_traverse drops start keys that no row holds.
    for (const NormKey& k : w.starts) roots.push_back(w.by_key.at(k).front());
    order(roots);
    // (row, finished); the first root is taken first.
    std::vector<std::pair<std::size_t, bool>> stack;
    // Pushed in reverse because the stack gives back the last entry first: for roots 2, 5 it
    // pushes 5, then 2, and pops 2.
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.emplace_back(*it, false);
    std::vector<std::size_t> walk;
    std::vector<bool> taken(w.rows.size(), false);
    while (!stack.empty()) {
      // Copied rather than bound by reference, since pop_back destroys the entry.
      const auto [row, finished] = stack.back();
      stack.pop_back();
      // The second visit of a row in post-order. Its children were pushed above it, so their
      // subtrees are already in `walk`.
      if (finished) {
        walk.push_back(row);
        continue;
      }
      if (auto t = ctx.tick(); !t) return std::unexpected(std::move(t).error());
      // Upward walks can meet a cycle among the ancestors that no tree check
      // above sees; taking a row twice would never end.
      if (taken[row]) {
        return std::unexpected(
            ExecError::eval(tree_error(node_, "reaches a node again (a cycle among the ancestors)")));
      }
      taken[row] = true;
      std::vector<std::size_t> children;
      if (const auto& key = w.keys[row]) {
        if (const auto e = w.edges.find(*key); e != w.edges.end()) {
          for (const NormKey& c : e->second) {
            // A key without a distance lies past the maximum distance. With edges A to B to C and
            // a maximum of 1, only B has one, so C is left out here just as it is in the picked
            // rows.
            if (!w.distances.contains(c)) continue;
            children.push_back(w.by_key.at(c).front());
          }
        }
      }
      order(children);
      // For row 0 with children 1 and 2, pre-order gives 0, 1, 2. Post-order pushes 0 back as
      // finished beneath its children and gives 1, 2, 0.
      if (rank_.order == ir::plan::TreeOrder::Pre) {
        walk.push_back(row);
      } else {
        stack.emplace_back(row, true);
      }
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, false);
    }
    // Sorting cannot stop on an error, so a failed comparison surfaces only here. The order in
    // `walk` means nothing in that case and must not be used.
    if (failure_) return std::unexpected(std::move(*failure_));
    std::vector<std::int64_t> rank_of(w.rows.size(), 0);
    std::int64_t next = 1;
    for (const std::size_t row : walk) {
      // Ranks count from 1, and 0 marks a row without one. Starts that are not kept use up no
      // number: a walk S, X, Y without S ranks X as 1 and Y as 2.
      const bool start = w.keys[row] && w.start_set.contains(*w.keys[row]);
      if (w.keep_start || !start || w.starts.empty()) rank_of[row] = next++;
    }
    std::vector<std::int64_t> out;
    out.reserve(picked.size());
    for (const auto& [row, d] : picked) {
      if (rank_of[row] == 0) return std::unexpected(ExecError::internal(node_, "a picked row the walk did not rank"));
      out.push_back(rank_of[row]);
    }
    return out;
  }

 private:
  // Sibling order, then the node keys under the tie collation; stable.
  void order(std::vector<std::size_t>& items) {
    std::stable_sort(items.begin(), items.end(), [&](std::size_t a, std::size_t b) { return less(a, b); });
  }
  bool less(std::size_t a, std::size_t b) {
    // The node key decides only between equal sibling keys. Items equal in both keep their
    // incoming order through the stable sort.
    auto o = aggregate::cmp_keys(siblings_[a], siblings_[b], rank_.siblings, colls_);
    if (o && *o == cmp::Ordering::Equal) o = cmp::sort_cmp((*rows_)[a][key_column_], (*rows_)[b][key_column_], &tie_);
    if (!o) {
      // The first failure is kept, and "not less" is returned because a comparator has no way to
      // report an error.
      if (!failure_) failure_ = std::move(o).error();
      return false;
    }
    return *o == cmp::Ordering::Less;
  }

  // The program and the rank are held by reference and must outlive this object.
  const ops::SharedProgram& program_;
  const ir::plan::TraverseRank& rank_;
  std::size_t key_column_;
  collate::Coll tie_;
  PlanId node_;
  // These are set afresh by ranks() before its first sort; `rows_` points at the caller's rows and
  // is of use only during that call.
  std::vector<std::vector<Value>> siblings_;
  aggregate::Colls colls_;
  const std::vector<store::Row>* rows_ = nullptr;
  std::optional<ExecError> failure_;
};

// Each reached key's distance, level by level from the start keys, under the
// walk's depth and key limits.
std::expected<DistMap, ExecError> breadth_first(const EdgeMap& edges, const std::vector<NormKey>& starts,
                                                const KeySet& start_set, const ir::plan::TraverseSpec& spec,
                                                const ir::exec::CostLimits& limits, ctx::RunCtx& ctx) {
  // Starts are not entered at distance 0. One appears here only if an edge leads back to it: A to
  // B to A gives B 1 and A 2.
  DistMap distances(0, cmp::KeyHash::random());
  std::vector<NormKey> frontier = starts;
  std::uint32_t d = 0;
  // Without a maximum distance the walk goes on until a level finds nothing new; a maximum of 0
  // takes no step at all.
  const auto more = [&] { return !frontier.empty() && (!spec.max_distance || d < *spec.max_distance); };
  while (more()) {
    if (auto tk = ctx.tick(); !tk) return std::unexpected(std::move(tk).error());
    std::vector<NormKey> next;
    for (const NormKey& k : frontier) {
      const auto e = edges.find(k);
      if (e == edges.end()) continue;
      for (const NormKey& n : e->second) {
        // The first distance found is the shortest, as levels are handled in order. Skipping known
        // keys also ends the walk on a cycle.
        if (distances.contains(n)) continue;
        distances.emplace(n, d + 1);
        next.push_back(n);
      }
    }
    // `next` holds keys d + 1 steps away, so with a limit of 3 this first applies to keys at
    // distance 4. Kept starts are exempt because they are output at distance 0, and their
    // neighbours were already found in the first round.
    if (d >= limits.max_traverse_depth) {
      const bool beyond = std::any_of(next.begin(), next.end(),
                                      [&](const NormKey& k) { return !spec.keep_start || !start_set.contains(k); });
      if (beyond) {
        return std::unexpected(too_expensive("a hierarchy walk reaches a node more than " +
                                                 std::to_string(limits.max_traverse_depth) +
                                                 " steps away; give a maximum distance or raise it",
                                             "max_traverse_depth"));
      }
    }
    // Counts starts and reached keys together, each key once: starts A, B and distances for B, C
    // make 2 + 1 = 3. The check comes after a whole level has been added.
    std::uint64_t reached = start_set.size();
    for (const auto& [k, dist] : distances) reached += start_set.contains(k) ? 0 : 1;
    if (reached > limits.max_traverse_nodes) {
      return std::unexpected(
          too_expensive("a hierarchy walk reaches more than " + std::to_string(limits.max_traverse_nodes) + " keys",
                        "max_traverse_nodes"));
    }
    frontier = std::move(next);
    ++d;
  }
  return distances;
}

// The picked rows with their distance (and rank), in walk order when ranked.
store::Rows output_rows(const std::vector<store::Row>& rows,
                        const std::vector<std::pair<std::size_t, std::uint32_t>>& picked, bool ranked,
                        const std::vector<std::int64_t>& ranks) {
  store::Rows out;
  out.reserve(picked.size());
  for (std::size_t p = 0; p < picked.size(); ++p) {
    // The distance follows the hierarchy's own columns and the rank follows the distance. `ranks`
    // runs parallel to `picked` and is read only when ranked.
    store::Row row = rows[picked[p].first];
    row.push_back(Value::int64(picked[p].second));
    if (ranked) row.push_back(Value::int64(ranks[p]));
    out.push_back(std::move(row));
  }
  if (ranked) {
    // Positions are sorted instead of rows, because `ranks` is indexed by the position before
    // sorting. Ranks 3, 1, 2 give the order 1, 2, 0.
    std::vector<std::size_t> order(out.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
    store::Rows sorted;
    sorted.reserve(out.size());
    for (const std::size_t k : order) sorted.push_back(std::move(out[k]));
    out = std::move(sorted);
  }
  return out;
}

}  // namespace

ExecError too_expensive(std::string_view message, std::string_view limit) {
  return ExecError::too_expensive(std::string(message) + " (limit `limits." + std::string(limit) + "`)");
}

// The first column of that name wins. A node without a row type and a missing column end in the
// same internal error.
std::expected<std::size_t, ExecError> position(const program::Program& program, PlanId node, std::string_view name) {
  if (const auto it = program.row_types.find(node); it != program.row_types.end()) {
    const auto& cols = it->second.columns();
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].name.view() == name) return i;
    }
  }
  return std::unexpected(ExecError::internal(node, "no column `" + std::string(name) + "`"));
}

std::expected<ops::OpPtr, ExecError> open_traverse(const ops::SharedProgram& program, PlanId id,
                                                   const ops::CorrEnv& env, ctx::RunCtx& ctx) {
  const auto* t = program->plan->node(id).get<node::Traverse>();
  // The assert is gone in NDEBUG builds and `t` is dereferenced next, so callers must pass the id
  // of a Traverse node.
  assert(t != nullptr && "open_traverse opens Traverse nodes");
  const ir::plan::TraverseSpec& spec = *t->spec;
  const ir::exec::CostLimits& limits = ctx.limits();
  auto key_col = position(*program, t->hierarchy, spec.key.view());
  if (!key_col) return std::unexpected(std::move(key_col).error());
  auto parent_col = position(*program, t->hierarchy, spec.parent.view());
  if (!parent_col) return std::unexpected(std::move(parent_col).error());
  auto start_col = position(*program, t->start, spec.start_key.view());
  if (!start_col) return std::unexpected(std::move(start_col).error());
  const std::optional<collate::Coll> coll = program->key_coll(id, 0);
  const std::string node_text = ir::id::to_string(id);

  std::vector<store::Row> rows;
  {
    auto in = ops::open(program, t->hierarchy, env, ctx);
    if (!in) return std::unexpected(std::move(in).error());
    const std::string what = "hierarchy rows of Traverse " + node_text;
    while (true) {
      auto r = (*in)->next(ctx);
      if (!r) return std::unexpected(std::move(r).error());
      if (!*r) break;
      // Each row is counted before it is stored, so a refused hold stops the reading at that row.
      // The count is given back once the output has been built.
      if (auto h = ctx.hold(1, what); !h) return std::unexpected(std::move(h).error());
      rows.push_back(std::move((*r)->values));
    }
  }
  // A parent value equal to the root marks a top-level row and makes no edge. With root 0, a row
  // whose parent is 0 hangs below nothing, even if some row has the key 0.
  std::optional<NormKey> root;
  if (t->root) {
    eval::Evaluator ev(program);
    auto v = ev.eval(*t->root, eval::RowCtx::none(), ctx);
    if (!v) return std::unexpected(std::move(v).error());
    auto k = norm(*v, coll);
    if (!k) return std::unexpected(std::move(k).error());
    root = std::move(*k);
  }
  std::vector<std::optional<NormKey>> keys;
  keys.reserve(rows.size());
  KeyMap by_key(0, cmp::KeyHash::random());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto k = norm(rows[r][*key_col], coll);
    if (!k) return std::unexpected(std::move(k).error());
    // Must come before the move below, which empties `k`. Rows without a key still get an entry in
    // `keys`, to keep its positions in line with `rows`.
    if (*k) by_key[**k].push_back(r);
    keys.push_back(std::move(*k));
  }
  EdgeMap edges(0, cmp::KeyHash::random());
  const bool down = spec.direction == ir::plan::TraverseDirection::Down;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto p = norm(rows[r][*parent_col], coll);
    if (!p) return std::unexpected(std::move(p).error());
    if (!*p || (root && **p == *root) || !keys[r]) continue;
    // Both directions lead only to keys that some row holds, which the ranking's by_key.at relies
    // on. Downward the target is the row's own key; upward the parent must be looked up first. A
    // downward edge from a parent without a row is harmless, as the walk never stands on that key.
    if (down) {
      edges[**p].push_back(*keys[r]);
    } else if (by_key.contains(**p)) {
      edges[*keys[r]].push_back(**p);
    }
  }
  std::vector<NormKey> starts;
  KeySet start_set(0, cmp::KeyHash::random());
  {
    auto in = ops::open(program, t->start, env, ctx);
    if (!in) return std::unexpected(std::move(in).error());
    while (true) {
      auto r = (*in)->next(ctx);
      if (!r) return std::unexpected(std::move(r).error());
      if (!*r) break;
      const auto& vals = (*r)->values;
      if (*start_col >= vals.size()) continue;
      auto k = norm(vals[*start_col], coll);
      if (!k) return std::unexpected(std::move(k).error());
      // Starts without a key, unknown to the hierarchy or seen before are dropped without an
      // error. The rest keep the order in which they arrived.
      if (!*k || !by_key.contains(**k) || start_set.contains(**k)) continue;
      start_set.insert(**k);
      starts.push_back(std::move(**k));
    }
  }
  // breadth_first counts keys only after taking a step, so with a maximum distance of 0 this is
  // the only check on the number of starts.
  if (starts.size() > limits.max_traverse_nodes) {
    return std::unexpected(
        too_expensive("a hierarchy walk starts from more than " + std::to_string(limits.max_traverse_nodes) + " keys",
                      "max_traverse_nodes"));
  }

  auto walked = breadth_first(edges, starts, start_set, spec, limits, ctx);
  if (!walked) return std::unexpected(std::move(walked).error());
  const DistMap& distances = *walked;

  std::vector<std::pair<std::size_t, std::uint32_t>> picked;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!keys[r]) continue;
    std::optional<std::uint32_t> dist;
    // A kept start is output at 0 even when an edge leads back to it. For A to B to A this gives A
    // 0 and B 1; without keep_start, A comes out with distance 2. Every row sharing a reached key
    // is picked.
    if (spec.keep_start && start_set.contains(*keys[r])) {
      dist = 0;
    } else if (const auto it = distances.find(*keys[r]); it != distances.end()) {
      dist = it->second;
    }
    if (!dist) continue;
    // Tested before adding, so exactly max_traverse_rows rows still pass.
    if (picked.size() >= limits.max_traverse_rows) {
      return std::unexpected(
          too_expensive("a hierarchy walk outputs more than " + std::to_string(limits.max_traverse_rows) + " rows",
                        "max_traverse_rows"));
    }
    picked.emplace_back(r, *dist);
  }

  std::vector<std::int64_t> ranks;
  if (spec.rank) {
    // Ties between siblings are compared case-sensitively when the key has no collation of its
    // own.
    Ranking ranking(program, *spec.rank, *key_col, coll.value_or(collate::Coll(ir::collation::CaseMode::Sensitive)),
                    id);
    auto r = ranking.ranks(Walk{rows, keys, by_key, edges, starts, start_set, distances, spec.keep_start}, picked, ctx);
    if (!r) return std::unexpected(std::move(r).error());
    ranks = std::move(*r);
  }
  store::Rows out = output_rows(rows, picked, spec.rank.has_value(), ranks);
  // The hierarchy rows' count is released before the output is counted, so the two are not charged
  // together.
  ctx.release(rows.size());
  if (auto h = ctx.hold(out.size(), "rows of Traverse " + node_text); !h) return std::unexpected(std::move(h).error());
  return ops::rows_op(std::make_shared<const store::TableRows>(std::move(out)));
}

}  // namespace velid_webdata_residual::traverse
