/*
 * Runs the adapter against a scripted source and checks rows, error texts, metrics and log events.
 * Fixture holds the source, a plan under construction, the limits and a virtual-time runtime; its
 * helpers add nodes to the plan, and run or failure then executes a copy of it from a chosen root.
 * Declarations and write support are read when the backend is built, so tests set them first,
 * while records, errors and the fetch hook may change between runs. Metrics and the log receiver
 * are global to the process, so tests compare metric counts before and after, and restore the
 * receiver.
 */
#include "velid-webdata/backend_virtual/adapter.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "velid-webdata/ir/plan.h"

namespace velid_webdata_user::adapter {
namespace {

namespace node = ir::plan::node;
namespace ex = ir::expr;
namespace log = platform::log;
using ir::id::PlanId;
using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;
using velid_webdata_source_query::pushdown::Op;
using SK = ScalarType::Kind;
using Outcome = error::Outcome;

// The key is kind and then id. Test records leave out blob, and sometimes label, which the
// coercion into rows accepts.
ir::source::SourceInfo sources_info() {
  return {{ir::source::ColumnDecl::make("kind", Type::of(SK::String)),
           ir::source::ColumnDecl::make("id", Type::of(SK::Int64)),
           ir::source::ColumnDecl::make("label", Type::of(SK::String)),
           ir::source::ColumnDecl::make("blob", Type::of(SK::Binary))},
          {"kind", "id"}};
}

// Answers what the test sets, and counts its calls.
class ScriptedSource final : public source::ReadOnlySource {
 public:
  // The hook runs before the scripted error is looked at, so a test can move the clock in either
  // case. Records are returned as a copy, which lets several runs see the same data.
  std::expected<std::vector<record::Record>, error::SourceError> fetch(
      const velid_webdata_source_query::query::Query& q, source::Cx& cx) override {
    ++fetches;
    last_query = q;
    if (on_fetch) on_fetch(cx);
    if (fail) return std::unexpected(*fail);
    return records;
  }
  Pushdown pushdown() override { return declared; }
  // make asks for this once and keeps the answer, so a later change to write_support does not
  // reach a backend already built.
  source::WriteSupport writes() override { return write_support; }

  std::vector<record::Record> records;
  std::optional<error::SourceError> fail;
  Pushdown declared;
  source::WriteSupport write_support;
  std::function<void(source::Cx&)> on_fetch;
  int fetches = 0;
  velid_webdata_source_query::query::Query last_query;
};

// Ids run from 0 to n - 1 in ascending order, all under the kind "window".
std::vector<record::Record> windows(int n) {
  std::vector<record::Record> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({{"kind", Value::string("window")}, {"id", Value::int64(i)}, {"label", Value::string("w")}});
  }
  return out;
}

// Plan ids from the helpers belong to the current plan. After a test assigns an empty plan, ids
// taken earlier must not be used again.
struct Fixture {
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  ir::plan::Plan plan;
  ir::exec::ExecContext context;
  // execute reads the runtime's clock, and virtual time lets a test pass a deadline without
  // waiting.
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();

  std::shared_ptr<VirtualBackend> backend(std::optional<Pushdown> p = std::nullopt) {
    auto b = VirtualBackend::make("CaptureSources", sources_info(), source, std::move(p));
    EXPECT_TRUE(b) << b.error();
    return *b;
  }
  ir::id::ExprId lit(std::int64_t v) { return *plan.expr(ex::Literal{Value::int64(v)}); }
  ir::id::ExprId field(const char* n) { return *plan.expr(ex::Field{std::nullopt, {n}}); }
  PlanId scan() { return *plan.add(node::Scan{ir::source::SourceRef{"CaptureSources", backend_id("CaptureSources")}}); }
  // Ordered by kind and id, then $skip/$top.
  PlanId page(std::int64_t skip, std::int64_t top) {
    // The string key names a codepoint collation and the integer key has none, so kinds sort by
    // their characters, "display" before "window".
    auto key = [&](const char* n) {
      std::optional<ir::collation::Collation> c;
      if (std::string_view(n) == "kind") c = ir::collation::Collation::codepoint();
      return ir::plan::SortKey{field(n), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, c};
    };
    const PlanId sort = *plan.add(node::Sort{scan(), {key("kind"), key("id")}});
    return *plan.add(node::Page{sort, ir::plan::PageWindow::offset(lit(skip), lit(top))});
  }
  // The plan is copied as it stands, so nodes have to be added before this call.
  ir::fragment::Fragment fragment(PlanId root) { return {plan, backend_id("CaptureSources"), {}, root, {}}; }

