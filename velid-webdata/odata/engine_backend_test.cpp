// The engine over backends that refuse, fail, stream or time out: how their
// failures become OData errors, and what a filter leaves to memory.
#include "velid-webdata/odata/engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "velid-webdata/observe/report.h"
#include "velid-webdata/odata/testing/engine_catalog.h"
#include "velid-webdata/odata/testing/error_shape.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::engine::backend_test {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using engine_test::kBackend;
using engine_test::test_catalog;
using engine_test::test_source;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;

// The test rows behind a backend that runs every filter but `contains`.
class NoContains final : public ir::fragment::Backend {
 public:
  explicit NoContains(std::shared_ptr<const ir::fragment::Backend> rows) : rows_(std::move(rows)) {
    auto caps = std::make_shared<ir::capabilities::Capabilities>(*rows_->capabilities());
    caps->query->filter->functions.erase(ir::expr::Func::Contains);
    caps_ = std::move(caps);
  }
  std::shared_ptr<const ir::capabilities::Capabilities> capabilities() const override { return caps_; }
  std::expected<std::unique_ptr<ir::fragment::RowStream>, ir::fragment::BackendError> execute(
      const ir::fragment::Fragment& f, std::vector<ir::fragment::InputBatch> inputs, const ir::exec::ExecContext& ctx,
      ir::fragment::Transaction* tx) const override {
    return rows_->execute(f, std::move(inputs), ctx, tx);
  }
  std::expected<std::unique_ptr<ir::fragment::Transaction>, ir::fragment::BackendError> begin(
      ir::capabilities::IsolationLevel isolation) const override {
    return rows_->begin(isolation);
  }

 private:
  std::shared_ptr<const ir::fragment::Backend> rows_;
  std::shared_ptr<const ir::capabilities::Capabilities> caps_;
};

// A filter whose regular-expression test the backend can run, beside a test it
// cannot, is split: the backend matches the pattern and memory does the rest.
// A pattern that does not compile might fail inside the backend, so the filter
// then stays whole in memory.
TEST(EngineSplit, AFilterSplitsOnlyOverAPatternThatCompiles) {
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{kBackend}, std::make_shared<NoContains>(test_source(test_catalog())));
  auto built = Engine::try_new(ServiceConfig::make("tavric"), test_catalog(), std::move(backends));
  ASSERT_TRUE(built) << built.error().to_string();
  const auto engine = *built;
  Runtime rt = Runtime::virtual_time();
  struct Case {
    const char* pattern;
    const char* mode;
  };
  for (const Case& c : {Case{"%5E[AB]", "split"}, Case{"%5E[AB", "residual"}}) {
    SCOPED_TRACE(c.pattern);
    Request r = Request::get(std::string("/Items?$filter=matchesPattern(Title,'") + c.pattern +
                             "')%20and%20contains(Title,'o')&$select=Code");
    const auto explain = std::make_shared<velid_webdata_observe::report::ExplainSink>();
    r.explain = explain;
    Response out;
    rt.block_on([&]() -> Task<void> {
      out = engine->handle(r);
      co_return;
    }());
    const auto reports = explain->reports();
    ASSERT_FALSE(reports.empty());
    const auto& nodes = reports.front().nodes;
    const auto filter = std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.kind == "Filter"; });
    ASSERT_NE(filter, nodes.end());
    ASSERT_TRUE(filter->placement);
    EXPECT_EQ(filter->placement->mode, c.mode);
    if (std::string_view(c.mode) == "split") {
      EXPECT_EQ(filter->placement->pushed_conjuncts, 1U);
      EXPECT_EQ(filter->placement->residual_conjuncts, 1U);
      EXPECT_EQ(out.status, 200) << out.body;
      EXPECT_EQ(out.body, R"j({"@odata.context":"tavric/$metadata#Items(Code)","value":[{"Code":"b"}]})j");
    }
  }
}

