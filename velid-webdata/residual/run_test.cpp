/*
 * Builds small plans by hand, runs them through execute_streamed, and compares the whole output as
 * text. The fixture holds the tables, run options and plan that expr() and add() write into;
 * drain() then runs a chosen root and turns rows, trailer and errors into strings. Node and
 * expression ids belong to the current plan, so a test adds children before parents and drains
 * afterwards. Rows reach a plan from a table scan, from batches bound in options.inputs, or from
 * Scripted streams handed over per run. Other tests cover streamable_inputs, capabilities and the
 * store as a backend.
 */
#include "velid-webdata/residual/run.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/ir/value_text.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_residual::run {
namespace {

namespace node = ir::plan::node;
using ir::fragment::BackendError;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::plan::InputId;
using ir::source::ColumnDecl;
using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;

// Tables are registered and scanned under the same reference, so both sides must build it here
// with the same name and backend id.
ir::source::SourceRef ref(const char* name) { return {name, ir::source::BackendId{"mem"}}; }

// Plays back a fixed list of rows, trailers or errors in order, standing in for a producer that
// delivers an input piece by piece.
class Scripted final : public ir::fragment::RowStream {
 public:
  explicit Scripted(std::deque<std::expected<ir::fragment::StreamItem, BackendError>> items)
      : items_(std::move(items)) {}
  std::optional<std::expected<ir::fragment::StreamItem, BackendError>> next() override {
    // Nullopt marks the end, and stays the answer on later calls. An empty script is a stream that
    // ends at once.
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::deque<std::expected<ir::fragment::StreamItem, BackendError>> items_;
};

class RunTest : public ::testing::Test {
 protected:
  // Gives each test table "t" with one required key column Id and the rows 1, 2, 3. The expected
  // outputs below are worked out from these values.
  RunTest() {
    info = {{ColumnDecl::required("Id", Type::of(ScalarType::Kind::Int64))}, {"Id"}};
    tables = std::make_shared<const store::Snapshot>(store::Snapshot().with_table(
        ref("t"), store::Table::make(info).with_rows({{Value::int64(1)}, {Value::int64(2)}, {Value::int64(3)}})));
  }
  // Parses into a scratch arena, then re-adds each node to the plan in scratch order, translating
  // child ids on the way. moved[k] is the plan's id for scratch node k, so if scratch nodes 0 and
  // 1 became plan expressions 4 and 5, a parent with children {0, 1} is rebuilt with {4, 5}.
  ExprId expr(std::string_view text) {
    ir::arena::ExprArena scratch;
    const auto root = velid_webdata_text::text::parse(scratch, text);
    EXPECT_TRUE(root) << text;
    std::vector<ExprId> moved;
    for (std::uint32_t k = 0; k < scratch.size(); ++k) {
      const ir::expr::Expr& e = scratch.get(ExprId{k});
      std::vector<ExprId> kids = e.children();
      // Works because children come before their parent in the scratch arena; at() would throw on
      // a child that had not been moved yet.
      for (ExprId& c : kids) c = moved.at(c.value);
      moved.push_back(plan.expr(*e.with_children(kids)).value_or(ExprId{}));
    }
    return moved.at(root->value);
  }
  // A rejected node records a test failure with the plan's message and yields a default id, so the
  // test goes on but is already marked failed.
  PlanId add(ir::plan::PlanNode n) {
    auto id = plan.add(std::move(n));
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id.value_or(PlanId{});
  }
  // Adds a new Input node at each call, even for an id used before; StreamableInputs relies on
  // that to read one input twice.
  PlanId input(std::uint32_t id) {
    return add(node::Input{InputId{id}, {ColumnDecl::make("v", Type::of(ScalarType::Kind::Int64))}});
  }
  PlanId filter(PlanId in, const char* text) { return add(node::Filter{in, expr(text)}); }

