// Joins and expansions: the two operators that combine the rows of two
// sources. A join builds a counting-sorted hash index over its right input
// when preparation found equality keys, and otherwise tries every pair; the
// full condition decides every pair either way.
#include <cassert>
#include <cmath>
#include <string>
#include <unordered_map>

#include "velid-webdata/ir/plan.h"
#include "velid-webdata/residual/cmp.h"
#include "velid-webdata/residual/eval.h"
#include "velid-webdata/residual/ops.h"

namespace velid_webdata_residual::ops {

namespace {

namespace node = ir::plan::node;
using error::ExecError;
using ir::id::PlanId;
using ir::plan::JoinKind;
using ir::value::Value;
using program::KeyClass;

// A null fits no class, so join_key tests for null before it asks. Double also admits integers and
// decimals, while ExactNumber refuses a double: a double met there is a mismatch, which sends the
// join back to scanning instead of to the index.
bool accepts(KeyClass c, Value::Kind k) {
  using K = Value::Kind;
  switch (c) {
    case KeyClass::ExactNumber: return k == K::Int64 || k == K::Decimal;
    case KeyClass::Double: return k == K::Int64 || k == K::Decimal || k == K::Double;
    case KeyClass::String: return k == K::String;
    case KeyClass::Boolean: return k == K::Boolean;
    case KeyClass::Date: return k == K::Date;
    case KeyClass::TimeOfDay: return k == K::TimeOfDay;
    case KeyClass::DateTimeOffset: return k == K::DateTimeOffset;
    case KeyClass::Duration: return k == K::Duration;
    case KeyClass::Guid: return k == K::Guid;
    case KeyClass::Binary: return k == K::Binary;
  }
  return false;
}

// Build rows grouped by key: group g's rows are rows[offsets[g] .. offsets[g+1]),
// in build order.
struct HashIndex {
  // Group numbers are dense and run from 0 in the order the keys are first met, so they index
  // offsets directly. The hash is randomly seeded, and nothing here depends on the map's iteration
  // order.
  std::unordered_map<cmp::KeyList, std::uint32_t, cmp::KeyHash> groups{0, cmp::KeyHash::random()};
  // One entry longer than the number of groups: the last entry is the number of indexed rows, so
  // offsets[g + 1] exists for the last group too.
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> rows;
};

// None when a build row's key does not fit its class: the join then scans.
std::expected<std::optional<HashIndex>, ExecError> build_index(const program::JoinKeys& keys,
                                                               const std::vector<Tup>& build) {
  // A counting sort in two passes. Build keys A, B, A, null give counts {2, 1} and offsets {0, 2,
  // 3}; the second pass then fills rows with {0, 2, 1}, and build row 3 stays out.
  HashIndex index;
  constexpr std::uint32_t kNoGroup = UINT32_MAX;
  std::vector<std::uint32_t> group_of(build.size(), kNoGroup);
  std::vector<std::uint32_t> counts;
  for (std::size_t r = 0; r < build.size(); ++r) {
    auto k = join_key(keys, build[r].values, JoinSide::Right);
    if (!k) return std::unexpected(std::move(k).error());
    // Such a row might still satisfy the full condition, and a lookup would miss it, so a single
    // one gives up the index for the whole build side.
    if (k->mismatch) return std::optional<HashIndex>();
    // A row without a key keeps kNoGroup and joins no group. It remains among the join's build
    // rows, so a Full join still returns it as unmatched.
    if (!k->key) continue;
    auto [it, fresh] = index.groups.try_emplace(std::move(*k->key), static_cast<std::uint32_t>(counts.size()));
    if (fresh) counts.push_back(0);
    ++counts[it->second];
    group_of[r] = it->second;
  }
  index.offsets.assign(counts.size() + 1, 0);
  for (std::size_t g = 0; g < counts.size(); ++g) index.offsets[g + 1] = index.offsets[g] + counts[g];
  index.rows.resize(index.offsets.back());
  // The write position of each group, starting at the group's offset. It is a copy because offsets
  // must keep the starts for later lookups.
  std::vector<std::uint32_t> next(index.offsets.begin(), index.offsets.end() - 1);
  for (std::size_t r = 0; r < build.size(); ++r) {
    if (group_of[r] != kNoGroup) index.rows[next[group_of[r]]++] = static_cast<std::uint32_t>(r);
  }
  return std::optional<HashIndex>(std::move(index));
}

// The right input is read whole on the first call; left rows then pass through one at a time.
// current_, cursor_ and candidates_ keep the place between calls, since one left row can yield
// several pairs. When the left input ends, unmatched_ takes over, and a Full join returns the
// build rows that found no partner.
class JoinOp final : public Op {
 public:
  JoinOp(SharedProgram program, OpPtr left, OpPtr right, PlanId node, const node::Join& join)
      : program_(std::move(program)),
        left_(std::move(left)),
        right_(std::move(right)),
        node_(node),
        condition_(join.on),
        kind_(join.kind) {
    // The parameter has been moved from, hence program_. keys_ points into the program's own table
    // and stays null when no keys were prepared for this node, which makes each left row try all
    // build rows.
    if (const auto it = program_->join_keys.find(node); it != program_->join_keys.end()) keys_ = &it->second;
  }

