/*
 * Runs inserts, updates and deletes through a VirtualBackend over an in-memory table, then
 * compares the result text, the calls the table received and the rows left in it. Fixture builds
 * plan nodes in its own Plan and executes them on a virtual-time runtime; the backend fetches from
 * TableSource, works out the write in memory and sends it back one row per call. TableSource logs
 * each call before acting on it, and its hooks let a test move the clock, fail a chosen write or
 * alter an answer. The log receiver and the run counters are process-wide, so tests install their
 * own receiver and compare counts before and after.
 */
#include "velid-webdata/backend_virtual/write.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "velid-webdata/backend_virtual/adapter.h"
#include "velid-webdata/ir/plan.h"

namespace velid_webdata_user::adapter::write {
namespace {

namespace node = ir::plan::node;
namespace ex = ir::expr;
namespace log = platform::log;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::types::Type;
using ir::value::Value;
using velid_webdata_source_query::pushdown::Op;
using velid_webdata_source_query::query::Pred;
using velid_webdata_source_query::query::Query;
using SK = ir::types::ScalarType::Kind;
using Outcome = error::Outcome;
using ir::plan::Returning;

// Items(id, name, version), keyed by id.
ir::source::SourceInfo items_info() {
  // The order here fixes the column positions the tests rely on: id is 0, name is 1 and version is
  // 2. Rows print in this order, and literal rows for inserts must follow it.
  return {{ir::source::ColumnDecl::make("id", Type::of(SK::Int64)),
           ir::source::ColumnDecl::make("name", Type::of(SK::String)),
           ir::source::ColumnDecl::make("version", Type::of(SK::Int64))},
          {"id"}};
}

record::Record item(std::int64_t id, const char* name, std::int64_t version) {
  return {{"id", Value::int64(id)}, {"name", Value::string(name)}, {"version", Value::int64(version)}};
}

// Gives text such as {id=1 name='a' version=3}: strings are quoted and a null prints as a bare
// null. A size above 1 means a field already follows the opening brace, so the first field gets no
// leading space.
std::string show(const record::Record& r) {
  std::string out = "{";
  for (const auto& [k, v] : r) out += (out.size() > 1 ? " " : "") + k.str() + "=" + ir::value::to_string(v);
  return out + "}";
}

// Evaluates only what these tests push down: equality on a field, and conjunctions of it. A
// missing field or another comparison operator gives false, while other predicate kinds let the
// row through.
bool matches(const record::Record& row, const Pred& p) {
  switch (p.kind) {
    case Pred::Kind::Compare: {
      const auto it = row.find(p.field);
      return p.op == Op::Eq && it != row.end() && it->second == p.value;
    }
    case Pred::Kind::And:
      for (const auto& q : p.list) {
        if (!matches(row, q)) return false;
      }
      return true;
    default: return true;
  }
}

// True when the row has every listed field with an equal value; extra fields in the row don't
// matter. An empty `fields` matches any row, which is how the unconditional writes below share
// code with the conditional ones.
bool holds(const record::Record& row, const record::Record& fields) {
  for (const auto& [k, v] : fields) {
    const auto it = row.find(k);
    if (it == row.end() || !(it->second == v)) return false;
  }
  return true;
}

// A table that takes writes: it honours an equality filter, checks expected
// values when asked to, and logs every write it was sent.
class TableSource final : public source::VirtualSource {
 public:
  // Records the query before anything else, so a test can see what was asked even when the run
  // fails later. The hook runs before the rows are collected.
  std::expected<std::vector<record::Record>, error::SourceError> fetch(const Query& q, source::Cx&) override {
    queries.push_back(q);
    if (on_fetch) on_fetch();
    std::vector<record::Record> out;
    for (const auto& r : rows) {
      if (!q.filter || matches(r, *q.filter)) out.push_back(r);
    }
    // Appended without looking at the filter, so a test can hand the backend surplus or malformed
    // rows that no later write will find in the table.
    for (auto& r : extra_fetched) out.push_back(r);
    return out;
  }
  Pushdown pushdown() override { return declared; }
  source::WriteSupport writes() override { return support; }
  bool conditional_writes() override {
    // Counted so tests can check that the question is asked once per conditional write, not once
    // per row, and not at all for a plain delete by key.
    ++condition_asks;
    return checks_conditions;
  }

