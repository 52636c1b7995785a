/*
 * Runs a fragment graph by opening its output fragment and, on the way there, opening or
 * collecting the fragments it reads. `run` first sets up the state they share (consumer counts,
 * streaming plan, deadline, row budget). `open` then treats each input as a semi-join, a stream or
 * a collected batch, and `start` hands the fragment to its backend with the right transaction and
 * lock mode. Collected producers stay in `done_` until their last consumer takes them, while their
 * write effects go to one list. The free functions at the end use one Runner per call and either
 * return the open stream or drain it with `collect`.
 */
#include "velid-webdata/exec/runner.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/exec/unit.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/observe/spans.h"
#include "velid-webdata/residual/run.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_exec {
namespace {

namespace node = ir::plan::node;
using ir::fragment::BackendError;
using ir::fragment::Fragment;
using ir::fragment::FragmentId;
using ir::fragment::InputBatch;
using ir::fragment::InputBinding;
using ir::fragment::Row;
using ir::fragment::RowStream;
using ir::fragment::Trailer;
using Kind = ir::plan::PlanNode::Kind;
using StreamOr = std::expected<std::unique_ptr<RowStream>, BackendError>;

// The complete output of one collected producer; its effects moved to the run's list.
struct Done {
  Trailer trailer;
  std::vector<Row> rows;
};

// Rows held in memory, then their trailer.
class Held final : public RowStream {
 public:
  Held(std::vector<Row> rows, Trailer trailer) : rows_(std::move(rows)), trailer_(std::move(trailer)) {}
  std::optional<std::expected<ir::fragment::StreamItem, BackendError>> next() override {
    if (next_ < rows_.size()) return std::move(rows_[next_++]);
    if (!trailer_) return std::nullopt;
    // `exchange` empties `trailer_`, so the trailer comes once and the next call reports the end.
    return *std::exchange(trailer_, std::nullopt);
  }

 private:
  std::vector<Row> rows_;
  std::size_t next_ = 0;
  std::optional<Trailer> trailer_;
};

// Turns a time budget into a point on the runtime's clock, or an empty Deadline when it is too
// long to count in nanoseconds. With a 64-bit count `kMaxSecs` is 9,223,372,036; that second
// itself is excluded because its nanoseconds could still overflow, the count's maximum being
// 9,223,372,036,854,775,807.
Deadline deadline_after(const ir::exec::TimeSpan& budget) {
  using std::chrono::nanoseconds;
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max()) / 1'000'000'000ULL;
  if (budget.secs >= kMaxSecs) return std::nullopt;
  const nanoseconds d(static_cast<nanoseconds::rep>(budget.secs) * 1'000'000'000LL + budget.nanos);
  return platform::runtime::checked_add(platform::runtime::now(), d);
}

// State of one run. It refers to the graph and the backends without copying them, so both must
// outlive it. `run` moves the effects and the streaming plan out, so an object serves a single
// run.
class Runner {
 public:
  Runner(const ir::fragment::FragmentGraph& graph, const Backends& backends, ir::exec::ExecContext ctx,
         std::optional<InTransaction> tx)
      : graph_(graph), backends_(backends), ctx_(std::move(ctx)), tx_(std::move(tx)) {}

  Opened run() {
    if (auto problem = graph_.check())
      return std::unexpected(internal("malformed fragment graph: " + problem->to_string()));
    // One current time for every fragment of the run.
    if (!ctx_.now) ctx_.now = std::chrono::system_clock::now();
    // Counts bindings, not fragments: a producer bound twice by one fragment counts 2. Fragments
    // the output never reaches count too; their share is never used up, so `take` then copies the
    // rows instead of moving them.
    for (const Fragment& f : graph_.fragments)
      for (const InputBinding& b : f.inputs) ++consumers_[b.from];
    // Needs the finished counts, and must be set before `open`, which asks it about each plain
    // input.
    streaming_ = stream::plan(graph_, consumers_);
    late_ = std::make_shared<stream::Late>();
    deadline_ = deadline_after(ctx_.limits.budget);
    budget_ = Budget{0, ctx_.limits.residual_rows};
    auto root = open(graph_.output, false);
    if (!root) return std::unexpected(std::move(root.error()));
    return std::make_unique<stream::GraphStream>(std::move(effects_), std::move(streaming_), deadline_, budget_, ticks_,
                                                 late_, std::move(*root));
  }

 private:
  static BackendError internal(std::string text) { return BackendError::internal(std::move(text)); }