  Next next(ctx::RunCtx& ctx) override {
    // read_build moves right_ away, so a null right_ means the build side was already taken.
    if (right_) {
      if (auto b = read_build(ctx); !b) return std::unexpected(std::move(b).error());
    }
    while (true) {
      if (unmatched_) {
        if (unmatched_pos_ < unmatched_->size()) return std::optional<Tup>(std::move((*unmatched_)[unmatched_pos_++]));
        return std::optional<Tup>();
      }
      if (!current_) {
        auto row = left_->next(ctx);
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) {
          // Set for every join kind, because it also marks the end of the left input: later calls
          // take the branch above and do not ask left_ again. For kinds other than Full it stays
          // empty.
          unmatched_.emplace();
          if (kind_ == JoinKind::Full) {
            for (std::size_t r = 0; r < build_.size(); ++r) {
              if (!matched_[r]) unmatched_->push_back(pair(nullptr, &build_[r]));
            }
          }
          continue;
        }
        if (auto t = ctx.tick(); !t) return std::unexpected(std::move(t).error());
        // choose reads the row, so it has to run before the row is moved into current_.
        if (auto c = choose(**row); !c) return std::unexpected(std::move(c).error());
        current_ = std::move(**row);
        current_matched_ = false;
      }
      while (cursor_ < candidates_) {
        // cursor_ counts within the group when there is one, otherwise through build_ itself. With
        // offsets {0, 2, 3}, rows {0, 2, 1} and group 0, cursor 1 gives build row 2.
        const std::size_t b = group_ ? index_->rows[index_->offsets[*group_] + cursor_] : cursor_;
        ++cursor_;
        if (auto t = ctx.tick(); !t) return std::unexpected(std::move(t).error());
        auto truth = ev_.truth(condition_, eval::RowCtx::pair(&current_->values, &build_[b].values), ctx);
        if (!truth) return std::unexpected(std::move(truth).error());
        // An unknown truth is no match, the same as false.
        if (*truth != cmp::Truth::True) continue;
        current_matched_ = true;
        matched_[b] = true;
        // One match is enough. Clearing current_ makes the next call fetch a new left row, so a
        // left row comes out at most once.
        if (kind_ == JoinKind::Semi) {
          Tup out = std::move(*current_);
          current_.reset();
          return std::optional<Tup>(std::move(out));
        }
        // One match rules the left row out: current_matched_ is already true, so the code after
        // the loop drops the row.
        if (kind_ == JoinKind::Anti) {
          cursor_ = candidates_;
          break;
        }
        // current_ and cursor_ are kept, so the next call goes on with the candidate after this
        // one.
        return std::optional<Tup>(pair(&*current_, &build_[b]));
      }
      Tup left = std::move(*current_);
      current_.reset();
      if (!current_matched_) {
        if (kind_ == JoinKind::Left || kind_ == JoinKind::Full) return std::optional<Tup>(pair(&left, nullptr));
        if (kind_ == JoinKind::Anti) return std::optional<Tup>(std::move(left));
      }
    }
  }
  std::expected<void, ExecError> finish_count(ctx::RunCtx&) override { return {}; }

  // The two-cell row of a pair; the left row's side information goes with it.
  static Tup pair(const Tup* left, const Tup* build) {
    Tup out;
    out.values.reserve(2);
    out.values.push_back(left ? Value::row(left->values) : Value::null());
    out.values.push_back(build ? Value::row(build->values) : Value::null());
    // Copied, not moved, because the same left row may be paired again.
    if (left && left->meta) out.meta = std::make_unique<Meta>(*left->meta);
    return out;
  }

