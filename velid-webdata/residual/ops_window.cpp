// The Window operator: holds the whole input, computes each function over
// the sorted partitions, and hands the rows back in input order with one cell
// per function appended.
#include <cassert>
#include <string>
#include <unordered_map>

#include "velid-webdata/ir/plan.h"
#include "velid-webdata/residual/aggregate.h"
#include "velid-webdata/residual/cmp.h"
#include "velid-webdata/residual/eval.h"
#include "velid-webdata/residual/ops.h"

namespace velid_webdata_residual::ops {

namespace {

namespace node = ir::plan::node;
using error::ExecError;
using ir::id::PlanId;
using ir::value::Value;
using WK = ir::plan::WindowFunc::Kind;

// One row of a partition: its order values, argument values and row index.
struct Rec {
  // One entry per window function, in the functions' order; a function without an argument gets a
  // null here, so that args[f] exists for each f.
  std::vector<Value> args;
  // The position of the row in the input, which leads a value back to its row after the partition
  // has been sorted.
  std::size_t row = 0;
};
using Partition = std::vector<std::pair<std::vector<Value>, Rec>>;

// The first call to next reads the whole input and computes all results; later calls hand out the
// finished rows. input_ doubles as the flag for this: it is non-null until the computation has
// been tried.
class WindowOp final : public Op {
 public:
  WindowOp(SharedProgram program, OpPtr input, PlanId node)
      : program_(std::move(program)),
        input_(std::move(input)),
        node_(node),
        win_(program_->plan->node(node).get<node::Window>()) {}

  Next next(ctx::RunCtx& ctx) override {
    if (input_) {
      auto r = compute(ctx);
      // Dropped on failure as well, so the computation is not tried twice. With output_ cleared, a
      // call after the error reports the end of the rows.
      input_.reset();
      if (!r) {
        output_.clear();
        return std::unexpected(std::move(r).error());
      }
    }
    if (pos_ >= output_.size()) return std::optional<Tup>();
    ctx.release(1);
    buffered_ -= std::min<std::uint64_t>(buffered_, 1);
    return std::optional<Tup>(std::move(output_[pos_++]));
  }
  std::expected<void, ExecError> finish_count(ctx::RunCtx& ctx) override {
    // Once the input has been consumed and dropped there is nothing left to pass the request to.
    if (input_) return input_->finish_count(ctx);
    return {};
  }

 private:
  std::expected<void, ExecError> compute(ctx::RunCtx& ctx) {
    const aggregate::Colls order_colls = sort_colls(*program_, win_->order);
    const std::string what = "rows buffered by Window " + ir::id::to_string(node_);
    // Maps a partition key to its place in parts. With no partition expressions the key is empty
    // for each row, and all rows share one partition.
    std::unordered_map<cmp::KeyList, std::size_t, cmp::KeyHash> index(0, cmp::KeyHash::random());
    std::vector<Partition> parts;
    std::vector<Tup> rows;
    cmp::KeyList norm;
    while (true) {
      auto row = input_->next(ctx);
      if (!row) return std::unexpected(std::move(row).error());
      if (!*row) break;
      if (auto h = ctx.hold(1, what); !h) return h;
      ++buffered_;
      const auto at = eval::RowCtx::of((*row)->values);
      norm.clear();
      for (std::size_t i = 0; i < win_->partition.size(); ++i) {
        auto v = ev_.eval(win_->partition[i].expr, at, ctx);
        if (!v) return std::unexpected(std::move(v).error());
        const std::optional<collate::Coll> coll = program_->key_coll(node_, i);
        auto k = cmp::norm_key(*v, coll ? std::optional(coll->mode()) : std::nullopt, false, true);
        if (!k) return std::unexpected(std::move(k).error());
        // A value without a normalised form becomes a default key part, so such rows are grouped
        // together instead of being left out, as they would be in a join index.
        norm.push_back(k->value_or(cmp::NormKey{}));
      }
      std::vector<Value> order;
      order.reserve(win_->order.size());
      for (const auto& k : win_->order) {
        auto v = ev_.eval(k.expr, at, ctx);
        if (!v) return std::unexpected(std::move(v).error());
        order.push_back(std::move(*v));
      }
      // rows.size() is this row's index, because the row itself is appended only at the end of the
      // loop body.
      Rec rec{{}, rows.size()};
      rec.args.reserve(win_->functions.size());
      for (const auto& f : win_->functions) {
        Value arg;
        if (f.arg) {
          auto v = ev_.eval(*f.arg, at, ctx);
          if (!v) return std::unexpected(std::move(v).error());
          arg = std::move(*v);
        }
        rec.args.push_back(std::move(arg));
      }
      // The key is copied into the map, since norm is cleared and reused for the next row.
      auto [it, fresh] = index.try_emplace(norm, parts.size());
      if (fresh) parts.emplace_back();
      parts[it->second].emplace_back(std::move(order), std::move(rec));
      // Moved last: at refers to the row's values, and the expressions above read them through it.
      rows.push_back(std::move(**row));
    }
    // Indexed by input row, so the order in which partitions are processed does not affect the
    // output order.
    std::vector<std::vector<Value>> results(rows.size());
    for (Partition& part : parts) {
      if (auto r = fill(part, order_colls, results); !r) return r;
    }
    output_.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Tup t = std::move(rows[i]);
      for (Value& v : results[i]) t.values.push_back(std::move(v));
      output_.push_back(std::move(t));
    }
    return {};
  }

