/*
 * Exercises the run context through its public calls: the row budget, the deadline, leaf rows and
 * indexes, the pattern cache, streamed inputs and the mapping of producer failures. Fixture owns a
 * virtual-time runtime and creates contexts inside it, so a test moves the clock by hand instead
 * of waiting. Limits have to be set on the fixture before make, which passes them on to the
 * context. Scripted plays the producer for the stream tests. Most checks compare full error texts,
 * so rewording a message breaks them.
 */
#include "velid-webdata/residual/ctx.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

namespace velid_webdata_residual::ctx {
namespace {

namespace node = ir::plan::node;
using ir::fragment::BackendError;
using ir::id::PlanId;
using ir::plan::InputId;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;

// Row i has the single value i, so the rows are distinct and n alone sets the cost against the
// budget.
std::vector<ir::fragment::Row> rows_of(std::size_t n) {
  std::vector<ir::fragment::Row> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back({Value::int64(static_cast<std::int64_t>(i))});
  return rows;
}

ir::fragment::InputBatch batch(std::uint32_t input, std::size_t n) { return {{}, rows_of(n), InputId{input}}; }

// Success gives an empty string, so one comparison checks both the outcome and the message.
std::string failure(const std::expected<void, error::ExecError>& r) {
  return r ? std::string() : r.error().to_string();
}

// A run context made inside a virtual-time runtime, as every run is.
struct Fixture {
  Runtime rt = Runtime::virtual_time();
  ir::exec::CostLimits limits;
  std::shared_ptr<const store::TableSource> source = std::make_shared<store::Snapshot>();

  std::expected<RunCtx, error::ExecError> make(std::vector<ir::fragment::InputBatch> batches) {
    // The optional is needed because RunCtx has a private default constructor, so an expected of
    // it cannot be created empty and filled in later.
    std::optional<std::expected<RunCtx, error::ExecError>> out;
    // The lambda is a temporary that lives until block_on returns, which keeps the coroutine's
    // captures valid while it runs.
    rt.block_on([&]() -> Task<void> {
      out.emplace(RunCtx::make(source, std::move(batches), {}, limits, Value::null()));
      co_return;
    }());
    return std::move(*out);
  }
  // The outcome of each of `n` ticks, in the runtime.
  std::vector<std::string> ticks(RunCtx& c, int n) {
    // Collects all outcomes instead of stopping at the first failure, so a test can tell exactly
    // which tick failed.
    std::vector<std::string> out;
    rt.block_on([&]() -> Task<void> {
      for (int i = 0; i < n; ++i) out.push_back(failure(c.tick()));
      co_return;
    }());
    return out;
  }
};

TEST(RunCtx, BoundInputRowsCountAgainstTheBudget) {
  Fixture f;
  f.limits.residual_rows = 10;
  // 4 + 6 rows meet the limit of 10 exactly, which is allowed; 4 + 7 below go one over.
  auto ok = f.make({batch(0, 4), batch(1, 6)});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->held(), 10U);
  const auto over = f.make({batch(0, 4), batch(1, 7)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "query too expensive: the request would hold more than 10 rows in memory (rows handed to the residual "
            "executor through Input leaves). Filter, sort or page it so the database does the work, narrow the "
            "request, or raise `limits.residual_rows`");
  // A later batch for the same input replaces the earlier one.
  EXPECT_TRUE(f.make({batch(0, 9), batch(0, 2)}));
  EXPECT_FALSE(ok->hold(1, "sorted rows"));
  EXPECT_EQ(ok->held(), 11U);  // a failed hold stays counted
}

TEST(RunCtx, DeadlineIsCheckedOnEvery256thTick) {
  Fixture f;
  f.limits.budget = ir::exec::TimeSpan{1, 0};
  auto c = f.make({});
  ASSERT_TRUE(c);
  // A full round of 256 leaves the tick counter at a multiple of 256, so the next clock read falls
  // on the last tick of the next round.
  auto before = f.ticks(*c, 256);
  EXPECT_EQ(before.back(), "");  // the deadline has not passed yet
  // Two seconds pass a budget of one, yet the next 255 ticks still succeed because none of them
  // reads the clock.
  f.rt.advance(std::chrono::seconds(2));
  const auto after = f.ticks(*c, 256);
  for (int i = 0; i < 255; ++i) EXPECT_EQ(after[static_cast<std::size_t>(i)], "") << i;
  EXPECT_EQ(after[255], "request deadline exceeded");

  Fixture unbounded;
  // These seconds do not fit a Duration, so the context gets no deadline at all.
  unbounded.limits.budget = ir::exec::TimeSpan{std::numeric_limits<std::uint64_t>::max(), 0};
  auto forever = unbounded.make({});
  ASSERT_TRUE(forever);
  unbounded.rt.advance(std::chrono::hours(24 * 365));
  // 1024 ticks reach the clock read four times, so the missing deadline is really put to the test.
  for (const auto& t : unbounded.ticks(*forever, 1024)) EXPECT_EQ(t, "");
}

TEST(RunCtx, ParametersAndLeaves) {
  Fixture f;
  auto c = f.make({batch(3, 2)});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->param(ir::id::ParamId{2}).error().to_string(), "param#2 has no value bound");