  std::expected<record::Record, error::SourceError> add(record::Record r, source::Cx& cx) override {
    if (auto e = before("add " + show(r), cx)) return std::unexpected(*e);
    // The row is stored before `answer` edits the local copy, so the table keeps what was sent
    // while the caller sees the edited version. With an answer adding 100 to the id, sending id 5
    // stores 5 and returns 105.
    rows.push_back(r);
    if (answer) answer(r);
    return r;
  }
  std::expected<record::Record, error::SourceError> update(record::Record key, record::Record changes,
                                                           source::Cx& cx) override {
    // The empty record stands for no expected values; `holds` accepts it for any row, so the
    // precondition check in `change` can't fail here.
    return change("update " + show(key) + " " + show(changes), key, changes, {}, cx);
  }
  std::expected<void, error::SourceError> remove(record::Record key, source::Cx& cx) override {
    return erase("remove " + show(key), key, {}, cx);
  }
  std::expected<record::Record, error::SourceError> update_if(record::Record key, record::Record changes,
                                                              record::Record expected, source::Cx& cx) override {
    return change("update_if " + show(key) + " " + show(changes) + " " + show(expected), key, changes, expected, cx);
  }
  std::expected<void, error::SourceError> remove_if(record::Record key, record::Record expected,
                                                    source::Cx& cx) override {
    return erase("remove_if " + show(key) + " " + show(expected), key, expected, cx);
  }

  // Order matters: fetch returns rows in this order, updates change them in place, and the
  // expected call lists and `stored()` texts follow it.
  std::vector<record::Record> rows;
  std::vector<record::Record> extra_fetched;  // returned by fetch, not stored
  Pushdown declared;
  // The flags are for add, update and remove, in that order; the refusal cases switch them off to
  // make the backend reject a write.
  source::WriteSupport support{true, true, true};
  bool checks_conditions = false;
  int condition_asks = 0;
  std::vector<Query> queries;
  std::vector<std::string> calls;
  // Before write number n (from 0): a failure to answer with, and a hook.
  std::function<std::optional<error::SourceError>(std::size_t)> fail_at;
  std::function<void(std::size_t)> on_write;
  std::function<void()> on_fetch;
  std::function<void(record::Record&)> answer;  // edits what add and update answer

 private:
  // Shared first step of all writes. The call is logged before the hooks run, so a refused write
  // still shows up in `calls`. `on_write` runs ahead of the table change, so advancing the clock
  // there doesn't stop the write itself.
  std::optional<error::SourceError> before(std::string call, source::Cx&) {
    // The write's number is the length of the log before it is appended, so clearing `calls` in a
    // test also restarts the numbering at 0.
    const std::size_t n = calls.size();
    calls.push_back(std::move(call));
    if (on_write) on_write(n);
    if (fail_at) return fail_at(n);
    return std::nullopt;
  }
  // Returns the first row holding the key fields, or null when there is none. The pointer refers
  // into `rows` and is valid only until that vector grows or shrinks.
  record::Record* find(const record::Record& key) {
    for (auto& r : rows) {
      if (holds(r, key)) return &r;
    }
    return nullptr;
  }
  std::expected<record::Record, error::SourceError> change(std::string call, const record::Record& key,
                                                           const record::Record& changes,
                                                           const record::Record& expected, source::Cx& cx) {
    // Must come first: the log entry and an injected failure have to precede any change, so that a
    // failed write leaves the table as it was.
    if (auto e = before(std::move(call), cx)) return std::unexpected(*e);
    record::Record* r = find(key);
    if (r == nullptr) return std::unexpected(error::SourceError::make(error::Kind::NotFound, "Gone", "no such row"));
    // A missing row was already answered as NotFound, so a mismatch here means the row exists but
    // its values differ from the expected ones.
    if (!holds(*r, expected)) {
      return std::unexpected(error::SourceError::make(error::Kind::PreconditionFailed, "Stale", "row changed"));
    }
    // Key fields may be among the changes, so the row can have a new key after this loop; the
    // lookup by the old key is already done.
    for (const auto& [k, v] : changes) (*r)[k] = v;
    // `answer` edits this copy, not the row in the table. That lets a test return version 99 while
    // the stored version stays 3.
    record::Record out = *r;
    if (answer) answer(out);
    return out;
  }
  std::expected<void, error::SourceError> erase(std::string call, const record::Record& key,
                                                const record::Record& expected, source::Cx& cx) {
    if (auto e = before(std::move(call), cx)) return std::unexpected(*e);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      if (!holds(*it, key)) continue;
      if (!holds(*it, expected)) {
        return std::unexpected(error::SourceError::make(error::Kind::PreconditionFailed, "Stale", "row changed"));
      }
      // Erasing invalidates the iterator, so the method returns at once. It follows that one call
      // removes a single row, even if several held the key.
      rows.erase(it);
      return {};
    }
    return std::unexpected(error::SourceError::make(error::Kind::NotFound, "Gone", "no such row"));
  }
};

// Events at the engine's targets.
struct Events {
  std::shared_ptr<log::testing::RecordingReceiver> receiver = std::make_shared<log::testing::RecordingReceiver>();
  // `receiver` is initialized before this body runs, so it can be installed here. A second Events
  // made while the first is alive takes over the global receiver, and the first stops counting.
  Events() { log::testing::replace_global(receiver, log::Filter::parse("velid_webdata=info").value()); }
  ~Events() { log::testing::reset_global(); }
  std::size_t total() const { return receiver->events().size(); }
};

// Prints a result row in column order, as in (1,'z',99). A keys-only row has just the key cells,
// as in (70).
std::string show_row(const ir::fragment::Row& row) {
  std::string out = "(";
  for (const auto& v : row) out += (out.size() > 1 ? "," : "") + ir::value::to_string(v);
  return out + ")";
}

// Holds everything one run needs. The ids returned by the builder methods refer to this fixture's
// `plan`, so nodes can't be mixed between fixtures; the refusal table therefore stores functions
// taking a Fixture instead of ready-made ids.
struct Fixture {
  std::shared_ptr<TableSource> source = std::make_shared<TableSource>();
  ir::plan::Plan plan;
  ir::exec::ExecContext context;
  // Time moves only when a test advances it, so the timeout tests don't wait in real time.
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  const ir::source::SourceRef items{"Items", backend_id("Items")};