// A source whose every statement fails with the error it was given.
class FailingSource final : public ir::fragment::Backend {
 public:
  explicit FailingSource(ir::fragment::BackendError e) : error_(std::move(e)) {}
  std::shared_ptr<const ir::capabilities::Capabilities> capabilities() const override {
    return ir::capabilities::Capabilities::none_shared();
  }
  std::expected<std::unique_ptr<ir::fragment::RowStream>, ir::fragment::BackendError> execute(
      const ir::fragment::Fragment&, std::vector<ir::fragment::InputBatch>, const ir::exec::ExecContext&,
      ir::fragment::Transaction*) const override {
    return std::unexpected(error_);
  }
  std::expected<std::unique_ptr<ir::fragment::Transaction>, ir::fragment::BackendError> begin(
      ir::capabilities::IsolationLevel) const override {
    return std::unexpected(error_);
  }

 private:
  ir::fragment::BackendError error_;
};

TEST(EngineFailures, BackendFailuresBecomeTheirODataErrors) {
  using BE = ir::fragment::BackendError;
  struct Case {
    BE error;
    std::uint16_t status;
    std::string_view body;
    std::optional<std::string_view> retry_after;
  };
  const Case cases[] = {
      {BE::timeout(), 503, R"j({"error":{"code":"Timeout","message":"the request timed out"}})j", std::nullopt},
      {BE::pool_exhausted(4), 503,
       R"j({"error":{"code":"PoolExhausted","message":"the database is busy; retry shortly"}})j", "1"},
      {BE::text(BE::Kind::QueryTooExpensive, "too many rows"), 400,
       R"j({"error":{"code":"QueryTooExpensive","message":"too many rows"}})j", std::nullopt},
      {BE::internal("the socket said no"), 500,
       R"j({"error":{"code":"InternalError","message":"the request failed; the server log has the details"}})j",
       std::nullopt},
  };
  Runtime rt = Runtime::virtual_time();
  for (const Case& c : cases) {
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{kBackend}, std::make_shared<FailingSource>(c.error));
    auto engine = Engine::try_new(ServiceConfig::make("tavric"), test_catalog(), std::move(backends));
    ASSERT_TRUE(engine);
    Response r;
    rt.block_on([&]() -> Task<void> {
      r = (*engine)->get("/Items?$top=1");
      co_return;
    }());
    EXPECT_EQ(r.status, c.status) << c.error.to_string();
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(testing::has_error_shape(r.body));
    if (c.retry_after) {
      EXPECT_EQ(r.header("Retry-After"), *c.retry_after);
    }
    // The backend's own words never reach the client.
    EXPECT_EQ(r.body.find("socket"), std::string::npos);
  }
}

// With a timeout block installed, a statement timeout blocks that read's
// shape for that caller and regular-expression scope until the block ends;
// a timeout that came after the request's own deadline blocks nothing.
TEST(EngineTimeoutBlock, ATimedOutShapeIsRefusedForItsCallerUntilTheBlockEnds) {
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{kBackend},
                       std::make_shared<FailingSource>(ir::fragment::BackendError::timeout()));
  const auto block = std::make_shared<timeout_block::TimeoutBlock>(std::chrono::seconds(30));
  auto built = Engine::try_new(ServiceConfig::make("tavric"), test_catalog(), std::move(backends),
                               {block, {}, {}, {}, {}, {}, {}});
  ASSERT_TRUE(built);
  const auto engine = *built;
  Runtime rt = Runtime::virtual_time();
  const auto read = [&](std::string_view pattern, std::optional<const char*> subject, bool past_deadline = false) {
    Request r = Request::get("/Items?$filter=matchesPattern(Title,'" + std::string(pattern) + "')&$top=2");
    if (subject) {
      ir::exec::Principal p;
      p.subject = ir::shared_str::SharedStr(*subject);
      r.principal = p;
    }
    Response out;
    rt.block_on([&]() -> Task<void> {
      if (past_deadline) r.deadline = platform::runtime::now();
      out = engine->handle(r);
      co_return;
    }());
    return out;
  };
  const Response timed_out = read("^A", "u1");
  EXPECT_EQ(timed_out.status, 503);
  EXPECT_EQ(timed_out.body, R"j({"error":{"code":"Timeout","message":"the request timed out"}})j");
  const Response blocked = read("^A", "u1");
  EXPECT_EQ(blocked.status, 429) << blocked.body;
  EXPECT_TRUE(testing::has_error_shape(blocked.body));
  EXPECT_EQ(nlohmann::json::parse(blocked.body)["error"]["code"], "QueryBlocked");
  ASSERT_TRUE(blocked.header("Retry-After"));
  EXPECT_GE(std::stoi(std::string(*blocked.header("Retry-After"))), 1);
  // Another caller, another pattern: their own keys, not blocked yet.
  EXPECT_EQ(read("^A", "u2").status, 503);
  EXPECT_EQ(read("^B", "u1").status, 503);
  EXPECT_EQ(read("^A", "u2").status, 429);
  // Anonymous callers share one key.
  EXPECT_EQ(read("^A", std::nullopt).status, 503);
  EXPECT_EQ(read("^A", std::nullopt).status, 429);
  // A request out of its own time blocks nothing.
  EXPECT_EQ(read("^C", "u1", true).status, 503);
  EXPECT_EQ(read("^C", "u1").status, 503);
  rt.advance(std::chrono::seconds(31));
  EXPECT_EQ(read("^A", "u1").status, 503);
  EXPECT_GE(block->blocked(), 1U);
}