 private:
  std::expected<void, ExecError> read_build(ctx::RunCtx& ctx) {
    // Held in a local, so the right operator is destroyed when this function returns and right_ is
    // null from here on.
    OpPtr right = std::move(right_);
    const std::string what = "the build side of Join " + ir::id::to_string(node_);
    while (true) {
      auto row = right->next(ctx);
      if (!row) return std::unexpected(std::move(row).error());
      if (!*row) break;
      if (auto h = ctx.hold(1, what); !h) return h;
      build_.push_back(std::move(**row));
    }
    // Indexed by build position, not by place in a group, so it serves scans and index lookups
    // alike.
    matched_.assign(build_.size(), false);
    if (keys_ != nullptr) {
      auto index = build_index(*keys_, build_);
      if (!index) return std::unexpected(std::move(index).error());
      index_ = std::move(*index);
    }
    return {};
  }
  // The candidates of a new left row.
  std::expected<void, ExecError> choose(const Tup& left) {
    // Without an index, or when the left key does not fit its class, the candidates are all build
    // rows. A key with a null part, or one that no group has, leaves none. Otherwise they are the
    // rows of the one matching group.
    cursor_ = 0;
    group_.reset();
    candidates_ = build_.size();
    if (!index_) return {};
    auto k = join_key(*keys_, left.values, JoinSide::Left);
    if (!k) return std::unexpected(std::move(k).error());
    if (k->mismatch) return {};
    candidates_ = 0;
    if (!k->key) return {};
    const auto it = index_->groups.find(*k->key);
    if (it == index_->groups.end()) return {};
    group_ = it->second;
    candidates_ = index_->offsets[it->second + 1] - index_->offsets[it->second];
    return {};
  }

  SharedProgram program_;
  std::vector<Tup> build_;
  std::vector<bool> matched_;
  const program::JoinKeys* keys_ = nullptr;
  std::optional<HashIndex> index_;
  std::optional<std::uint32_t> group_;
  OpPtr left_;
  OpPtr right_;
  std::optional<Tup> current_;
  std::size_t cursor_ = 0;
  std::size_t candidates_ = 0;
  std::optional<std::vector<Tup>> unmatched_;
  std::size_t unmatched_pos_ = 0;
  PlanId node_;
  ir::id::ExprId condition_;
  bool current_matched_ = false;
  JoinKind kind_;
  // Initialised from program_, which therefore has to be declared before it.
  eval::Evaluator ev_{program_};
};

// Runs the nested plan anew for each outer row and appends the outcome as one cell: a row or null
// for a single-valued navigation, a collection of rows otherwise. An outer row without related
// rows is still returned.
class ExpandOp final : public Op {
 public:
  ExpandOp(CorrEnv env, OpPtr child, SharedProgram program, PlanId node, const node::Expand& x)
      : env_(std::move(env)),
        child_(std::move(child)),
        program_(std::move(program)),
        node_(node),
        expand_(x.id),
        nested_(x.inner),
        single_(x.nav->cardinality == ir::source::Cardinality::One) {}