  // Versions 3, 3, 4 and names a, b, b are chosen so that a condition on either field picks two of
  // the three rows: version 3 picks ids 1 and 2, name b picks ids 2 and 3.
  Fixture() { source->rows = {item(1, "a", 3), item(2, "b", 3), item(3, "b", 4)}; }
  std::shared_ptr<VirtualBackend> backend(std::optional<Pushdown> p = std::nullopt) {
    // The backend shares the table with the fixture, so hooks and rows that a test sets after this
    // call still take effect on the next run.
    auto b = VirtualBackend::make("Items", items_info(), source, std::move(p));
    EXPECT_TRUE(b) << b.error();
    return *b;
  }
  ExprId lit(Value v) { return *plan.expr(ex::Literal{std::move(v)}); }
  ExprId num(std::int64_t v) { return lit(Value::int64(v)); }
  ExprId field(const char* n) { return *plan.expr(ex::Field{std::nullopt, {n}}); }
  ExprId eq(ExprId a, ExprId b, std::optional<ir::collation::Collation> c = std::nullopt) {
    auto e = plan.expr(ex::Compare{ex::CompareOp::Eq, std::move(c), a, b});
    EXPECT_TRUE(e) << e.error().message();
    return *e;
  }
  ExprId text_eq(const char* f, const char* v) {
    // Text comparison is given an explicit code point collation, while the numeric comparisons in
    // these tests pass none.
    return eq(field(f), lit(Value::string(v)), ir::collation::Collation::codepoint());
  }
  PlanId add(ir::plan::PlanNode n) { return *plan.add(std::move(n)); }
  ir::plan::Selector by_id(ExprId id) { return ir::plan::Selector::of_keys({{"id", id, std::nullopt}}); }
  ir::plan::Selector where(ExprId e) { return ir::plan::Selector::of_expr(e); }
  PlanId update(ir::plan::Selector s, std::vector<ir::plan::NamedExpr> set,
                std::optional<ir::plan::Precondition> pre = std::nullopt, Returning r = Returning::Full) {
    // The empty braces are the atomic increments, which this adapter refuses; the refusal table
    // builds that node by hand.
    return add(node::Update{items, std::move(s), std::move(set), {}, std::move(pre), r});
  }
  PlanId del(ir::plan::Selector s) { return add(node::Delete{items, std::move(s), std::nullopt}); }
  PlanId insert(std::vector<std::vector<ExprId>> rows, Returning r = Returning::Full) {
    // The Values node declares all three columns, so each row must supply id, name and version in
    // that order, with an explicit null literal for an empty name.
    const PlanId values = add(node::Values{items_info().columns, std::move(rows)});
    return add(node::Insert{items, values, {}, r});
  }