// Items rows "k00000", "k00001", ... then `error`, or the trailer when there is none.
class ScriptedSource final : public ir::fragment::Backend {
 public:
  ScriptedSource(
      std::size_t rows, std::optional<ir::fragment::BackendError> error,
      std::shared_ptr<const ir::capabilities::Capabilities> caps = ir::capabilities::Capabilities::none_shared())
      : rows_(rows), error_(std::move(error)), caps_(std::move(caps)) {}
  std::shared_ptr<const ir::capabilities::Capabilities> capabilities() const override { return caps_; }
  std::expected<std::unique_ptr<ir::fragment::RowStream>, ir::fragment::BackendError> execute(
      const ir::fragment::Fragment&, std::vector<ir::fragment::InputBatch>, const ir::exec::ExecContext&,
      ir::fragment::Transaction*) const override {
    return std::make_unique<Stream>(rows_, error_);
  }
  std::expected<std::unique_ptr<ir::fragment::Transaction>, ir::fragment::BackendError> begin(
      ir::capabilities::IsolationLevel) const override {
    return std::unexpected(ir::fragment::BackendError::internal("no transactions"));
  }

 private:
  struct Stream final : ir::fragment::RowStream {
    Stream(std::size_t rows, std::optional<ir::fragment::BackendError> error) : left(rows), error(std::move(error)) {}
    std::optional<std::expected<ir::fragment::StreamItem, ir::fragment::BackendError>> next() override {
      if (done) return std::nullopt;
      if (left > 0) {
        --left;
        std::string code = std::to_string(sent++);
        code.insert(0, 5 - std::min<std::size_t>(code.size(), 5), '0');
        return ir::fragment::StreamItem(ir::fragment::Row{Value::string("k" + code), Value::null(), Value::int64(1)});
      }
      done = true;
      if (error) return std::unexpected(*error);
      return ir::fragment::StreamItem(ir::fragment::Trailer{});
    }
    std::size_t left;
    std::size_t sent = 0;
    std::optional<ir::fragment::BackendError> error;
    bool done = false;
  };
  std::size_t rows_;
  std::optional<ir::fragment::BackendError> error_;
  std::shared_ptr<const ir::capabilities::Capabilities> caps_;
};

std::shared_ptr<const Engine> scripted_engine(std::size_t rows, std::optional<ir::fragment::BackendError> error) {
  ServiceConfig config = ServiceConfig::make("tavric");
  config.page_size.reset();  // every row is read
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{kBackend}, std::make_shared<ScriptedSource>(rows, std::move(error)));
  auto engine = Engine::try_new(std::move(config), test_catalog(), std::move(backends));
  EXPECT_TRUE(engine);
  return *engine;
}