  // Produces a fragment's inputs in binding order, then starts it; the first error ends the run.
  // `bounded` is set only by `fragment`, which holds every row it reads, so there the fetch may be
  // cut off one row past the limit.
  StreamOr open(FragmentId id, bool bounded) {
    if (id.value >= graph_.fragments.size()) return std::unexpected(internal(to_string(id) + " is not in the graph"));
    const Fragment& f = graph_.fragments[id.value];
    // One span a fragment run, held while its inputs are produced and it is started.
    const auto span = velid_webdata_observe::spans::execute_fragment(id.value, f.backend);
    const InputBinding* semi = nullptr;
    std::vector<InputBatch> batches;
    std::vector<velid_webdata_residual::run::StreamedInput> streamed;
    for (const InputBinding& b : f.inputs) {
      if (b.semijoin) {
        if (semi != nullptr || f.backend == ir::source::BackendId::residual())
          return std::unexpected(
              internal(to_string(id) + ": a semi-join binding on a residual fragment, or two of them"));
        // Put off until the other inputs are ready, because the consumer starts once per key chunk
        // and each start needs those batches.
        semi = &b;
      } else if (streaming_.is_streamed(id, b.input)) {
        auto producer = open(b.from, false);
        if (!producer) return producer;
        streamed.push_back({b.input, std::make_unique<stream::ProducerStream>(deadline_, budget_, ticks_,
                                                                              std::move(*producer), late_)});
      } else {
        auto done = fragment(b.from);
        if (!done) return std::unexpected(std::move(done.error()));
        Done out = take(b.from, std::move(*done));
        // The effects are left empty because `fragment` has already moved them to `effects_`.
        batches.push_back(
            {Trailer{out.trailer.count, std::move(out.trailer.expand_counts), {}}, std::move(out.rows), b.input});
      }
    }
    if (streamed.empty()) {
      if (semi != nullptr) return open_semi(id, f, std::move(batches), *semi);
      if (bounded) {
        // The copy ends with this statement, so the returned stream must not refer to the fragment
        // it was started from.
        if (auto copy = bounded_for_residual(f)) return start(*copy, std::move(batches));
      }
      return start(f, std::move(batches));
    }
    // Only residual consumers are planned to stream; they run here, over no stored tables.
    auto it = velid_webdata_residual::run::execute_streamed(
        std::make_shared<const velid_webdata_residual::store::Snapshot>(), f.plan, f.root,
        velid_webdata_residual::run::RunOptions{ctx_, std::move(batches)}, std::move(streamed));
    if (!it) return std::unexpected(std::move(it.error()).into_backend());
    return std::make_unique<stream::Rethrow>(velid_webdata_residual::run::into_stream(std::move(*it)), late_);
  }

  // The producer's output for one consumer: the last consumer takes it
  // without copying when nothing else holds it. The caller hands its share
  // over, so the share count tells whether anything else still holds it.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): see above
  Done take(FragmentId producer, std::shared_ptr<Done> done) {
    const auto count = consumers_.find(producer);
    if (count != consumers_.end()) {
      const std::uint32_t was = count->second;
      if (was > 0) --count->second;
      // With two consumers the first sees 2 and gets a copy, the second sees 1. Dropping the map's
      // share then leaves the caller's as the only one, and the rows are moved.
      if (was <= 1) {
        done_.erase(producer);
        if (done.use_count() == 1) return std::move(*done);
      }
    }
    return *done;
  }

  // Collects a producer once and keeps the result, so a second consumer does not run it again. A
  // failed producer leaves nothing in `done_`.
  std::expected<std::shared_ptr<Done>, BackendError> fragment(FragmentId id) {
    if (const auto it = done_.find(id); it != done_.end()) return it->second;
    auto s = open(id, true);
    if (!s) return std::unexpected(std::move(s.error()));
    auto done = std::make_shared<Done>();
    for (;;) {
      auto item = (*s)->next();
      if (!item) return std::unexpected(internal("the row stream of " + to_string(id) + " ended without a trailer"));
      if (!*item) return std::unexpected(std::move(item->error()));
      if (auto* row = std::get_if<Row>(&**item)) {
        // `ticks_` runs on from one producer to the next, so the interval is counted over the
        // run's collected rows. A row that breaks both the deadline and the budget reports a
        // timeout.
        if (tick_expired(ticks_, deadline_)) return std::unexpected(BackendError::timeout());
        // The charge stays when a consumer takes the rows. With a limit of 10 and two producers of
        // 6 rows, the second fails at its fifth.
        if (!budget_.hold_one()) return std::unexpected(Budget::too_many(budget_.limit));
        done->rows.push_back(std::move(*row));
        continue;
      }
      done->trailer = std::move(std::get<Trailer>(**item));
      break;
    }
    // Moved out before the result is stored, so a producer with two consumers adds its effects
    // once.
    effects_.push_back(std::exchange(done->trailer.effects, {}));
    for (auto& m : streaming_.materialised)
      if (m.producer == id) m.rows = done->rows.size();
    done_.insert_or_assign(id, done);
    return done;
  }