  ir::plan::Plan plan;
  // Ids follow the order of adding: this leaf is plan#0, the missing one plan#1, the filter's own
  // input plan#2 and the filter plan#3. The messages below depend on that.
  const PlanId input = *plan.add(node::Input{InputId{3}, {}});
  const PlanId missing = *plan.add(node::Input{InputId{4}, {}});
  const PlanId filter = *plan.add(
      node::Filter{*plan.add(node::Input{InputId{5}, {}}), *plan.expr(ir::expr::Literal{Value::boolean(true)})});
  program::Program p;
  p.plan = std::make_shared<const ir::plan::Plan>(std::move(plan));
  const auto rows = c->leaf_rows(p, input);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)->size(), 2U);
  // Compares the shared pointers, not the rows, so it proves that both calls return the same
  // table.
  EXPECT_EQ(c->leaf_rows(p, input).value(), *rows);  // read once, shared after
  EXPECT_EQ(c->leaf_rows(p, missing).error().to_string(), "internal error at plan#1: no rows bound to input#4");
  EXPECT_EQ(c->leaf_rows(p, filter).error().to_string(), "internal error at plan#3: Filter is not a row source");
  // A null producer will do, because leaf_rows only asks whether the input is registered as a
  // stream. The changed message also shows that the earlier failure was not cached.
  c->add_stream(InputId{4}, nullptr);
  EXPECT_EQ(c->leaf_rows(p, missing).error().to_string(),
            "internal error at plan#1: input#4 is streamed and cannot be read as a whole");
  EXPECT_EQ(c->leaf_index(p, filter).error().to_string(), "internal error at plan#3: no correlation");
}

TEST(RunCtx, LeafIndexLeavesNullKeysOut) {
  Fixture f;
  // The null sits between the two equal keys, so the expected positions show that a skipped row
  // still takes up its number.
  std::vector<ir::fragment::Row> rows = {{Value::int64(1)}, {Value::null()}, {Value::int64(1)}, {Value::int64(2)}};
  auto c = f.make({{{}, rows, InputId{0}}});
  ASSERT_TRUE(c);
  ir::plan::Plan plan;
  const PlanId leaf = *plan.add(node::Input{InputId{0}, {}});
  program::Program p;
  p.plan = std::make_shared<const ir::plan::Plan>(std::move(plan));
  // The leaf doubles as the sub-plan root, so one id finds both the correlation and the rows.
  p.correlations[leaf] = program::Correlation{{0}, {0}, {false}, {std::nullopt}, leaf};
  const auto index = c->leaf_index(p, leaf);
  ASSERT_TRUE(index);
  // Two keys from four rows: the 1s share an entry and the null has none.
  EXPECT_EQ((*index)->size(), 2U);
  const auto key = [](std::int64_t v) {
    // Normalized with the same case mode and double flag as the correlation above; other settings
    // could yield a key that the index does not contain.
    return cmp::KeyList{**cmp::norm_key(Value::int64(v), std::nullopt, false, false)};
  };
  EXPECT_EQ((*index)->at(key(1)), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ((*index)->at(key(2)), std::vector<std::size_t>{3});
}

TEST(RunCtx, PatternCacheIsEmptiedWholeAtItsBound) {
  Fixture f;
  auto c = f.make({});
  ASSERT_TRUE(c);
  using ir::collation::CaseMode;
  using ir::expr::RegexSyntax;
  // a0 to a255 fill the cache to its bound without emptying it.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(c->regex("a" + std::to_string(i), RegexSyntax::Pcre, CaseMode::Sensitive));
  }
  EXPECT_EQ(c->cached_patterns(), 256U);
  EXPECT_TRUE(c->regex("a0", RegexSyntax::Pcre, CaseMode::Sensitive));  // a hit adds nothing
  EXPECT_EQ(c->cached_patterns(), 256U);
  // The 257th pattern clears the 256 old entries and then stores itself, which leaves one.
  EXPECT_TRUE(c->regex("a256", RegexSyntax::Pcre, CaseMode::Sensitive));
  EXPECT_EQ(c->cached_patterns(), 1U);
  EXPECT_TRUE(c->regex("a0", RegexSyntax::Pcre, CaseMode::Sensitive));  // compiled again
  EXPECT_EQ(c->cached_patterns(), 2U);
  // Errors are outcomes too, kept like patterns.
  EXPECT_EQ(c->regex("(", RegexSyntax::Java, CaseMode::Sensitive).error().to_string(),
            "evaluation error: regex pattern does not compile as Java: unbalanced `(`");
  // a256, a0 and the failed pattern make three.
  EXPECT_EQ(c->cached_patterns(), 3U);
}