  // The rows of a run as text, or its error's text.
  std::string run(const VirtualBackend& b, PlanId root, std::vector<ir::fragment::InputBatch> inputs = {}) {
    std::string out;
    // The coroutine lambda captures by reference. That holds because `block_on` finishes within
    // this full expression, while the lambda object and `out` are still alive.
    rt.block_on([&]() -> platform::runtime::Task<void> {
      auto stream = b.execute({plan, backend_id("Items"), {}, root, {}}, std::move(inputs), context, nullptr);
      if (!stream) {
        out = "error: " + stream.error().to_string();
        co_return;
      }
      while (auto item = (*stream)->next()) {
        if (!*item) {
          // Assigning instead of appending drops any rows already printed, so a failed run yields
          // just its error text. A refusal from `execute` above takes the same form, and tests
          // needn't tell the two apart.
          out = "error: " + item->error().to_string();
          co_return;
        }
        if (auto* r = std::get_if<ir::fragment::Row>(&**item)) out += show_row(*r);
      }
    }());
    return out;
  }
  std::string stored() const {
    std::string out;
    for (const auto& r : source->rows) out += show(r);
    return out;
  }
};

std::uint64_t runs(Outcome o) {
  // The counter is global and keeps growing across tests in the process, so callers read it before
  // a run and check for an increase of one.
  return metrics::ScriptMetrics::global().runs("Items", metrics::HandlerKind::VirtualSource, o);
}

TEST(VirtualWriteKeys, KeyTextRecordsAndConditionFields) {
  // The literal is split because a hex escape takes in every hex digit that follows it: written
  // together, the 7 would become part of the escape instead of the second key value.
  EXPECT_EQ(write::key_text({Value::string("window"), Value::int64(7)}),
            "'window'\x1f"
            "7");
  EXPECT_EQ(write::key_text({}), "");

  const auto info = items_info();
  const ir::source::SourceInfo keyed_late{info.columns, {"version", "id"}};
  // Positions follow the key's order, not the columns': version is column 2 and id is column 0,
  // giving {2, 0}. `key_of` below keeps that order too, so both sides of a key match build the
  // same text.
  EXPECT_EQ(write::key_positions(keyed_late), (std::vector<std::size_t>{2, 0}));
  EXPECT_FALSE(write::key_positions({info.columns, {"nope"}}));
  const record::Row row{Value::int64(1), Value::string("a"), Value::int64(3)};
  EXPECT_EQ(write::key_of(row, {2, 0}), (std::vector<Value>{Value::int64(3), Value::int64(1)}));
  EXPECT_EQ(show(write::record_of(info.columns, row, std::nullopt)), "{id=1 name='a' version=3}");
  // An empty list of positions is not the same as an absent one: it selects no columns and gives
  // an empty record, while the absent one above gives the whole row.
  EXPECT_EQ(show(write::record_of(info.columns, row, std::vector<std::size_t>{})), "{}");
  // The result follows the columns, not the names: id is 0 and version is 2 although version is
  // named first. The unknown name is skipped, unlike in `key_positions`, where it makes the whole
  // result empty.
  EXPECT_EQ(write::row_fields(info.columns, {"version", "nope", "id"}), (std::vector<std::size_t>{0, 2}));

  // Only plain one-name references of the current row count, each once.
  Fixture x;
  const ExprId path = *x.plan.expr(ex::Field{std::nullopt, {"name", "first"}});
  // Walked depth first: version is taken from the first comparison, the two-part path name.first
  // is passed over, the second version is a repeat, and name is found inside the Not. That leaves
  // version, then name.
  auto both = x.plan.expr(ex::And{{x.eq(x.field("version"), x.num(3)), x.eq(path, x.field("version")),
                                   *x.plan.expr(ex::Not{x.eq(x.field("name"), x.num(1))})}});
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(write::condition_fields(x.plan, *both), (std::vector<ir::shared_str::SharedStr>{"version", "name"}));
}

TEST(VirtualWrite, ADeleteByKeySendsOneEqualityOnlyWhenTheKeyQualifies) {
  Pushdown by_id;
  by_id.filter.emplace();
  by_id.filter->fields = {"id"};
  by_id.filter->ops = {Op::Eq};
  // Copies the declared field but swaps the operator, to show that listing the key field isn't
  // enough; equality itself has to be declared.
  Pushdown ordering_only = by_id;
  ordering_only.filter->ops = {Op::Lt};
  struct Case {
    const char* what;
    std::optional<Pushdown> declared;
    bool as_param;
    const char* filter;  // what the source was asked for, "" for nothing
  };
  const Case cases[] = {
      {"a declared equality on the key", by_id, false, "(id Eq 2)"},
      {"a bound parameter qualifies as well", by_id, true, "(id Eq 2)"},
      {"no declaration", Pushdown{}, false, ""},
      {"the key field without the equal operator", ordering_only, false, ""},
  };
  // The filter only narrows the fetch. With or without it the row is picked in memory, so the call
  // and the remaining rows must come out the same in all cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture x;
    auto b = x.backend(c.declared);
    ExprId key = x.num(2);
    if (c.as_param) {
      key = *x.plan.expr(ex::Param{Type::of(SK::Int64), ir::id::ParamId{4}});
      // The plan holds just the parameter's id; the value 2 comes from the context at run time and
      // must already be resolved when the filter is built.
      x.context.parameters[ir::id::ParamId{4}] = Value::int64(2);
    }
    EXPECT_EQ(x.run(*b, x.del(x.by_id(key))), "");
    ASSERT_EQ(x.source->queries.size(), 1u);
    const auto& q = x.source->queries[0];
    EXPECT_EQ(q.filter ? q.filter->to_string() : "", c.filter);
    EXPECT_EQ(x.source->calls, (std::vector<std::string>{"remove {id=2}"}));
    EXPECT_EQ(x.stored(), "{id=1 name='a' version=3}{id=3 name='b' version=4}");
    // The delete selects by key and has no precondition, so there is no condition whose check
    // could be left to the source.
    EXPECT_EQ(x.source->condition_asks, 0);  // nothing conditional
  }
}