  // Every item of a streamed run as text: rows, "trailer count=N", or the error.
  std::vector<std::string> drain(PlanId root, std::vector<StreamedInput> streamed = {}) {
    std::vector<std::string> out;
    // The coroutine captures locals by reference. That holds because block_on finishes it within
    // this full expression, while the lambda and the locals are still alive.
    rt.block_on([&]() -> Task<void> {
      auto it = execute_streamed(tables, plan, root, options, std::move(streamed));
      // A run refused up front gives exactly one string, the error, with no rows or trailer.
      if (!it) {
        out.push_back(it.error().to_string());
        co_return;
      }
      // The bound keeps a stream that never ends from hanging the test. Output past 100 items
      // would be cut off, so plans tested here must stay below that.
      for (int k = 0; k < 100; ++k) {
        auto item = it->next();
        if (!item) break;
        // Goes on pulling after an error instead of stopping, so that anything a stream wrongly
        // delivered afterwards would show up in the compared list.
        if (!*item) {
          out.push_back(item->error().to_string());
          continue;
        }
        if (const auto* row = std::get_if<ir::fragment::Row>(&**item)) {
          std::string r;
          // Values are joined by single spaces, so the row ('b', 3, 7) becomes "'b' 3 7".
          for (const Value& v : *row) r += (r.empty() ? "" : " ") + ir::value::to_string(v);
          out.push_back(r);
        } else {
          const auto& t = std::get<ir::fragment::Trailer>(**item);
          std::string text = "trailer";
          // The count is printed only when the trailer carries one, which keeps "no count"
          // distinct from "count=0".
          if (t.count) text += " count=" + std::to_string(*t.count);
          // A path {1, 7} with count 5 prints as " expand 1 7:5".
          for (const auto& c : t.expand_counts) {
            text += " expand";
            for (const auto p : c.path) text += " " + std::to_string(p);
            text += ":" + std::to_string(c.count);
          }
          out.push_back(text);
        }
      }
      co_return;
    }());
    return out;
  }
  static StreamedInput stream(std::uint32_t id,
                              std::deque<std::expected<ir::fragment::StreamItem, BackendError>> items) {
    return {InputId{id}, std::make_unique<Scripted>(std::move(items))};
  }

  Runtime rt = Runtime::virtual_time();
  ir::source::SourceInfo info;
  std::shared_ptr<const store::TableSource> tables;
  // Kept for the whole test: inputs and parameters set for one drain() still apply to the next
  // one.
  RunOptions options;
  ir::plan::Plan plan;
};

using Strings = std::vector<std::string>;

// A table source that counts the reads by key it answers.
class Counting final : public store::TableSource {
 public:
  explicit Counting(store::Snapshot s) : snap_(std::move(s)) {}
  std::optional<ir::source::SourceInfo> info(const ir::source::SourceRef& source) const override {
    return snap_.info(source);
  }
  // Passed straight through and not counted; a read of every row shows up as probes staying at 0.
  std::expected<store::Scanned, error::ExecError> scan(const ir::source::SourceRef& source) const override {
    return snap_.scan(source);
  }
  std::optional<std::vector<std::size_t>> probe(const ir::source::SourceRef& source,
                                                const std::vector<std::size_t>& positions,
                                                const store::CaseModes& case_modes,
                                                const cmp::KeyList& key) const override {
    ++probes;
    return snap_.probe(source, positions, case_modes, key);
  }
  // Mutable because probe() is const in the interface. Tests reset it before each run.
  mutable int probes = 0;

