#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <barrier>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/observe/report.h"
#include "velid-webdata/odata/write/keyed.h"
#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace store = velid_webdata_residual::store;
namespace node = ir::plan::node;
namespace expr = ir::expr;
using cat::Property;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using platform::runtime::Runtime;
using platform::runtime::Task;
using velid_webdata_catalog::facts::Stamp;
using velid_webdata_catalog::facts::UniqueRule;
using velid_webdata_catalog::refusal::Method;

// Orders: an ETag over a version counter. Guarded: the same with a
// uniqueness rule, which is checked against the stored row (read-first).
// Named: a text key compared with letter case ignored.
ServiceCatalog keyed_catalog() {
  const auto orders_like = [](const char* name) {
    EntitySet s = EntitySet::make(name, {"mem"});
    s.properties = {Property::required("Id", EdmType::int64()), Property::make("Qty", EdmType::int64()),
                    Property::make("Version", EdmType::int64()), Property::make("Code", EdmType::string())};
    s.key = {"Id"};
    s.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Version"}, {}};
    s.writes.stamps = {{"Version", Stamp::Version}};
    return s;
  };
  EntitySet guarded = orders_like("Guarded");
  UniqueRule code;
  code.column = "Code";
  guarded.writes.unique = {code};
  // Forced: every update writes Code "kept" (its update binding forces it);
  // Narrowed: an update must find Qty 0 (its update binding's criteria).
  EntitySet forced = orders_like("Forced");
  velid_webdata_catalog::binding::OperationBinding keep;
  keep.kind.kind = velid_webdata_catalog::binding::BindingKind::Kind::Update;
  keep.fixed_values = {{"Code", Value::string("kept")}};
  keep.portable = true;
  forced.default_bindings = {keep};
  EntitySet narrowed = orders_like("Narrowed");
  velid_webdata_catalog::binding::OperationBinding zero = keep;
  zero.fixed_values.clear();
  zero.filter = "Qty eq 0";
  narrowed.default_bindings = {zero};
  EntitySet named = EntitySet::make("Named", {"mem"});
  named.properties = {Property::required("Name", EdmType::string()), Property::make("Qty", EdmType::int64())};
  named.key = {"Name"};
  named.collations.entries = {{"Name", {"und", 0, 0}}};
  return ServiceCatalog{}
      .with(orders_like("Orders"))
      .with(std::move(guarded))
      .with(std::move(forced))
      .with(std::move(narrowed))
      .with(std::move(named));
}

Value num(std::int64_t v) { return Value::int64(v); }

class KeyedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ServiceCatalog catalog = keyed_catalog();
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::vector<Value>> rows = {{num(1), num(0), num(1), Value::null()},
                                                  {num(2), num(0), num(most), Value::null()}};
    store::Snapshot snap;
    for (const char* s : {"Orders", "Guarded", "Forced", "Narrowed"}) {
      const ir::source::SourceRef ref{s, {"mem"}};
      snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)).with_rows(rows));
    }
    const ir::source::SourceRef named{"Named", {"mem"}};
    snap = std::move(snap).with_table(
        named, store::Table::make(*catalog.source(named)).with_rows({{Value::string("a"), num(0)}}));
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), keyed_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  static Request request(Method method, std::string_view target, std::optional<std::string> body,
                         std::optional<std::string> if_match) {
    Request r = Request::get(target);
    r.method = method;
    r.body = std::move(body);
    r.content_type = "application/json";
    r.prefer = "return=minimal";
    r.if_match = std::move(if_match);
    return r;
  }

  Response send(Method method, std::string_view target, std::optional<std::string> body,
                std::optional<std::string> if_match) const {
    return testing::run_request(*engine_, request(method, target, std::move(body), std::move(if_match)));
  }

  // The request planned, not run: whether it is keyed, and its write's precondition.
  struct Planned {
    bool keyed = false;
    std::optional<std::string> precondition;  // "or 2", "false", "eq", none
  };
  Planned plan(const Request& r) const {
    WriteGroup group;
    std::optional<std::expected<PlannedWrite, ODataError>> planned;
    Runtime rt = Runtime::virtual_time();
    rt.block_on([&]() -> Task<void> {
      planned = plan_write_into(*engine_, r, group);
      co_return;
    }());
    Planned out;
    if (!*planned || !(*planned)->keyed) return out;
    out.keyed = true;
    const auto& fragment = group.members[(*planned)->keyed->member].op.graph.fragments.front();
    const auto* update = fragment.plan.node(fragment.root).get<node::Update>();
    const auto* del = fragment.plan.node(fragment.root).get<node::Delete>();
    const auto& pre = update != nullptr ? update->precondition : del->precondition;
    if (!pre) return out;
    const expr::Expr& e = fragment.plan.arena().get(pre->expr);
    if (const auto* any = e.get<expr::Or>()) {
      out.precondition = "or " + std::to_string(any->operands.size());
    } else if (const auto* lit = e.get<expr::Literal>()) {
      out.precondition = lit->value.as_bool() ? "true" : "false";
    } else {
      out.precondition = "eq";
    }
    return out;
  }

  std::string table(const char* set) const { return testing::table_text(*mem_, set); }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(KeyedTest, PlainWritesAreKeyedAndTheRestReadFirst) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table
    Method method;
    const char* target;
    const char* body;
    const char* if_match;
    bool if_none_match;
    bool keyed;
    const char* precondition;  // nullptr: none
  };
  const Case cases[] = {
      {Method::Patch, "/Orders(1)", R"({"Qty":1})", R"(W/"1")", false, true, "eq"},
      {Method::Patch, "/Orders(1)", R"({"Qty":1})", R"(W/"1", W/"7")", false, true, "or 2"},
      {Method::Patch, "/Orders(1)", R"({"Qty":1})", R"(W/"1", W/"x")", false, true, "eq"},  // the other does not decode
      {Method::Patch, "/Orders(1)", R"({"Qty":1})", R"(W/"x", "01")", false, true, "false"},
      {Method::Patch, "/Orders(1)", R"({"Qty":1})", "*", false, true, nullptr},
      {Method::Delete, "/Orders(1)", nullptr, R"(W/"1")", false, true, "eq"},
      {Method::Patch, "/Orders(1)", R"({"Id":1,"Qty":1})", "*", false, true, nullptr},  // the same key is dropped
      {Method::Patch, "/Orders(1)", R"({"Id":5,"Qty":1})", "*", false, false, nullptr},
      {Method::Patch, "/Orders(1)", R"({"Qty":1})", "*", true, false, nullptr},
      {Method::Patch, "/Orders(1)", R"({"Qty":1})", nullptr, false, false, nullptr},   // 428 comes from reading
      {Method::Patch, "/Orders(1)", R"({"Qty":"many"})", "*", false, false, nullptr},  // a refused value
      {Method::Patch, "/Guarded(1)", R"({"Qty":1})", "*", false, false, nullptr},
      {Method::Patch, "/Forced(1)", R"({"Qty":1})", R"(W/"1")", false, true, "eq"},  // forced values are written
      {Method::Patch, "/Forced(1)", "{}", "*", false, true, nullptr},                // ... even over nothing else
      {Method::Patch, "/Narrowed(1)", R"({"Qty":1})", "*", false, false, nullptr},   // criteria need the stored row
      {Method::Patch, "/Named('A')", R"({"Qty":1})", nullptr, false, false, nullptr},
  };
  for (const auto& c : cases) {
    Request r = request(c.method, c.target, c.body ? std::optional<std::string>(c.body) : std::nullopt,
                        c.if_match ? std::optional<std::string>(c.if_match) : std::nullopt);
    if (c.if_none_match) r.if_none_match = "*";
    const Planned p = plan(r);
    const std::string what =
        std::string(c.target) + " " + (c.body ? c.body : "") + " " + (c.if_match ? c.if_match : "");
    EXPECT_EQ(p.keyed, c.keyed) << what;
    EXPECT_EQ(p.precondition, c.precondition ? std::optional<std::string>(c.precondition) : std::nullopt) << what;
  }
}