  // The rows of a run, or its error's text.
  std::expected<std::vector<ir::fragment::Row>, std::string> run(const VirtualBackend& b, PlanId root,
                                                                 std::vector<ir::fragment::InputBatch> inputs = {}) {
    // Starts as a successful empty list, so a stream without rows counts as success.
    std::expected<std::vector<ir::fragment::Row>, std::string> out;
    // The closure is a temporary that lives until block_on has returned, so the coroutine may keep
    // using its reference captures.
    rt.block_on([&]() -> platform::runtime::Task<void> {
      auto stream = b.execute(fragment(root), std::move(inputs), context, nullptr);
      if (!stream) {
        out = std::unexpected(stream.error().to_string());
        co_return;
      }
      // Two layers are unwrapped: an empty optional ends the stream, while an error inside the
      // item fails the run and drops the rows read so far.
      while (auto item = (*stream)->next()) {
        if (!*item) {
          out = std::unexpected(item->error().to_string());
          co_return;
        }
        // The trailer is also an item of the stream; it is skipped here because it is not a Row.
        if (auto* r = std::get_if<ir::fragment::Row>(&**item)) out->push_back(*r);
      }
    }());
    return out;
  }
  // Keeps the error itself where run keeps only its text, so a test can check the kind. A run that
  // succeeds by mistake yields the "no failure" error.
  ir::fragment::BackendError failure(const VirtualBackend& b, PlanId root) {
    std::optional<ir::fragment::BackendError> e;
    rt.block_on([&]() -> platform::runtime::Task<void> {
      auto stream = b.execute(fragment(root), {}, context, nullptr);
      EXPECT_FALSE(stream);
      if (!stream) e = stream.error();
      co_return;
    }());
    return e.value_or(ir::fragment::BackendError::other("no failure"));
  }
};

// The counter covers the whole process and all tests use the same source name, so only differences
// between two readings mean anything.
std::uint64_t runs(Outcome o) {
  return metrics::ScriptMetrics::global().runs("CaptureSources", metrics::HandlerKind::VirtualSource, o);
}

TEST(VirtualBackendTest, BackendIdAndAnEmptyDeclarationsCapabilities) {
  EXPECT_EQ(backend_id("CaptureSources").name.view(), "virtual:CaptureSources");
  Fixture x;
  auto b = x.backend();
  EXPECT_EQ(b->source_ref().backend.name.view(), "virtual:CaptureSources");
  EXPECT_EQ(b->source_ref().name.view(), "CaptureSources");
  // Equal addresses show that the capabilities are built once and shared.
  EXPECT_EQ(b->capabilities().get(), b->capabilities().get());
  const auto& c = *b->capabilities();
  ASSERT_TRUE(c.query && c.query->filter);
  EXPECT_TRUE(c.query->filter->comparison);
  EXPECT_TRUE(c.query->filter->null_safe_comparison);
  // No filter was declared, so the map is absent rather than empty.
  EXPECT_FALSE(c.query->filter->types.has_value());
  EXPECT_FALSE(c.query->filter->like || c.query->filter->cast || c.query->filter->case_);
  EXPECT_FALSE(c.query->filter->max_in_list.has_value());
  EXPECT_FALSE(c.query->sort || c.query->page || c.query->aggregate || c.query->search);
  EXPECT_FALSE(c.collations || c.relationships || c.mutation);
  EXPECT_EQ(b->log_limits(), (script_log::LogLimits{4096, 16, 64, 1024, 100}));
}

// Each row gives the declared fields and operators and the support expected per scalar kind.
// Fields a and b are both Int64 and therefore share one entry. With sorting on, String appears
// although no filter field has that kind, while Binary and Json never gain ordering. IsNull
// belongs to neither operator class and adds nothing.
TEST(VirtualBackendTest, DerivedCapabilitiesTable) {
  const ColumnTypes types{{"a", ScalarType::of(SK::Int64)},
                          {"b", ScalarType::of(SK::Int64)},
                          {"s", ScalarType::of(SK::String)},
                          {"bin", ScalarType::of(SK::Binary)},
                          {"j", ScalarType::of(SK::Json)}};
  using Support = std::map<ir::capabilities::ScalarKind, std::pair<bool, bool>>;  // (equality, ordering)
  struct Case {
    const char* what;
    std::set<ir::shared_str::SharedStr> fields;
    std::set<Op> ops;
    bool sort;
    Support want;
  };
  const Case cases[] = {
      {"two int64 fields, equal only", {"a", "b"}, {Op::Eq}, false, {{SK::Int64, {true, false}}}},
      {"equal only, with sorting",
       {"a", "b"},
       {Op::Eq},
       true,
       {{SK::Int64, {true, true}}, {SK::String, {false, true}}}},
      {"no operators", {"a", "s"}, {}, false, {{SK::Int64, {false, false}}, {SK::String, {false, false}}}},
      {"ordering only", {"s"}, {Op::Lt, Op::IsNull}, false, {{SK::String, {false, true}}}},
      {"both classes", {"a"}, {Op::In, Op::Ge}, false, {{SK::Int64, {true, true}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pushdown p;
    p.filter.emplace();
    p.filter->fields = c.fields;
    p.filter->ops = c.ops;
    p.order = c.sort;
    const auto caps = derive_capabilities(p, types);
    ASSERT_TRUE(caps.query->filter->types);
    Support got;
    // Flattened into pairs so that one comparison also catches kinds that should not be there.
    for (const auto& [k, s] : *caps.query->filter->types) got[k] = {s.equality, s.ordering};
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(caps.query->sort.has_value(), c.sort);
  }

  // Turns on everything except the filter, which stays undeclared.
  Pushdown all;
  all.paging = all.string_compare = all.key_batches = all.order = true;
  const auto caps = derive_capabilities(all, types);
  ASSERT_TRUE(caps.query->page);
  // A pushed page means plain offset paging; keyset and nested pages are not offered.
  EXPECT_TRUE(caps.query->page->offset);
  EXPECT_FALSE(caps.query->page->keyset || caps.query->page->nested);
  EXPECT_TRUE(caps.query->sort->null_placement);
  EXPECT_FALSE(caps.query->sort->computed_keys);
  ASSERT_TRUE(caps.collations);
  ASSERT_EQ(caps.collations->supports_list.size(), 1u);
  const auto& col = caps.collations->supports_list[0];
  EXPECT_FALSE(col.name || col.native);
  EXPECT_EQ(col.case_modes, std::set{ir::collation::CaseMode::Sensitive});
  EXPECT_EQ(col.kinds.size(), 3u);
  EXPECT_TRUE(col.codepoint_kinds.empty());
  EXPECT_TRUE(caps.query->key_batches);
  ASSERT_TRUE(caps.relationships);
  EXPECT_TRUE(caps.relationships->join_semi);
  EXPECT_FALSE(caps.relationships->expand || caps.relationships->join_inner);
}

TEST(VirtualBackendTest, MutationCapabilitiesFollowWriteSupport) {
  Fixture x;
  // Only update is on, which is enough for by_criteria.
  x.source->write_support = {false, true, false};
  const auto caps = x.backend()->capabilities();
  const auto& m = caps->mutation;
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->update && m->by_criteria && m->returning && m->preconditions_expected_values);
  EXPECT_FALSE(m->insert || m->delete_ || m->upsert || m->atomic_increment || m->check || m->insert_from_query);
  EXPECT_FALSE(m->etag_version_column || m->etag_derived);
}

TEST(VirtualBackendTest, AFilterFieldThatIsNotAScalarColumnBuildsNothing) {
  Fixture x;
  Pushdown p;
  p.filter.emplace();
  // Two of the names are unknown. The set is walked in sorted order and building stops at the
  // first bad one, so the message names `nope` and not `zz`.
  p.filter->fields = {"id", "nope", "zz"};
  auto b = VirtualBackend::make("CaptureSources", sources_info(), x.source, p);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "pushdown: `nope` is not a scalar field of `CaptureSources`");
}

TEST(VirtualBackendTest, TransactionsDoNothingAndSucceed) {
  Fixture x;
  auto tx = x.backend()->begin(ir::capabilities::IsolationLevel::Serializable);
  ASSERT_TRUE(tx);
  // rollback can only be called on an rvalue, hence the move.
  EXPECT_TRUE(std::move(**tx).rollback());
}

// The records arrive in reverse, so the expected order can only come from the sort in memory.
// "display" sorts before "window", which puts that single record first and moves window i to
// position i + 1.
TEST(VirtualBackendTest, PagesOverAllRowsInMemoryWhenNothingIsPushed) {
  Fixture x;
  auto records = windows(100);
  records.push_back({{"kind", Value::string("display")}, {"id", Value::int64(7)}});
  std::reverse(records.begin(), records.end());
  x.source->records = records;
  auto b = x.backend();
  std::vector<ir::fragment::Row> seen;
  // Skips of 0, 32, 64 and 96 over 101 rows give pages of 32, 32, 32 and 5.
  for (int skip = 0; skip < 128; skip += 32) {
    // Each page starts from an empty plan, so nodes of earlier pages do not pile up.
    x.plan = {};
    auto rows = x.run(*b, x.page(skip, 32));
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_LE(rows->size(), 32u);
    seen.insert(seen.end(), rows->begin(), rows->end());
  }
  ASSERT_EQ(seen.size(), 101u);
  EXPECT_EQ(seen[0][0], Value::string("display"));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i) + 1][1], Value::int64(i));
  // With nothing declared the source gets an empty query and has to return all its rows.
  EXPECT_TRUE(x.source->last_query.is_empty());
}

