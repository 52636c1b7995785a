/*
 * Turns one fragment into one source call and a second, in-memory run of the same fragment. make
 * settles the declaration, column types and capabilities once, and execute only reads them
 * afterwards. execute lowers the plan, hands over to read or write, and then settles metrics, span
 * and error event in one place. The helpers below it therefore return a Failure, which carries the
 * engine's error together with the metrics outcome and whether an event is still owed.
 */
#include "velid-webdata/backend_virtual/adapter.h"

#include <fmt/format.h>

#include <utility>

#include "platform/runtime/clock.h"
#include "velid-webdata/exec/handler_error.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/observe/diagnostic.h"
#include "velid-webdata/observe/spans.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/source_query/lower.h"

namespace velid_webdata_user::adapter {

namespace {

namespace caps = ir::capabilities;
using ir::fragment::BackendError;
using velid_webdata_source_query::pushdown::Op;
using Outcome = error::Outcome;
using SK = ir::types::ScalarType::Kind;

// An operator in neither group, such as IsNull, adds no type support in derive_capabilities.
bool is_equality(Op op) { return op == Op::Eq || op == Op::Ne || op == Op::In; }
bool is_ordering(Op op) { return op == Op::Lt || op == Op::Le || op == Op::Gt || op == Op::Ge; }

// Both endings are rvalue-qualified, so the caller has to give the transaction up with std::move.
// Rollback reports success without taking anything back.
class NoTransaction final : public ir::fragment::Transaction {
 public:
  std::expected<void, BackendError> commit() && override { return {}; }
  std::expected<void, BackendError> rollback() && override { return {}; }
};

// A single-pass stream: each row is moved out as it is read, the trailer follows exactly once, and
// after that next returns nullopt. With no rows the trailer is the first item.
class VecStream final : public ir::fragment::RowStream {
 public:
  VecStream(std::vector<record::Row> rows, ir::fragment::Trailer trailer)
      : rows_(std::move(rows)), trailer_(std::move(trailer)) {}
  std::optional<std::expected<ir::fragment::StreamItem, BackendError>> next() override {
    if (next_ < rows_.size()) return ir::fragment::StreamItem(std::move(rows_[next_++]));
    if (!done_) {
      done_ = true;
      return ir::fragment::StreamItem(std::move(trailer_));
    }
    return std::nullopt;
  }

