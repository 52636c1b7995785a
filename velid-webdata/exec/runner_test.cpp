/*
 * Tests the runner with small hand-built graphs, nearly all of them over scripted backends. A
 * script is given rows and switches, and records the calls it receives and how many rows were
 * pulled from it. The fixture runs a graph inside a virtual-time runtime; the tests then compare
 * rows or error text, and read the scripts' records to see how the work was split, limited or
 * refused.
 */
#include "velid-webdata/exec/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/exec/testing/script.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_exec {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary
using ir::fragment::FragmentGraph;
using ir::fragment::FragmentId;
using ir::source::BackendId;
using platform::runtime::Runtime;
using platform::runtime::Task;
using Kind = ir::plan::PlanNode::Kind;
using Strings = std::vector<std::string>;

class RunnerTest : public ::testing::Test {
 protected:
  // Registers a fresh script under `id`, replacing an earlier one, so a loop can start each case
  // with empty records. The backend shares the script, so rows and switches set after the call
  // still take effect.
  std::shared_ptr<Script> script(const char* id) {
    auto s = std::make_shared<Script>();
    backends.map.insert_or_assign(BackendId{id}, std::make_shared<ScriptBackend>(s));
    return s;
  }
  Output run(const FragmentGraph& g) {
    std::optional<Output> out;
    // The closure is a temporary of this statement; `block_on` finishes within it, so the
    // coroutine's captures stay valid.
    rt.block_on([&]() -> Task<void> {
      out.emplace(run_graph(g, backends, ctx));
      co_return;
    }());
    return std::move(*out);
  }
  // Success gives an empty string, so comparing with "" also asserts that the run succeeded.
  static std::string error(const Output& o) { return o ? std::string() : o.error().to_string(); }
  static std::string budget_error(std::uint64_t limit) {
    return "query too expensive: the request would hold more than " + std::to_string(limit) +
           " rows in memory to answer it. Filter, sort or page it so the database does the work, narrow the "
           "request, or raise `limits.residual_rows`";
  }

  // Tests advance this clock themselves, so the deadline cases do not depend on how fast the
  // machine is.
  Runtime rt = Runtime::virtual_time();
  BackendMap backends;
  ir::exec::ExecContext ctx;
};

// The producer's key rows, reduced to distinct tuples and sent to the
// consumer in chunks; each start of the consumer is one chunk.
FragmentGraph semijoin_graph(std::uint32_t chunk) {
  FragmentGraph g;
  g.fragments.push_back(scan_fragment("keys"));
  auto consumer = input_fragment("target", 1);
  consumer.inputs.push_back({ir::fragment::Semijoin{{"k"}, chunk}, ir::plan::InputId{1}, FragmentId{0}});
  g.fragments.push_back(std::move(consumer));
  // The producer's columns are declared where it is read as a whole.
  auto declared = input_fragment("residual", 0);
  declared.inputs.push_back(plain(0, 0));
  g.fragments.push_back(std::move(declared));
  g.output = FragmentId{1};
  return g;
}