  // Sorts one partition and appends each function's value to its rows' results.
  std::expected<void, ExecError> fill(Partition& part, const aggregate::Colls& order_colls,
                                      std::vector<std::vector<Value>>& results) const {
    if (part.size() >= 2) {
      if (auto s = aggregate::sort_by_keys(part, win_->order, order_colls); !s) return s;
    }
    // The start of each record's peer group, and the group's number.
    const std::size_t n = part.size();
    std::vector<std::size_t> group_start(n, 0);
    std::vector<std::size_t> group_no(n, 0);
    // Neighbours are enough to find peers after the sort. Order values 10, 20, 20, 30 give
    // group_start 0, 1, 1, 3 and group_no 0, 1, 1, 2, so Rank yields 1, 2, 2, 4 and DenseRank 1,
    // 2, 2, 3.
    for (std::size_t j = 1; j < n; ++j) {
      auto o = aggregate::cmp_keys(part[j - 1].first, part[j].first, win_->order, order_colls);
      if (!o) return std::unexpected(std::move(o).error());
      const bool peer = *o == cmp::Ordering::Equal;
      group_start[j] = peer ? group_start[j - 1] : j;
      group_no[j] = peer ? group_no[j - 1] : group_no[j - 1] + 1;
    }
    // Each function appends one value to each row of the partition before the next function
    // starts, which keeps the new cells in the functions' order.
    for (std::size_t f = 0; f < win_->functions.size(); ++f) {
      const ir::plan::WindowFunction& fn = win_->functions[f];
      const std::size_t off = fn.func.offset;
      // j is a position in the sorted partition; the record's row index turns it into the input
      // position that results uses.
      const auto put = [&](std::size_t j, Value v) { results[part[j].second.row].push_back(std::move(v)); };
      switch (fn.func.kind) {
        case WK::RowNumber:
          for (std::size_t j = 0; j < n; ++j) put(j, Value::int64(static_cast<std::int64_t>(j + 1)));
          break;
        case WK::Rank:
          for (std::size_t j = 0; j < n; ++j) put(j, Value::int64(static_cast<std::int64_t>(group_start[j] + 1)));
          break;
        case WK::DenseRank:
          for (std::size_t j = 0; j < n; ++j) put(j, Value::int64(static_cast<std::int64_t>(group_no[j] + 1)));
          break;
        case WK::Lag:
          // The test comes before the subtraction because the indices are unsigned. With an offset
          // of 1, the first row of the partition gets null.
          for (std::size_t j = 0; j < n; ++j) put(j, j >= off ? part[j - off].second.args[f] : Value::null());
          break;
        case WK::Lead:
          for (std::size_t j = 0; j < n; ++j) put(j, j + off < n ? part[j + off].second.args[f] : Value::null());
          break;
        case WK::Aggregate: {
          // One accumulator runs through the whole partition without being reset, so the value of
          // a row covers everything from the partition's start to the end of its peer group.
          aggregate::Acc acc(fn.func.aggregate, fn.arg.has_value(), false, std::nullopt);
          std::size_t j = 0;
          while (j < n) {
            std::size_t end = j;
            while (end < n && group_start[end] == group_start[j]) ++end;
            // All peers are added before the value is read, so they share one result. For a sum
            // over arguments 1, 2, 3, 4 where the middle two are peers, the rows get 1, 6, 6, 10.
            for (std::size_t k = j; k < end; ++k) {
              if (auto a = acc.add(part[k].second.args[f], {}); !a) return a;
            }
            auto v = acc.value({}, {});
            if (!v) return std::unexpected(std::move(v).error());
            for (std::size_t k = j; k < end; ++k) put(k, *v);
            j = end;
          }
          break;
        }
      }
    }
    return {};
  }

  SharedProgram program_;
  std::vector<Tup> output_;
  std::size_t pos_ = 0;
  OpPtr input_;
  std::uint64_t buffered_ = 0;
  PlanId node_;
  // Points into the plan held by program_. The constructor reads it through program_, which is
  // declared earlier and thus already set.
  const node::Window* win_;
  eval::Evaluator ev_{program_};
};

}  // namespace

std::expected<OpPtr, ExecError> open_window(const SharedProgram& program, PlanId id, const CorrEnv& env,
                                            ctx::RunCtx& ctx) {
  const auto* w = program->plan->node(id).get<node::Window>();
  assert(w != nullptr && "open_window opens Window nodes");
  auto child = open(program, w->input, env, ctx);
  if (!child) return child;
  return OpPtr(std::make_unique<WindowOp>(program, std::move(*child), id));
}

}  // namespace velid_webdata_residual::ops