  Next next(ctx::RunCtx& ctx) override {
    auto row = child_->next(ctx);
    if (!row || !*row) return row;
    Tup& parent = **row;
    const auto corr = program_->correlations.find(nested_);
    if (corr == program_->correlations.end()) {
      return std::unexpected(ExecError::internal(node_, "expand correlation was not prepared"));
    }
    auto related = eval::correlated_rows(*program_, nested_, corr->second, parent.values, ctx);
    if (!related) return std::unexpected(std::move(related).error());
    // The related rows are bound to the correlation's leaf in a copy of env_, so the bindings of
    // one outer row do not reach the next.
    auto op = open(program_, nested_, CorrEnv(env_).with(corr->second.leaf, std::move(*related)), ctx);
    if (!op) return std::unexpected(std::move(op).error());
    std::vector<Tup> nested;
    const std::string what = "nested rows of Expand " + ir::id::to_string(node_);
    while (true) {
      auto t = (*op)->next(ctx);
      if (!t) return std::unexpected(std::move(t).error());
      if (!*t) break;
      if (auto h = ctx.hold(1, what); !h) return std::unexpected(std::move(h).error());
      nested.push_back(std::move(**t));
    }
    op->reset();
    std::vector<ctx::ExpandEntry> counts;
    if (const auto c = program_->expand_counts.find(nested_); c != program_->expand_counts.end()) {
      if (const auto total = ctx.counts().find(c->second); total != ctx.counts().end()) {
        counts.push_back({{}, expand_, total->second});
        // Erased so that the total of this outer row cannot be taken for that of the next one.
        ctx.counts().erase(total);
      }
    }
    Value cell;
    if (single_) {
      if (nested.size() > 1) {
        return std::unexpected(ExecError::eval("Expand " + ir::id::to_string(node_) +
                                               " of a single-valued navigation found " + std::to_string(nested.size()) +
                                               " related rows"));
      }
      if (nested.size() == 1) {
        lift_counts(counts, std::move(nested[0].meta), 0);
        cell = Value::row(std::move(nested[0].values));
      }
    } else {
      std::vector<std::vector<Value>> rows;
      rows.reserve(nested.size());
      for (std::size_t k = 0; k < nested.size(); ++k) {
        // Counts found on a nested row are passed up together with k, the row's position in the
        // collection.
        lift_counts(counts, std::move(nested[k].meta), k);
        rows.push_back(std::move(nested[k].values));
      }
      cell = Value::rows(std::move(rows));
    }
    // The nested rows now live in the parent's cell, so the holds taken one by one above are given
    // back together.
    ctx.release(nested.size());
    parent.values.push_back(std::move(cell));
    if (!counts.empty()) {
      if (!parent.meta) parent.meta = std::make_unique<Meta>();
      for (auto& e : counts) parent.meta->counts.push_back(std::move(e));
    }
    return row;
  }
  std::expected<void, ExecError> finish_count(ctx::RunCtx& ctx) override { return child_->finish_count(ctx); }

 private:
  CorrEnv env_;
  OpPtr child_;
  SharedProgram program_;
  PlanId node_;
  ir::plan::ExpandId expand_;
  PlanId nested_;
  bool single_;
};

}  // namespace

// Has three outcomes: a mismatch, no key because some part has no normalised form, or a key with
// one part per key column. Both sides of a join build their keys here, from the same classes and
// collations, so that they can be compared.
std::expected<JoinKey, ExecError> join_key(const program::JoinKeys& keys, const std::vector<Value>& row,
                                           JoinSide side) {
  const std::vector<std::size_t>& at = side == JoinSide::Left ? keys.left : keys.right;
  JoinKey out;
  cmp::KeyList parts;
  parts.reserve(at.size());
  bool null_part = false;
  for (std::size_t k = 0; k < at.size(); ++k) {
    static const Value kNull;
    // A row too short for a key position reads as null there.
    const Value& v = at[k] < row.size() ? row[at[k]] : kNull;
    if (!v.is_null() && !accepts(keys.classes[k], v.kind())) {
      out.mismatch = true;
      return out;
    }
    const std::optional<collate::Coll>& coll = k < keys.colls.size() ? keys.colls[k] : std::nullopt;
    auto n =
        cmp::norm_key(v, coll ? std::optional(coll->mode()) : std::nullopt, keys.classes[k] == KeyClass::Double, false);
    if (!n) return std::unexpected(std::move(n).error());
    // The loop goes on after a null part, so a later column that does not fit its class is still
    // reported: a null followed by a misfit is a mismatch, not a missing key.
    if (!*n) {
      null_part = true;
      continue;
    }
    parts.push_back(std::move(**n));
  }
  if (!null_part) out.key = std::move(parts);
  return out;
}

// Nothing is pulled from the two inputs here: the join reads its build side on the first call to
// next.
std::expected<OpPtr, ExecError> open_join(const SharedProgram& program, PlanId id, const CorrEnv& env,
                                          ctx::RunCtx& ctx) {
  const auto* j = program->plan->node(id).get<node::Join>();
  assert(j != nullptr && "open_join opens Join nodes");
  auto left = open(program, j->left, env, ctx);
  if (!left) return left;
  auto right = open(program, j->right, env, ctx);
  if (!right) return right;
  return OpPtr(std::make_unique<JoinOp>(program, std::move(*left), std::move(*right), id, *j));
}

std::expected<OpPtr, ExecError> open_expand(const SharedProgram& program, PlanId id, const CorrEnv& env,
                                            ctx::RunCtx& ctx) {
  const auto* x = program->plan->node(id).get<node::Expand>();
  assert(x != nullptr && "open_expand opens Expand nodes");
  auto child = open(program, x->outer, env, ctx);
  if (!child) return child;
  return OpPtr(std::make_unique<ExpandOp>(env, std::move(*child), program, id, *x));
}

}  // namespace velid_webdata_residual::ops