TEST(VirtualWrite, TextKeysArePushedOnlyWhenTheSourceComparesTextAsMemoryDoes) {
  const auto info = ir::source::SourceInfo{{ir::source::ColumnDecl::make("code", Type::of(SK::String)),
                                            ir::source::ColumnDecl::make("n", Type::of(SK::Int64))},
                                           {"code"}};
  // The collation belongs to the key comparison in the plan, and `string_compare` to the source's
  // declaration; the key is pushed only if the two agree on what equal means.
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    const char* what;
    bool string_compare;
    std::optional<ir::collation::Collation> collation;
    bool pushed;
  };
  const Case cases[] = {
      {"exact text comparison declared", true, std::nullopt, true},
      {"exact text comparison declared, a case-sensitive key", true, ir::collation::Collation::codepoint(), true},
      {"no text comparison declared", false, std::nullopt, false},
      {"a key compared without regard to case", true,
       ir::collation::Collation::codepoint(ir::collation::CaseMode::Insensitive), false},
  };
  // A case-insensitive key must stay in memory because an exact filter for ABC could hide a stored
  // abc that the key should match. The one stored row matches either way, so the remove call is
  // the same in every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture x;
    x.source->rows = {{{"code", Value::string("ABC")}, {"n", Value::int64(1)}}};
    Pushdown p;
    p.filter.emplace();
    p.filter->fields = {"code"};
    p.filter->ops = {Op::Eq};
    p.string_compare = c.string_compare;
    auto b = VirtualBackend::make("Items", info, x.source, p);
    ASSERT_TRUE(b);
    const ir::source::SourceRef ref{"Items", backend_id("Items")};
    const PlanId del = x.add(node::Delete{
        ref, ir::plan::Selector::of_keys({{"code", x.lit(Value::string("ABC")), c.collation}}), std::nullopt});
    EXPECT_EQ(x.run(**b, del), "");
    ASSERT_EQ(x.source->queries.size(), 1u);
    EXPECT_EQ(x.source->queries[0].filter.has_value(), c.pushed);
    EXPECT_EQ(x.source->calls, (std::vector<std::string>{"remove {code='ABC'}"}));
  }
}

TEST(VirtualWrite, AnUpdateSendsTheChangedFieldsAndAnswersWithWhatTheSourceStored) {
  Fixture x;
  auto b = x.backend();
  // The source keeps its own version: what it answers replaces the computed row.
  x.source->answer = [](record::Record& r) { r["version"] = Value::int64(99); };
  // The cell shows 99 because the source's answer replaced the computed row; the table itself
  // still has version 3, which the criteria update further down depends on.
  EXPECT_EQ(x.run(*b, x.update(x.by_id(x.num(1)), {{"name", x.lit(Value::string("z"))}})), "(1,'z',99)");
  EXPECT_EQ(x.source->calls, (std::vector<std::string>{"update {id=1} {name='z'}"}));

  // A row set to what it holds is still sent, with nothing changed.
  x.source->calls.clear();
  x.source->answer = nullptr;
  EXPECT_EQ(x.run(*b, x.update(x.by_id(x.num(2)), {{"name", x.lit(Value::string("b"))}})), "(2,'b',3)");
  // Changes are the difference between the stored and the computed row. Name b set to b differs in
  // nothing, so the record is empty, yet the call goes out and its answer is used.
  EXPECT_EQ(x.source->calls, (std::vector<std::string>{"update {id=2} {}"}));

  // By criteria, in stored order; rows not chosen stay as computed.
  x.source->calls.clear();
  x.source->answer = [](record::Record& r) { r["name"] = Value::string("stored"); };
  // Rows 1 and 2 have version 3 and are sent; row 3 has version 4 and is neither sent nor
  // returned. The result shows the answered name, while the calls carry the computed q.
  EXPECT_EQ(x.run(*b, x.update(x.where(x.eq(x.field("version"), x.num(3))), {{"name", x.lit(Value::string("q"))}})),
            "(1,'stored',3)(2,'stored',3)");
  EXPECT_EQ(x.source->calls, (std::vector<std::string>{"update {id=1} {name='q'}", "update {id=2} {name='q'}"}));
}

