#include "velid-webdata/residual/ops.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <span>
#include <string>

#include "velid-webdata/ir/plan.h"
#include "velid-webdata/residual/aggregate.h"
#include "velid-webdata/residual/eval.h"
#include "velid-webdata/residual/predicate.h"
#include "velid-webdata/residual/traverse.h"

namespace velid_webdata_residual::ops {

namespace {

namespace node = ir::plan::node;
using error::ExecError;
using ir::id::PlanId;
using ir::plan::PlanNode;
using ir::value::Value;
using NK = PlanNode::Kind;

// Prepared plans reference only their own nodes (`at` asserts it).
const PlanNode& node_of(const program::Program& p, PlanId id) { return p.plan->node(id); }

// Rows read where they are stored, with their index: operators that read
// fields of a row, or keep few of the rows they see, copy only what they keep.
class StoredLeaf {
 public:
  // The next row (none at the end) and its index.
  virtual std::expected<const std::vector<ir::value::Value>*, ExecError> next_stored(ctx::RunCtx& ctx,
                                                                                     std::size_t& index) = 0;
  // The side information of the stored row at `index`.
  virtual std::unique_ptr<Meta> meta_of(std::size_t index) const = 0;

 protected:
  StoredLeaf() = default;
  StoredLeaf(const StoredLeaf&) = default;
  StoredLeaf& operator=(const StoredLeaf&) = default;
  ~StoredLeaf() = default;
};

// The op's rows where they are stored, when it hands them out so: a stored
// leaf, or a count over one; else none.
StoredLeaf* stored_leaf(Op* op);

class RowsOp final : public Op, public StoredLeaf {
 public:
  RowsOp(ctx::SharedRows rows, RowIndexes items, std::shared_ptr<const ctx::ExpandCounts> counts)
      : rows_(std::move(rows)), items_(std::move(items)), counts_(std::move(counts)) {}

  // A Filter straight over stored rows is tested on each row where it is
  // stored, so only the rows it keeps are copied out. Filters added later
  // sit above the earlier ones and see only the rows those kept.
  void add_filter(SharedProgram program, ir::id::ExprId predicate) {
    filters_.push_back(std::make_unique<StoredFilter>(std::move(program), predicate));
    for (const std::size_t c : filters_.back()->predicate.text_columns()) {
      if (std::find(text_columns_.begin(), text_columns_.end(), c) == text_columns_.end()) text_columns_.push_back(c);
    }
  }

  // The next stored row the filters keep, where it is stored (none at the
  // end), and its index: operators that read fields of a row, or keep few of
  // the rows they see, copy only what they keep.
  std::expected<const std::vector<ir::value::Value>*, ExecError> next_stored(ctx::RunCtx& ctx,
                                                                             std::size_t& index) override {
    while (true) {
      if (auto t = ctx.tick(); !t) return std::unexpected(std::move(t).error());
      index = pos_;
      if (items_) {
        if (pos_ >= items_->size()) return nullptr;
        index = (*items_)[pos_];
      }
      ++pos_;
      if (!rows_ || index >= rows_->size()) return nullptr;
      if (index - leaf_first_ >= leaf_.size()) leaf_ = rows_->leaf_at(index, leaf_first_);
      if (!items_) prefetch_ahead(index - leaf_first_);
      const std::vector<ir::value::Value>& stored = leaf_[index - leaf_first_];
      auto kept = keeps(stored, ctx);
      if (!kept) return std::unexpected(std::move(kept).error());
      if (*kept) return &stored;
    }
  }
  // The side information of the stored row at `index`: its bound counts.
  std::unique_ptr<Meta> meta_of(std::size_t index) const override {
    if (counts_) {
      if (const auto it = counts_->find(index); it != counts_->end()) {
        return std::make_unique<Meta>(Meta{it->second, std::nullopt});
      }
    }
    return nullptr;
  }

  Next next(ctx::RunCtx& ctx) override {
    std::size_t index = 0;
    auto stored = next_stored(ctx, index);
    if (!stored) return std::unexpected(std::move(stored).error());
    if (*stored == nullptr) return std::optional<Tup>();
    Tup t{**stored, nullptr};
    t.meta = meta_of(index);
    return std::optional<Tup>(std::move(t));
  }
  std::expected<void, ExecError> finish_count(ctx::RunCtx&) override { return {}; }

  // Reads the rows in `order` (the positions of every stored row) instead of
  // their stored order; only a leaf that lists no rows and has read none can.
  bool read_in(RowIndexes order) {
    if (items_ || pos_ != 0 || !rows_ || !order || order->size() != rows_->size()) return false;
    items_ = std::move(order);
    return true;
  }
  bool filtered() const { return !filters_.empty(); }
  std::uint64_t stamp() const { return rows_ ? rows_->stamp() : 0; }
  // Passes over up to `n` of the listed rows still to read, unread and
  // untested; gives how many.
  std::uint64_t pass(std::uint64_t n) {
    if (!items_) return 0;
    const std::uint64_t k = std::min<std::uint64_t>(n, items_->size() - pos_);
    pos_ += static_cast<std::size_t>(k);
    return k;
  }
  // Moves past the leading listed rows still to read for which `before`
  // says true, by binary search: the caller knows they lead. A row `before`
  // cannot judge (none) leaves the position where it was.
  template <class Before>
  void seek(Before before) {
    if (!items_) return;
    bool unsure = false;
    const auto first = items_->begin() + static_cast<std::ptrdiff_t>(pos_);
    const auto at = std::partition_point(first, items_->end(), [&](std::size_t i) {
      if (unsure) return false;
      const std::optional<bool> b = before((*rows_)[i]);
      if (!b) unsure = true;
      return b.value_or(false);
    });
    if (!unsure) pos_ = static_cast<std::size_t>(at - items_->begin());
  }