// A read that runs in memory over every row of an unbounded fetch warns
// once per shape: the next pages of the same read ($skip moved on) do not
// warn again, a read of another shape does.
TEST(EngineTelemetry, AnUnboundedInMemoryReadWarnsOncePerShape) {
  ServiceConfig config = ServiceConfig::make("tavric");
  config.refuse_unbounded = false;
  velid_webdata_exec::BackendMap backends;
  // A source that answers queries (its scans) but pages nothing itself.
  auto caps = std::make_shared<ir::capabilities::Capabilities>();
  caps->query.emplace();
  backends.map.emplace(ir::source::BackendId{kBackend}, std::make_shared<ScriptedSource>(50, std::nullopt, caps));
  auto engine = Engine::try_new(std::move(config), test_catalog(), std::move(backends));
  ASSERT_TRUE(engine);
  auto recorder = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(recorder, platform::log::Filter(platform::log::Level::trace));
  Runtime rt = Runtime::virtual_time();
  for (const char* target : {"/Items?$skip=1&$select=Code", "/Items?$skip=11&$select=Code",
                             "/Items?$skip=21&$select=Code", "/Items?$skip=1&$select=Title"}) {
    rt.block_on([&]() -> Task<void> {
      EXPECT_EQ((*engine)->get(target).status, 200) << target;
      co_return;
    }());
  }
  std::vector<std::string> warned;
  for (const auto& e : recorder->events()) {
    if (e.target == "velid_webdata::unbounded_residual") warned.push_back(e.payload);
  }
  platform::log::testing::reset_global();
  ASSERT_EQ(warned.size(), 2U);
  EXPECT_NE(warned[0].find(R"(request="/Items" found="$skip on `Items`" backends="virtual")"), std::string::npos)
      << warned[0];
}

// What the planner cannot place is answered 501 in words the client can act
// on: $skip over every row a backend returns when the service refuses that,
// and a filter by the rows of a set stored apart. A read that fails in
// planning still leaves its plan's report.
TEST(EnginePlanning, ReadsThePlannerCannotPlaceAreNotImplemented) {
  Runtime rt = Runtime::virtual_time();
  const auto answer = [&](const Engine& engine, Request r) {
    Response out;
    rt.block_on([&]() -> Task<void> {
      out = engine.handle(r);
      co_return;
    }());
    return out;
  };
  {
    velid_webdata_exec::BackendMap backends;
    auto caps = std::make_shared<ir::capabilities::Capabilities>();
    caps->query.emplace();
    backends.map.emplace(ir::source::BackendId{kBackend}, std::make_shared<ScriptedSource>(5, std::nullopt, caps));
    auto engine = Engine::try_new(ServiceConfig::make("tavric"), test_catalog(), std::move(backends));
    ASSERT_TRUE(engine);
    Request r = Request::get("/Items?$skip=1&$select=Code");
    const auto explain = std::make_shared<velid_webdata_observe::report::ExplainSink>();
    r.explain = explain;
    const Response got = answer(**engine, r);
    EXPECT_EQ(got.status, 501) << got.body;
    EXPECT_EQ(nlohmann::json::parse(got.body)["error"],
              nlohmann::json::parse(R"j({"code":"NotImplemented","target":"$skip","message":"$skip is not supported )j"
                                    R"j(for this request on `Items`: part of the request cannot run where the rows )j"
                                    R"j(are stored, and $skip is not applied in memory over every row; leave $skip )j"
                                    R"j(out, or use options the set can apply itself"})j"));
    EXPECT_TRUE(testing::has_error_shape(got.body));
    EXPECT_EQ(explain->reports().size(), 1U);
  }
  {
    // Orders on one backend, their Notes on another.
    cat::EntitySet orders = cat::EntitySet::make("Orders", {"one"});
    orders.properties = {cat::Property::required("Id", cat::EdmType::int64())};
    orders.key = {"Id"};
    cat::Navigation notes;
    notes.name = "Notes";
    notes.target = "Notes";
    notes.pairs = {{"Id", "Order"}};
    orders.navigations = {notes};
    cat::EntitySet kept = cat::EntitySet::make("Notes", {"two"});
    kept.properties = {cat::Property::required("Order", cat::EdmType::int64()),
                       cat::Property::make("Text", cat::EdmType::string())};
    kept.key = {"Order"};
    ServiceCatalog catalog = ServiceCatalog{}.with(std::move(orders)).with(std::move(kept));
    velid_webdata_exec::BackendMap backends;
    for (const char* name : {"Orders", "Notes"}) {
      const auto* set = catalog.set(name);
      const ir::source::SourceRef ref = set->source_ref();
      backends.map.emplace(ref.backend,
                           std::make_shared<store::MemStore>(store::MemStore::from_snapshot(
                               store::Snapshot().with_table(ref, store::Table::make(*catalog.source(ref))))));
    }
    auto engine = Engine::try_new(ServiceConfig::make("tavric"), std::move(catalog), std::move(backends));
    ASSERT_TRUE(engine) << engine.error().to_string();
    const Response got = answer(**engine, Request::get("/Orders?$filter=Notes/any(n:n/Text%20eq%20'x')"));
    EXPECT_EQ(got.status, 501) << got.body;
    EXPECT_EQ(nlohmann::json::parse(got.body)["error"]["message"],
              "this request reads `Orders` and `Notes`, which are stored apart; a filter by the rows of one (`any`, "
              "`all`) or a union across them is not supported yet");
  }
}