TEST(VirtualWrite, ARekeyedRowIsUpdatedUnderItsOldKeyAndAnsweredUnderItsNewOne) {
  Fixture x;
  auto b = x.backend();
  // The old key finds the row and the new id travels among the changes. Sending the new key
  // instead would look for id 7 before it exists and end in NotFound.
  EXPECT_EQ(x.run(*b, x.update(x.by_id(x.num(1)), {{"id", x.num(7)}})), "(7,'a',3)");
  EXPECT_EQ(x.source->calls, (std::vector<std::string>{"update {id=1} {id=7}"}));
  EXPECT_EQ(x.stored(), "{id=7 name='a' version=3}{id=2 name='b' version=3}{id=3 name='b' version=4}");

  // The returned row is remembered under the new key even when the source
  // answers with another one; a keys-only result shows the answered key.
  x.source->calls.clear();
  x.source->answer = [](record::Record& r) { r["id"] = Value::int64(70); };
  // The computed row has key 8 and the answer says 70. The answer is filed under 8, so it finds
  // its row and the result prints 70; filed under 70 it would match no computed row.
  EXPECT_EQ(x.run(*b, x.update(x.by_id(x.num(7)), {{"id", x.num(8)}}, std::nullopt, Returning::Keys)), "(70)");
  EXPECT_EQ(x.source->calls, (std::vector<std::string>{"update {id=7} {id=8}"}));
}

TEST(VirtualWrite, InsertsSendWholeRowsAndTheResultTakesTheSourcesAnswer) {
  Fixture x;
  x.source->rows.clear();
  auto b = x.backend();
  x.source->answer = [](record::Record& r) { r["id"] = Value::int64(r["id"].as_int64() + 100); };
  // Builds fresh expressions for each insert. The second row has a null name, to show that null is
  // sent as a field and not left out of the record.
  const auto rows = [&] {
    return std::vector<std::vector<ExprId>>{{x.num(5), x.lit(Value::string("e")), x.num(1)},
                                            {x.num(6), x.lit(Value::null()), x.num(1)}};
  };
  EXPECT_EQ(x.run(*b, x.insert(rows())), "(105,'e',1)(106,null,1)");
  EXPECT_EQ(x.source->calls,
            (std::vector<std::string>{"add {id=5 name='e' version=1}", "add {id=6 name=null version=1}"}));
  EXPECT_TRUE(x.source->queries.empty());  // an insert reads no stored rows
  x.source->rows.clear();
  EXPECT_EQ(x.run(*b, x.insert(rows(), Returning::Keys)), "(105)(106)");
  // Cleared so that the size check below counts just the next insert's rows, which shows that
  // asking for no result still writes both.
  x.source->rows.clear();
  EXPECT_EQ(x.run(*b, x.insert(rows(), Returning::Nothing)), "");
  EXPECT_EQ(x.source->rows.size(), 2u);
}

TEST(VirtualWrite, ASourceThatChecksConditionsGetsTheStoredValuesTheConditionReads) {
  for (const bool checks : {true, false}) {
    SCOPED_TRACE(checks ? "the source checks conditions" : "the adapter checks conditions");
    Fixture x;
    x.source->checks_conditions = checks;
    auto b = x.backend();
    ir::plan::Precondition pre;
    pre.kind = ir::plan::Precondition::Kind::If;
    // The condition reads version alone, so {version=3} is all the source is sent as expected
    // values. For the delete below, the selector plays that part and yields {name='b'} for each
    // row.
    pre.expr = x.eq(x.field("version"), x.num(3));
    EXPECT_EQ(x.run(*b, x.update(x.by_id(x.num(1)), {{"name", x.lit(Value::string("z"))}}, pre)), "(1,'z',3)");
    EXPECT_EQ(x.run(*b, x.del(x.where(x.text_eq("name", "b")))), "");
    // One question for the update and one for the delete, although the delete sends two rows; the
    // answer is asked for even when it turns out to be no.
    EXPECT_EQ(x.source->condition_asks, 2);
    const std::vector<std::string> want =
        checks ? std::vector<std::string>{"update_if {id=1} {name='z'} {version=3}", "remove_if {id=2} {name='b'}",
                                          "remove_if {id=3} {name='b'}"}
               : std::vector<std::string>{"update {id=1} {name='z'}", "remove {id=2}", "remove {id=3}"};
    EXPECT_EQ(x.source->calls, want);
  }

  // A condition that fails in memory sends nothing: the row is not there to change.
  Fixture x;
  x.source->checks_conditions = true;
  auto b = x.backend();
  ir::plan::Precondition stale;
  stale.kind = ir::plan::Precondition::Kind::If;
  // Row 1 has version 3, so a condition on version 9 rules it out in the in-memory write. Nothing
  // is left to send, even though this source could check conditions itself.
  stale.expr = x.eq(x.field("version"), x.num(9));
  x.run(*b, x.update(x.by_id(x.num(1)), {{"name", x.lit(Value::string("z"))}}, stale));
  EXPECT_TRUE(x.source->calls.empty());
}