  // Runs a fragment on its backend. `backends_` is asked first, so a registered residual backend
  // is used in place of `residual_`; any other unknown id is an error. The lock rules are settled
  // before `execute`, so a refused read never gets that far.
  StreamOr start(const Fragment& f, std::vector<InputBatch> batches) {
    const ir::fragment::Backend* backend = backends_.backend(f.backend);
    if (backend == nullptr) {
      if (f.backend != ir::source::BackendId::residual())
        return std::unexpected(internal("no backend named " + to_string(f.backend)));
      backend = &residual_;
    }
    const bool in_tx = tx_ && tx_->backend == f.backend;
    // Only the innermost ambient unit is used, and only for its own backend.
    auto top = unit::ambient_top();
    if (top && top->backend() != f.backend) top.reset();
    const ir::exec::ExecContext* ctx = &ctx_;
    // Declared out here because `ctx` may point to it until the backend call below.
    ir::exec::ExecContext unlocked;
    if (ctx_.mode.locks() && f.backend != ir::source::BackendId::residual()) {
      if (!f.inputs.empty()) {
        // It reads what other fragments hand it, not the rows to lock.
        unlocked = ctx_;
        unlocked.mode = {};
        ctx = &unlocked;
      } else if (auto refused = unlockable(*backend, f, in_tx || top != nullptr)) {
        return std::unexpected(std::move(*refused));
      }
    }
    // A transaction given by the caller wins over an ambient unit of the same backend; with
    // neither, the fragment runs without one.
    if (in_tx) return backend->execute(f, std::move(batches), *ctx, tx_->transaction);
    if (top) return top->run_fragment(*backend, f, std::move(batches), *ctx);
    return backend->execute(f, std::move(batches), *ctx, nullptr);
  }

  // Why a locked read of the fragment's sources cannot run, if it cannot:
  // a lock is held only by a transaction, and only a backend that declares
  // locking can take it.
  static std::optional<BackendError> unlockable(const ir::fragment::Backend& backend, const Fragment& f,
                                                bool in_transaction) {
    if (!in_transaction) return BackendError::unsupported("a locked read runs inside a transaction of its backend");
    // A fragment with no Scan, such as one of literal rows, passes here, as it has no source rows
    // to lock.
    for (const ir::id::PlanId n : ir::plan::reachable(f.plan, f.root)) {
      const auto* scan = f.plan.node(n).get<node::Scan>();
      if (scan == nullptr) continue;
      const auto caps = backend.capabilities();
      if (!caps || !caps->transactions || caps->transactions->lock == ir::capabilities::IsolationLevel::None) {
        return BackendError::unsupported("`" + to_string(scan->source) + "` cannot lock the rows it reads");
      }
    }
    return std::nullopt;
  }