TEST(VirtualBackendTest, ResidualRowBudgetIsInclusive) {
  Fixture x;
  x.context.limits.residual_rows = 5;
  auto b = x.backend();
  x.source->records = windows(5);
  // The same root serves both runs, since the plan does not change in between.
  const PlanId scan = x.scan();
  ASSERT_TRUE(x.run(*b, scan));
  const auto memory_before = runs(Outcome::Memory);
  x.source->records = windows(6);
  auto r = x.run(*b, scan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "query too expensive: virtual source `CaptureSources` returned 6 rows, more than 5. Declare a filter or "
            "paging the source can honour, narrow the request, or raise `limits.residual_rows`");
  // Going over the budget is counted under Memory and not under Error.
  EXPECT_EQ(runs(Outcome::Memory), memory_before + 1);
}

TEST(VirtualBackendTest, APushedPageBindsTheSourceAndIsNotAppliedTwice) {
  Fixture x;
  Pushdown p;
  // The page lies over a sort whose first key is a string, so the declaration covers ordering and
  // string comparison as well as paging.
  p.order = p.paging = p.string_compare = true;
  auto b = x.backend(p);
  const PlanId page = x.page(3, 10);
  // These ten rows stand for the page after the skip. Were the offset of 3 applied again in
  // memory, only seven would be left.
  x.source->records = windows(10);
  auto ok = x.run(*b, page);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 10u);  // the source skipped; memory skips nothing
  EXPECT_EQ(x.source->last_query.skip, 3u);
  EXPECT_EQ(x.source->last_query.top, 10u);
  // One row more than top is an error and is not quietly cut down to ten.
  x.source->records = windows(11);
  auto broken = x.run(*b, page);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            "backend error: virtual source `CaptureSources` broke the paging contract: it returned 11 rows for a page "
            "of at most 10");
}