// A producer that hands out what it was given, then nothing.
class Scripted final : public ir::fragment::RowStream {
 public:
  explicit Scripted(std::deque<std::expected<ir::fragment::StreamItem, BackendError>> items)
      : items_(std::move(items)) {}
  std::optional<std::expected<ir::fragment::StreamItem, BackendError>> next() override {
    // An empty optional means the producer is finished. Coming before any trailer, it is what
    // next_streamed reports as a failure.
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::deque<std::expected<ir::fragment::StreamItem, BackendError>> items_;
};

// Input 0 ends properly with a trailer, input 1 stops without one, and input 9 was never added.
TEST(RunCtx, StreamedInputs) {
  Fixture f;
  auto c = f.make({});
  ASSERT_TRUE(c);
  ir::fragment::Trailer counted;
  counted.count = 42;
  c->add_stream(InputId{0},
                std::make_unique<Scripted>(std::deque<std::expected<ir::fragment::StreamItem, BackendError>>{
                    ir::fragment::Row{Value::int64(1)}, counted}));
  // The count travels in the trailer, so it is unknown until the stream has been read to its end.
  EXPECT_EQ(c->input_count(InputId{0}), std::nullopt);  // not ended yet
  EXPECT_EQ(c->next_streamed(InputId{0}, PlanId{7}).value(), (ir::fragment::Row{Value::int64(1)}));
  // This read consumes the trailer: it yields no row, but stores the count checked next.
  EXPECT_EQ(c->next_streamed(InputId{0}, PlanId{7}).value(), std::nullopt);
  EXPECT_EQ(c->input_count(InputId{0}), 42U);
  EXPECT_EQ(c->next_streamed(InputId{0}, PlanId{7}).value(), std::nullopt);  // closed

  c->add_stream(InputId{1},
                std::make_unique<Scripted>(std::deque<std::expected<ir::fragment::StreamItem, BackendError>>{
                    ir::fragment::Row{Value::int64(1)}}));
  std::string ended;
  // Runs inside the runtime because finish_input ticks for each row it discards, and a tick may
  // read the clock. Here the first round discards the row and the second finds the stream ended.
  f.rt.block_on([&]() -> Task<void> {
    ended = failure(c->finish_input(InputId{1}, PlanId{8}));
    co_return;
  }());
  EXPECT_EQ(ended, "internal error at plan#8: the row stream of input#1 ended without a trailer");
  EXPECT_EQ(c->next_streamed(InputId{9}, PlanId{8}).error().to_string(),
            "internal error at plan#8: input#9 is not streamed");
}

TEST(RunCtx, ProducerFailures) {
  using DK = ir::failure::DbFailure::Kind;
  struct Case {
    BackendError error;
    // Null where the expected text is derived from the error itself: unchanged for a database
    // failure, behind "the producer failed: " for the others.
    const char* text;
  } cases[] = {
      {BackendError::text(BackendError::Kind::Conflict, "taken"), "conflict: taken"},
      {BackendError::timeout(), "request deadline exceeded"},
      {BackendError::text(BackendError::Kind::Evaluation, "bad cast"), "evaluation error: bad cast"},
      {BackendError::precondition_failed({"A", ir::source::BackendId{"sql"}}), "precondition failed on A@sql"},
      {BackendError::pool_exhausted(4), nullptr},
      {BackendError::db(ir::failure::DbFailure::make(DK::UniqueViolation, "dup")), nullptr},
  };
  for (auto& c : cases) {
    // Text and kind are taken before the error is moved into from_producer.
    const std::string shown = c.error.to_string();
    const BackendError::Kind kind = c.error.kind();
    const error::ExecError e = from_producer(std::move(c.error), PlanId{2});
    if (c.text != nullptr) {
      EXPECT_EQ(e.to_string(), c.text);
    } else if (kind == BackendError::Kind::Db) {
      EXPECT_EQ(e.kind(), error::ExecError::Kind::FromBackend);
      EXPECT_EQ(e.to_string(), shown);
    } else {
      EXPECT_EQ(e.to_string(), "internal error at plan#2: the producer failed: " + shown);
    }
  }
  // A data exception keeps only its detail, under the evaluation prefix, unlike the unique
  // violation above, which stays a backend error.
  const auto data = ir::failure::DbFailure::make(DK::DataException, "value out of range");
  EXPECT_EQ(from_producer(BackendError::db(data), PlanId{2}).to_string(), "evaluation error: " + data.detail());
}

}  // namespace
}  // namespace velid_webdata_residual::ctx
