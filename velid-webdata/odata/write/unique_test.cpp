/*
 * Sends writes through an engine over an in-memory store and checks that uniqueness rules refuse
 * colliding values without changing the tables. One catalog supplies the sets, each with a
 * different kind of rule, and the fixture builds a fresh store and engine from it for each test.
 * Most checks compare the response and the table text before and after a request. One test stops
 * at planning to count the members of the write group, and another races threads to insert the
 * same code.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <barrier>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/ir/failure.h"
#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace store = velid_webdata_residual::store;
using cat::Property;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using platform::runtime::Runtime;
using platform::runtime::Task;
using velid_webdata_catalog::facts::UniqueRule;
using velid_webdata_catalog::refusal::Method;

// Leaves message, reason and binding unset; the catalog below sets them afterwards on the rules
// that need them.
UniqueRule rule(std::string column, std::vector<std::string> scope, bool case_sensitive) {
  UniqueRule r;
  r.column = std::move(column);
  r.scope = std::move(scope);
  r.case_sensitive = case_sensitive;
  return r;
}

// Codes: Code unique per Tenant, letter case ignored. Exact: Code unique,
// letter case counts, with its own message. Blocked: a rule this service
// cannot check. Orders own Lines whose Sku is unique within their order.
ServiceCatalog unique_catalog() {
  EntitySet codes = EntitySet::make("Codes", {"mem"});
  codes.properties = {Property::required("Id", EdmType::int64()), Property::make("Code", EdmType::string()),
                      Property::make("Tenant", EdmType::int64()), Property::make("Note", EdmType::string())};
  codes.key = {"Id"};
  codes.writes.unique = {rule("Code", {"Tenant"}, false)};
  EntitySet exact = EntitySet::make("Exact", {"mem"});
  exact.properties = {Property::required("Id", EdmType::int64()), Property::make("Code", EdmType::string())};
  exact.key = {"Id"};
  exact.writes.unique = {rule("Code", {}, true)};
  exact.writes.unique.front().message = "that code is taken";
  EntitySet blocked = EntitySet::make("Blocked", {"mem"});
  // Copied from `exact`, which has to stay intact until the final chain moves it into the catalog.
  blocked.properties = exact.properties;
  blocked.key = {"Id"};
  blocked.writes.unique = {rule("Code", {}, false)};
  blocked.writes.unique.front().reason = "the store cannot compare `Code`";
  // Scoped: Code unique among the rows its fetch binding `live` selects.
  // Clausal: its scoping binding has SQL clauses no definitions apply here.
  EntitySet scoped = EntitySet::make("Scoped", {"mem"});
  scoped.properties = {Property::required("Id", EdmType::int64()), Property::make("Code", EdmType::string()),
                       Property::make("Live", EdmType::of(EdmType::Kind::Boolean))};
  scoped.key = {"Id"};
  scoped.writes.unique = {rule("Code", {}, false)};
  scoped.writes.unique.front().binding = "live";
  velid_webdata_catalog::binding::OperationBinding live;
  live.name = SharedStr("live");
  live.filter = "Live eq true";
  // A filter marked portable can be applied by the probe itself, so rows with Live false or null
  // do not count.
  live.portable = true;
  scoped.bindings = {live};
  EntitySet clausal = EntitySet::make("Clausal", {"mem"});
  clausal.properties = exact.properties;
  clausal.key = {"Id"};
  clausal.writes.unique = {rule("Code", {}, false)};
  clausal.writes.unique.front().binding = "sql";
  velid_webdata_catalog::binding::OperationBinding sql;
  sql.name = SharedStr("sql");
  // With clauses and no installed views the probe is refused, and the message lists them as `a,
  // b`.
  sql.clauses = {"a", "b"};
  clausal.bindings = {sql};
  EntitySet orders = EntitySet::make("Orders", {"mem"});
  orders.properties = {Property::required("Id", EdmType::int64())};
  orders.key = {"Id"};
  cat::Navigation lines_nav;
  lines_nav.name = "Lines";
  lines_nav.target = "Lines";
  // The order's Id supplies each line's OrderId, so nested lines need not send it. That column is
  // also the scope of the Sku rule, which makes the probe take its scope value from the parent.
  lines_nav.pairs = {{"Id", "OrderId"}};
  orders.navigations = {lines_nav};
  orders.writes.owned = {"Lines"};
  EntitySet lines = EntitySet::make("Lines", {"mem"});
  lines.properties = {Property::required("OrderId", EdmType::int64()), Property::required("No", EdmType::int64()),
                      Property::make("Sku", EdmType::string())};
  lines.key = {"OrderId", "No"};
  lines.writes.unique = {rule("Sku", {"OrderId"}, false)};
  return ServiceCatalog{}
      .with(std::move(codes))
      .with(std::move(exact))
      .with(std::move(blocked))
      .with(std::move(scoped))
      .with(std::move(clausal))
      .with(std::move(orders))
      .with(std::move(lines));
}

// The test and the engine share one store, so `table` shows what the requests have committed.
class UniqueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ServiceCatalog catalog = unique_catalog();
    store::Snapshot snap;
    // Each set of the catalog needs its table here; a set added to unique_catalog must be added to
    // this list too.
    for (const char* s : {"Codes", "Exact", "Blocked", "Scoped", "Clausal", "Orders", "Lines"}) {
      const ir::source::SourceRef ref{s, {"mem"}};
      snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)));
    }
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), unique_catalog(), std::move(backends));
    // A fatal failure in SetUp keeps the test body from running, so no test meets a null engine.
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  // Asks for a minimal return, which is why the successful writes in these tests are answered 204
  // with no entity.
  static Request request(Method method, std::string_view target, std::optional<std::string> body) {
    return testing::json_request(method, target, std::move(body), "return=minimal");
  }

  Response send(Method m, std::string_view target, std::optional<std::string> body) const {
    return testing::run_request(*engine_, request(m, target, std::move(body)));
  }

  // Each field is followed by a comma and each row by a semicolon, with strings quoted:
  // `7,'Ab1',1,'kept',;`.
  std::string table(const char* set) const { return testing::table_text(*mem_, set); }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

// A unique violation the database reports is answered in the service's
// words: the database's own text, which can name an index or another row's
// value, never reaches the client.
TEST(WriteErrorTest, ADatabasesUniqueViolationIsAnsweredWithoutItsText) {
  // The index name stands in the database's text so that the check below can tell whether any of
  // it leaks into the body.
  auto db = velid_webdata_ir::failure::DbFailure::make(velid_webdata_ir::failure::DbFailure::Kind::UniqueViolation,
                                                       "duplicate key value violates \"secret_idx\"");
  const auto e = write_error(velid_webdata_ir::fragment::BackendError::db(std::move(db)), "Orders");
  EXPECT_EQ(e.status(), 409);
  const std::string body = e.to_json();
  EXPECT_EQ(body.find("secret_idx"), std::string::npos) << body;
  EXPECT_NE(body.find("a record with this key or unique value already exists"), std::string::npos) << body;
}

// The cases share one store and build on each other, so adding, dropping or moving one can change
// the outcome of those after it.
TEST_F(UniqueTest, CollidingWritesFailAndLeaveTheTable) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    const char* body;
    std::uint16_t status;
    // Null marks a case that must succeed; the checks on the error and on unchanged tables are
    // then skipped.
    const char* message;  // the refusal's, with the detail's code NotUnique and target
    const char* target_member;
  };
  // Key 8 shows how the steps depend on each other. It is inserted with `AB1` in tenant 2, cannot
  // move to tenant 1 because key 7 holds `Ab1` there, and then moves by a PUT. The PUT replaces
  // the whole entity, so the Code it leaves out becomes null and nothing is left to collide.
  const Case cases[] = {
      {Method::Post, "/Codes", R"j({"Id":7,"Code":"ab1","Tenant":1})j", 204, nullptr, nullptr},
      {Method::Post, "/Codes", R"j({"Id":8,"Code":"AB1","Tenant":1})j", 400, "Value must be unique", "Code"},
      // Another tenant's scope; a row that names no tenant is held against every tenant.
      {Method::Post, "/Codes", R"j({"Id":8,"Code":"AB1","Tenant":2})j", 204, nullptr, nullptr},
      {Method::Post, "/Codes", R"j({"Id":9,"Code":"AB1"})j", 400, "Value must be unique", "Code"},
      {Method::Post, "/Codes", R"j({"Id":9,"Code":"AB2"})j", 204, nullptr, nullptr},
      // Null collides with nothing; twice.
      {Method::Post, "/Codes", R"j({"Id":10,"Tenant":1})j", 204, nullptr, nullptr},
      {Method::Post, "/Codes", R"j({"Id":11,"Code":null,"Tenant":1})j", 204, nullptr, nullptr},
      // Re-saving key 7's own code, in another letter case.
      {Method::Patch, "/Codes(7)", R"j({"Code":"Ab1"})j", 204, nullptr, nullptr},
      {Method::Patch, "/Codes(7)", R"j({"Note":"kept"})j", 204, nullptr, nullptr},
      // Key 8 takes tenant 1's code with tenant 1; then tenant 2's code
      // under its stored tenant 2.
      {Method::Patch, "/Codes(8)", R"j({"Code":"aB1","Tenant":1})j", 400, "Value must be unique", "Code"},
      {Method::Post, "/Codes", R"j({"Id":12,"Code":"zz","Tenant":2})j", 204, nullptr, nullptr},
      {Method::Patch, "/Codes(8)", R"j({"Code":"ZZ"})j", 400, "Value must be unique", "Code"},
      // Key 8 moves into tenant 1, keeping its stored code, which is taken there.
      {Method::Patch, "/Codes(8)", R"j({"Tenant":1})j", 400, "Value must be unique", "Code"},
      {Method::Put, "/Codes(8)", R"j({"Tenant":1})j", 204, nullptr, nullptr},
      {Method::Post, "/Exact", R"j({"Id":1,"Code":"ab1"})j", 204, nullptr, nullptr},
      {Method::Post, "/Exact", R"j({"Id":2,"Code":"AB1"})j", 204, nullptr, nullptr},
      {Method::Post, "/Exact", R"j({"Id":3,"Code":"AB1"})j", 400, "that code is taken", "Code"},
      {Method::Post, "/Blocked", R"j({"Id":1,"Code":"x"})j", 501,
       "`Code` of `Blocked` must be unique, and that check cannot run here: the store cannot compare `Code`", "Code"},
      {Method::Post, "/Blocked", R"j({"Id":1})j", 204, nullptr, nullptr},
      // Only the rows the scoping binding selects count.
      {Method::Post, "/Scoped", R"j({"Id":1,"Code":"ab","Live":false})j", 204, nullptr, nullptr},
      {Method::Post, "/Scoped", R"j({"Id":2,"Code":"AB","Live":true})j", 204, nullptr, nullptr},
      {Method::Post, "/Scoped", R"j({"Id":3,"Code":"Ab","Live":true})j", 400, "Value must be unique", "Code"},
      {Method::Post, "/Clausal", R"j({"Id":1,"Code":"x"})j", 501,
       "`Code` of `Clausal` must be unique, and that check cannot run here: the binding `sql` that scopes it has SQL "
       "clauses (a, b) that only the server's definitions can apply, and none are installed",
       "Code"},
  };
  for (const auto& c : cases) {
    // Taken before the request so that a refused write can be shown to have changed none of these
    // five tables.
    const std::string before = table("Codes") + table("Exact") + table("Blocked") + table("Scoped") + table("Clausal");
    const Response r = send(c.method, c.target, c.body);
    const std::string what = std::string(c.target) + " " + c.body;
    // Fatal, because later cases count on the rows this one was meant to write or refuse.
    ASSERT_EQ(r.status, c.status) << what << ": " << r.body;
    if (c.message == nullptr) continue;
    EXPECT_EQ(table("Codes") + table("Exact") + table("Blocked") + table("Scoped") + table("Clausal"), before) << what;
    const auto error = nlohmann::json::parse(r.body)["error"];
    EXPECT_EQ(error["message"], c.message) << what;
    // A failed probe reports its code and target in a single detail, while a rule that cannot be
    // checked puts the target on the error itself.
    if (c.status == 400) {
      ASSERT_EQ(error["details"].size(), 1U) << what;
      EXPECT_EQ(error["details"][0]["code"], "NotUnique") << what;
      EXPECT_EQ(error["details"][0]["target"], c.target_member) << what;
    } else {
      EXPECT_EQ(error["target"], c.target_member) << what;
    }
  }
  // Key 7 keeps the letter case of its last patch, and key 8 has lost its Code to the PUT. Key 9
  // appears with `AB2`, since its first insert was refused.
  EXPECT_EQ(table("Codes"),
            "7,'Ab1',1,'kept',;8,null,1,null,;9,'AB2',null,null,;10,null,1,null,;11,null,1,null,;12,'zz',2,null,;");
}

TEST_F(UniqueTest, NestedEntitiesCollideWithTheirSiblingsInTheirOwnScope) {
  ASSERT_EQ(send(Method::Post, "/Orders", R"j({"Id":1,"Lines":[{"No":1,"Sku":"s"}]})j").status, 204);
  // The same Sku under another order is free.
  ASSERT_EQ(send(Method::Post, "/Orders", R"j({"Id":2,"Lines":[{"No":1,"Sku":"S"}]})j").status, 204);
  // Both lines are new, so the stored table holds no `t` to collide with. The second line's probe
  // must see the first line inserted by the same group. The index in the target counts from zero,
  // so `Lines[1]` is the second line.
  const Response twice = send(Method::Post, "/Orders", R"j({"Id":3,"Lines":[{"No":1,"Sku":"t"},{"No":2,"Sku":"T"}]})j");
  ASSERT_EQ(twice.status, 400) << twice.body;
  const auto error = nlohmann::json::parse(twice.body)["error"];
  EXPECT_EQ(error["details"][0]["code"], "NotUnique");
  EXPECT_EQ(error["details"][0]["target"], "Lines[1]/Sku");
  // Order 3 and its first line were valid on their own, and their absence shows that the whole
  // group was undone.
  EXPECT_EQ(table("Orders"), "1,;2,;");
  EXPECT_EQ(table("Lines"), "1,1,'s',;2,1,'S',;");
}

// Plans each write without running it, so the cases are independent and two of them can use key 2.
TEST_F(UniqueTest, OnlyWritesOfTheColumnPlanAProbe) {
  ASSERT_EQ(send(Method::Post, "/Codes", R"j({"Id":1,"Code":"a","Tenant":1})j").status, 204);
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table
    Method method;
    const char* target;
    const char* body;
    std::size_t members;  // the probe comes before the write
    bool serializable;
  };
  const Case cases[] = {
      {Method::Post, "/Codes", R"j({"Id":2,"Code":"b"})j", 2, true},
      {Method::Post, "/Codes", R"j({"Id":2,"Note":"n"})j", 1, false},
      {Method::Patch, "/Codes(1)", R"j({"Note":"n"})j", 1, false},
      {Method::Patch, "/Codes(1)", R"j({"Code":null})j", 1, false},
      {Method::Patch, "/Codes(1)", R"j({"Code":"c"})j", 2, true},
  };
  for (const auto& c : cases) {
    // A new group for each case, so the member count and the serializable flag start afresh.
    WriteGroup group;
    std::optional<std::expected<PlannedWrite, ODataError>> planned;
    const Request r = request(c.method, c.target, c.body);
    Runtime rt = Runtime::virtual_time();
    // block_on returns once the task has finished, so `planned` is set and the captured references
    // are still alive while it runs.
    rt.block_on([&]() -> Task<void> {
      planned = plan_write_into(*engine_, r, group);
      co_return;
    }());
    ASSERT_TRUE(*planned) << c.body << ": " << (*planned).error().message();
    // Two members are the probe and the write. One is the write alone, as when Code is null or not
    // named.
    EXPECT_EQ(group.members.size(), c.members) << c.target << " " << c.body;
    EXPECT_EQ(group.serializable, c.serializable) << c.target << " " << c.body;
  }
}

TEST_F(UniqueTest, ConcurrentInsertsOfOneCodeLeaveOneRowPerRound) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  // Counts exactly the threads started below; with fewer arriving, the waits would not end.
  std::barrier sync(kThreads);
  // Each thread writes its own int for each round, so no lock is needed. A vector of bool would
  // pack neighbours into shared storage and make those writes race.
  std::vector<std::vector<int>> wins(kRounds, std::vector<int>(kThreads, 0));
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each thread its own key, all the same code (in another letter case).
        const std::string id = std::to_string(100 * (round + 1) + t);
        // Round 0 has keys 100 to 107 and the codes `c0` and `C0`, which the rule treats as equal.
        // Keys do not repeat across threads or rounds, so the inserts compete over the code alone.
        const std::string code = (t % 2 == 0 ? "c" : "C") + std::to_string(round);
        // Releases the threads together, so that their inserts overlap as much as possible.
        sync.arrive_and_wait();
        std::string body = R"j({"Id":)j";
        body += id;
        body += R"j(,"Code":")j";
        body += code;
        body += R"j(","Tenant":1})j";
        const Response out = send(Method::Post, "/Codes", body);
        if (out.status == 204) wins[round][t] = 1;
        // A loser sees the winner's row, or keeps meeting its commit.
        if (out.status != 204 && out.status != 400 && out.status != 409) {
          // Records the failure without leaving the loop. A thread that returned here would leave
          // the others waiting at the barrier.
          ADD_FAILURE() << out.status << " " << out.body;
        }
        // Holds each thread until the whole round is answered, so rounds do not mix.
        sync.arrive_and_wait();
      }
    });
  }
  // The joins must come before `wins` is read, since they make the threads' writes visible here.
  for (auto& th : threads) th.join();
  for (int round = 0; round < kRounds; ++round) {
    int won = 0;
    for (int t = 0; t < kThreads; ++t) won += wins[round][t];
    // Zero would mean that the competing inserts all failed, and two that a duplicate got through.
    EXPECT_EQ(won, 1) << "round " << round;
  }
  // Checks the store itself as well as the answers: four rounds with one winner each leave four
  // rows.
  EXPECT_EQ(mem_->rows({"Codes", {"mem"}}).size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace velid_webdata_odata::write