TEST(VirtualBackendTest, InputRowSetsAreRefusedBeforeTheSourceIsCalled) {
  Fixture x;
  auto b = x.backend();
  const auto refused_before = runs(Outcome::Refused);
  ir::fragment::InputBatch batch;
  // No key batches are declared, so the accepted number of inputs is zero and even an empty batch
  // is refused.
  auto r = x.run(*b, x.scan(), {batch});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported: virtual source `CaptureSources` reads no other fragment's rows");
  // A count of zero shows that the check comes before the fetch.
  EXPECT_EQ(x.source->fetches, 0);
  EXPECT_EQ(runs(Outcome::Refused), refused_before + 1);
}

TEST(VirtualBackendTest, WritesToASourceWithoutWriteSupportAreRefused) {
  Fixture x;
  auto b = x.backend();
  // The write is refused for lack of support before any rows are read, as the fetch count below
  // shows.
  const PlanId del = *x.plan.add(node::Delete{ir::source::SourceRef{"CaptureSources", backend_id("CaptureSources")},
                                              ir::plan::Selector::of_expr(x.field("id")), std::nullopt});
  auto r = x.run(*b, del);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "unsupported: virtual source `CaptureSources` does not take this write: its script declares no such "
            "function");
  EXPECT_EQ(x.source->fetches, 0);
}

// Events at the handler target, by their payload's start.
struct Events {
  std::shared_ptr<log::testing::RecordingReceiver> receiver = std::make_shared<log::testing::RecordingReceiver>();
  // Replaces the process-wide receiver until the destructor resets it, so the object has to live
  // across the runs it observes.
  Events() { log::testing::replace_global(receiver, log::Filter::parse("velid_webdata=info").value()); }
  ~Events() { log::testing::reset_global(); }
  std::size_t count(std::string_view prefix) const { return receiver->count(prefix); }
  std::size_t total() const { return receiver->events().size(); }
};