TEST(VirtualWrite, RefusalsComeBeforeAnyRowIsReadAndNameTheSource) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    const char* what;
    source::WriteSupport support;
    std::function<PlanId(Fixture&)> plan;
    bool with_input;
    const char* error;
  };
  const Case cases[] = {
      {"a deep insert",
       {true, true, true},
       [](Fixture& x) {
         const PlanId child = x.insert({{x.num(9), x.lit(Value::null()), x.num(1)}});
         const PlanId values = x.add(node::Values{items_info().columns, {{x.num(8), x.lit(Value::null()), x.num(1)}}});
         return x.add(node::Insert{x.items, values, {{ir::source::NavRef{}, 0, child}}, Returning::Full});
       },
       false,
       "unsupported: virtual source `Items` takes no deep insert"},
      {"an atomic increment",
       {true, true, true},
       [](Fixture& x) {
         return x.add(node::Update{x.items, x.by_id(x.num(1)), {}, {{"version", 1}}, std::nullopt, Returning::Full});
       },
       false,
       "unsupported: virtual source `Items` takes no atomic increment"},
      {"an upsert",
       {true, true, true},
       [](Fixture& x) {
         const PlanId values = x.add(node::Values{items_info().columns, {{x.num(8), x.lit(Value::null()), x.num(1)}}});
         return x.add(node::Upsert{x.items, values, {{"id", std::nullopt}}, Returning::Full});
       },
       false,
       "unsupported: virtual source `Items` does not take this kind of write (an upsert)"},
      {"an update the source does not take",
       {true, false, true},
       [](Fixture& x) {
         return x.update(x.by_id(x.num(1)), {{"name", x.lit(Value::string("z"))}});
       },
       false,
       "unsupported: virtual source `Items` does not take this write: its script declares no such function"},
      {"an insert the source does not take",
       {false, true, true},
       [](Fixture& x) {
         return x.insert({{x.num(8), x.lit(Value::null()), x.num(1)}});
       },
       false,
       "unsupported: virtual source `Items` does not take this write: its script declares no such function"},
      {"a write fed by another fragment",
       {true, true, true},
       [](Fixture& x) { return x.del(x.by_id(x.num(1))); },
       true,
       "unsupported: virtual source `Items` takes no write fed by another fragment's rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture x;
    x.source->support = c.support;
    Pushdown inputs;
    // Without this the case with an input batch might be refused for the missing declaration; with
    // it, the refusal must come from the statement being a write.
    inputs.key_batches = true;  // accepts one input set for reads
    auto b = x.backend(inputs);
    Events events;
    const auto refused = runs(Outcome::Refused);
    std::vector<ir::fragment::InputBatch> in;
    // One default-constructed batch is enough, since the presence of an input set is what leads to
    // the refusal.
    if (c.with_input) in.emplace_back();
    EXPECT_EQ(x.run(*b, c.plan(x), std::move(in)), std::string("error: ") + c.error);
    // No query and no call together show that the refusal came before the source was touched, so a
    // refused write can't leave part of its rows behind.
    EXPECT_TRUE(x.source->queries.empty());
    EXPECT_TRUE(x.source->calls.empty());
    EXPECT_EQ(runs(Outcome::Refused), refused + 1);
    ASSERT_EQ(events.total(), 1u);
    EXPECT_NE(events.receiver->lines()[0].find("error_kind=\"handler_refused\""), std::string::npos);
  }

  // Asked once for a conditional write even when a check refuses it after.
  Fixture x;
  // Update support is off, so the write is refused, but the criteria selector makes it conditional
  // and the question has been put by then.
  x.source->support = {false, false, true};
  auto b = x.backend();
  x.run(*b, x.update(x.where(x.eq(x.field("version"), x.num(3))), {{"name", x.lit(Value::string("z"))}}));
  EXPECT_EQ(x.source->condition_asks, 1);
}