TEST_F(KeyedTest, AKeyedWriteThatFailsIsAnsweredAsReadFirstWouldAnswerIt) {
  for (const char* set : {"Orders", "Guarded"}) {
    const std::string one = std::string("/") + set + "(1)";
    const Response stale = send(Method::Patch, one, R"({"Qty":5})", R"(W/"7")");
    ASSERT_EQ(stale.status, 412) << set << ": " << stale.body;
    EXPECT_EQ(nlohmann::json::parse(stale.body)["error"]["message"],
              "If-Match: the entity has changed since its ETag was read");
    EXPECT_EQ(stale.header("ETag"), R"(W/"1")") << set;
    const Response fresh = send(Method::Patch, one, R"({"Qty":5})", R"(W/"7", W/"1")");
    ASSERT_EQ(fresh.status, 204) << set << ": " << fresh.body;
    EXPECT_EQ(fresh.header("ETag"), R"(W/"2")") << set;
    EXPECT_EQ(send(Method::Patch, std::string("/") + set + "(9)", R"({"Qty":5})", "*").status, 404) << set;
    EXPECT_EQ(send(Method::Delete, std::string("/") + set + "(9)", std::nullopt, "*").status, 404) << set;
    EXPECT_EQ(send(Method::Delete, one, std::nullopt, R"(W/"1")").status, 412) << set;
    const Response most = send(Method::Patch, std::string("/") + set + "(2)", R"({"Qty":1})", "*");
    ASSERT_EQ(most.status, 500) << set << ": " << most.body;
    EXPECT_EQ(nlohmann::json::parse(most.body)["error"]["message"], "the version `Version` cannot advance");
    EXPECT_EQ(table(set), "1,5,2,null,;2,0,9223372036854775807,null,;") << set;
    EXPECT_EQ(send(Method::Delete, one, std::nullopt, R"(W/"2")").status, 204) << set;
    EXPECT_EQ(table(set), "2,0,9223372036854775807,null,;") << set;
  }
}

// A keyed PATCH through a binding that forces values writes them over the
// body's, advances the version and answers as any keyed PATCH does; a
// binding with criteria still holds the row to them.
TEST_F(KeyedTest, AKeyedPatchThroughABindingWritesWhatItForces) {
  const Response patched = send(Method::Patch, "/Forced(1)", R"({"Qty":3,"Code":"mine"})", R"(W/"1")");
  ASSERT_EQ(patched.status, 204) << patched.body;
  EXPECT_EQ(patched.header("ETag"), R"(W/"2")");
  EXPECT_EQ(table("Forced"), "1,3,2,'kept',;2,0,9223372036854775807,null,;");
  Request shown = request(Method::Patch, "/Forced(1)", "{}", "*");
  shown.prefer = "return=representation";
  const Response again = testing::run_request(*engine_, shown);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(nlohmann::json::parse(again.body)["Code"], "kept") << again.body;
  EXPECT_EQ(nlohmann::json::parse(again.body)["Version"], 3) << again.body;
  EXPECT_EQ(send(Method::Patch, "/Forced(1)", R"({"Qty":4})", R"(W/"1")").status, 412);
  EXPECT_EQ(send(Method::Patch, "/Forced(9)", R"({"Qty":4})", "*").status, 404);
  EXPECT_EQ(table("Forced"), "1,3,3,'kept',;2,0,9223372036854775807,null,;");
  ASSERT_EQ(send(Method::Patch, "/Narrowed(1)", R"({"Qty":1})", "*").status, 204);
  const Response outside = send(Method::Patch, "/Narrowed(1)", R"({"Qty":2})", "*");
  EXPECT_EQ(outside.status, 404) << outside.body;
  EXPECT_EQ(table("Narrowed"), "1,1,2,null,;2,0,9223372036854775807,null,;");
}

// Each planning of a write to one entity leaves a report per member it
// planned, named by its strategy. A keyed attempt that gives way while
// planning leaves nothing of itself: the report says read-first. One that
// gives way when run shows as keyed; its read-first planning then refuses the
// request and so reports nothing.
TEST_F(KeyedTest, ExplainReportsNameEachPlanningsStrategy) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table
    Method method;
    const char* target;
    const char* body;
    const char* if_match;
    bool if_none_match;
    std::uint16_t status;
    std::vector<std::string> reports;  // each report's member name and root node kind
  };
  const Case cases[] = {
      {Method::Patch, "/Orders(1)", R"({"Qty":1})", R"(W/"1")", false, 204, {"keyed Update"}},
      {Method::Delete, "/Orders(1)/Qty", nullptr, "*", false, 204, {"keyed Update"}},
      // Nothing left to assign: the keyed attempt gives way and the entity is read.
      {Method::Patch, "/Orders(1)", R"({"Id":1})", "*", false, 204, {"read-first Filter"}},
      {Method::Patch, "/Guarded(1)", R"({"Qty":1})", "*", false, 204, {"read-first Update"}},      // a unique rule
      {Method::Patch, "/Named('a')", R"({"Qty":1})", nullptr, false, 204, {"read-first Update"}},  // ci key
      {Method::Patch, "/Orders(1)", R"({"Qty":1})", R"(W/"7")", false, 412, {"keyed Update"}},
      {Method::Delete, "/Orders(9)", nullptr, "*", false, 404, {"keyed Delete"}},
      {Method::Patch, "/Orders(1)", R"({"Qty":1})", "*", true, 412, {}},
      {Method::Post, "/Orders", R"({"Id":5,"Qty":1})", nullptr, false, 204, {}},
  };
  for (const Case& c : cases) {
    Request r = request(c.method, c.target, c.body ? std::optional<std::string>(c.body) : std::nullopt,
                        c.if_match ? std::optional<std::string>(c.if_match) : std::nullopt);
    if (c.if_none_match) r.if_none_match = "*";
    r.explain = std::make_shared<velid_webdata_observe::report::ExplainSink>();
    const Response out = testing::run_request(*engine_, r);
    const std::string what =
        std::string(c.target) + " " + (c.body ? c.body : "") + " " + (c.if_match ? c.if_match : "");
    EXPECT_EQ(out.status, c.status) << what << ": " << out.body;
    std::vector<std::string> reports;
    for (const auto& report : r.explain->reports()) {
      ASSERT_TRUE(report.member) << what;
      ASSERT_FALSE(report.nodes.empty()) << what;
      reports.push_back(*report.member + " " + report.nodes[0].kind);
    }
    EXPECT_EQ(reports, c.reports) << what;
  }
}

