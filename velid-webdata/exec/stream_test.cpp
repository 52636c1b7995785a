/*
 * Tests the streaming plan and the wrapped streams against scripted backends on a virtual clock. A
 * stream test registers a script for each backend id its graph names, sets the script's rows,
 * effects or error, and compares the texts that drain collects from the run. The plan test calls
 * plan directly with hand-built graphs and runs no backend, and the last test checks how a handler
 * failure is encoded.
 */
#include "velid-webdata/exec/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/exec/handler_error.h"
#include "velid-webdata/exec/runner.h"
#include "velid-webdata/exec/testing/script.h"

namespace velid_webdata_exec::stream {
namespace {

using namespace velid_webdata_exec::testing;  // NOLINT(google-build-using-namespace): the test vocabulary
using ir::fragment::FragmentGraph;
using ir::source::BackendId;
using platform::runtime::Runtime;
using platform::runtime::Task;

// One inserted key per script makes the origin of merged effects visible: inserted(2) adds " 2" to
// the trailer text that drain builds.
ir::exec::WriteEffects inserted(std::int64_t key) {
  ir::exec::WriteEffects e;
  e.set_mut(ir::source::SourceRef{"orders", BackendId{"db"}}).inserted.push_back({Value::int64(key)});
  return e;
}

class StreamTest : public ::testing::Test {
 protected:
  // The backend and the test share the returned script, so rows can be set after registration and
  // `pulled` read after the run. A second call with the same id replaces the backend.
  std::shared_ptr<Script> script(const char* id) {
    auto s = std::make_shared<Script>();
    backends.map.insert_or_assign(BackendId{id}, std::make_shared<ScriptBackend>(s));
    return s;
  }
  // Every item of the graph's stream as text, and a few reads past its end.
  std::vector<std::string> drain(const FragmentGraph& g) {
    std::vector<std::string> out;
    // The closure is a temporary that lives until the whole block_on expression ends, which keeps
    // its by-reference captures valid while the coroutine runs.
    rt.block_on([&]() -> Task<void> {
      auto s = run_graph_stream(g, backends, ctx);
      if (!s) {
        // The prefix, and the absence of an "end" after it, tell a failure while opening from one
        // met while reading.
        out.push_back("open: " + s.error().to_string());
        co_return;
      }
      // The cap keeps a stream that never ends from hanging the test; its result would simply lack
      // the "end" that the expectations ask for.
      for (int k = 0; k < 1000; ++k) {
        auto item = (*s)->next();
        if (!item) {
          out.emplace_back("end");
          // Nothing more, ever.
          for (int j = 0; j < 3; ++j)
            if ((*s)->next()) out.emplace_back("item after the end");
          break;
        }
        if (!*item) {
          // Reading goes on after an error, so a stream that stops properly adds "end" right
          // behind the error text.
          out.push_back(item->error().to_string());
        } else if (const auto* row = std::get_if<Row>(&**item)) {
          out.push_back(row_text(*row));
        } else {
          const auto& t = std::get<Trailer>(**item);
          std::string text = "trailer";
          for (const auto& entry : t.effects.entries())
            for (const auto& key : entry.inserted) text += " " + row_text(key);
          out.push_back(text);
        }
      }
    }());
    return out;
  }