  // A copy of a collected producer that asks its backend for at most one row
  // past the row limit, so an over-large input fails after one row too many
  // instead of after the whole fetch; nothing when that cannot be asked.
  std::optional<Fragment> bounded_for_residual(const Fragment& f) const {
    if (f.backend == ir::source::BackendId::residual()) return std::nullopt;
    if (std::ranges::any_of(f.inputs, [](const InputBinding& b) { return b.semijoin.has_value(); }))
      return std::nullopt;
    // Follows the plan down from the root to decide whether a Page may go on top. A Page that
    // already has a take, or a node kind not listed, leaves the plan as it is. A Page that only
    // skips rows sets no upper bound, so the walk goes on through it.
    for (ir::id::PlanId n = f.root;;) {
      const auto& pn = f.plan.node(n);
      bool leaf = false;
      switch (pn.kind_of()) {
        case Kind::Filter: n = pn.get<node::Filter>()->input; break;
        case Kind::Project: n = pn.get<node::Project>()->input; break;
        case Kind::Expand: n = pn.get<node::Expand>()->outer; break;
        case Kind::Window: n = pn.get<node::Window>()->input; break;
        case Kind::Search: n = pn.get<node::Search>()->input; break;
        case Kind::Sort: n = pn.get<node::Sort>()->input; break;
        case Kind::Count: n = pn.get<node::Count>()->input; break;
        case Kind::Page: {
          const auto* page = pn.get<node::Page>();
          if (page->window.kind != ir::plan::PageWindow::Kind::Offset || page->window.take) return std::nullopt;
          n = page->input;
          break;
        }
        case Kind::Scan:
        case Kind::Input:
        case Kind::Join:
        case Kind::Aggregate:
        case Kind::Union: leaf = true; break;
        default: return std::nullopt;
      }
      if (leaf) break;
    }
    const ir::fragment::Backend* backend = backends_.backend(f.backend);
    if (backend == nullptr) return std::nullopt;
    const auto nodes = ir::plan::reachable(f.plan, f.root);
    // Paging support matters only when the fragment reads sources; one Scan anywhere, even under a
    // Join where the walk stopped, is enough to require it.
    if (std::ranges::any_of(nodes, [&](ir::id::PlanId n) { return f.plan.node(n).kind_of() == Kind::Scan; })) {
      const auto caps = backend->capabilities();
      if (!caps || !caps->query || !caps->query->page || !caps->query->page->offset) return std::nullopt;
    }
    const std::uint64_t limit = ctx_.limits.residual_rows;
    // `limit + 1` must fit in an int64, so the largest limit accepted is that type's maximum minus
    // one.
    if (limit >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    Fragment copy = f;
    const auto zero = copy.plan.expr(ir::expr::Literal{ir::value::Value::int64(0)});
    // A limit of 10 asks for 11 rows, and the eleventh makes `hold_one` fail. Rows already held
    // from other producers are not subtracted, so the fetch may fail sooner.
    const auto take = copy.plan.expr(ir::expr::Literal{ir::value::Value::int64(static_cast<std::int64_t>(limit) + 1)});
    if (!zero || !take) return std::nullopt;
    const auto page = copy.plan.add(node::Page{f.root, ir::plan::PageWindow::offset(*zero, *take)});
    if (!page) return std::nullopt;
    copy.root = *page;
    return copy;
  }

  // Runs a consumer once per chunk of its producer's distinct keys and joins the results into one
  // held stream. With no usable keys there are no chunks: the consumer never starts and the result
  // is empty.
  StreamOr open_semi(FragmentId id, const Fragment& f, std::vector<InputBatch> batches, const InputBinding& semi) {
    const FragmentId producer = semi.from;
    std::optional<std::vector<ir::shared_str::SharedStr>> columns;
    // Keys are names but rows are read by position, so the column order is needed. It comes from
    // the first fragment that reads the producer through a plain binding, from the Input node with
    // that binding's id.
    for (const Fragment& c : graph_.fragments) {
      for (const InputBinding& b : c.inputs) {
        if (b.semijoin || b.from != producer) continue;
        for (const ir::id::PlanId n : ir::plan::reachable(c.plan, c.root)) {
          const auto* in = c.plan.node(n).get<node::Input>();
          if (in == nullptr || in->id != b.input) continue;
          columns.emplace();
          for (const auto& col : in->columns) columns->push_back(col.name);
          break;
        }
        if (columns) break;
      }
      if (columns) break;
    }
    if (!columns)
      return std::unexpected(
          internal(to_string(id) + ": the columns of semi-join producer " + to_string(producer) + " are not declared"));
    // Positions in the producer's rows, in the order of the keys: for columns a, k and the key k
    // this is {1}.
    std::vector<std::size_t> positions;
    for (const auto& key : semi.semijoin->keys) {
      const auto at = std::ranges::find(*columns, key);
      if (at == columns->end())
        return std::unexpected(internal(to_string(id) + ": a semi-join key is not a producer column"));
      positions.push_back(static_cast<std::size_t>(at - columns->begin()));
    }
    auto done = fragment(producer);
    if (!done) return std::unexpected(std::move(done.error()));
    const Done keys = take(producer, std::move(*done));
    auto chunks = ir::fragment::semijoin_batches(*semi.semijoin, positions, keys.rows);
    std::vector<Row> rows;
    std::vector<ir::fragment::ExpandCount> counts;
    // The other inputs' batches come first and stay. Cutting back to `own` removes the previous
    // chunk, so a start sees only its own keys; `start` gets a copy because the next chunk needs
    // the others again.
    const std::size_t own = batches.size();
    for (auto& chunk : chunks) {
      batches.resize(own);
      batches.push_back({Trailer{}, std::move(chunk), semi.input});
      auto s = start(f, batches);
      if (!s) return s;
      std::uint32_t ticks = ticks_;
      for (;;) {
        auto item = (*s)->next();
        // A chunk without its trailer would lose its effects and expand counts.
        if (!item) return std::unexpected(internal("the row stream of " + to_string(id) + " ended without a trailer"));
        if (!*item) return std::unexpected(std::move(item->error()));
        if (auto* row = std::get_if<Row>(&**item)) {
          if (tick_expired(ticks, deadline_)) return std::unexpected(BackendError::timeout());
          rows.push_back(std::move(*row));
          // Counts the rows of all chunks so far, apart from `budget_`. With a limit of 3 and two
          // rows a chunk, the second chunk's second row fails.
          if (rows.size() > ctx_.limits.residual_rows)
            return std::unexpected(Budget::too_many(ctx_.limits.residual_rows));
          continue;
        }
        auto& trailer = std::get<Trailer>(**item);
        // Recorded chunk by chunk, so the trailer built at the end carries no effects.
        effects_.push_back(std::move(trailer.effects));
        counts.insert(counts.end(), std::make_move_iterator(trailer.expand_counts.begin()),
                      std::make_move_iterator(trailer.expand_counts.end()));
        break;
      }
    }
    return std::make_unique<Held>(std::move(rows), Trailer{std::nullopt, std::move(counts), {}});
  }

  const ir::fragment::FragmentGraph& graph_;
  const Backends& backends_;
  velid_webdata_residual::store::MemStore residual_;
  // A copy, so filling in `now` leaves the caller's context unchanged.
  ir::exec::ExecContext ctx_;
  std::optional<InTransaction> tx_;
  std::vector<ir::exec::WriteEffects> effects_;
  stream::Streaming streaming_;
  Deadline deadline_;
  Budget budget_;
  std::uint32_t ticks_ = 0;
  // Bindings not yet served, per producer; `take` counts them down.
  std::map<FragmentId, std::uint32_t> consumers_;
  std::map<FragmentId, std::shared_ptr<Done>> done_;
  // Shared by the producer streams, the residual consumers' streams and the GraphStream; the last
  // is returned and outlives this object.
  std::shared_ptr<stream::Late> late_;
};

}  // namespace

const ir::fragment::Backend* BackendMap::backend(const ir::source::BackendId& id) const {
  const auto it = map.find(id);
  return it == map.end() ? nullptr : it->second.get();
}

Opened run_graph_stream_in(const ir::fragment::FragmentGraph& graph, const Backends& backends,
                           const ir::exec::ExecContext& ctx, std::optional<InTransaction> tx) {
  return Runner(graph, backends, ctx, std::move(tx)).run();
}

Opened run_graph_stream(const ir::fragment::FragmentGraph& graph, const Backends& backends,
                        const ir::exec::ExecContext& ctx) {
  return run_graph_stream_in(graph, backends, ctx, std::nullopt);
}

Output run_graph_in(const ir::fragment::FragmentGraph& graph, const Backends& backends,
                    const ir::exec::ExecContext& ctx, std::optional<InTransaction> tx) {
  auto s = run_graph_stream_in(graph, backends, ctx, std::move(tx));
  if (!s) return std::unexpected(std::move(s.error()));
  return collect(**s);
}

Output run_graph(const ir::fragment::FragmentGraph& graph, const Backends& backends, const ir::exec::ExecContext& ctx) {
  return run_graph_in(graph, backends, ctx, std::nullopt);
}

// Sets no row limit of its own: `limits.residual_rows` does not bound what is gathered here.
Output collect(ir::fragment::RowStream& stream) {
  ir::group::GraphOutput out;
  for (;;) {
    auto item = stream.next();
    // Without a trailer the rows may be incomplete, so they are dropped and an error is returned.
    if (!item) return std::unexpected(BackendError::internal("the row stream ended without a trailer"));
    if (!*item) return std::unexpected(std::move(item->error()));
    if (auto* row = std::get_if<Row>(&**item)) {
      out.rows.push_back(std::move(*row));
      continue;
    }
    out.trailer = std::move(std::get<Trailer>(**item));
    return out;
  }
}

}  // namespace velid_webdata_exec