TEST(VirtualWrite, StoredRowsAreBoundedAndCheckedAndSoAreAnsweredOnes) {
  Fixture x;
  x.context.limits.residual_rows = 3;
  auto b = x.backend();
  // The false condition selects no row, so the whole table is fetched and nothing is removed. The
  // same plan can be run again and again to test the checks on fetched rows.
  const PlanId all = x.del(x.where(x.lit(Value::boolean(false))));
  EXPECT_EQ(x.run(*b, all), "");  // exactly the budget
  x.source->extra_fetched = {item(4, "d", 1)};
  const auto memory = runs(Outcome::Memory);
  EXPECT_EQ(x.run(*b, all),
            "error: query too expensive: virtual source `Items` returned 4 rows to a write, more than 3; raise "
            "`limits.residual_rows`");
  EXPECT_EQ(runs(Outcome::Memory), memory + 1);

  // The limit is raised so that the next run fails on the bad cell and not on the row count. The
  // extra row follows three stored ones, hence row 3 in a count from 0.
  x.context.limits.residual_rows = 50000;
  x.source->extra_fetched = {{{"id", Value::int64(4)}, {"name", Value::int64(5)}}};
  EXPECT_EQ(x.run(*b, all),
            "error: backend error: virtual source `Items` returned bad rows: row 3: field `name`: expected string, "
            "got int64");

  x.source->extra_fetched.clear();
  // Without its key the answered row can't be accepted as a stored row. The check can happen only
  // after the update call has returned, so the change stays in the table.
  x.source->answer = [](record::Record& r) { r.erase("id"); };
  Events events;
  EXPECT_EQ(x.run(*b, x.update(x.by_id(x.num(1)), {{"name", x.lit(Value::string("z"))}})),
            "error: backend error: virtual source `Items` returned a bad stored row: row 0: key field `id` is null "
            "or missing");
  ASSERT_EQ(events.total(), 1u);
  EXPECT_NE(events.receiver->lines()[0].find("error_kind=\"result_key_missing\""), std::string::npos);
  // The write reached the source before its answer was found bad.
  EXPECT_EQ(x.stored(), "{id=1 name='z' version=3}{id=2 name='b' version=3}{id=3 name='b' version=4}");
}

TEST(VirtualWrite, ATimeoutCutsTheRunBetweenRowsAndWhatWasAppliedStays) {
  Fixture x;
  auto b = x.backend();
  Events events;
  const auto timeouts = runs(Outcome::Timeout);
  // The first remove takes longer than the source may.
  x.source->on_write = [&](std::size_t n) {
    // Only write 0 moves the clock. The hook runs before the row is erased, so row 1 is still
    // removed, and the run stops before the second call.
    if (n == 0) x.rt.advance(std::chrono::seconds(31));
  };
  EXPECT_EQ(x.run(*b, x.del(x.where(x.lit(Value::boolean(true))))), "error: statement timed out");
  EXPECT_EQ(x.source->calls, (std::vector<std::string>{"remove {id=1}"}));
  EXPECT_EQ(x.stored(), "{id=2 name='b' version=3}{id=3 name='b' version=4}");
  EXPECT_EQ(runs(Outcome::Timeout), timeouts + 1);
  // A timeout is counted in the metrics but logs no event, unlike the refusals and the bad rows
  // tested above.
  EXPECT_EQ(events.total(), 0u);

  // A fetch that already took too long writes nothing.
  x.source->calls.clear();
  x.source->on_write = nullptr;
  x.source->on_fetch = [&] { x.rt.advance(std::chrono::seconds(31)); };
  EXPECT_EQ(x.run(*b, x.del(x.by_id(x.num(2)))), "error: statement timed out");
  EXPECT_TRUE(x.source->calls.empty());
  EXPECT_EQ(events.total(), 0u);
}

TEST(VirtualWrite, ASourceErrorPartWayStopsTheRunAndEarlierRowsStayWritten) {
  Fixture x;
  auto b = x.backend();
  Events events;
  x.source->fail_at = [](std::size_t n) -> std::optional<error::SourceError> {
    // Write 1 is the second row. Its call is logged before it fails, so `calls` lists two updates
    // although just one row changed.
    if (n == 1) return error::SourceError::make(error::Kind::Conflict, "Busy", "row is locked");
    return std::nullopt;
  };
  EXPECT_EQ(x.run(*b, x.update(x.where(x.lit(Value::boolean(true))), {{"name", x.lit(Value::string("z"))}})),
            "error: row is locked");
  EXPECT_EQ(x.source->calls, (std::vector<std::string>{"update {id=1} {name='z'}", "update {id=2} {name='z'}"}));
  // The first row is changed, the second was refused and the third never sent.
  EXPECT_EQ(x.stored(), "{id=1 name='z' version=3}{id=2 name='b' version=3}{id=3 name='b' version=4}");
  EXPECT_EQ(events.total(), 1u);

  // An internal failure is logged once, as the source's own event.
  x.source->calls.clear();
  x.source->fail_at = [](std::size_t) -> std::optional<error::SourceError> {
    return error::SourceError::make(error::Kind::Internal, "Broken", "disk gone");
  };
  // Takes over the global receiver from `events`, so its count covers only the failure below.
  Events more;
  // The caller gets a general message for an internal error, with the detail kept to the log event
  // checked below; the Conflict above passed its own message through.
  EXPECT_EQ(x.run(*b, x.del(x.by_id(x.num(3)))), "error: the handler of `Items` failed");
  EXPECT_EQ(more.total(), 1u);
  EXPECT_EQ(more.receiver->count("virtual source failed: Broken (internal): disk gone"), 1u);
}

}  // namespace
}  // namespace velid_webdata_user::adapter::write
