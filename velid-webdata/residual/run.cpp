/*
 * Runs read-only plans over in-memory tables and hands the result out as rows followed by a
 * trailer. Both execute functions build a run context, refuse a write at the root, run a Check
 * root at once, and otherwise open an operator tree that the iterator pulls one row at a time. The
 * prepared form takes a finished program and can record the sources it reaches in a transaction.
 * The streamed form prepares the plan itself and accepts a producer only for an input that the
 * plan reads once. The walk that finds reachable nodes and counts references serves both.
 */
#include "velid-webdata/residual/run.h"

#include <map>
#include <string>
#include <utility>

#include "velid-webdata/residual/arith.h"
#include "velid-webdata/residual/check.h"
#include "velid-webdata/residual/program.h"

namespace velid_webdata_residual::run {

namespace {

namespace caps = ir::capabilities;
namespace node = ir::plan::node;
using error::ExecError;
using ir::id::PlanId;
using ir::plan::PlanNode;
using NK = PlanNode::Kind;

// The sub-plan roots an expression and its descendants reference.
template <class F>
void sub_plans(const ir::arena::ExprArena& arena, ir::id::ExprId id, F&& f) {
  // An explicit stack replaces recursion, so a deeply nested expression cannot exhaust the call
  // stack.
  std::vector<ir::id::ExprId> stack{id};
  while (!stack.empty()) {
    const ir::expr::Expr& e = arena.get(stack.back());
    stack.pop_back();
    // Only the root of the sub-plan is reported. Its own nodes are not entered here; walk puts
    // that root on its stack and reaches them in turn.
    if (const ir::expr::SubPlan* s = e.sub_plan()) f(s->plan);
    e.for_each_child([&](ir::id::ExprId c) { stack.push_back(c); });
  }
}

// Every node reachable from the root, through inputs and sub-plans, each once.
std::vector<PlanId> walk(const ir::plan::Plan& plan, PlanId root, std::map<PlanId, int>& refs) {
  // refs counts references, not nodes: a node used by two parents appears once in the order but
  // ends with a count of 2. The root starts with no count, as nothing has to refer to it.
  std::vector<PlanId> order;
  std::set<PlanId> seen{root};
  std::vector<PlanId> stack{root};
  auto reach = [&](PlanId p) {
    // Counted before the test for repeats. The other way round, a shared node would seem to have
    // one reader and streamable_inputs would let its input be streamed.
    ++refs[p];
    // Nodes are marked when pushed, not when popped, so a node with several parents is never on
    // the stack twice.
    if (seen.insert(p).second) stack.push_back(p);
  };
  while (!stack.empty()) {
    const PlanId at = stack.back();
    stack.pop_back();
    order.push_back(at);
    plan.node(at).for_each_ref([&](const ir::plan::NodeRef& r) {
      if (r.kind == ir::plan::NodeRef::Kind::Plan) {
        reach(r.plan);
      } else {
        // An expression leads to further plan nodes only through the sub-plans inside it, so those
        // roots go through the same counting as direct inputs.
        sub_plans(plan.arena(), r.expr, reach);
      }
    });
  }
  return order;
}

bool writes(NK k) {
  return k == NK::Insert || k == NK::Update || k == NK::Delete || k == NK::Upsert || k == NK::Invoke || k == NK::Batch;
}

// Adapts the pull interface of the iterator to the stream interface of a backend. The end passes
// through as an empty optional, a row or trailer is moved out, and only the error type is
// converted.
class IterStream final : public ir::fragment::RowStream {
 public:
  explicit IterStream(RowIter it) : it_(std::move(it)) {}
  std::optional<std::expected<ir::fragment::StreamItem, ir::fragment::BackendError>> next() override {
    auto item = it_.next();
    if (!item) return std::nullopt;
    if (!*item) return std::unexpected(std::move(item->error()).into_backend());
    return std::move(**item);
  }