 private:
  store::Snapshot snap_;
};

// A filter over a scan that fixes every key column looks the key up in the
// table's index and still tests the rows it finds; any other filter reads
// every row. Both give the same rows.
TEST_F(RunTest, AReadByTheWholeKeyLooksItUp) {
  // The key spans two columns, so a lookup needs both Name and No fixed; either one alone matches
  // several rows.
  const ir::source::SourceInfo keyed{{ColumnDecl::required("Name", Type::of(ScalarType::Kind::String)),
                                      ColumnDecl::required("No", Type::of(ScalarType::Kind::Int64)),
                                      ColumnDecl::make("Qty", Type::of(ScalarType::Kind::Int64))},
                                     {"Name", "No"}};
  store::Rows rows;
  // Row i gets Name by parity, No = i / 2 and Qty = i. Rows 6 and 7 are ('a', 3, 6) and ('b', 3,
  // 7), so No repeats but the pair does not.
  for (std::int64_t i = 0; i < 300; ++i) {
    rows.push_back({Value::string(i % 2 == 0 ? "a" : "b"), Value::int64(i / 2), Value::int64(i)});
  }
  // Held twice: as `source` to read the counter, and as `tables` so that drain() runs against it.
  const auto source = std::make_shared<Counting>(
      store::Snapshot().with_table(ref("k"), store::Table::make(keyed).with_rows(std::move(rows))));
  tables = source;
  // Parameter 7 fixes No at 40; with Name 'a' that is row 80, hence the expected "'a' 40 80".
  // Parameter 8 is null for the case that must not look anything up.
  options.ctx.parameters[ir::id::ParamId{7}] = Value::int64(40);
  options.ctx.parameters[ir::id::ParamId{8}] = Value::null();
  struct Case {
    const char* filter;
    Strings rows;
    int probes;
  };
  // The cases vary the order of the conjuncts and of the operands, since neither may matter. A key
  // that is not in the table, such as 'c', still costs one probe.
  const Case cases[] = {
      {"(and (eq $No 3) (eq {codepoint} $Name 'b'))", {"'b' 3 7"}, 1},
      {"(and (eq {codepoint} 'a' $Name) (eq $No (param 7 int64)))", {"'a' 40 80"}, 1},
      // The filter's other conjuncts still decide.
      {"(and (eq $No 3) (eq {codepoint} $Name 'b') (gt $Qty 7))", {}, 1},
      {"(and (eq $No 3) (eq {codepoint} $Name 'c'))", {}, 1},
      // Under a case-insensitive comparison the index folds case as it does.
      {"(and (eq $No 3) (eq {codepoint ci} $Name 'B'))", {"'b' 3 7"}, 1},
      // Null equals nothing: no row, and nothing looked up.
      {"(and (eq $No (param 8 int64)) (eq {codepoint} $Name 'b'))", {}, 0},
      // Part of the key, or a double beside an integer column: every row is read.
      {"(and (eq $No 3) (lt $Qty 7))", {"'a' 3 6"}, 0},
      {"(and (eq $No 3.0d) (eq {codepoint} $Name 'b'))", {"'b' 3 7"}, 0},
      {"(or (eq $No 3) (eq {codepoint} $Name 'x'))", {"'a' 3 6", "'b' 3 7"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    source->probes = 0;
    // Starts each case from an empty plan, so its node ids owe nothing to the case before.
    plan = ir::plan::Plan();
    const PlanId root = filter(add(node::Scan{ref("k")}), c.filter);
    Strings want = c.rows;
    want.push_back("trailer");
    EXPECT_EQ(drain(root), want);
    // Must follow drain(), which is what performs the reads.
    EXPECT_EQ(source->probes, c.probes);
  }
}

TEST_F(RunTest, StreamableInputs) {
  // Sort and Page above an input do not stop it from being streamed in.
  const PlanId page = add(node::Page{add(node::Sort{input(0),
                                                    {ir::plan::SortKey{expr("$v"), ir::plan::Direction::Asc,
                                                                       ir::plan::NullsOrder::First, std::nullopt}}}),
                                     ir::plan::PageWindow::offset(expr("0"), {})});
  EXPECT_EQ(streamable_inputs(plan, page), std::set<InputId>{InputId{0}});
  // Neither side of a join may be streamed, so the set is empty even though each input is read
  // once.
  const PlanId join = add(node::Join{ir::plan::JoinKind::Inner, input(1), input(2), "a", "b", expr("true")});
  EXPECT_TRUE(streamable_inputs(plan, join).empty());
  // Read by two Input nodes.
  const PlanId twice = add(node::Union{{input(3), input(3), input(4)}});
  EXPECT_EQ(streamable_inputs(plan, twice), std::set<InputId>{InputId{4}});
  // Under a sub-plan referenced from an expression.
  const PlanId sub = input(5);
  // The sub-plan has to be added first, because its id is written into the filter's text. The
  // temporary string lives until filter() returns, so c_str() stays valid.
  const PlanId outer = filter(input(6), ("(exists plan#" + std::to_string(sub.value) + ")").c_str());
  EXPECT_EQ(streamable_inputs(plan, outer), std::set<InputId>{InputId{6}});
}

TEST_F(RunTest, StreamedFilterDrainsAndReportsTheProducersCount) {
  // The producer claims 40 while sending two rows, one of which passes the filter. The claimed
  // count must come through unchanged rather than be recounted.
  ir::fragment::Trailer t;
  t.count = 40;
  const PlanId root = filter(input(0), "(gt $v 1)");
  EXPECT_EQ(drain(root,
                  [&] {
                    // Built with push_back because a braced list would copy its elements, and each
                    // stream is handed over as a unique_ptr.
                    std::vector<StreamedInput> s;
                    s.push_back(stream(0, {ir::fragment::Row{Value::int64(1)}, ir::fragment::Row{Value::int64(2)}, t}));
                    return s;
                  }()),
            (Strings{"2", "trailer count=40"}));
}

TEST_F(RunTest, RefusedStreams) {
  const PlanId root = filter(input(0), "true");
  std::vector<StreamedInput> s;
  // No Input node in the plan reads id 9, so the run is refused before any row, with an error
  // naming the root node and the input.
  s.push_back(stream(9, {}));
  EXPECT_EQ(drain(root, std::move(s)), Strings{"internal error at plan#" + std::to_string(root.value) +
                                               ": input#9 cannot be streamed into this plan"});
  // Also bound as a whole.
  options.inputs.push_back({{}, {{Value::int64(1)}}, InputId{0}});
  // The vector was moved from by the previous drain; clear() brings it back to a known empty state
  // before reuse.
  s.clear();
  // Id 0 is read by the plan and would be accepted, but it now also has a batch in options.inputs,
  // and one input cannot have two sources.
  s.push_back(stream(0, {}));
  EXPECT_EQ(drain(root, std::move(s)), Strings{"internal error at plan#" + std::to_string(root.value) +
                                               ": input#0 cannot be streamed into this plan"});
}

TEST_F(RunTest, WritesNeedTheStoreButChecksRunHere) {
  const PlanId del = add(node::Delete{ref("t"), ir::plan::Selector::of_expr(expr("true")), {}});
  EXPECT_EQ(drain(del), Strings{"unsupported: writes need a MemStore (MemStore::run or the Backend impl)"});
  // A rule check over bound rows runs without a store: only a trailer when
  // every row meets its rules, the check failure when one does not.
  node::Check n{input(0), {}, std::nullopt};
  ir::plan::CheckRule rule;
  rule.name = "positive";
  rule.code = "positive";
  rule.when = expr("(gt $v 0)");
  n.rules.push_back(std::move(rule));
  const PlanId check = add(std::move(n));
  options.inputs.push_back({{}, {{Value::int64(1)}, {Value::int64(2)}}, InputId{0}});
  EXPECT_EQ(drain(check), Strings{"trailer"});
  // Appends to the batch already bound, so the same check node runs again with one row that breaks
  // the rule. The rows 1 and 2 then leave no trace in the output, and no trailer follows.
  options.inputs.back().rows.push_back({Value::int64(-3)});
  EXPECT_EQ(drain(check), Strings{"check failed: positive"});
}

TEST_F(RunTest, CountsAndErrorsEndTheIteration) {
  const PlanId counted = add(node::Count{add(node::Scan{ref("t")}), ir::plan::CountMode::Exact});
  EXPECT_EQ(drain(counted), (Strings{"1", "2", "3", "trailer count=3"}));
  // After an error nothing more comes.
  const PlanId failing = add(node::Project{add(node::Scan{ref("t")}), {{"x", expr("(div 6 (sub $Id 2))")}}});
  EXPECT_EQ(drain(failing), (Strings{"-6", "evaluation error: division by zero"}));
}

TEST_F(RunTest, BoundExpandCountsLeadWithTheRowOrdinal) {
  ir::fragment::InputBatch b;
  b.input = InputId{0};
  b.rows = {{Value::int64(1)}, {Value::int64(2)}, {Value::int64(3)}};
  // Ordinals count from 0, so the leading 2 points at the row with value 3. The filter drops value
  // 1 and moves that row to ordinal 1, while the 7 further down the path stays as it is.
  b.trailer.expand_counts.push_back({{2, 7}, 5, ir::plan::ExpandId{1}});
  options.inputs.push_back(b);
  const PlanId root = filter(input(0), "(gt $v 1)");
  // Input row 2 is the second row out: its count's path starts at ordinal 1.
  EXPECT_EQ(drain(root), (Strings{"2", "3", "trailer expand 1 7:5"}));
}

TEST_F(RunTest, FixedTimeIsEveryRowsNow) {
  options.ctx.now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const PlanId root = add(node::Project{add(node::Scan{ref("t")}), {{"n", expr("(now)")}}});
  const auto out = drain(root);
  // Three rows and the trailer. ASSERT stops here on a mismatch, since the lines below index into
  // the result.
  ASSERT_EQ(out.size(), 4U);
  EXPECT_EQ(out[0], out[2]);
  EXPECT_EQ(out[0], ir::value::to_string(utc_of(*options.ctx.now)));
  // A time before the epoch is clamped to it: five seconds before gives the same text as the epoch
  // itself.
  EXPECT_EQ(ir::value::to_string(utc_of(std::chrono::system_clock::time_point(std::chrono::seconds(-5)))),
            ir::value::to_string(utc_of(std::chrono::system_clock::time_point())));
}

TEST_F(RunTest, CapabilitiesDeclareOnlyWhatRuns) {
  const auto c = capabilities();
  EXPECT_EQ(c, capabilities());  // one shared value
  // Checked with ASSERT because the lines below go through this optional part.
  ASSERT_TRUE(c->query);
  // Filters must declare as many functions as the expression language has, so this fails when one
  // is added there but not declared.
  EXPECT_EQ(c->query->filter->functions.size(), ir::expr::kFuncCount);
  EXPECT_TRUE(c->query->union_);
  EXPECT_TRUE(c->query->sort);
  EXPECT_TRUE(c->query->page->keyset);
  EXPECT_TRUE(c->query->page->nested);
  ASSERT_TRUE(c->query->aggregate);
  EXPECT_TRUE(c->query->aggregate->group_by && c->query->aggregate->ordered_first);
  EXPECT_TRUE(c->query->window && c->query->values && c->query->traverse && c->query->traverse_order);
  ASSERT_TRUE(c->query->search);
  EXPECT_TRUE(c->query->search->vector);
  EXPECT_FALSE(c->query->search->text);  // no in-memory meaning
  EXPECT_FALSE(c->mutation);
  EXPECT_TRUE(c->relationships->join_inner && c->relationships->join_full && c->relationships->join_anti);
  EXPECT_TRUE(c->relationships->expand);
}

// The store as a backend: a fragment over its snapshot, or inside one of its
// own transactions over the working snapshot, with the reads recorded.
TEST_F(RunTest, TheStoreExecutesReadsAsABackend) {
  // The downcast holds because the fixture's constructor stored a Snapshot; it would be invalid in
  // a test that puts another TableSource into `tables`.
  store::MemStore mem = store::MemStore::from_snapshot(*std::static_pointer_cast<const store::Snapshot>(tables));
  const ir::fragment::Backend& backend = mem;
  const PlanId root = filter(add(node::Scan{ref("t")}), "(ne $Id 2)");
  const ir::fragment::Fragment fragment{plan, ir::source::BackendId{"residual"}, {}, root, std::nullopt};
  auto texts = [](std::unique_ptr<ir::fragment::RowStream> s) {
    Strings out;
    while (auto item = s->next()) {
      if (!*item) {
        out.push_back(item->error().to_string());
      } else if (const auto* row = std::get_if<ir::fragment::Row>(&**item)) {
        out.push_back(ir::value::to_string(row->at(0)));
      } else {
        out.push_back("trailer");
      }
    }
    return out;
  };
  // ASSERT macros return from the function, which a coroutine does not allow. The body therefore
  // uses EXPECT and guards each dereference with an if where a stream is consumed.
  rt.block_on([&]() -> Task<void> {
    auto plain = backend.execute(fragment, {}, options.ctx, nullptr);
    EXPECT_TRUE(plain);
    if (plain) EXPECT_EQ(texts(std::move(*plain)), (Strings{"1", "3", "trailer"}));

    auto tx = backend.begin(ir::capabilities::IsolationLevel::Serializable);
    EXPECT_TRUE(tx);
    // The transaction is lent as a raw pointer and `tx` keeps ownership, so it must outlive the
    // stream.
    auto in_tx = backend.execute(fragment, {}, options.ctx, tx->get());
    EXPECT_TRUE(in_tx);
    if (in_tx) EXPECT_EQ(texts(std::move(*in_tx)), (Strings{"1", "3", "trailer"}));
    const auto* mine = dynamic_cast<store::MemTransaction*>(tx->get());
    // Checked after the stream is drained; the scan inside the transaction must have put its table
    // into the read set.
    EXPECT_EQ(mine->reads(), (store::SourceSet{ref("t")}));

    // Row failures come out as backend errors.
    const PlanId bad = add(node::Project{add(node::Scan{ref("t")}), {{"x", expr("(div 1 (sub $Id 3))")}}});
    const ir::fragment::Fragment failing{plan, ir::source::BackendId{"residual"}, {}, bad, std::nullopt};
    auto f = backend.execute(failing, {}, options.ctx, nullptr);
    // Execution itself succeeds. Rows 1 and 2 give 0 and -1, and the division by zero on Id 3
    // arrives through the stream as its last item.
    EXPECT_TRUE(f);
    if (f) EXPECT_EQ(texts(std::move(*f)).back(), "evaluation error: division by zero");
    co_return;
  }());
}

}  // namespace
}  // namespace velid_webdata_residual::run