// Internal errors and the other kinds show opposite halves of the same rule. For Internal, the
// source's text appears in the log while the caller sees a general sentence; for the others the
// caller gets the source's text and the event carries a general message. One event in total shows
// that a failure logged early is not logged again by execute.
TEST(VirtualBackendTest, SourceErrorsBecomeHandlerFailuresWithOneEvent) {
  struct Case {
    error::Kind kind;
    std::uint8_t handler_kind;
    const char* event;  // the one event's message
    const char* text;   // the error's display
  };
  const Case cases[] = {
      {error::Kind::NotFound, 2, "virtual source refused or failed", "no such source"},
      {error::Kind::Validation, 0, "virtual source refused or failed", "no such source"},
      {error::Kind::Conflict, 3, "virtual source refused or failed", "no such source"},
      {error::Kind::Forbidden, 1, "virtual source refused or failed", "no such source"},
      {error::Kind::PreconditionFailed, 4, "virtual source refused or failed", "no such source"},
      {error::Kind::Internal, 5, "virtual source failed: Internal (internal): no such source",
       "the handler of `CaptureSources` failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(error::name(c.kind));
    Fixture x;
    x.source->fail = error::SourceError::make(c.kind, "Internal", "no such source");
    auto b = x.backend();
    Events events;
    const auto e = x.failure(*b, x.scan());
    ASSERT_EQ(e.kind(), ir::fragment::BackendError::Kind::Handler);
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_EQ(events.total(), 1u);
    EXPECT_EQ(events.count(c.event), 1u);
    // Internal failures are logged on their own path, so the error_kind built from the outcome is
    // checked only for the other kinds.
    if (c.handler_kind != 5)
      EXPECT_NE(events.receiver->lines()[0].find("error_kind=\"handler_error\""), std::string::npos);
  }
}

TEST(VirtualBackendTest, TimeoutsAreTimedOutWithoutAnEvent) {
  Fixture x;
  auto b = x.backend();
  const PlanId scan = x.scan();
  Events events;
  x.source->fail = error::SourceError::make(error::Kind::Internal, "Slow", "took too long");
  // The outcome takes precedence over the Internal kind, which would otherwise produce an event
  // and a handler error.
  x.source->fail->outcome = Outcome::Timeout;
  auto r = x.run(*b, scan);
  EXPECT_EQ(r.error(), "statement timed out");

  // A source slower than the backend's timeout fails after its fetch.
  x.source->fail.reset();
  // Moves the virtual clock during the fetch, so the overrun is found when the source returns. The
  // source itself reports no error.
  x.source->on_fetch = [&](source::Cx&) { x.rt.advance(std::chrono::seconds(31)); };
  r = x.run(*b, scan);
  EXPECT_EQ(r.error(), "statement timed out");
  // The hook still takes 31 seconds, but a limit of 40 for this backend lets the same scan pass.
  x.context.limits.backend_timeouts[backend_id("CaptureSources")] = ir::exec::TimeSpan::seconds(40);
  EXPECT_TRUE(x.run(*b, scan));
  // Covers all three runs above: neither way of timing out leaves an event.
  EXPECT_EQ(events.total(), 0u);
}

TEST(VirtualBackendTest, BadRecordsFailWithAResultEvent) {
  Fixture x;
  // The record has a field `x` that the source info does not declare. The coercion rejects the
  // record instead of dropping the field, and it counts rows from 0.
  x.source->records = {{{"kind", Value::string("window")}, {"id", Value::int64(1)}, {"x", Value::int64(1)}}};
  auto b = x.backend();
  Events events;
  auto r = x.run(*b, x.scan());
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "backend error: virtual source `CaptureSources` returned bad rows: row 0: `x` is not a field (fields: kind, "
      "id, label, blob)");
  EXPECT_EQ(events.count("virtual source `CaptureSources` returned bad rows"), 1u);
  // The event name joins result_ with the coercion kind, so different faults in records can be
  // told apart in the log.
  EXPECT_NE(events.receiver->lines()[0].find("error_kind=\"result_unknown_field\""), std::string::npos);
}

}  // namespace
}  // namespace velid_webdata_user::adapter