  Runtime rt = Runtime::virtual_time();
  BackendMap backends;
  ir::exec::ExecContext ctx;
};

using Strings = std::vector<std::string>;

// Bindings name producers by position in `fragments`, so the order of the push_back calls below is
// part of the test: inserting a fragment shifts every number in the expectations.
TEST_F(StreamTest, PlanSaysWhyEachBindingIsCollected) {
  FragmentGraph g;
  // 0: a plain producer; 1: one that writes; 2: one read by two bindings.
  g.fragments.push_back(scan_fragment("db"));
  {
    ir::fragment::Fragment w;
    w.backend = BackendId{"db"};
    const ir::source::SourceRef target{"orders", w.backend};
    // The Insert is the root, which is where plan() looks for writes. Only one binding reads this
    // fragment, so SharedProducer does not hide ProducerWrites.
    w.root = add(w.plan, node::Insert{target, add(w.plan, node::Scan{target}), {}, {}});
    g.fragments.push_back(std::move(w));
  }
  g.fragments.push_back(scan_fragment("db"));
  // Builds a residual fragment with one leaf per input, doubled when `twice` is set, plus an
  // optional Scan. A single leaf is the root itself; more are joined by a Union, so residual({0},
  // false, true) is a Union of two reads of input 0.
  const auto residual = [](const std::vector<std::uint32_t>& inputs, bool scans, bool twice) {
    ir::fragment::Fragment f;
    f.backend = BackendId::residual();
    std::vector<ir::id::PlanId> leaves;
    for (const std::uint32_t i : inputs) {
      leaves.push_back(add(f.plan, node::Input{ir::plan::InputId{i}, {int_column("k")}}));
      if (twice) leaves.push_back(add(f.plan, node::Input{ir::plan::InputId{i}, {int_column("k")}}));
    }
    if (scans) leaves.push_back(add(f.plan, node::Scan{ir::source::SourceRef{"t", BackendId::residual()}}));
    f.root = leaves.size() == 1 ? leaves[0] : add(f.plan, node::Union{leaves});
    return f;
  };
  // 3: residual, streams producer 0 and collects the writer.
  auto streams = residual({0, 1}, false, false);
  // The first argument of plain is the consumer's input, the second the producing fragment:
  // plain(1, 1) feeds input 1 from the writer.
  streams.inputs = {plain(0, 0), plain(1, 1)};
  g.fragments.push_back(std::move(streams));
  // 4: residual, also scans; 5: residual, reads its input twice; 6: another backend.
  auto scans = residual({0}, true, false);
  // Fragment 2 feeds this consumer and the next, so its count of 2 is reported as SharedProducer
  // for both and hides ScansStored and NotOnePass. The second graph below brings those two out.
  scans.inputs = {plain(0, 2)};
  g.fragments.push_back(std::move(scans));
  auto twice = residual({0}, false, true);
  twice.inputs = {plain(0, 2)};
  g.fragments.push_back(std::move(twice));
  auto other = input_fragment("db", 0);
  other.inputs = {plain(0, 4)};
  auto semi = input_fragment("db", 1);
  g.fragments.push_back(std::move(other));
  // This consumer runs on "db", so NotResidual would fit as well; the expected Semijoin shows that
  // the semi-join test comes first.
  semi.inputs = {{ir::fragment::Semijoin{{"k"}, 2}, ir::plan::InputId{1}, ir::fragment::FragmentId{5}}};
  g.fragments.push_back(std::move(semi));
  // 8: residual, a top-K sort and an unbounded one.
  {
    ir::fragment::Fragment f;
    f.backend = BackendId::residual();
    const auto key = [&f] {
      return std::vector<ir::plan::SortKey>{
          ir::plan::SortKey{expr(f.plan, "$k"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt}};
    };
    const auto top = add(f.plan, node::Sort{add(f.plan, node::Input{ir::plan::InputId{0}, {int_column("k")}}), key()});
    // Offset 0 with a take of 3 directly above the Sort makes it bounded.
    const auto page = add(f.plan, node::Page{top, ir::plan::PageWindow::offset(expr(f.plan, "0"), expr(f.plan, "3"))});
    const auto all = add(f.plan, node::Sort{page, key()});
    // This page skips one row but has no take, so the Sort below it must be reported as unbounded.
    f.root = add(f.plan, node::Page{all, ir::plan::PageWindow::offset(expr(f.plan, "1"), std::nullopt)});
    f.inputs = {plain(0, 7)};
    g.fragments.push_back(std::move(f));
  }
  g.output = ir::fragment::FragmentId{8};
  // check() returns a problem if it finds one, so an empty result means the graph is valid.
  ASSERT_FALSE(g.check()) << g.check()->to_string();

  std::map<ir::fragment::FragmentId, std::uint32_t> consumers;
  // Semi-join bindings count too. Fragment 2 ends up with 2, and every other fragment that is read
  // with 1.
  for (const auto& f : g.fragments)
    for (const auto& b : f.inputs) ++consumers[b.from];
  const Streaming s = plan(g, consumers);
  using F = ir::fragment::FragmentId;
  using I = ir::plan::InputId;
  // Fragment 7 runs on "db" and has a collected input of its own, yet it streams into 8: the
  // backend rule looks at the consumer, not the producer.
  EXPECT_EQ(s.streamed, (std::vector<Streamed>{{F{0}, F{3}, I{0}}, {F{7}, F{8}, I{0}}}));
  EXPECT_EQ(s.materialised, (std::vector<Materialised>{
                                {std::nullopt, F{1}, 3, I{1}, Reason::ProducerWrites},
                                {std::nullopt, F{2}, 4, I{0}, Reason::SharedProducer},
                                {std::nullopt, F{2}, 5, I{0}, Reason::SharedProducer},
                                {std::nullopt, F{4}, 6, I{0}, Reason::NotResidual},
                                {std::nullopt, F{5}, 7, I{1}, Reason::Semijoin},
                            }));
  ASSERT_EQ(s.buffers.size(), 2U);
  EXPECT_EQ(s.buffers[0].name, "Sort");
  EXPECT_EQ(s.buffers[0].fragment, 8U);
  // Reachable order is depth first from the root: the outer, unbounded sort first.
  EXPECT_FALSE(s.buffers[0].bounded);
  EXPECT_TRUE(s.buffers[1].bounded);

  // Read by one binding each, the scanning and the twice-reading consumers say why.
  FragmentGraph alone;
  alone.fragments.push_back(scan_fragment("db"));
  alone.fragments.push_back(scan_fragment("db"));
  auto scanning = residual({0}, true, false);
  scanning.inputs = {plain(0, 0)};
  alone.fragments.push_back(std::move(scanning));
  auto reads_twice = residual({0}, false, true);
  reads_twice.inputs = {plain(0, 1)};
  alone.fragments.push_back(std::move(reads_twice));
  alone.output = F{3};
  // A count of 1 for each producer lets the checks get past SharedProducer to the reasons under
  // test.
  const Streaming why = plan(alone, {{F{0}, 1}, {F{1}, 1}});
  EXPECT_TRUE(why.streamed.empty());
  EXPECT_EQ(why.materialised, (std::vector<Materialised>{{std::nullopt, F{0}, 2, I{0}, Reason::ScansStored},
                                                         {std::nullopt, F{1}, 3, I{0}, Reason::NotOnePass}}));
}

// 0 (collected into 1) and 2 (streamed into 1); 1 residual; 3 the root on another backend.
FragmentGraph effects_graph() {
  FragmentGraph g;
  g.fragments.push_back(scan_fragment("a"));
  ir::fragment::Fragment middle;
  middle.backend = BackendId::residual();
  // Two leaves read input 0, so it cannot be read in one pass and fragment 0 is collected. Input 1
  // has a single leaf, which lets fragment 2 stream.
  const auto once = add(middle.plan, node::Input{ir::plan::InputId{0}, {int_column("k")}});
  const auto again = add(middle.plan, node::Input{ir::plan::InputId{0}, {int_column("k")}});
  const auto streamed = add(middle.plan, node::Input{ir::plan::InputId{1}, {int_column("k")}});
  middle.root = add(middle.plan, node::Union{{once, again, streamed}});
  middle.inputs = {plain(0, 0), plain(1, 2)};
  g.fragments.push_back(std::move(middle));
  g.fragments.push_back(scan_fragment("b"));
  // The root is not residual, so the middle fragment is itself collected before the root can open.
  auto root = input_fragment("c", 0);
  root.inputs = {plain(0, 1)};
  g.fragments.push_back(std::move(root));
  g.output = ir::fragment::FragmentId{3};
  return g;
}

// Row 1 appears twice because two leaves read input 0, but its effects appear once. In the
// trailer, 1 comes from the collected "a", 2 from the late record filled by "b", and 3 from the
// root's own trailer.
TEST_F(StreamTest, TrailerEffectsComeCollectedStreamedThenRoot) {
  auto a = script("a");
  a->rows = int_rows({1});
  a->effects = inserted(1);
  auto b = script("b");
  b->rows = int_rows({2});
  b->effects = inserted(2);
  auto c = script("c");
  // The root has no rows of its own here and hands back those bound to its input.
  c->echo = true;
  c->effects = inserted(3);
  EXPECT_EQ(drain(effects_graph()), (Strings{"1", "1", "2", "trailer 1 2 3", "end"}));
}

TEST_F(StreamTest, AStreamedProducersErrorReplacesTheConsumers) {
  script("a")->rows = int_rows({1});
  auto b = script("b");
  b->rows = int_rows({2, 3});
  b->error = BackendError::text(BackendError::Kind::ConnectionLost, "the link went down");
  script("c")->echo = true;
  // The middle fragment is collected before the root opens, so the failure of "b" surfaces from
  // opening the stream, with the producer's own text, and no row gets out.
  EXPECT_EQ(drain(effects_graph()), (Strings{"open: connection lost: the link went down"}));

  // Streamed straight into the root, the error ends the graph stream.
  FragmentGraph g = effects_graph();
  // Without the "c" fragment the residual one becomes the output, so the rows read before the
  // failure reach the caller first.
  g.fragments.pop_back();
  g.output = ir::fragment::FragmentId{1};
  EXPECT_EQ(drain(g), (Strings{"1", "1", "2", "3", "connection lost: the link went down", "end"}));
}

TEST_F(StreamTest, AStreamedProducerHasItsOwnCopyOfTheBudget) {
  ctx.limits.residual_rows = 3;
  script("a")->rows = int_rows({1});  // collected: the runner holds 1 row when the producer opens
  auto b = script("b");
  b->rows = int_rows({2, 3, 4});
  FragmentGraph g = effects_graph();
  g.fragments.pop_back();
  g.output = ir::fragment::FragmentId{1};
  // The runner held 1 when the producer opened: its third row is the fourth.
  EXPECT_EQ(drain(g).at(4),
            "query too expensive: the request would hold more than 3 rows in memory to answer it. Filter, sort or "
            "page it so the database does the work, narrow the request, or raise `limits.residual_rows`");
  // The refused row was already pulled when the budget was asked, and none is pulled after it.
  EXPECT_EQ(b->pulled, 3U);
}

TEST_F(StreamTest, RootRowsMeetTheDeadlineOnThe256thRow) {
  ctx.limits.budget = ir::exec::TimeSpan{1, 0};
  auto root = script("c");
  root->rows = counting_rows(300);
  // The clock passes the one-second budget before the first row is read, yet rows still flow until
  // the periodic check looks at the deadline.
  root->on_execute = [&] { rt.advance(std::chrono::seconds(2)); };
  FragmentGraph g;
  g.fragments.push_back(scan_fragment("c"));
  const auto items = drain(g);
  // 255 rows, numbered 0 to 254, then the timeout in place of the 256th, then "end".
  ASSERT_EQ(items.size(), 257U);
  EXPECT_EQ(items[254], "254");
  EXPECT_EQ(items[255], "statement timed out");
  EXPECT_EQ(items[256], "end");
}

TEST_F(StreamTest, AStreamedProducerMeetsTheDeadlineOnIts256thRow) {
  ctx.limits.budget = ir::exec::TimeSpan{1, 0};
  auto b = script("b");
  b->rows = counting_rows(300);
  b->on_execute = [&] { rt.advance(std::chrono::seconds(2)); };
  // The residual root keeps none of the rows, so only the producer's count can see the deadline.
  FragmentGraph g;
  g.fragments.push_back(scan_fragment("b"));
  ir::fragment::Fragment root;
  root.backend = BackendId::residual();
  // The filter drops every row, so GraphStream sees none to count and its own deadline check
  // cannot be what fires.
  root.root = add(root.plan, node::Filter{add(root.plan, node::Input{ir::plan::InputId{0}, {int_column("k")}}),
                                          expr(root.plan, "false")});
  root.inputs = {plain(0, 0)};
  g.fragments.push_back(std::move(root));
  g.output = ir::fragment::FragmentId{1};
  EXPECT_EQ(drain(g), (Strings{"statement timed out", "end"}));
  // ProducerStream pulls a row before it checks the deadline, so the row that meets the timeout is
  // included in the count.
  EXPECT_EQ(b->pulled, 256U);
}

// GraphStream passes a bare end through as it is, so a reader of the stream sees no error;
// run_graph, which needs the trailer for its result, reports the lack of one as an internal error.
TEST_F(StreamTest, ARootWithoutTrailerEndsTheStream) {
  auto root = script("c");
  root->rows = int_rows({1});
  root->trailer = false;
  FragmentGraph g;
  g.fragments.push_back(scan_fragment("c"));
  EXPECT_EQ(drain(g), (Strings{"1", "end"}));
  // The result is built inside the coroutine, and the optional holds it until block_on returns.
  std::optional<Output> out;
  rt.block_on([&]() -> Task<void> {
    out.emplace(run_graph(g, backends, ctx));
    co_return;
  }());
  EXPECT_EQ(out->error().to_string(), "internal error: the row stream ended without a trailer");
}

TEST(HandlerError, EncodeKeepsTheFailure) {
  const auto e = handler_error::encode(2, "missing", "", "no such window");
  // The error's kind says that a handler failed; the number given to encode is kept separately in
  // the payload, as is the code, while to_string shows only the message.
  ASSERT_EQ(e.kind(), BackendError::Kind::Handler);
  const auto& f = std::get<ir::failure::HandlerFailure>(e.payload());
  EXPECT_EQ(f.code, "missing");
  EXPECT_EQ(f.target, std::nullopt);
  EXPECT_EQ(f.kind, 2);
  EXPECT_EQ(e.to_string(), "no such window");
  const auto with = handler_error::encode(9, "x", "Title", "bad");
  EXPECT_EQ(std::get<ir::failure::HandlerFailure>(with.payload()).target, std::optional<std::string>("Title"));
}

}  // namespace
}  // namespace velid_webdata_exec::stream