// A read leaves one report: its plan tree with where each node ran.
TEST_F(KeyedTest, AReadLeavesOneReportWithPlacements) {
  Request r = Request::get("/Orders?$filter=Qty eq 0&$top=1");
  r.explain = std::make_shared<velid_webdata_observe::report::ExplainSink>();
  const Response out = testing::run_request(*engine_, r);
  ASSERT_EQ(out.status, 200) << out.body;
  const auto reports = r.explain->reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  EXPECT_FALSE(report.member);
  ASSERT_TRUE(report.pushdown);
  ASSERT_FALSE(report.nodes.empty());
  EXPECT_EQ(report.nodes[0].depth, 0u);
  EXPECT_FALSE(report.fragments.empty());
  bool scan = false;
  for (const auto& n : report.nodes) {
    EXPECT_TRUE(n.placement) << n.text;
    scan = scan || n.text == "Scan Orders@mem";
  }
  EXPECT_TRUE(scan);
}

// DELETE of a property is a keyed update writing null, answered once.
TEST_F(KeyedTest, APropertyDeleteIsAKeyedUpdate) {
  const Response out = send(Method::Delete, "/Orders(1)/Qty", std::nullopt, R"(W/"1")");
  ASSERT_EQ(out.status, 204) << out.body;
  EXPECT_EQ(table("Orders"), "1,null,2,null,;2,0,9223372036854775807,null,;");
  EXPECT_EQ(send(Method::Delete, "/Orders(1)/Qty", std::nullopt, R"(W/"1")").status, 412);
}

// Eight writers read the entity, then PATCH it at once with the ETag each
// read: per round one wins, the others are told it changed, and no
// increment is lost.
TEST_F(KeyedTest, ConcurrentWritersWithOneETagLeaveOneWinnerPerRound) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  for (const char* set : {"Orders", "Guarded"}) {
    const std::string one = std::string("/") + set + "(1)";
    std::barrier sync(kThreads);
    std::vector<std::vector<int>> wins(kRounds, std::vector<int>(kThreads, 0));
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          const Response read = testing::run_request(*engine_, Request::get(one));
          const auto entity = nlohmann::json::parse(read.body);
          // The ETag of these sets is their version counter.
          const std::string tag = "W/\"" + std::to_string(entity["Version"].get<std::int64_t>()) + "\"";
          const auto qty = entity["Qty"].get<std::int64_t>();
          sync.arrive_and_wait();
          const Response out = send(Method::Patch, one, R"({"Qty":)" + std::to_string(qty + 1) + "}", tag);
          if (out.status == 204) wins[round][t] = 1;
          // A loser is told its ETag is stale, never a bare conflict.
          if (out.status != 204 && out.status != 412) ADD_FAILURE() << out.status << " " << out.body;
          sync.arrive_and_wait();
        }
      });
    }
    for (auto& th : threads) th.join();
    int total = 0;
    for (int round = 0; round < kRounds; ++round) {
      int won = 0;
      for (int t = 0; t < kThreads; ++t) won += wins[round][t];
      EXPECT_EQ(won, 1) << set << " round " << round;
      total += won;
    }
    // Every win is one increment and one version step, none lost or doubled.
    EXPECT_EQ(table(set).substr(0, table(set).find(';') + 1),
              "1," + std::to_string(total) + "," + std::to_string(total + 1) + ",null,;")
        << set;
  }
}

}  // namespace
}  // namespace velid_webdata_odata::write