 private:
  // The evaluator refers to the program it holds, so each filter stays where
  // it was made.
  struct StoredFilter {
    StoredFilter(SharedProgram p, ir::id::ExprId e) : program(std::move(p)), predicate(*program, e) {}
    SharedProgram program;
    predicate::Predicate predicate;
    eval::Evaluator ev{program};
  };

  // Each stored row holds its values in memory of its own, so a scan in
  // order waits on memory at every row: the first lines of the values of a
  // row a few ahead are fetched into the cache while this one is tested.
  // (Fetching every text too, or rows further ahead, made reads slower; the
  // texts the filters compare are fetched a row ahead.) The
  // addresses are computed as integers: a fetch past a short row's end is
  // harmless, arithmetic on its pointer would not be. Inlined where it is
  // called: as a function of its own it returns nothing and changes nothing,
  // and the compiler drops the call.
  [[gnu::always_inline]] void prefetch_ahead(std::size_t at) const {
    constexpr std::size_t kAhead = 3;
    constexpr std::uintptr_t kLine = 64;
    constexpr std::uintptr_t kLines = 4;  // fixed, so the loop is unrolled
    if (leaf_.size() - at <= kAhead || leaf_[at + kAhead].empty()) return;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    const auto first = reinterpret_cast<std::uintptr_t>(leaf_[at + kAhead].data());
    for (std::uintptr_t k = 0; k < kLines; ++k) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
      __builtin_prefetch(reinterpret_cast<const void*>(first + k * kLine));
    }
    // A text a filter compares is held apart from its row: it is fetched
    // once the row's values, asked for a little earlier, have come.
    constexpr std::size_t kTextAhead = 1;
    if (text_columns_.empty() || leaf_.size() - at <= kTextAhead) return;
    const store::Row& row = leaf_[at + kTextAhead];
    for (const std::size_t c : text_columns_) {
      if (c < row.size() && row[c].kind() == ir::value::Value::Kind::String) {
        // The text's address only: nothing is read through it here.
        __builtin_prefetch(&row[c].as_string().str());
      }
    }
  }

  std::expected<bool, ExecError> keeps(const std::vector<ir::value::Value>& row, ctx::RunCtx& ctx) const {
    for (const auto& f : filters_) {
      auto keep = f->predicate.test(row, f->ev, ctx);
      if (!keep) return std::unexpected(std::move(keep).error());
      if (*keep != cmp::Truth::True) return false;
    }
    return true;
  }

  ctx::SharedRows rows_;
  // The stored leaf the last row came from, and its first row's index.
  std::span<const store::Row> leaf_;
  std::size_t leaf_first_ = 0;
  RowIndexes items_;
  std::size_t pos_ = 0;
  std::shared_ptr<const ctx::ExpandCounts> counts_;
  std::vector<std::unique_ptr<StoredFilter>> filters_;
  std::vector<std::size_t> text_columns_;
};

class StreamOp final : public Op {
 public:
  StreamOp(ir::plan::InputId input, PlanId node) : input_(input), node_(node) {}
  Next next(ctx::RunCtx& ctx) override {
    if (auto t = ctx.tick(); !t) return std::unexpected(std::move(t).error());
    auto row = ctx.next_streamed(input_, node_);
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::optional<Tup>();
    return std::optional<Tup>(Tup{std::move(**row), nullptr});
  }
  std::expected<void, ExecError> finish_count(ctx::RunCtx&) override { return {}; }

 private:
  ir::plan::InputId input_;
  PlanId node_;
};

class FilterOp final : public Op {
 public:
  FilterOp(OpPtr child, SharedProgram program, ir::id::ExprId predicate)
      : child_(std::move(child)), program_(std::move(program)), predicate_(*program_, predicate) {}
  Next next(ctx::RunCtx& ctx) override {
    while (true) {
      auto row = child_->next(ctx);
      if (!row || !*row) return row;
      auto keep = predicate_.test((*row)->values, ev_, ctx);
      if (!keep) return std::unexpected(std::move(keep).error());
      if (*keep == cmp::Truth::True) return row;
    }
  }
  std::expected<void, ExecError> finish_count(ctx::RunCtx& ctx) override { return child_->finish_count(ctx); }

 private:
  OpPtr child_;
  SharedProgram program_;
  predicate::Predicate predicate_;
  eval::Evaluator ev_{program_};
};

class ProjectOp final : public Op {
 public:
  ProjectOp(std::vector<ir::id::ExprId> exprs, OpPtr child, SharedProgram program)
      : exprs_(std::move(exprs)),
        child_(std::move(child)),
        stored_(stored_leaf(child_.get())),
        program_(std::move(program)) {}
  Next next(ctx::RunCtx& ctx) override {
    if (stored_ != nullptr) return next_stored(ctx);
    auto row = child_->next(ctx);
    if (!row || !*row) return row;
    Tup out{{}, std::move((*row)->meta)};
    out.values.reserve(exprs_.size());
    const auto at = eval::RowCtx::of((*row)->values);
    for (const ir::id::ExprId e : exprs_) {
      auto v = ev_.eval(e, at, ctx);
      if (!v) return std::unexpected(std::move(v).error());
      out.values.push_back(std::move(*v));
    }
    return std::optional<Tup>(std::move(out));
  }
  std::expected<void, ExecError> finish_count(ctx::RunCtx& ctx) override { return child_->finish_count(ctx); }