 private:
  std::vector<record::Row> rows_;
  ir::fragment::Trailer trailer_;
  std::size_t next_ = 0;
  bool done_ = false;
};

bool is_write(ir::plan::PlanNode::Kind k) {
  using K = ir::plan::PlanNode::Kind;
  return k == K::Insert || k == K::Update || k == K::Delete || k == K::Upsert;
}

std::chrono::nanoseconds span_of(const ir::exec::TimeSpan& t) {
  return std::chrono::seconds(t.secs) + std::chrono::nanoseconds(t.nanos);
}

}  // namespace

ir::source::BackendId backend_id(std::string_view name) {
  return ir::source::BackendId{ir::shared_str::SharedStr(fmt::format("virtual:{}", name))};
}

// The declaration speaks of fields, but the capabilities speak of scalar kinds, so fields of one
// kind merge: Eq on a single Int64 field reports equality for Int64 as a whole. The two comparison
// flags are set even for an empty declaration.
caps::Capabilities derive_capabilities(const Pushdown& pushdown, const ColumnTypes& types) {
  caps::Capabilities c;
  caps::QueryCapabilities q;
  caps::FilterCapabilities f;
  f.comparison = true;
  f.null_safe_comparison = true;
  // Without a filter declaration f.types stays unset, which differs from a map whose entries are
  // false. Fields declared with no operators give such false entries.
  if (pushdown.filter) {
    std::map<caps::ScalarKind, caps::TypeSupport> support;
    bool eq = false;
    bool ord = false;
    for (Op op : pushdown.filter->ops) {
      eq = eq || is_equality(op);
      ord = ord || is_ordering(op);
    }
    for (const auto& field : pushdown.filter->fields) {
      auto t = types.find(field);
      // make rejects unknown fields before it gets here, so this only matters to code that calls
      // the function directly.
      if (t == types.end()) continue;
      caps::TypeSupport& s = support[t->second.kind];
      s.equality = s.equality || eq;
      s.ordering = s.ordering || ord;
    }
    f.types = std::move(support);
  }
  if (pushdown.order) {
    q.sort = caps::SortCapabilities{true, false};
    // Ordering extends to the kinds of all columns, not just the filter fields, and operator[]
    // adds a missing kind with equality off. With Eq on Int64 fields and a String column
    // elsewhere, Int64 ends as equality and ordering, String as ordering only. Binary and Json are
    // left out. The map is only extended, never created here.
    if (f.types) {
      for (const auto& [name, t] : types) {
        if (t.kind != SK::Binary && t.kind != SK::Json) (*f.types)[t.kind].ordering = true;
      }
    }
  }
  q.filter = std::move(f);
  if (pushdown.paging) q.page = caps::PageCapabilities{true, false, false};
  if (pushdown.string_compare) {
    caps::CollationCapabilities cc;
    caps::CollationSupport s;
    s.case_modes = {ir::collation::CaseMode::Sensitive};
    s.kinds = {caps::ComparisonKind::Equality, caps::ComparisonKind::Ordering, caps::ComparisonKind::Sort};
    cc.supports_list.push_back(std::move(s));
    c.collations = std::move(cc);
  }
  // Must agree with execute, which accepts one input batch exactly when this flag is set.
  if (pushdown.key_batches) {
    q.key_batches = true;
    caps::RelationshipCapabilities r;
    r.join_semi = true;
    c.relationships = r;
  }
  c.query = std::move(q);
  return c;
}

Failure Failure::fail(Outcome outcome, std::string text) {
  if (outcome == Outcome::Timeout) return Failure{BackendError::timeout(), std::nullopt, false, outcome};
  return Failure{BackendError::other(std::move(text)), std::nullopt, false, outcome};
}

// The Unsupported kind makes execute report status 501. A Failure::fail with Outcome::Refused
// counts the same in the metrics but is reported as 500.
Failure Failure::refusal(std::string text) {
  return Failure{BackendError::unsupported(std::move(text)), std::nullopt, false, Outcome::Refused};
}

// Everything that reads info, source or the declaration runs before these are moved into the
// backend, so new checks belong above the allocation.
std::expected<std::shared_ptr<VirtualBackend>, std::string> VirtualBackend::make(
    std::string_view name, ir::source::SourceInfo info, std::shared_ptr<source::VirtualSource> source,
    std::optional<Pushdown> pushdown) {
  Pushdown p = pushdown ? std::move(*pushdown) : source->pushdown();
  ColumnTypes types;
  for (const auto& col : info.columns) {
    // Columns of non-scalar type are left out, which is what makes the check below reject them as
    // filter fields.
    if (col.type.kind == ir::types::Type::Kind::Scalar) types.emplace(col.name, col.type.scalar);
  }
  if (p.filter) {
    for (const auto& field : p.filter->fields) {
      if (!types.contains(field)) {
        return std::unexpected(fmt::format("pushdown: `{}` is not a scalar field of `{}`", field.view(), name));
      }
    }
  }
  const source::WriteSupport w = source->writes();
  caps::Capabilities c = derive_capabilities(p, types);
  // A source that takes no writes leaves the mutation part unset. One that only updates still gets
  // by_criteria, since either update or delete is enough for it.
  if (w.any()) {
    caps::MutationCapabilities m;
    m.insert = w.insert;
    m.update = w.update;
    m.delete_ = w.delete_;
    m.by_criteria = w.update || w.delete_;
    m.returning = true;
    m.preconditions_expected_values = true;
    c.mutation = m;
  }
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<VirtualBackend> b(new VirtualBackend());
  b->pushdown_ = std::move(p);
  b->name_ = ir::shared_str::SharedStr(name);
  b->source_ref_ = ir::source::SourceRef{ir::shared_str::SharedStr(name), backend_id(name)};
  b->info_ = std::move(info);
  b->source_ = std::move(source);
  // One const object is shared by all callers, so capabilities() costs a pointer copy and returns
  // the same address each time.
  b->capabilities_ = std::make_shared<const caps::Capabilities>(std::move(c));
  b->metrics_ = &metrics::ScriptMetrics::global();
  b->column_types_ = std::move(types);
  b->writes_ = w;
  return b;
}

std::expected<std::unique_ptr<ir::fragment::Transaction>, BackendError> VirtualBackend::begin(
    caps::IsolationLevel) const {
  return std::make_unique<NoTransaction>();
}

std::unique_ptr<ir::fragment::RowStream> rows_stream(std::vector<record::Row> rows, ir::fragment::Trailer trailer) {
  return std::make_unique<VecStream>(std::move(rows), std::move(trailer));
}

// Uses the Memory outcome, which keeps rows over the budget apart from ordinary errors in the
// metrics.
Failure VirtualBackend::too_many(std::size_t count, std::uint64_t budget) const {
  return Failure{
      BackendError::text(BackendError::Kind::QueryTooExpensive,
                         fmt::format("virtual source `{}` returned {} rows, more than {}. Declare a filter or "
                                     "paging the source can honour, narrow the request, or raise "
                                     "`limits.residual_rows`",
                                     name_.view(), count, budget)),
      std::nullopt, false, Outcome::Memory};
}

// The timeout outcome is tested before the kind, so an Internal error marked as a timeout is
// neither encoded nor logged as a handler failure.
Failure VirtualBackend::source_failure(error::SourceError e) const {
  const Outcome outcome = e.outcome.value_or(Outcome::Error);
  if (outcome == Outcome::Timeout) return Failure{BackendError::timeout(), std::nullopt, false, outcome};
  using K = error::Kind;
  std::uint8_t handler_kind = 5;
  switch (e.kind) {
    case K::Validation: handler_kind = 0; break;
    case K::NotFound: handler_kind = 2; break;
    case K::Conflict: handler_kind = 3; break;
    case K::Forbidden: handler_kind = 1; break;
    case K::PreconditionFailed: handler_kind = 4; break;
    case K::Internal:
    case K::Unsupported: {
      // The details go to the log here, while the caller gets only a general sentence without the
      // source's message. The true in the returned Failure marks it as logged, which keeps execute
      // from emitting a second event.
      auto ev = e.log_event(name_.view(), "virtual source failed");
      ev.entity_set = name_.str();
      ev.emit();
      return Failure{velid_webdata_exec::handler_error::encode(5, "", std::nullopt,
                                                               fmt::format("the handler of `{}` failed", name_.view())),
                     std::nullopt, true, outcome};
    }
  }
  // For the remaining kinds the source's own code, target and message reach the caller. No event
  // has been emitted yet, so execute does it.
  return Failure{velid_webdata_exec::handler_error::encode(handler_kind, std::move(e.code), std::move(e.target),
                                                           std::move(e.message)),
                 std::nullopt, false, outcome};
}

// Only prepares the event; execute emits it. The coercion kind becomes part of the event name, for
// example result_unknown_field.
Failure VirtualBackend::bad_rows(const record::CoerceError& e, std::string_view what) const {
  Failure f =
      Failure::fail(Outcome::Error, fmt::format("virtual source `{}` returned {}: {}", name_.view(), what, e.message));
  const std::string kind(record::name(e.kind));
  auto ev = velid_webdata_observe::errors::ErrorEvent::make(fmt::format("result_{}", kind));
  ev.status = 500;
  ev.handler_failure = true;
  ev.handler = name_.str();
  ev.entity_set = name_.str();
  ev.row = e.row;
  if (e.field) ev.field = *e.field;
  if (e.expected) ev.expected = *e.expected;
  if (e.got) ev.got = *e.got;
  ev.fault = kind;
  ev.outcome = "error";
  ev.detail = e.message;
  ev.message = fmt::format("virtual source `{}` returned {}", name_.view(), what);
  f.event = std::move(ev);
  return f;
}

std::expected<std::unique_ptr<ir::fragment::RowStream>, BackendError> VirtualBackend::execute(
    const ir::fragment::Fragment& fragment, std::vector<ir::fragment::InputBatch> inputs,
    const ir::exec::ExecContext& context, ir::fragment::Transaction*) const {
  const Clock::time_point started = platform::runtime::now();
  velid_webdata_observe::spans::Span span = velid_webdata_observe::spans::handler(name_.view(), "virtual_source");
  // Has to run once on each way out, since it both records the span's outcome and counts the run.
  const auto finish = [&](Outcome outcome, std::uint64_t host_calls) {
    velid_webdata_observe::spans::record_outcome(span, error::name(outcome));
    metrics_->record_run(name_.view(), metrics::HandlerKind::VirtualSource, outcome,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(platform::runtime::now() - started),
                         host_calls);
  };
  // Checked before the source is touched, so a refused run is counted with zero host calls.
  const std::size_t accepted = pushdown_.key_batches ? 1 : 0;
  if (inputs.size() > accepted) {
    finish(Outcome::Refused, 0);
    return std::unexpected(
        Failure::refusal(fmt::format("virtual source `{}` reads no other fragment's rows", name_.view())).error);
  }
  // Lowering reads the inputs, so it has to come before read takes them over by move.
  const velid_webdata_source_query::lower::Lowering lowering{pushdown_, context.parameters, column_types_, info_.keys};
  const auto query =
      velid_webdata_source_query::lower::lower_fragment_with_keys(fragment.plan, fragment.root, lowering, inputs);
  script_log::LogSink sink(
      log_limits_, *metrics_,
      script_log::Origin{name_, velid_webdata_observe::request::current(), metrics::HandlerKind::VirtualSource});
  // The time limit is looked up for this backend, so a per-backend entry in the limits applies
  // here.
  source::Cx cx(std::move(sink), platform::runtime::now(),
                std::chrono::duration_cast<Clock::duration>(span_of(context.limits.timeout_for(source_ref_.backend))));

  std::expected<Stream, Failure> result = is_write(fragment.plan.node(fragment.root).kind_of())
                                              ? write(fragment, inputs, context, cx)
                                              : read(fragment, query, std::move(inputs), context, cx);
  // Comes after read or write has returned, because finishing consumes the context and yields the
  // host call count for the metrics.
  const auto done = std::move(cx).finish();
  const Outcome outcome = result ? Outcome::Ok : result.error().outcome;
  finish(outcome, done.host_calls);
  if (result) return std::move(*result);
  Failure& f = result.error();
  // Timeouts get no event at all, and logged failures already have theirs. Otherwise a prepared
  // event is preferred over the general one built below.
  if (!f.logged && f.outcome != Outcome::Timeout) {
    if (f.event) {
      f.event->emit();
    } else {
      auto ev = velid_webdata_observe::errors::ErrorEvent::make(fmt::format("handler_{}", error::name(f.outcome)));
      ev.status = f.error.kind() == BackendError::Kind::Unsupported ? 501 : 500;
      ev.handler_failure = true;
      ev.handler = name_.str();
      ev.entity_set = name_.str();
      ev.outcome = std::string(error::name(f.outcome));
      ev.detail = f.error.to_string();
      ev.message = "virtual source refused or failed";
      ev.emit();
    }
  }
  // The error is moved out last because the event above still reads its kind and text.
  return std::unexpected(std::move(f.error));
}

std::expected<VirtualBackend::Stream, Failure> VirtualBackend::read(
    const ir::fragment::Fragment& fragment, const velid_webdata_source_query::query::Query& query,
    std::vector<ir::fragment::InputBatch> inputs, const ir::exec::ExecContext& context, source::Cx& cx) const {
  auto records = source_->fetch(query, cx);
  if (!records) return std::unexpected(source_failure(std::move(records.error())));
  // The fetch is not interrupted; an overrun is noticed only once it returns, and its rows are
  // then dropped.
  if (cx.expired(platform::runtime::now())) return std::unexpected(Failure::fail(Outcome::Timeout, {}));
  const std::uint64_t budget = context.limits.residual_rows;
  // The budget is inclusive: with a limit of 5, five rows pass and six fail.
  if (records->size() > budget) return std::unexpected(too_many(records->size(), budget));
  // Checked only when the page was pushed to the source. Fewer rows than top are fine, as on a
  // last page, but 11 rows for a top of 10 mean the source did not page as declared.
  if (query.page && query.top && records->size() > *query.top) {
    return std::unexpected(
        Failure::fail(Outcome::Refused,
                      fmt::format("virtual source `{}` broke the paging contract: it returned {} rows for a page of "
                                  "at most {}",
                                  name_.view(), records->size(), *query.top)));
  }
  auto rows = record::rows_from_records(info_, std::move(*records));
  if (!rows) return std::unexpected(bad_rows(rows.error(), "bad rows"));

  namespace st = velid_webdata_residual::store;
  // The table is filed under this backend's own source_ref_, so that scans in the fragment find
  // it.
  auto store = st::MemStore::from_snapshot(
      st::Snapshot().with_table(source_ref_, st::Table::make(info_).with_rows(std::move(*rows))));

  // Points at the caller's fragment or at the rewritten copy, so the copy must stay alive until
  // the store has run.
  const ir::fragment::Fragment* run = &fragment;
  std::optional<ir::fragment::Fragment> rewritten;
  // The source has already skipped and cut, so a second offset would lose rows: with skip 3 and
  // ten rows returned, only seven would remain. The page node stays in place with offset 0 and no
  // limit, so ids that refer to it remain valid and the other steps still run.
  if (query.page) {
    rewritten = fragment;
    const auto* page = rewritten->plan.node(*query.page).get<ir::plan::node::Page>();
    if (page == nullptr) {
      return std::unexpected(
          Failure::fail(Outcome::Error, fmt::format("virtual source `{}`: the page node is not a page", name_.view())));
    }
    // Copied out before the plan changes, since page points into the node that replace overwrites.
    const ir::id::PlanId input = page->input;
    // The literal is added to the copied plan, because an expression id only has meaning in the
    // plan that issued it.
    auto zero = rewritten->plan.expr(ir::expr::Literal{ir::value::Value::int64(0)});
    if (!zero) {
      return std::unexpected(
          Failure::fail(Outcome::Error, fmt::format("virtual source `{}`: {}", name_.view(), zero.error().message())));
    }
    auto replaced = rewritten->plan.replace(
        *query.page, ir::plan::node::Page{input, ir::plan::PageWindow::offset(*zero, std::nullopt)});
    if (!replaced) {
      return std::unexpected(Failure::fail(
          Outcome::Error, fmt::format("virtual source `{}`: {}", name_.view(), replaced.error().message())));
    }
    run = &*rewritten;
  }
  auto stream = store.execute(*run, std::move(inputs), context, nullptr);
  if (!stream) return std::unexpected(Failure{std::move(stream.error()), std::nullopt, false, Outcome::Error});
  return std::move(*stream);
}

}  // namespace velid_webdata_user::adapter