TEST_F(RunnerTest, SemijoinKeysAreDistinctAndChunked) {
  struct Case {
    std::uint32_t chunk;
    std::vector<std::optional<std::int64_t>> keys;
    std::vector<std::size_t> chunks;  // keys per start of the consumer
    Strings sent;
  };
  // Five keys in chunks of 2 give 2, 2 and 1; a chunk size of 0 acts as 1. With only null keys, or
  // none, there is no chunk, so the consumer is not started and the answer is empty.
  const std::vector<Case> cases = {
      {2, {1, 2, 3, 4, 5}, {2, 2, 1}, {"1", "2", "3", "4", "5"}},
      {0, {1, 2, 3, 4, 5}, {1, 1, 1, 1, 1}, {"1", "2", "3", "4", "5"}},
      {1, {1, 2}, {1, 1}, {"1", "2"}},
      // Duplicates once, in order of first appearance; null keys never.
      {10, {3, 1, 3, std::nullopt, 1, 2}, {3}, {"3", "1", "2"}},
      {2, {std::nullopt, std::nullopt}, {}, {}},
      {2, {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto keys = script("keys");
    keys->rows = int_rows(c.keys);
    auto target = script("target");
    // Returns the rows it is handed, so the output shows which keys were sent and in which order.
    target->echo = true;
    const auto out = run(semijoin_graph(c.chunk));
    ASSERT_TRUE(out) << error(out);
    std::vector<std::size_t> chunks;
    for (const auto& call : target->calls) {
      // One batch a call shows that the previous chunk was removed before the next was added.
      ASSERT_EQ(call.batches.size(), 1U);
      chunks.push_back(call.batches[0].size());
    }
    EXPECT_EQ(chunks, c.chunks) << "chunk size " << c.chunk;
    EXPECT_EQ(rows_text(out->rows), c.sent) << "chunk size " << c.chunk;
    EXPECT_FALSE(out->trailer.count);
    EXPECT_EQ(keys->calls.size(), 1U);
  }
}

TEST_F(RunnerTest, SemijoinChunkWithoutTrailerFails) {
  script("keys")->rows = int_rows({1, 2, 3});
  auto target = script("target");
  target->echo = true;
  // The rows come as usual but the stream ends bare. Three keys in chunks of 2 would need two
  // starts; the single call counted below shows that the run stops at the first bad chunk.
  target->trailer = false;
  // Accepting it would drop the chunk's effects and expand counts unseen.
  EXPECT_EQ(error(run(semijoin_graph(2))), "internal error: the row stream of fragment#1 ended without a trailer");
  EXPECT_EQ(target->calls.size(), 1U);
}

TEST_F(RunnerTest, SemijoinResultsCountAgainstTheLimit) {
  ctx.limits.residual_rows = 3;
  // Three keys fill the shared budget exactly without failing, so the error below comes from the
  // consumer's rows.
  script("keys")->rows = int_rows({1, 2, 3});
  auto target = script("target");
  target->rows = int_rows({7, 8});  // per chunk
  EXPECT_EQ(error(run(semijoin_graph(1))), budget_error(3));
  EXPECT_EQ(target->calls.size(), 2U);  // the second chunk's second row is one too many
  EXPECT_EQ(target->pulled, 4U);
}

TEST_F(RunnerTest, MalformedGraphsAndBindings) {
  script("keys");
  script("target");
  struct Case {
    const char* what;
    std::function<void(FragmentGraph&)> change;
    std::string error;
  };
  // The first graph is turned down by `check`; the others pass it and fail at the step of the run
  // that needs the changed part.
  const std::vector<Case> cases = {
      {"output outside the graph", [](FragmentGraph& g) { g.output = FragmentId{7}; },
       "internal error: malformed fragment graph: "},
      {"unknown backend", [](FragmentGraph& g) { g.fragments[0].backend = BackendId{"nowhere"}; },
       "internal error: no backend named nowhere"},
      {"semi-join on a residual fragment", [](FragmentGraph& g) { g.fragments[1].backend = BackendId::residual(); },
       "internal error: fragment#1: a semi-join binding on a residual fragment, or two of them"},
      {"producer columns not declared", [](FragmentGraph& g) { g.fragments.pop_back(); },
       "internal error: fragment#1: the columns of semi-join producer fragment#0 are not declared"},
      {"key not a producer column", [](FragmentGraph& g) { g.fragments[1].inputs[0].semijoin->keys = {"x"}; },
       "internal error: fragment#1: a semi-join key is not a producer column"},
  };
  for (const Case& c : cases) {
    FragmentGraph g = semijoin_graph(2);
    c.change(g);
    const std::string e = error(run(g));
    // Only the start is compared, because the first case goes on with the graph check's own text.
    EXPECT_TRUE(e.starts_with(c.error)) << c.what << ": " << e;
  }
}

// Two residual consumers of one producer, both streamed into a residual root.
FragmentGraph shared_producer_graph() {
  FragmentGraph g;
  g.fragments.push_back(scan_fragment("src"));
  for (int i = 0; i < 2; ++i) {
    auto consumer = input_fragment("residual", 0);
    consumer.inputs.push_back(plain(0, 0));
    g.fragments.push_back(std::move(consumer));
  }
  ir::fragment::Fragment root;
  root.backend = BackendId::residual();
  const auto a = add(root.plan, node::Input{ir::plan::InputId{0}, {int_column("k")}});
  const auto b = add(root.plan, node::Input{ir::plan::InputId{1}, {int_column("k")}});
  root.root = add(root.plan, node::Union{{a, b}});
  // `plain` takes the input id first and the producing fragment second: inputs 0 and 1 come from
  // fragments 1 and 2.
  root.inputs = {plain(0, 1), plain(1, 2)};
  g.fragments.push_back(std::move(root));
  g.output = FragmentId{3};
  return g;
}

// Opens the stream itself instead of using `run`, because the record of what was streamed or
// collected is read from the open stream.
TEST_F(RunnerTest, AProducerOfTwoConsumersRunsOnce) {
  auto src = script("src");
  src->rows = int_rows({1, 2, 3});
  std::optional<Output> out;
  std::vector<stream::Materialised> materialised;
  std::vector<stream::Streamed> streamed;
  rt.block_on([&]() -> Task<void> {
    // Declared before the stream so that it outlives it; the runner refers to the graph without
    // copying it.
    const FragmentGraph g = shared_producer_graph();
    auto s = run_graph_stream(g, backends, ctx);
    // A gtest ASSERT leaves with a plain `return`, which a coroutine does not allow, so the
    // failure is stored and asserted outside.
    if (!s) {
      out.emplace(std::unexpected(s.error()));
      co_return;
    }
    // The row counts are already filled in, since collected producers are read in full while the
    // graph is being opened. Copied because the stream ends with the coroutine.
    materialised = (*s)->streaming().materialised;
    streamed = (*s)->streaming().streamed;
    out.emplace(collect(**s));
  }());
  ASSERT_TRUE(*out) << error(*out);
  EXPECT_EQ(src->calls.size(), 1U);
  // Three rows from each consumer: the first was given a copy, so the second still finds the
  // producer's output whole.
  EXPECT_EQ(rows_text((*out)->rows), (Strings{"1", "2", "3", "1", "2", "3"}));
  // Collected once for both, with the row count on each entry.
  ASSERT_EQ(materialised.size(), 2U);
  for (const auto& m : materialised) {
    EXPECT_EQ(m.reason, stream::Reason::SharedProducer);
    EXPECT_EQ(m.rows, std::optional<std::uint64_t>(3));
  }
  EXPECT_EQ(streamed.size(), 2U);
}

TEST_F(RunnerTest, ResidualFragmentsRunInAStoreOfTheirOwnUnlessOneIsGiven) {
  script("src")->rows = int_rows({4, 5});
  // Read twice, the input is collected and bound, not streamed.
  FragmentGraph g;
  g.fragments.push_back(scan_fragment("src"));
  ir::fragment::Fragment root;
  root.backend = BackendId::residual();
  // Both Inputs name id 0, so one binding serves the two of them and the Union gives its rows
  // twice.
  const auto a = add(root.plan, node::Input{ir::plan::InputId{0}, {int_column("k")}});
  const auto b = add(root.plan, node::Input{ir::plan::InputId{0}, {int_column("k")}});
  root.root = add(root.plan, node::Union{{a, b}});
  root.inputs = {plain(0, 0)};
  g.fragments.push_back(std::move(root));
  g.output = FragmentId{1};
  const auto own = run(g);
  ASSERT_TRUE(own) << error(own);
  EXPECT_EQ(rows_text(own->rows), (Strings{"4", "5", "4", "5"}));

  auto given = script("residual");
  // An echo returns the batch once, where the Union gives it twice, so 4, 5 shows that the
  // registered backend ran instead of the runner's own store.
  given->echo = true;
  const auto out = run(g);
  ASSERT_TRUE(out) << error(out);
  ASSERT_EQ(given->calls.size(), 1U);
  EXPECT_EQ(rows_text(out->rows), (Strings{"4", "5"}));
}

// Producers collected into a consumer on another backend.
FragmentGraph collected_graph(std::vector<const char*> producers) {
  FragmentGraph g;
  ir::fragment::Fragment sink;
  sink.backend = BackendId{"sink"};
  std::vector<ir::id::PlanId> inputs;
  // Producer i is fragment i and feeds input i; the sink comes after them.
  for (std::uint32_t i = 0; i < producers.size(); ++i) {
    g.fragments.push_back(scan_fragment(producers[i]));
    inputs.push_back(add(sink.plan, node::Input{ir::plan::InputId{i}, {int_column("k")}}));
    sink.inputs.push_back(plain(i, i));
  }
  sink.root = inputs.size() == 1 ? inputs[0] : add(sink.plan, node::Union{inputs});
  // Read before the sink is added, so the size is the index the sink is about to get.
  g.output = FragmentId{static_cast<std::uint32_t>(g.fragments.size())};
  g.fragments.push_back(std::move(sink));
  return g;
}

TEST_F(RunnerTest, CollectedRowsShareOneBudget) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    std::string error;
    std::vector<std::size_t> pulled;  // rows read from each producer
  };
  // The limit is 10. Six rows from the first producer leave room for 4, so the second fails at its
  // fifth row, the eleventh in all; 5 and 5 fill the budget exactly and pass. `pulled` shows that
  // reading stops at the row that is too many.
  const std::vector<Case> cases = {
      {"11 rows", {11}, budget_error(10), {11}},
      {"10 rows", {10}, "", {10}},
      {"two of 6", {6, 6}, budget_error(10), {6, 5}},
      {"two of 5", {5, 5}, "", {5, 5}},
  };
  for (const Case& c : cases) {
    ctx.limits.residual_rows = 10;
    std::vector<std::shared_ptr<Script>> scripts;
    const std::vector<const char*> names = {"p0", "p1"};
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      scripts.push_back(script(names[i]));
      scripts.back()->rows = counting_rows(c.sizes[i]);
    }
    auto sink = script("sink");
    sink->rows = counting_rows(50);  // the root's rows are not held
    const auto out = run(collected_graph({names.begin(), names.begin() + static_cast<long>(c.sizes.size())}));
    EXPECT_EQ(error(out), c.error) << c.what;
    std::vector<std::size_t> pulled;
    pulled.reserve(scripts.size());
    for (const auto& s : scripts) pulled.push_back(s->pulled);
    EXPECT_EQ(pulled, c.pulled) << c.what;
    if (out) {
      EXPECT_EQ(out->rows.size(), 50U);
      // The consumer received every collected row.
      std::size_t handed = 0;
      for (const auto& b : sink->calls.at(0).batches) handed += b.size();
      // Both passing cases hand over 10 rows: one batch of 10, or two of 5.
      EXPECT_EQ(handed, 10U);
    }
  }
}