 private:
  // The items are computed from the stored row itself, not from a copy.
  Next next_stored(ctx::RunCtx& ctx) {
    std::size_t index = 0;
    auto row = stored_->next_stored(ctx, index);
    if (!row) return std::unexpected(std::move(row).error());
    if (*row == nullptr) return std::optional<Tup>();
    Tup out;
    out.meta = stored_->meta_of(index);
    out.values.reserve(exprs_.size());
    const auto at = eval::RowCtx::of(**row);
    for (const ir::id::ExprId e : exprs_) {
      auto v = ev_.eval(e, at, ctx);
      if (!v) return std::unexpected(std::move(v).error());
      out.values.push_back(std::move(*v));
    }
    return std::optional<Tup>(std::move(out));
  }

  std::vector<ir::id::ExprId> exprs_;
  OpPtr child_;
  StoredLeaf* stored_;
  SharedProgram program_;
  eval::Evaluator ev_{program_};
};

class UnionOp final : public Op {
 public:
  UnionOp(std::vector<PlanId> inputs, CorrEnv env, SharedProgram program)
      : inputs_(std::move(inputs)), env_(std::move(env)), program_(std::move(program)) {}
  Next next(ctx::RunCtx& ctx) override {
    while (true) {
      if (current_) {
        auto row = current_->next(ctx);
        if (!row || *row) return row;
        current_.reset();
        continue;
      }
      if (next_input_ >= inputs_.size()) return std::optional<Tup>();
      auto op = open(program_, inputs_[next_input_], env_, ctx);
      if (!op) return std::unexpected(std::move(op).error());
      ++next_input_;
      current_ = std::move(*op);
    }
  }
  // Exact Counts may lie in inputs not read yet: they are opened and finished too.
  std::expected<void, ExecError> finish_count(ctx::RunCtx& ctx) override {
    while (true) {
      if (current_) {
        if (auto f = current_->finish_count(ctx); !f) return f;
        current_.reset();
      }
      if (next_input_ >= inputs_.size()) return {};
      auto op = open(program_, inputs_[next_input_], env_, ctx);
      if (!op) return std::unexpected(std::move(op).error());
      ++next_input_;
      current_ = std::move(*op);
    }
  }

 private:
  std::vector<PlanId> inputs_;
  CorrEnv env_;
  SharedProgram program_;
  std::size_t next_input_ = 0;
  OpPtr current_;
};

class CountOp final : public Op, public StoredLeaf {
 public:
  CountOp(OpPtr child, PlanId node, bool record)
      : child_(std::move(child)), stored_(stored_leaf(child_.get())), node_(node), record_(record) {}
  // Counting rows that stay where they are stored, when the child's do.
  StoredLeaf* stored() { return stored_ != nullptr ? this : nullptr; }
  std::expected<const std::vector<ir::value::Value>*, ExecError> next_stored(ctx::RunCtx& ctx,
                                                                             std::size_t& index) override {
    if (done_) return nullptr;
    auto row = stored_->next_stored(ctx, index);
    if (!row) return row;
    if (*row != nullptr) {
      ++count_;
      return row;
    }
    end(ctx);
    return row;
  }
  std::unique_ptr<Meta> meta_of(std::size_t index) const override { return stored_->meta_of(index); }
  Next next(ctx::RunCtx& ctx) override {
    if (done_) return std::optional<Tup>();
    auto row = child_->next(ctx);
    if (!row) return row;
    if (*row) {
      ++count_;
      return row;
    }
    end(ctx);
    return row;
  }
  std::expected<void, ExecError> finish_count(ctx::RunCtx& ctx) override {
    if (!record_ || done_) return {};
    while (true) {
      auto row = child_->next(ctx);
      if (!row) return std::unexpected(std::move(row).error());
      if (!*row) break;
      ++count_;
    }
    end(ctx);
    return {};
  }

 private:
  void end(ctx::RunCtx& ctx) {
    done_ = true;
    if (record_) ctx.counts().insert_or_assign(node_, count_);
  }
  OpPtr child_;
  StoredLeaf* stored_;
  std::uint64_t count_ = 0;
  PlanId node_;
  bool record_;
  bool done_ = false;
};

StoredLeaf* stored_leaf(Op* op) {
  if (auto* rows = dynamic_cast<RowsOp*>(op)) return rows;
  if (auto* count = dynamic_cast<CountOp*>(op)) return count->stored();
  return nullptr;
}

class SortOp final : public Op {
 public:
  SortOp(std::optional<std::uint64_t> limit, aggregate::Colls colls, SharedProgram program, OpPtr child, PlanId node,
         bool keep_keys)
      : limit_(limit),
        colls_(std::move(colls)),
        program_(std::move(program)),
        child_(std::move(child)),
        stored_(stored_leaf(child_.get())),
        node_(node),
        keep_keys_(keep_keys),
        keys_(&program_->plan->node(node).get<node::Sort>()->keys),
        scratch_(keys_->size()) {
    refs_.reserve(keys_->size());
    // A key that is a top-level column is read where the row holds it.
    columns_.reserve(keys_->size());
    for (const auto& k : *keys_) {
      std::optional<std::size_t> column;
      const ir::expr::Expr& e = program_->plan->arena().get(k.expr);
      const auto& paths = program_->paths;
      if (e.kind() == ir::expr::Expr::Kind::Field && k.expr.value < paths.size() && paths[k.expr.value]) {
        const program::FieldPath& f = *paths[k.expr.value];
        if (f.kind == program::FieldPath::Kind::RowPath && f.positions.size() == 1) column = f.positions[0];
      }
      columns_.push_back(column);
    }
  }