// "Items" as a view that keeps no row of its table (or, asked for `Title`,
// refuses the request; asked for `Qty` alone, fails inside); records the
// selected names it was handed.
class EmptyView final : public velid_webdata_rewrite::view::SourceViews {
 public:
  bool is_view(const ir::source::SourceRef& set) const override { return set.name.view() == "Items"; }
  std::expected<void, velid_webdata_rewrite::view::ViewError> expand(
      ir::plan::Plan& plan, ir::id::PlanId /*root*/, ir::id::PlanId scan,
      const std::vector<ir::source::ColumnDecl>& /*columns*/,
      const velid_webdata_rewrite::view::ViewContext& context) const override {
    names_.clear();
    for (const auto& n : context.names) names_.push_back(n.str());
    if (names_ == std::vector<std::string>{"Title"}) {
      return std::unexpected(velid_webdata_rewrite::view::ViewError::unsupported("the view Items has no Title"));
    }
    if (names_ == std::vector<std::string>{"Qty"}) {
      return std::unexpected(velid_webdata_rewrite::view::ViewError::internal("the view's definition lost Qty"));
    }
    auto table = plan.add(plan.node(scan));
    auto none = plan.expr(ir::expr::Literal{Value::boolean(false)});
    if (!table || !none || !plan.replace(scan, ir::plan::node::Filter{*table, *none})) {
      return std::unexpected(velid_webdata_rewrite::view::ViewError{"the plan refused the view"});
    }
    return {};
  }
  velid_webdata_rewrite::view::ClauseAnswer apply_clauses(
      const ir::source::SourceRef& /*set*/, ClauseKind /*kind*/,
      std::optional<ir::shared_str::SharedStr> /*op*/) const override {
    return {};
  }
  mutable std::vector<std::string> names_;
};

// With a view source installed, a read of a view set reads what the view
// stands for; a view that refuses the request answers 501 in its words, one
// that fails inside answers 500 and keeps its words for the log.
TEST(EnginePlanning, AViewSetReadsThroughItsView) {
  const auto views = std::make_shared<EmptyView>();
  Installed installed;
  installed.views = views;
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{kBackend}, test_source(test_catalog()));
  auto engine =
      Engine::try_new(ServiceConfig::make("tavric"), test_catalog(), std::move(backends), std::move(installed));
  ASSERT_TRUE(engine) << engine.error().to_string();
  Runtime rt = Runtime::virtual_time();
  rt.block_on([&]() -> Task<void> {
    const Response read = (*engine)->get("/Items?$select=Code,%20Qty%20,*");
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_TRUE(nlohmann::json::parse(read.body)["value"].empty()) << read.body;
    EXPECT_EQ(views->names_, (std::vector<std::string>{"Code", "Qty"}));
    const Response refused = (*engine)->get("/Items?$select=Title");
    EXPECT_EQ(refused.status, 501) << refused.body;
    EXPECT_EQ(nlohmann::json::parse(refused.body)["error"]["message"], "the view Items has no Title");
    // A fault inside the view source is the server's, not a request to refuse.
    const Response failed = (*engine)->get("/Items?$select=Qty");
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(nlohmann::json::parse(failed.body)["error"]["message"],
              "the request failed; the server log has the details");
    // A set that is no view reads its own rows.
    EXPECT_EQ((*engine)->get("/Lines").status, 200);
    co_return;
  }());
}