TEST_F(RunnerTest, APagingBackendIsAskedForOneRowPastTheLimit) {
  ctx.limits.residual_rows = 10;
  script("sink");
  auto paging = script("p0");
  paging->paging = true;
  paging->rows = counting_rows(100);
  EXPECT_EQ(error(run(collected_graph({"p0"}))), budget_error(10));
  ASSERT_EQ(paging->calls.size(), 1U);
  EXPECT_EQ(paging->calls[0].root, Kind::Page);
  // The limit of 10 plus one. The pull count below would be 11 without the Page as well, because
  // the budget fails there; the Page and its take are what show that the backend was asked for
  // fewer rows.
  EXPECT_EQ(paging->calls[0].page_take, std::optional<std::int64_t>(11));
  EXPECT_EQ(paging->pulled, 11U);

  // Without offset paging, the fragment runs as planned.
  auto plain_backend = script("p0");
  plain_backend->rows = counting_rows(5);
  EXPECT_EQ(error(run(collected_graph({"p0"}))), "");
  EXPECT_EQ(plain_backend->calls.at(0).root, Kind::Scan);

  // A plan that already ends in a Page with a take is left alone.
  auto paged = script("p0");
  paged->paging = true;
  paged->rows = counting_rows(100);
  FragmentGraph g = collected_graph({"p0"});
  auto& producer = g.fragments[0];
  // A take of 5 is already within the limit of 10; wrapping it in another Page would show up as a
  // take of 11.
  producer.root =
      add(producer.plan,
          node::Page{producer.root, ir::plan::PageWindow::offset(expr(producer.plan, "0"), expr(producer.plan, "5"))});
  EXPECT_EQ(error(run(g)), "");
  EXPECT_EQ(paged->calls.at(0).page_take, std::optional<std::int64_t>(5));

  // Nor is a residual producer, or the root.
  auto root = script("sink");
  root->paging = true;
  // Thirty rows exceed the limit of 10 and still succeed, because the output fragment is opened
  // unbounded and its rows are not charged.
  root->rows = counting_rows(30);
  FragmentGraph one;
  one.fragments.push_back(scan_fragment("sink"));
  const auto out = run(one);
  ASSERT_TRUE(out) << error(out);
  EXPECT_EQ(out->rows.size(), 30U);
  EXPECT_EQ(root->calls.at(0).root, Kind::Scan);
  EXPECT_TRUE(root->calls.at(0).batches.empty());
}