  Next next(ctx::RunCtx& ctx) override {
    if (ordered_ != nullptr) return next_ordered(ctx);
    if (child_) {
      if (auto r = read_all(ctx); !r) return std::unexpected(std::move(r).error());
    }
    if (pos_ >= sorted_.size()) return std::optional<Tup>();
    auto& [keys, tup] = sorted_[pos_++];
    release(ctx, 1);
    if (keep_keys_) {
      if (!tup.meta) tup.meta = std::make_unique<Meta>();
      tup.meta->keys = std::move(keys);
    }
    return std::optional<Tup>(std::move(tup));
  }
  std::expected<void, ExecError> finish_count(ctx::RunCtx& ctx) override {
    if (child_) return child_->finish_count(ctx);
    return {};
  }

  // Each key's column in the input rows, when the key is a top-level column.
  const std::vector<std::optional<std::size_t>>& columns() const { return columns_; }
  const std::vector<ir::plan::SortKey>& keys() const { return *keys_; }
  // Reads the rows in order from `rows`, the stored leaf below, which lists
  // them in a kept order of the table: nothing is buffered or sorted.
  void read_ordered(RowsOp* rows) { ordered_ = rows; }
  RowsOp* ordered() const { return ordered_; }
  // In order: moves to the first row whose keys come after `after`.
  void seek_after(const std::vector<Value>& after, const aggregate::Colls& colls) {
    if (ordered_ == nullptr || after.size() != keys_->size() || colls.size() != keys_->size()) return;
    ordered_->seek([&](const store::Row& row) -> std::optional<bool> {
      for (std::size_t i = 0; i < keys_->size(); ++i) {
        auto o = aggregate::cmp_key(row[*columns_[i]], after[i], (*keys_)[i], colls[i]);
        if (!o) return std::nullopt;
        if (*o != cmp::Ordering::Equal) return *o == cmp::Ordering::Less;
      }
      return true;
    });
  }
  // In order and unfiltered: passes over up to `n` rows unread; gives how many.
  std::uint64_t pass(std::uint64_t n) {
    if (ordered_ == nullptr || ordered_->filtered()) return 0;
    return ordered_->pass(n);
  }

 private:
  Next next_ordered(ctx::RunCtx& ctx) {
    std::size_t index = 0;
    auto r = ordered_->next_stored(ctx, index);
    if (!r) return std::unexpected(std::move(r).error());
    if (*r == nullptr) return std::optional<Tup>();
    const std::vector<Value>& row = **r;
    Tup t{row, ordered_->meta_of(index)};
    if (keep_keys_) {
      std::vector<Value> keys;
      keys.reserve(columns_.size());
      for (const auto& c : columns_) keys.push_back(row[*c]);
      if (!t.meta) t.meta = std::make_unique<Meta>();
      t.meta->keys = std::move(keys);
    }
    return std::optional<Tup>(std::move(t));
  }
  void release(ctx::RunCtx& ctx, std::uint64_t n) {
    ctx.release(n);
    held_ -= std::min(held_, n);
  }
  // Sorts the buffer and keeps the first `k` rows.
  std::expected<void, ExecError> compact(ctx::RunCtx& ctx, std::uint64_t k) {
    if (auto s = aggregate::sort_by_keys(sorted_, *keys_, colls_); !s) return s;
    if (sorted_.size() > k) {
      release(ctx, sorted_.size() - k);
      sorted_.resize(k);
    }
    // The first k rows are now in order, and the k-th bounds what can still enter.
    full_ = k > 0 && sorted_.size() == k;
    return {};
  }
  // A row whose keys do not come before the k-th kept row's cannot enter the
  // first k (the sort is stable: an equal later row comes after it). A
  // comparison that fails is left to the sort, which reports it.
  bool cannot_enter() const {
    if (!full_ || !limit_) return false;
    const std::vector<Value>& last = sorted_[*limit_ - 1].first;
    for (std::size_t i = 0; i < refs_.size(); ++i) {
      auto o = aggregate::cmp_key(*refs_[i], last[i], (*keys_)[i], colls_[i]);
      if (!o) return false;
      if (*o != cmp::Ordering::Equal) return *o == cmp::Ordering::Greater;
    }
    return true;
  }
  // The row's sort keys where they are held, or computed into `scratch_`.
  std::expected<void, ExecError> key_refs(const std::vector<Value>& row, ctx::RunCtx& ctx) {
    refs_.clear();
    const auto at = eval::RowCtx::of(row);
    for (std::size_t i = 0; i < keys_->size(); ++i) {
      if (const std::optional<std::size_t> c = columns_[i]; c && *c < row.size()) {
        refs_.push_back(&row[*c]);
        continue;
      }
      auto v = ev_.eval_ref((*keys_)[i].expr, at, ctx, scratch_[i]);
      if (!v) return std::unexpected(std::move(v).error());
      refs_.push_back(*v);
    }
    return {};
  }
  // Rows of a stored leaf are looked at where they are stored and copied only
  // when they enter the buffer.
  std::expected<void, ExecError> read_all(ctx::RunCtx& ctx) {
    const std::string what = "rows buffered by Sort " + ir::id::to_string(node_);
    const std::optional<std::uint64_t> high =
        limit_ && *limit_ <= UINT64_MAX / 2 ? std::optional(std::max<std::uint64_t>(2 * *limit_, 1)) : std::nullopt;
    while (true) {
      std::optional<Tup> pulled;
      const std::vector<Value>* row = nullptr;
      std::size_t index = 0;
      if (stored_ != nullptr) {
        auto r = stored_->next_stored(ctx, index);
        if (!r) return std::unexpected(std::move(r).error());
        row = *r;
      } else {
        auto r = child_->next(ctx);
        if (!r) return std::unexpected(std::move(r).error());
        if (*r) {
          pulled = std::move(**r);
          row = &pulled->values;
        }
      }
      if (row == nullptr) break;
      if (auto h = ctx.hold(1, what); !h) return h;
      ++held_;
      if (auto k = key_refs(*row, ctx); !k) return k;
      if (cannot_enter()) {
        release(ctx, 1);
        continue;
      }
      std::vector<Value> keys;
      keys.reserve(refs_.size());
      for (const Value* v : refs_) keys.push_back(*v);
      if (!pulled) {
        pulled.emplace(Tup{*row, nullptr});
        pulled->meta = stored_->meta_of(index);
      }
      sorted_.emplace_back(std::move(keys), std::move(*pulled));
      if (high && sorted_.size() >= *high) {
        if (auto c = compact(ctx, *limit_); !c) return c;
      }
    }
    if (auto c = compact(ctx, limit_.value_or(UINT64_MAX)); !c) return c;
    stored_ = nullptr;
    child_.reset();
    return {};
  }