// A collection streams: chunks are handed out while rows still come, and a
// failure after some were handed out answers the error, never half a body.
TEST(EngineStreaming, AFailureMidStreamAnswersTheErrorNotHalfABody) {
  Runtime rt = Runtime::virtual_time();
  const auto engine = scripted_engine(5000, ir::fragment::BackendError::timeout());
  const Request request = Request::get("/Items?$select=Code");
  rt.block_on([&]() -> Task<void> {
    auto s = engine->serve(request);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_json());
    if (!s) co_return;
    EXPECT_EQ(s->status, 200);
    EXPECT_FALSE(s->note);
    auto first = s->body();
    EXPECT_TRUE(first && *first);
    if (first && *first) {
      EXPECT_GE((*first)->size(), 65536U);
      EXPECT_TRUE(
          (*first)->starts_with(R"j({"@odata.context":"tavric/$metadata#Items(Code)","value":[{"Code":"k00000"})j"));
    }
    std::optional<streaming::Chunk> last;
    while (auto chunk = s->body()) last = std::move(chunk);
    EXPECT_TRUE(last && !*last);
    if (last && !*last) {
      EXPECT_EQ(last->error().status(), 503);
    }
    const Response r = engine->handle(request);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"j({"error":{"code":"Timeout","message":"the request timed out"}})j");
    EXPECT_EQ(r.header("Content-Type"), "application/json;odata.metadata=minimal");
    co_return;
  }());
}

// A failure within the look-ahead is answered before any header is decided;
// a stream that ends cleanly is the whole collection.
TEST(EngineStreaming, EarlyFailuresAndCleanEnds) {
  Runtime rt = Runtime::virtual_time();
  rt.block_on([&]() -> Task<void> {
    auto failed = scripted_engine(3, ir::fragment::BackendError::timeout())->serve(Request::get("/Items?$select=Code"));
    EXPECT_FALSE(failed);
    if (failed) co_return;
    EXPECT_EQ(failed.error().status(), 503);
    const Response whole = scripted_engine(2000, std::nullopt)->get("/Items?$select=Code&$skip=1998");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, R"j({"@odata.context":"tavric/$metadata#Items(Code)","value":[{"Code":"k01998"},)j"
                          R"j({"Code":"k01999"}]})j");
    const Response all = scripted_engine(3000, std::nullopt)->get("/Items?$select=Code");
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(nlohmann::json::parse(all.body)["value"].size(), 3000U);
    co_return;
  }());
}

// The streamed answer holds a 200 body back until 262,144 bytes are ready:
// a failure within them is answered as the error itself, a later one
// reaches the caller as an error item after the status was chosen.
TEST(EngineStreaming, HandleStreamAnswersEarlyFailuresAsTheirError) {
  Runtime rt = Runtime::virtual_time();
  rt.block_on([&]() -> Task<void> {
    const Request request = Request::get("/Items?$select=Code");
    StreamingResponse early = scripted_engine(10000, ir::fragment::BackendError::timeout())->handle_stream(request);
    EXPECT_EQ(early.status, 503);
    EXPECT_EQ(std::move(early).into_response(request).body,
              R"j({"error":{"code":"Timeout","message":"the request timed out"}})j");
    StreamingResponse late = scripted_engine(30000, ir::fragment::BackendError::timeout())->handle_stream(request);
    EXPECT_EQ(late.status, 200);
    std::size_t before_error = 0;
    std::optional<streaming::Chunk> last;
    while (auto chunk = late.body()) {
      if (*chunk) before_error += (*chunk)->size();
      last = std::move(chunk);
    }
    EXPECT_GE(before_error, 262144U);
    EXPECT_TRUE(last && !*last);
    co_return;
  }());
}

// A request's deadline shortens its budget to the time left, never below zero.
TEST(EngineDeadline, TheBudgetIsTheTimeLeft) {
  using ir::exec::TimeSpan;
  Runtime rt = Runtime::virtual_time();
  rt.block_on([&]() -> Task<void> {
    const auto engine = scripted_engine(5000, std::nullopt);
    const auto now = platform::runtime::now();
    EXPECT_EQ(engine->limits_until(std::nullopt).budget, TimeSpan::seconds(60));
    EXPECT_EQ(engine->limits_until(now + std::chrono::milliseconds(5500)).budget, (TimeSpan{5, 500000000}));
    EXPECT_EQ(engine->limits_until(now + std::chrono::minutes(2)).budget, TimeSpan::seconds(60));
    EXPECT_EQ(engine->limits_until(now - std::chrono::seconds(1)).budget, TimeSpan{});
    co_return;
  }());
}
}  // namespace
}  // namespace velid_webdata_odata::engine::backend_test