TEST_F(RunnerTest, APassedDeadlineFailsThe256thRow) {
  ctx.limits.budget = ir::exec::TimeSpan{1, 0};
  script("sink");
  auto late = script("p0");
  late->rows = counting_rows(300);
  // Moves the clock past the one-second budget after the deadline was set. The deadline is looked
  // at only on row 256, so 255 rows are accepted first.
  late->on_execute = [&] { rt.advance(std::chrono::seconds(2)); };
  EXPECT_EQ(error(run(collected_graph({"p0"}))), "statement timed out");
  EXPECT_EQ(late->pulled, 256U);

  // Same budget, but nothing advances the clock during this run, and the deadline is measured anew
  // from its start, so the two seconds spent earlier do not count.
  auto in_time = script("p0");
  in_time->rows = counting_rows(300);
  EXPECT_EQ(error(run(collected_graph({"p0"}))), "");
}

// A transaction that holds nothing, for a backend whose fragments run in it.
class HeldTx final : public ir::fragment::Transaction {
 public:
  std::expected<void, ir::fragment::BackendError> commit() && override { return {}; }
  std::expected<void, ir::fragment::BackendError> rollback() && override { return {}; }
};

TEST_F(RunnerTest, LockedReadsNeedATransactionOfABackendThatLocks) {
  using LockKind = ir::exec::ExecMode::Kind;
  struct Case {
    const char* what;
    bool in_tx;
    bool locking;
    std::string error;  // empty: the read runs, locked
  };
  // Each refusal has one cause: the first case has a backend that can lock but no transaction, the
  // second a transaction but no locking.
  const std::vector<Case> cases = {
      {"outside a transaction", false, true, "unsupported: a locked read runs inside a transaction of its backend"},
      {"on a backend that cannot lock", true, false, "unsupported: `t@keys` cannot lock the rows it reads"},
      {"inside a transaction of a backend that locks", true, true, ""},
  };
  ctx.mode.kind = LockKind::Second;
  for (const Case& c : cases) {
    auto keys = script("keys");
    keys->rows = int_rows({1});
    keys->locking = c.locking;
    FragmentGraph g;
    g.fragments.push_back(scan_fragment("keys"));
    g.output = FragmentId{0};
    HeldTx tx;
    std::optional<Output> out;
    rt.block_on([&]() -> Task<void> {
      out.emplace(run_graph_in(g, backends, ctx,
                               c.in_tx ? std::optional(InTransaction{BackendId{"keys"}, &tx}) : std::nullopt));
      co_return;
    }());
    EXPECT_EQ(error(*out), c.error) << c.what;
    if (c.error.empty()) {
      ASSERT_EQ(keys->calls.size(), 1U) << c.what;
      EXPECT_EQ(keys->calls[0].lock.kind, LockKind::Second) << c.what;
    } else {
      // The refusal comes before the backend is asked to execute anything.
      EXPECT_TRUE(keys->calls.empty()) << c.what;
    }
  }
}