  std::optional<std::uint64_t> limit_;
  aggregate::Colls colls_;
  SharedProgram program_;
  std::vector<std::pair<std::vector<Value>, Tup>> sorted_;
  std::size_t pos_ = 0;
  OpPtr child_;
  StoredLeaf* stored_;
  std::uint64_t held_ = 0;
  bool full_ = false;
  PlanId node_;
  bool keep_keys_;
  const std::vector<ir::plan::SortKey>* keys_;
  eval::Evaluator ev_{program_};
  std::vector<std::optional<Value>> scratch_;
  std::vector<const Value*> refs_;
  std::vector<std::optional<std::size_t>> columns_;
  RowsOp* ordered_ = nullptr;  // the child, when it lists its rows in order
};

struct Keyset {
  PlanId sort;
  aggregate::Colls colls;
  std::optional<std::vector<Value>> after;
};

class PageOp final : public Op {
 public:
  PageOp(std::optional<std::uint64_t> take, std::optional<Keyset> keyset, OpPtr child, SharedProgram program,
         std::uint64_t skip, bool finish)
      : take_(take),
        keyset_(std::move(keyset)),
        child_(std::move(child)),
        program_(std::move(program)),
        skip_(skip),
        finish_(finish) {
    auto* sort = dynamic_cast<SortOp*>(child_.get());
    if (sort != nullptr && sort->ordered() != nullptr) ordered_ = sort;
  }

  Next next(ctx::RunCtx& ctx) override {
    if (done_) return std::optional<Tup>();
    if (take_ && emitted_ >= *take_) {
      done_ = true;
      if (finish_) {
        if (auto f = child_->finish_count(ctx); !f) return std::unexpected(std::move(f).error());
      }
      return std::optional<Tup>();
    }
    // Over a kept order the page starts where the token's row was, or
    // passes over the skipped rows without reading them.
    if (ordered_ != nullptr && !started_) {
      if (keyset_ && keyset_->after) ordered_->seek_after(*keyset_->after, keyset_->colls);
      if (skipped_ < skip_) skipped_ += ordered_->pass(skip_ - skipped_);
    }
    started_ = true;
    while (true) {
      auto row = child_->next(ctx);
      if (!row) return row;
      if (!*row) {
        done_ = true;
        return row;
      }
      if (keyset_ && keyset_->after && !past_) {
        const Tup& t = **row;
        if (!t.meta || !t.meta->keys)
          return std::unexpected(ExecError::internal(keyset_->sort, "sorted row without its keys"));
        const auto* sort = program_->plan->node(keyset_->sort).get<node::Sort>();
        if (sort == nullptr) return std::unexpected(ExecError::internal(keyset_->sort, "not a Sort"));
        auto o = aggregate::cmp_keys(*t.meta->keys, *keyset_->after, sort->keys, keyset_->colls);
        if (!o) return std::unexpected(std::move(o).error());
        if (*o != cmp::Ordering::Greater) continue;
        past_ = true;
      }
      if (skipped_ < skip_) {
        ++skipped_;
        continue;
      }
      ++emitted_;
      return row;
    }
  }
  std::expected<void, ExecError> finish_count(ctx::RunCtx& ctx) override {
    done_ = true;
    return child_->finish_count(ctx);
  }