 private:
  RowIter it_;
};

}  // namespace

// The root comes first, but the rest follows the stack of the walk, so a shared node can come
// before one of its parents. Callers must not read the result as a dependency order.
std::vector<PlanId> reachable(const ir::plan::Plan& plan, PlanId root) {
  std::map<PlanId, int> refs;
  return walk(plan, root, refs);
}

std::unique_ptr<ir::fragment::RowStream> into_stream(RowIter it) { return std::make_unique<IterStream>(std::move(it)); }

std::expected<RowIter, ExecError> execute_prepared(const ops::SharedProgram& program,
                                                   std::shared_ptr<const store::TableSource> tables,
                                                   store::MemTransaction* transaction, const RunOptions& options) {
  auto c = run_ctx(std::move(tables), options);
  if (!c) return std::unexpected(std::move(c).error());
  const NK kind = program->plan->node(program->root).kind_of();
  if (writes(kind)) {
    return std::unexpected(ExecError::unsupported("writes run through the memory store's execute"));
  }
  if (transaction != nullptr) {
    // Recorded before the operators are opened, so the sources count as read even if opening
    // fails. The reachable nodes include those in sub-plans, which means that a table used only
    // inside a filter's subquery is recorded too.
    for (const auto& s : scanned(*program->plan, run::reachable(*program->plan, program->root))) transaction->read(s);
  }
  if (kind == NK::Check) {
    if (auto r = check::run_check(program, program->root, *c); !r) return std::unexpected(std::move(r).error());
    // The check has already run to completion, so there are no rows to give. An empty Ready makes
    // the first next() return the trailer; a null operator without it would end the iteration with
    // no trailer at all.
    return RowIter(std::move(*c), program, RowIter::Ready{});
  }
  auto op = ops::open(program, program->root, ops::CorrEnv{}, *c);
  if (!op) return std::unexpected(std::move(op).error());
  // The context is moved only after open has used it. From then on the iterator owns it and passes
  // it to the operator on each pull.
  return RowIter(std::move(*c), program, std::move(*op));
}

RowIter::RowIter(ctx::RunCtx ctx, ops::SharedProgram program, ops::OpPtr op)
    : ctx_(std::move(ctx)), program_(std::move(program)), op_(std::move(op)) {}

// op_ stays null in this form. next() looks at ready_ first, so the null operator is never
// reached.
RowIter::RowIter(ctx::RunCtx ctx, ops::SharedProgram program, Ready ready)
    : ready_(std::move(ready)), ctx_(std::move(ctx)), program_(std::move(program)) {}

// Serves two sources: rows computed beforehand, or an operator that produces them on demand. done_
// is set before the trailer or an error is handed out, so the next call returns nothing.
std::optional<Item> RowIter::next() {
  if (done_) return std::nullopt;
  if (ready_) {
    // The row is moved out and the cursor advanced in one step, so each stored row can be handed
    // out once only.
    if (ready_->cursor < ready_->rows.size()) return Item(std::move(ready_->rows[ready_->cursor++]));
    done_ = true;
    return end();
  }
  if (!op_) return std::nullopt;
  auto t = op_->next(ctx_);
  if (!t) {
    done_ = true;
    // Dropping the operator at once releases what it holds, even if the caller keeps the finished
    // iterator.
    op_.reset();
    return Item(std::unexpected(std::move(t).error()));
  }
  if (*t) {
    if ((*t)->meta) {
      for (auto& e : (*t)->meta->counts) {
        // The count arrives with a path relative to its row, so the row's position in the output
        // is put in front. For the third row, ordinal 2, a rest of {1, 0} becomes the path {2, 1,
        // 0}. The counts wait here for the trailer.
        std::vector<std::uint64_t> path{ordinal_};
        path.insert(path.end(), e.rest.begin(), e.rest.end());
        pending_counts_.push_back({std::move(path), e.count, e.expand});
      }
    }
    // Advanced for rows without counts as well, since the paths refer to positions among all rows
    // handed out.
    ++ordinal_;
    return Item(std::move((*t)->values));
  }
  done_ = true;
  op_.reset();
  const program::CountSource& source = program_->count_source;
  if (source.kind == program::CountSource::Kind::Input) {
    // The trailer takes its count from this input, so the input is finished first. If that fails,
    // the error takes the place of the trailer and no count is reported.
    if (auto drained = ctx_.finish_input(source.input, program_->root); !drained) {
      return Item(std::unexpected(std::move(drained).error()));
    }
  }
  return end();
}

// Builds the trailer for both forms of the iterator. It moves the pending counts and the effects
// out, so it can be called once per run, which done_ ensures.
Item RowIter::end() {
  ir::fragment::Trailer trailer;
  const program::CountSource& source = program_->count_source;
  if (source.kind == program::CountSource::Kind::Count) {
    // A count that was never recorded leaves the trailer's count unset, which a reader can tell
    // apart from a count of zero.
    if (const auto it = ctx_.counts().find(source.count); it != ctx_.counts().end()) trailer.count = it->second;
  } else if (source.kind == program::CountSource::Kind::Input) {
    trailer.count = ctx_.input_count(source.input);
  }
  trailer.expand_counts = std::move(pending_counts_);
  // A moved-from vector is valid but its content is unspecified; clearing it makes it empty for
  // certain.
  pending_counts_.clear();
  if (ready_) {
    trailer.effects = std::move(ready_->effects);
    ready_->rows.clear();
  }
  return Item(std::move(trailer));
}

std::shared_ptr<const caps::Capabilities> capabilities() {
  // A static local is initialized once even when several threads arrive together. Later calls
  // return the same immutable object, so callers may keep it and share it.
  static const std::shared_ptr<const caps::Capabilities> shared = [] {
    using ir::collation::CaseMode;
    caps::FilterCapabilities filter;
    // This declares whole syntaxes and case modes. A single pattern can still be refused when it
    // is compiled, for instance one with look-around.
    filter.regex = caps::RegexSupport{
        {caps::RegexSyntaxName::EcmaScript, caps::RegexSyntaxName::Java, caps::RegexSyntaxName::Pcre},
        {CaseMode::Sensitive, CaseMode::AsciiInsensitive, CaseMode::Insensitive}};
    filter.arithmetic_ops = caps::all_arithmetic();
    // Declares every function with a number below kFuncCount. A function added to that range is
    // announced without a change here, so the evaluator has to be able to run it by then.
    for (std::size_t f = 0; f < ir::expr::kFuncCount; ++f) filter.functions.insert(static_cast<ir::expr::Func>(f));
    filter.comparison = true;
    filter.null_safe_comparison = true;
    filter.lambda = true;
    filter.subquery = true;
    filter.correlated_subquery = true;
    filter.case_ = true;
    filter.cast = true;
    filter.is_of = true;
    filter.like = true;
    filter.scalar_subquery = true;
    caps::QueryCapabilities query;
    query.filter = std::move(filter);
    // Only the operators that run: text search has no meaning in memory,
    // and writes are not declared through this face yet.
    query.sort = caps::SortCapabilities{true, true};
    query.page = caps::PageCapabilities{true, true, true};
    query.count_exact = true;
    query.aggregate = caps::AggregateCapabilities{true, true, true, true, true};
    query.window = true;
    query.union_ = true;
    query.search = caps::SearchCapabilities{false, true};
    query.traverse = true;
    query.traverse_order = true;
    query.values = true;
    query.computed_fields = true;
    caps::CollationSupport all;
    all.case_modes = {CaseMode::Sensitive, CaseMode::AsciiInsensitive, CaseMode::Insensitive};
    all.kinds = {caps::ComparisonKind::Equality, caps::ComparisonKind::Ordering, caps::ComparisonKind::Substring,
                 caps::ComparisonKind::Like, caps::ComparisonKind::Sort};
    // A copy, so it has to come after kinds is filled; placed earlier it would stay empty.
    all.codepoint_kinds = all.kinds;
    caps::Capabilities c;
    c.query = std::move(query);
    c.relationships = caps::RelationshipCapabilities{true, true, true, true, true, true};
    c.collations = caps::CollationCapabilities{{std::move(all)}, false};
    c.isolation_levels = {caps::IsolationLevel::ReadCommitted, caps::IsolationLevel::RepeatableRead,
                          caps::IsolationLevel::Snapshot, caps::IsolationLevel::Serializable};
    // The store's transactions name no default level. They take no row
    // locks, but a commit fails when any table the transaction read was
    // changed since it began, which holds the rows it read as a lock would
    // (whole tables, so new rows too): a lock request needs nothing more.
    c.transactions = caps::TransactionCapabilities{std::nullopt, caps::IsolationLevel::Serializable};
    return std::make_shared<const caps::Capabilities>(std::move(c));
  }();
  return shared;
}

ir::value::Value utc_of(std::chrono::system_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // After this test the value is positive, so the division and remainder below cannot give a
  // negative part. For 1,500,000,000 nanoseconds they give 1 second and 500,000,000 nanoseconds.
  if (since <= 0) return ir::value::Value::date_time_offset({});
  const std::int64_t secs = since / 1000000000;
  // Compares whole days since the epoch, at 86400 seconds each, before the value is built, so a
  // day past kMaxDay never reaches the date type.
  if (secs / 86400 > arith::kMaxDay) return ir::value::Value::date_time_offset({});
  return ir::value::Value::date_time_offset({secs, static_cast<std::uint32_t>(since % 1000000000), 0});
}

ir::value::Value now_utc() { return utc_of(std::chrono::system_clock::now()); }

std::expected<ctx::RunCtx, ExecError> run_ctx(std::shared_ptr<const store::TableSource> tables,
                                              const RunOptions& options) {
  // The clock is read once while the context is set up, so the run works from one instant. A time
  // given by the request goes through the same conversion and gets the same limits.
  const ir::value::Value now = options.ctx.now ? utc_of(*options.ctx.now) : now_utc();
  return ctx::RunCtx::make(std::move(tables), options.inputs, options.ctx.parameters, options.ctx.limits, now);
}

// Works in two passes. The first goes down from the root through operators listed below and
// collects the inputs it meets. The second drops those that have another reader elsewhere in the
// plan. Both are needed, because a stream can be consumed only once.
std::set<ir::plan::InputId> streamable_inputs(const ir::plan::Plan& plan, PlanId root) {
  std::map<PlanId, int> refs;
  const std::vector<PlanId> nodes = walk(plan, root, refs);
  std::set<ir::plan::InputId> out;
  std::vector<PlanId> stack{root};
  while (!stack.empty()) {
    const PlanId at = stack.back();
    stack.pop_back();
    // A node with two references may be read twice, so neither it nor anything below it is
    // followed. The root is exempt because its count is normally zero.
    if (at != root && refs[at] != 1) continue;
    const PlanNode& n = plan.node(at);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, node::Input>) {
            out.insert(x.id);
          } else if constexpr (std::is_same_v<T, node::Expand>) {
            // Expand is followed through its outer side alone. An input met anywhere else under it
            // is not collected by this step.
            stack.push_back(x.outer);
          } else if constexpr (std::is_same_v<T, node::Union>) {
            for (const PlanId p : x.inputs) stack.push_back(p);
          } else if constexpr (std::is_same_v<T, node::Filter> || std::is_same_v<T, node::Project> ||
                               std::is_same_v<T, node::Aggregate> || std::is_same_v<T, node::Window> ||
                               std::is_same_v<T, node::Search> || std::is_same_v<T, node::Sort> ||
                               std::is_same_v<T, node::Page> || std::is_same_v<T, node::Count>) {
            // Operators not listed in these branches add nothing to the stack, so an input below
            // one of them stays out of the result. A new kind of node is thus not streamable until
            // it is named here.
            stack.push_back(x.input);
          }
        },
        n.node);
  }
  std::map<ir::plan::InputId, int> readers;
  for (const PlanId p : nodes) {
    // Two separate nodes can name the same input, which the reference counts per node do not show.
    // The full walk is used, so an input read on the main path and again inside a sub-plan gets 2
    // readers and is removed.
    if (const auto* in = plan.node(p).get<node::Input>()) ++readers[in->id];
  }
  std::erase_if(out, [&](ir::plan::InputId id) { return readers[id] > 1; });
  return out;
}