TEST_F(RunnerTest, FragmentsOverInputsAndResidualOnesRunWithoutTheLockCheck) {
  // A residual fragment of literal rows feeds target; neither reads rows it
  // could lock, and there is no transaction at all.
  ctx.mode.kind = ir::exec::ExecMode::Kind::Second;
  auto target = script("target");
  target->echo = true;
  FragmentGraph g;
  ir::fragment::Fragment rows;
  rows.backend = BackendId::residual();
  node::Values values;
  values.columns = {int_column("k")};
  values.rows = {{expr(rows.plan, "7")}};
  rows.root = add(rows.plan, std::move(values));
  g.fragments.push_back(std::move(rows));
  auto last = input_fragment("target", 1);
  last.inputs.push_back(plain(1, 0));
  g.fragments.push_back(std::move(last));
  g.output = FragmentId{1};
  const auto out = run(g);
  ASSERT_TRUE(out) << error(out);
  EXPECT_EQ(rows_text(out->rows), Strings{"7"});
  ASSERT_EQ(target->calls.size(), 1U);
  // Second was asked for, but a fragment with inputs gets the default mode instead.
  EXPECT_EQ(target->calls[0].lock.kind, ir::exec::ExecMode::Kind::First);
}

TEST_F(RunnerTest, EveryFragmentSeesOneNow) {
  using ir::types::ScalarType;
  using ir::types::Type;
  const ir::source::SourceRef t{"t", BackendId{"mem"}};
  const ir::source::SourceInfo info{{ir::source::ColumnDecl::required("Id", Type::of(ScalarType::Kind::Int64))},
                                    {"Id"}};
  auto mem = std::make_shared<velid_webdata_residual::store::MemStore>(
      velid_webdata_residual::store::MemStore::from_snapshot(velid_webdata_residual::store::Snapshot().with_table(
          t, velid_webdata_residual::store::Table::make(info).with_rows(counting_rows(3)))));
  backends.map.insert_or_assign(BackendId{"mem"}, mem);
  auto sink = script("sink");
  sink->echo = true;

  // mem: now() per row; residual: beside it, now() again; sink: takes the result.
  FragmentGraph g;
  ir::fragment::Fragment producer;
  producer.backend = BackendId{"mem"};
  producer.root =
      add(producer.plan, node::Project{add(producer.plan, node::Scan{t}), {{"n", expr(producer.plan, "(now)")}}});
  g.fragments.push_back(std::move(producer));
  ir::fragment::Fragment middle;
  middle.backend = BackendId::residual();
  const auto in =
      add(middle.plan, node::Input{ir::plan::InputId{0},
                                   {ir::source::ColumnDecl::make("n", Type::of(ScalarType::Kind::DateTimeOffset))}});
  // `n` carries the producer's time along and `m` is read in this fragment, so one row holds both
  // side by side.
  middle.root =
      add(middle.plan, node::Project{in, {{"n", expr(middle.plan, "$n")}, {"m", expr(middle.plan, "(now)")}}});
  middle.inputs.push_back(plain(0, 0));
  g.fragments.push_back(std::move(middle));
  auto last = input_fragment("sink", 0, {"n", "m"});
  last.inputs.push_back(plain(0, 1));
  g.fragments.push_back(std::move(last));
  g.output = FragmentId{2};

  // The time comes from the system clock, which moves on even under virtual time, so fragments
  // that each read it for themselves could differ.
  const auto out = run(g);
  ASSERT_TRUE(out) << error(out);
  ASSERT_EQ(out->rows.size(), 3U);
  for (const auto& row : out->rows) {
    ASSERT_EQ(row.size(), 2U);
    // Everything is compared with `m` of the first row, which ties together both columns and all
    // three rows.
    EXPECT_EQ(row_text({row[0]}), row_text({out->rows[0][1]}));
    EXPECT_EQ(row_text({row[1]}), row_text({out->rows[0][1]}));
  }
  ASSERT_EQ(sink->calls.size(), 1U);
  ASSERT_TRUE(sink->calls[0].now);

  // A context that fixes the time keeps it.
  ctx.now = std::chrono::system_clock::time_point(std::chrono::seconds(1'600'000'000));
  const auto fixed = run(g);
  ASSERT_TRUE(fixed) << error(fixed);
  EXPECT_EQ(row_text({fixed->rows.at(0)[1]}), "datetimeoffset'2020-09-13T12:26:40Z'");
  // The script has recorded both runs; the last call belongs to this one.
  EXPECT_EQ(sink->calls.back().now, ctx.now);
}

}  // namespace
}  // namespace velid_webdata_exec