 private:
  std::optional<std::uint64_t> take_;
  std::optional<Keyset> keyset_;
  OpPtr child_;
  SharedProgram program_;
  std::uint64_t skip_;
  std::uint64_t skipped_ = 0;
  std::uint64_t emitted_ = 0;
  bool finish_;
  bool past_ = false;
  bool done_ = false;
  bool started_ = false;
  SortOp* ordered_ = nullptr;  // the child, when it reads a kept order
};

ExecError not_yet(std::string_view kind) {
  return ExecError::unsupported("the residual executor cannot run " + std::string(kind) + " yet");
}

std::expected<OpPtr, ExecError> open_input(const SharedProgram& program, PlanId id, const node::Input& in,
                                           const CorrEnv& env, ctx::RunCtx& ctx) {
  if (ctx::InputStream* s = ctx.stream(in.id); s != nullptr) {
    const bool again = s->opened;
    s->opened = true;
    if (again || env.find(id) != nullptr) {
      return std::unexpected(
          ExecError::internal(id, "streamed " + ir::plan::to_string(in.id) + " opened twice or under a correlation"));
    }
    return OpPtr(std::make_unique<StreamOp>(in.id, id));
  }
  auto rows = ctx.leaf_rows(*program, id);
  if (!rows) return std::unexpected(std::move(rows).error());
  const RowIndexes* items = env.find(id);
  return rows_op(std::move(*rows), items ? *items : nullptr, ctx.input_counts(in.id));
}

}  // namespace

aggregate::Colls sort_colls(const program::Program& p, const std::vector<ir::plan::SortKey>& keys) {
  aggregate::Colls out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    const auto& c = p.colls;
    out.push_back(k.expr.value < c.size() ? c[k.expr.value] : std::nullopt);
  }
  return out;
}

CorrEnv CorrEnv::with(PlanId node, RowIndexes rows) && {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == node; });
  pairs_.emplace_back(node, std::move(rows));
  return std::move(*this);
}

const RowIndexes* CorrEnv::find(PlanId node) const {
  for (const auto& p : pairs_) {
    if (p.first == node) return &p.second;
  }
  return nullptr;
}

OpPtr rows_op(ctx::SharedRows rows, RowIndexes items, std::shared_ptr<const ctx::ExpandCounts> counts) {
  return std::make_unique<RowsOp>(std::move(rows), std::move(items), std::move(counts));
}

void lift_counts(std::vector<ctx::ExpandEntry>& target, std::unique_ptr<Meta> meta, std::uint64_t key) {
  if (!meta) return;
  for (auto& e : meta->counts) {
    e.rest.insert(e.rest.begin(), key);
    target.push_back(std::move(e));
  }
}

std::expected<OpPtr, ExecError> open(const SharedProgram& program, PlanId id, const CorrEnv& env, ctx::RunCtx& ctx) {
  const PlanNode& n = node_of(*program, id);
  switch (n.kind_of()) {
    case NK::Scan: {
      auto rows = ctx.leaf_rows(*program, id);
      if (!rows) return std::unexpected(std::move(rows).error());
      const RowIndexes* items = env.find(id);
      return rows_op(std::move(*rows), items ? *items : nullptr, nullptr);
    }
    case NK::Native:
      return std::unexpected(ExecError::unsupported("native source " +
                                                    ir::source::to_string(n.get<node::Native>()->native) +
                                                    ": the residual executor cannot run a backend's native query"));
    case NK::Input: return open_input(program, id, *n.get<node::Input>(), env, ctx);
    case NK::Filter:
    case NK::Project:
    case NK::Count: return open_row_op(program, id, env, ctx);
    case NK::Aggregate:
    case NK::Window:
    case NK::Sort: return open_buffering(program, id, env, ctx);
    case NK::Union: return OpPtr(std::make_unique<UnionOp>(n.get<node::Union>()->inputs, env, program));
    case NK::Page: return open_page(program, id, env, ctx);
    case NK::Values: return open_values(program, id, ctx);
    case NK::Search: return open_search(program, id, env, ctx);
    case NK::Join: return open_join(program, id, env, ctx);
    case NK::Expand: return open_expand(program, id, env, ctx);
    case NK::Traverse: return traverse::open_traverse(program, id, env, ctx);
    case NK::Insert:
    case NK::Update:
    case NK::Delete:
    case NK::Upsert:
    case NK::Check:
    case NK::Batch: return std::unexpected(ExecError::internal(id, std::string(n.kind()) + " cannot be read as rows"));
    case NK::Invoke:
      return std::unexpected(ExecError::unsupported("Invoke of `" + n.get<node::Invoke>()->action.name.str() +
                                                    "`: the residual executor has no action registry"));
  }
  return std::unexpected(ExecError::internal(id, "unknown plan node kind"));
}

namespace {

// The rows of a Filter's scan whose key equals the probe's values, from the
// table's key index; none when the index cannot tell (a value of another
// kind at run time, a source without an index): the whole scan is read.
std::optional<RowIndexes> probed_rows(const program::Program& program, const program::KeyProbe& probe,
                                      const ir::source::SourceRef& source, ctx::RunCtx& ctx) {
  cmp::KeyList key;
  key.reserve(probe.values.size());
  for (std::size_t i = 0; i < probe.values.size(); ++i) {
    const ir::expr::Expr& e = program.plan->arena().get(probe.values[i]);
    Value v;
    if (const auto* lit = e.get<ir::expr::Literal>()) {
      v = lit->value;
    } else if (const auto* param = e.get<ir::expr::Param>()) {
      auto bound = ctx.param(param->id);
      if (!bound) return std::nullopt;
      v = std::move(*bound);
    } else {
      return std::nullopt;
    }
    // Null equals nothing: no row is kept.
    if (v.is_null()) return std::make_shared<const std::vector<std::size_t>>();
    const auto type = ir::value::type_of(v);
    if (type.kind != ir::types::Type::Kind::Scalar) return std::nullopt;
    const auto mode = program::probe_mode(probe.types[i], type.scalar, probe.modes[i]);
    if (!mode || *mode != probe.modes[i]) return std::nullopt;
    auto k = cmp::norm_key(v, probe.modes[i], false, false);
    if (!k || !*k) return std::nullopt;
    key.push_back(std::move(**k));
  }
  auto rows = ctx.probe(source, probe.positions, probe.modes, key);
  if (!rows) return std::nullopt;
  return std::make_shared<const std::vector<std::size_t>>(std::move(*rows));
}

}  // namespace