// Looks only at the nodes it is given and follows no references, so the caller has to pass the
// full reachable list. A source used by several nodes appears once.
std::set<ir::source::SourceRef> scanned(const ir::plan::Plan& plan, const std::vector<PlanId>& nodes) {
  std::set<ir::source::SourceRef> out;
  for (const PlanId p : nodes) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, node::Scan>) {
            out.insert(x.source);
          } else if constexpr (std::is_same_v<T, node::Insert> || std::is_same_v<T, node::Update> ||
                               std::is_same_v<T, node::Delete> || std::is_same_v<T, node::Upsert>) {
            out.insert(x.target);
          }
        },
        plan.node(p).node);
  }
  return out;
}

std::expected<RowIter, ExecError> execute_streamed(const std::shared_ptr<const store::TableSource>& tables,
                                                   const ir::plan::Plan& plan, PlanId root, RunOptions options,
                                                   std::vector<StreamedInput> streamed) {
  // Preparation comes first, so a plan that is both invalid and a write reports its preparation
  // error.
  auto prepared = program::prepare(plan, root, store::CatalogOf(*tables), options.ctx.limits);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  const NK kind = plan.node(root).kind_of();
  if (writes(kind)) {
    return std::unexpected(ExecError::unsupported("writes need a MemStore (MemStore::run or the Backend impl)"));
  }
  const std::set<ir::plan::InputId> streamable = streamable_inputs(plan, root);
  auto c = run_ctx(tables, options);
  if (!c) return std::unexpected(std::move(c).error());
  for (StreamedInput& s : streamed) {
    // An input that already has a batch in the options must not get a producer as well, or it
    // would have two sources of rows.
    const bool bound = std::any_of(options.inputs.begin(), options.inputs.end(),
                                   [&](const ir::fragment::InputBatch& b) { return b.input == s.input; });
    if (!streamable.contains(s.input) || bound) {
      return std::unexpected(
          ExecError::internal(root, ir::plan::to_string(s.input) + " cannot be streamed into this plan"));
    }
    // The context takes ownership of the producer. If a later entry is rejected, the context is
    // destroyed on return along with the producers already handed to it.
    c->add_stream(s.input, std::move(s.producer));
  }
  const ops::SharedProgram program = std::make_shared<const program::Program>(std::move(*prepared));
  // By now every producer has been added. The check runs to its end inside this call, so a stream
  // attached later would come too late for it.
  if (kind == NK::Check) {
    if (auto r = check::run_check(program, root, *c); !r) return std::unexpected(std::move(r).error());
    return RowIter(std::move(*c), program, RowIter::Ready{});
  }
  auto op = ops::open(program, root, ops::CorrEnv{}, *c);
  if (!op) return std::unexpected(std::move(op).error());
  return RowIter(std::move(*c), program, std::move(*op));
}

}  // namespace velid_webdata_residual::run