std::expected<OpPtr, ExecError> open_row_op(const SharedProgram& program, PlanId id, const CorrEnv& env,
                                            ctx::RunCtx& ctx) {
  const PlanNode& n = node_of(*program, id);
  if (const auto* f = n.get<node::Filter>()) {
    // A read by the table's whole key looks the key up instead of reading every row.
    if (const auto probe = program->key_probes.find(id); probe != program->key_probes.end() && !env.find(f->input)) {
      const auto* scan = node_of(*program, f->input).get<node::Scan>();
      if (auto items = scan != nullptr ? probed_rows(*program, probe->second, scan->source, ctx) : std::nullopt) {
        auto rows = ctx.leaf_rows(*program, f->input);
        if (!rows) return std::unexpected(std::move(rows).error());
        OpPtr child = rows_op(std::move(*rows), std::move(*items), nullptr);
        static_cast<RowsOp*>(child.get())->add_filter(program, f->predicate);
        return child;
      }
    }
    auto child = open(program, f->input, env, ctx);
    if (!child) return child;
    // A filter that is the literal true keeps every row: nothing to test.
    if (const auto* lit = program->plan->arena().get(f->predicate).get<ir::expr::Literal>();
        lit != nullptr && lit->value.kind() == Value::Kind::Boolean && lit->value.as_bool()) {
      return child;
    }
    if (auto* stored = dynamic_cast<RowsOp*>(child->get())) {
      stored->add_filter(program, f->predicate);
      return child;
    }
    return OpPtr(std::make_unique<FilterOp>(std::move(*child), program, f->predicate));
  }
  if (const auto* p = n.get<node::Project>()) {
    auto child = open(program, p->input, env, ctx);
    if (!child) return child;
    std::vector<ir::id::ExprId> exprs;
    exprs.reserve(p->items.size());
    for (const auto& item : p->items) exprs.push_back(item.expr);
    return OpPtr(std::make_unique<ProjectOp>(std::move(exprs), std::move(*child), program));
  }
  const auto* c = n.get<node::Count>();
  assert(c != nullptr && "open_row_op opens Filter, Project and Count nodes");
  auto child = open(program, c->input, env, ctx);
  if (!child) return child;
  return OpPtr(std::make_unique<CountOp>(std::move(*child), id, c->mode == ir::plan::CountMode::Exact));
}

std::expected<OpPtr, ExecError> open_buffering(const SharedProgram& program, PlanId id, const CorrEnv& env,
                                               ctx::RunCtx& ctx) {
  switch (node_of(*program, id).kind_of()) {
    case NK::Sort: return open_sort(program, id, env, ctx, std::nullopt);
    case NK::Aggregate: return open_aggregate(program, id, env, ctx);
    case NK::Window: return open_window(program, id, env, ctx);
    default: return std::unexpected(not_yet(node_of(*program, id).kind()));
  }
}

std::expected<OpPtr, ExecError> open_sort(const SharedProgram& program, PlanId id, const CorrEnv& env, ctx::RunCtx& ctx,
                                          std::optional<std::uint64_t> limit) {
  const auto* s = node_of(*program, id).get<node::Sort>();
  assert(s != nullptr && "open_sort opens Sort nodes");
  aggregate::Colls colls = sort_colls(*program, s->keys);
  auto child = open(program, s->input, env, ctx);
  if (!child) return child;
  return OpPtr(std::make_unique<SortOp>(limit, std::move(colls), program, std::move(*child), id,
                                        program->keyset_sorted.contains(id)));
}

namespace {

std::expected<OpPtr, ExecError> open_paged_sort(const SharedProgram& program, PlanId id, const CorrEnv& env,
                                                ctx::RunCtx& ctx, std::optional<std::uint64_t> limit) {
  const auto* s = node_of(*program, id).get<node::Sort>();
  assert(s != nullptr && "open_paged_sort opens Sort nodes");
  // Only a sort of a whole table's rows, through filters tested on each
  // stored row, reads them in a kept order; and only filters that cannot
  // fail, since the rows the page does not reach are never tested and a
  // sort of every row would have failed on them.
  std::vector<ir::id::ExprId> predicates;
  PlanId at = s->input;
  while (const auto* f = node_of(*program, at).get<node::Filter>()) {
    if (program->key_probes.contains(at) || !program::cannot_fail(program->plan->arena(), f->predicate)) {
      return open_sort(program, id, env, ctx, limit);
    }
    predicates.push_back(f->predicate);
    at = f->input;
  }
  const auto* scan = node_of(*program, at).get<node::Scan>();
  if (scan == nullptr || env.find(at) != nullptr || s->keys.empty()) return open_sort(program, id, env, ctx, limit);
  aggregate::Colls colls = sort_colls(*program, s->keys);
  auto child = open(program, s->input, env, ctx);
  if (!child) return child;
  auto* rows = dynamic_cast<RowsOp*>(child->get());
  auto sort =
      std::make_unique<SortOp>(limit, colls, program, std::move(*child), id, program->keyset_sorted.contains(id));
  if (rows == nullptr) return OpPtr(std::move(sort));
  std::vector<store::OrderKey> keys;
  keys.reserve(s->keys.size());
  for (std::size_t i = 0; i < s->keys.size(); ++i) {
    const std::optional<std::size_t> column = sort->columns()[i];
    if (!column) return OpPtr(std::move(sort));
    keys.push_back(
        {*column, s->keys[i].direction, s->keys[i].nulls, colls[i] ? std::optional(colls[i]->mode()) : std::nullopt});
  }
  const auto info = ctx.source_info(scan->source);
  if (!info) return OpPtr(std::move(sort));
  if (!rows->read_in(ctx.order(scan->source, rows->stamp(), keys))) return OpPtr(std::move(sort));
  sort->read_ordered(rows);
  // Integer columns hold integers or nulls: a bound on the first key tells
  // where the rows it keeps begin.
  if (const std::size_t first = keys.front().column; first < info->columns.size()) {
    const auto& type = info->columns[first].type;
    if (type.kind == ir::types::Type::Kind::Scalar && type.scalar.kind == ir::types::ScalarType::Kind::Int64) {
      if (auto before = leading_rows_ruled_out(*program, predicates, s->keys.front(), first)) rows->seek(*before);
    }
  }
  return OpPtr(std::move(sort));
}

}  // namespace

std::expected<OpPtr, ExecError> open_page(const SharedProgram& program, PlanId id, const CorrEnv& env,
                                          ctx::RunCtx& ctx) {
  const auto* p = node_of(*program, id).get<node::Page>();
  assert(p != nullptr && "open_page opens Page nodes");
  eval::Evaluator ev(program);
  auto bound = [&](ir::id::ExprId e, std::string_view name) -> std::expected<std::uint64_t, ExecError> {
    auto v = ev.eval(e, eval::RowCtx::none(), ctx);
    if (!v) return std::unexpected(std::move(v).error());
    return int_bound(*v, name);
  };
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> take;
  std::optional<Keyset> keyset;
  const auto& w = p->window;
  if (w.kind == ir::plan::PageWindow::Kind::Offset) {
    auto s = bound(w.skip, "skip");
    if (!s) return std::unexpected(std::move(s).error());
    skip = *s;
    if (w.take) {
      auto t = bound(*w.take, "take");
      if (!t) return std::unexpected(std::move(t).error());
      take = *t;
    }
  } else {
    auto t = bound(w.keyset_take, "take");
    if (!t) return std::unexpected(std::move(t).error());
    take = *t;
    std::optional<std::vector<Value>> after;
    if (w.after) {
      after.emplace();
      for (const ir::id::ExprId e : *w.after) {
        auto v = ev.eval(e, eval::RowCtx::none(), ctx);
        if (!v) return std::unexpected(std::move(v).error());
        after->push_back(std::move(*v));
      }
    }
    if (const auto it = program->keyset_sorts.find(id); it != program->keyset_sorts.end()) {
      const auto* sort = node_of(*program, it->second).get<node::Sort>();
      if (sort == nullptr) return std::unexpected(ExecError::internal(id, "token sort is not a Sort"));
      keyset = Keyset{it->second, sort_colls(*program, sort->keys), std::move(after)};
    }
  }
  std::expected<OpPtr, ExecError> child = std::unexpected(ExecError::internal(id, "page input not opened"));
  if (node_of(*program, p->input).kind_of() == NK::Sort) {
    // Top-K: the sort keeps only the rows this page can deliver.
    std::optional<std::uint64_t> k;
    if (w.kind == ir::plan::PageWindow::Kind::Offset && take) k = skip > UINT64_MAX - *take ? UINT64_MAX : skip + *take;
    child = open_paged_sort(program, p->input, env, ctx, k);
  } else {
    child = open(program, p->input, env, ctx);
  }
  if (!child) return child;
  return OpPtr(std::make_unique<PageOp>(take, std::move(keyset), std::move(*child), program, skip,
                                        program->counted_pages.contains(id)));
}

std::expected<std::uint64_t, ExecError> int_bound(const Value& v, std::string_view name) {
  const std::string n(name);
  if (v.is_null()) return std::unexpected(ExecError::eval("page " + n + " is null"));
  if (v.kind() == Value::Kind::Int64) {
    if (v.as_int64() < 0) {
      return std::unexpected(ExecError::eval("page " + n + " " + std::to_string(v.as_int64()) + " is negative"));
    }
    return static_cast<std::uint64_t>(v.as_int64());
  }
  return std::unexpected(ExecError::eval("page " + n + " is " + cmp::type_name(v)));
}

std::expected<Value, ExecError> coerce(Value v, const ir::types::Type& target) {
  using SK = ir::types::ScalarType::Kind;
  if (target.kind != ir::types::Type::Kind::Scalar) return v;
  const SK to = target.scalar.kind;
  const bool applies = (v.kind() == Value::Kind::Int64 && (to == SK::Decimal || to == SK::Double)) ||
                       (v.kind() == Value::Kind::Decimal &&
                        (to == SK::Double || (to == SK::Decimal && (target.scalar.precision || target.scalar.scale))));
  if (!applies) return v;
  auto c = ir::value::cast(v, target);
  if (!c)
    return std::unexpected(ExecError::eval(ir::value::to_string(v) + " does not fit " + ir::types::to_string(target)));
  return std::move(*c);
}

}  // namespace velid_webdata_residual::ops
