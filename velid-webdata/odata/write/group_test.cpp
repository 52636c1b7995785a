#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace store = velid_webdata_residual::store;
namespace policy = velid_webdata_rewrite::policy;
namespace fragment = velid_webdata_ir::fragment;
using cat::Property;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using velid_webdata_catalog::refusal::Method;
using velid_webdata_ir::capabilities::IsolationLevel;

ir::source::SourceRef rows_ref() { return {"Rows", {"mem"}}; }

// Rows: a version counter its ETag is computed from. Ranked: a uniqueness
// rule over Name, and a second backend ("far") for Far.
ServiceCatalog group_catalog() {
  EntitySet rows = EntitySet::make("Rows", {"mem"});
  rows.properties = {Property::required("Id", EdmType::int64()), Property::make("Text", EdmType::string()),
                     Property::make("Qty", EdmType::int64()), Property::make("Version", EdmType::int64())};
  rows.key = {"Id"};
  rows.writes.stamps = {{"Version", velid_webdata_catalog::facts::Stamp::Version}};
  rows.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Version"}, {}};
  EntitySet ranked = EntitySet::make("Ranked", {"mem"});
  ranked.properties = {Property::required("Id", EdmType::int64()), Property::make("Name", EdmType::string())};
  ranked.key = {"Id"};
  velid_webdata_catalog::facts::UniqueRule unique;
  unique.column = "Name";
  ranked.writes.unique = {unique};
  EntitySet far = EntitySet::make("Far", {"far"});
  far.properties = {Property::required("Id", EdmType::int64())};
  far.key = {"Id"};
  return ServiceCatalog{}.with(std::move(rows)).with(std::move(ranked)).with(std::move(far));
}

// A memory store whose writes inside a transaction can be held until
// `hold` of them have arrived, and whose first such write can first run
// `before_write` (another writer's change). Without `transactions` it
// declares none, as a store that cannot make a group atomic.
class GatedStore final : public fragment::Backend {
 public:
  GatedStore(std::shared_ptr<store::MemStore> store, bool transactions)
      : store_(std::move(store)), transactions_(transactions) {}

  mutable std::function<void()> before_write;  // taken, and run, by the first write
  int hold = 0;
  mutable std::atomic<int> begun{0};

  // In place of the store's own, when set.
  std::shared_ptr<const velid_webdata_ir::capabilities::Capabilities> declared;

  std::shared_ptr<const velid_webdata_ir::capabilities::Capabilities> capabilities() const override {
    if (declared) return declared;
    if (transactions_) return store_->capabilities();
    auto none = std::make_shared<velid_webdata_ir::capabilities::Capabilities>(*store_->capabilities());
    none->isolation_levels.clear();
    none->transactions.reset();
    return none;
  }
  std::expected<std::unique_ptr<fragment::RowStream>, fragment::BackendError> execute(
      const fragment::Fragment& f, std::vector<fragment::InputBatch> inputs, const ir::exec::ExecContext& context,
      fragment::Transaction* transaction) const override {
    const auto kind = f.plan.node(f.root).kind_of();
    using NK = ir::plan::PlanNode::Kind;
    if (transaction != nullptr && (kind == NK::Update || kind == NK::Delete)) arrive();
    return store_->execute(f, std::move(inputs), context, transaction);
  }
  std::expected<std::unique_ptr<fragment::Transaction>, fragment::BackendError> begin(
      IsolationLevel level) const override {
    ++begun;
    return store_->begin(level);
  }

 private:
  void arrive() const {
    std::unique_lock lock(mu_);
    if (auto run = std::exchange(before_write, nullptr)) run();
    if (arrived_ >= hold) return;
    ++arrived_;
    cv_.notify_all();
    // Generous: only a failing test waits this long.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= hold; });
  }

  std::shared_ptr<store::MemStore> store_;
  bool transactions_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int arrived_ = 0;
};

class GroupTest : public ::testing::Test {
 protected:
  void start(bool transactions) {
    const ServiceCatalog catalog = group_catalog();
    store::Snapshot snap;
    for (const char* s : {"Rows", "Ranked"}) {
      const ir::source::SourceRef ref{s, {"mem"}};
      snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)));
    }
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    gated_ = std::make_shared<GatedStore>(mem_, transactions);
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, gated_);
    auto far = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(
        store::Snapshot().with_table({"Far", {"far"}}, store::Table::make(*catalog.source({"Far", {"far"}})))));
    backends.map.emplace(ir::source::BackendId{"far"}, far);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), group_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
    seed();
  }

  void seed() const {
    const Response out = testing::send_minimal(*engine_, Method::Post, "/Rows", R"j({"Id":1,"Text":"t","Qty":0})j");
    ASSERT_EQ(out.status, 204) << out.body;
    ASSERT_EQ(testing::table_text(*mem_, "Rows"), "1,'t',0,1,;");
  }

  // If-None-Match makes a write read its entity first, whatever else it is.
  static Request read_first(Method method, std::optional<std::string> body, std::string if_match) {
    Request r = Request::get("/Rows(1)");
    r.method = method;
    r.body = std::move(body);
    r.content_type = "application/json";
    r.prefer = "return=minimal";
    r.if_match = std::move(if_match);
    r.if_none_match = "W/\"0\"";
    return r;
  }

  // Another writer sets the row's version, committing at once.
  void bump_version(std::int64_t version) const {
    auto tx = mem_->begin_tx(IsolationLevel::ReadCommitted);
    auto table = tx.table_mut(rows_ref());
    ASSERT_TRUE(table);
    store::Row row = (*table)->rows()[0];
    row[3] = Value::int64(version);
    (*table)->replace_row(0, std::move(row));
    tx.wrote(rows_ref());
    ASSERT_TRUE(std::move(tx).commit());
  }

  const EntitySet& set(const char* name) const { return *engine_->catalog().set(name); }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<GatedStore> gated_;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(GroupTest, TwoWritersOfOneRowEachSeeTheOthersWrite) {
  start(true);
  // Both read version 1 before either writes: the one that commits second
  // finds its transaction overtaken, plans again, reads version 2 and
  // writes 3, with the other's change still there.
  gated_->hold = 2;
  Response first;
  Response second;
  std::thread a([&] { first = testing::run_request(*engine_, read_first(Method::Patch, R"j({"Text":"a"})j", "*")); });
  std::thread b([&] { second = testing::run_request(*engine_, read_first(Method::Patch, R"j({"Qty":5})j", "*")); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 204) << first.body;
  EXPECT_EQ(second.status, 204) << second.body;
  EXPECT_EQ(testing::table_text(*mem_, "Rows"), "1,'a',5,3,;");
}

TEST_F(GroupTest, ARowChangedBeforeTheGroupRunsIsAnsweredWithItsCurrentETag) {
  // Under lock the change overtakes the transaction, which plans again and
  // meets the new ETag. Without transactions the store still refuses the
  // commit of the group the change overtook: a group that runs once is
  // answered 409 "send the request again", and the request sent again meets
  // the new ETag. One transaction per attempt under lock; the read's own and
  // the group's without.
  struct Case {
    std::optional<std::string> body;  // none: DELETE
    int begun;
    bool transactions;
  };
  const Case cases[] = {
      {R"j({"Qty":5})j", 2, true},
      {std::nullopt, 2, true},
      {R"j({"Qty":5})j", 2, false},
      {std::nullopt, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transactions ? "transactions " : "none ") + (c.body ? "PATCH" : "DELETE"));
    start(c.transactions);
    gated_->before_write = [&] { bump_version(2); };
    gated_->begun = 0;
    const Request sent = read_first(c.body ? Method::Patch : Method::Delete, c.body, "W/\"1\"");
    Response out = testing::run_request(*engine_, sent);
    if (!c.transactions) {
      EXPECT_EQ(out.status, 409) << out.body;
      EXPECT_EQ(nlohmann::json::parse(out.body)["error"]["message"],
                "the write met a concurrent write; send the request again");
      EXPECT_EQ(gated_->begun, c.begun);
      EXPECT_EQ(testing::table_text(*mem_, "Rows"), "1,'t',0,2,;");
      gated_->begun = 0;
      out = testing::run_request(*engine_, sent);
    }
    EXPECT_EQ(out.status, 412) << out.body;
    EXPECT_EQ(nlohmann::json::parse(out.body)["error"]["message"],
              "If-Match: the entity has changed since its ETag was read");
    EXPECT_EQ(out.header("ETag"), "W/\"2\"");
    // Sent again, the stale ETag is refused on the read, before any group runs.
    EXPECT_EQ(gated_->begun, c.transactions ? c.begun : 1);
    EXPECT_EQ(testing::table_text(*mem_, "Rows"), "1,'t',0,2,;");
  }
}

TEST_F(GroupTest, AReadFirstWriteUnderLockCarriesNoGuardAndAnswersItsNewETag) {
  struct Case {
    bool transactions;
    int begun;  // the read's own transaction and the group's, or one for both
  };
  for (const Case c : {Case{true, 1}, Case{false, 2}}) {
    SCOPED_TRACE(c.transactions ? "transactions" : "none");
    start(c.transactions);
    gated_->begun = 0;
    Request r = read_first(Method::Patch, R"j({"Text":"b"})j", "W/\"1\"");
    const Response out = testing::run_request(*engine_, r);
    ASSERT_EQ(out.status, 204) << out.body;
    EXPECT_EQ(out.header("ETag"), "W/\"2\"");
    EXPECT_EQ(gated_->begun, c.begun);
    EXPECT_EQ(testing::table_text(*mem_, "Rows"), "1,'b',0,2,;");
  }
}

// A store whose transactions cannot lock rows: inside its transaction the
// entity is read without a lock and the write keeps its guard; the level the
// store declares is the one the transaction is begun at.
TEST_F(GroupTest, TheLockAndLevelFollowWhatTheStoreDeclares) {
  start(true);
  auto declared = std::make_shared<velid_webdata_ir::capabilities::Capabilities>(*mem_->capabilities());
  declared->transactions =
      velid_webdata_ir::capabilities::TransactionCapabilities{IsolationLevel::Snapshot, IsolationLevel::None};
  gated_->declared = declared;
  body::EntityBody body;
  body.values = {{SharedStr("Text"), Value::string("x")}};
  const LockedWrite patch{policy::Operation::Update, &body, false, nullptr};
  WriteGroup inside;
  inside.tx_backend = ir::source::BackendId{"mem"};
  auto decided = read_first_lock(*engine_, inside, set("Rows"), patch, false);
  ASSERT_TRUE(decided) << decided.error().message();
  EXPECT_FALSE(decided->locked());
  WriteGroup outside;
  outside.may_plan_in_tx = true;
  ASSERT_FALSE(read_first_lock(*engine_, outside, set("Rows"), patch, false));
  EXPECT_EQ(outside.lock_isolation, IsolationLevel::Snapshot);

  // The write still runs in one transaction, and a row changed before it
  // writes is answered with its current ETag.
  gated_->begun = 0;
  Response out = testing::run_request(*engine_, read_first(Method::Patch, R"j({"Text":"b"})j", "W/\"1\""));
  ASSERT_EQ(out.status, 204) << out.body;
  EXPECT_EQ(gated_->begun, 1);
  EXPECT_EQ(testing::table_text(*mem_, "Rows"), "1,'b',0,2,;");
  gated_->before_write = [&] { bump_version(3); };
  out = testing::run_request(*engine_, read_first(Method::Patch, R"j({"Text":"c"})j", "W/\"2\""));
  EXPECT_EQ(out.status, 412) << out.body;
  EXPECT_EQ(out.header("ETag"), "W/\"3\"");
  EXPECT_EQ(testing::table_text(*mem_, "Rows"), "1,'b',0,3,;");
}

TEST_F(GroupTest, ReadFirstLockDecidesHowTheEntityIsRead) {
  start(true);
  body::EntityBody body;
  body.values = {{SharedStr("Text"), Value::string("x")}, {SharedStr("Qty"), Value::int64(1)}};
  const ValueList forced = {{SharedStr("Qty"), Value::int64(2)}};
  const LockedWrite patch{policy::Operation::Update, &body, false, &forced};
  const LockedWrite put{policy::Operation::Update, &body, true, nullptr};
  const LockedWrite remove{policy::Operation::Remove, nullptr, false, nullptr};
  const auto names = [](const ReadFirst& r) {
    std::string out;
    if (r.columns) {
      for (const auto& n : *r.columns) out += n.str() + ",";
    }
    return out;
  };
  const auto inside = [] {
    WriteGroup g;
    g.tx_backend = ir::source::BackendId{"mem"};
    return g;
  };
  struct Case {
    const char* set;
    const LockedWrite* write;
    ReadFirst::Kind kind;
    const char* columns;
  };
  const Case cases[] = {
      {"Rows", &patch, ReadFirst::Kind::LockColumns, "Qty,Text,Version,"},
      {"Rows", &put, ReadFirst::Kind::LockColumns, "Id,Qty,Text,Version,"},
      {"Rows", &remove, ReadFirst::Kind::LockAll, ""},
      // A uniqueness rule reads other rows than the written columns.
      {"Ranked", &patch, ReadFirst::Kind::LockAll, ""},
  };
  for (const auto& c : cases) {
    WriteGroup group = inside();
    auto decided = read_first_lock(*engine_, group, set(c.set), *c.write, false);
    ASSERT_TRUE(decided) << decided.error().message();
    EXPECT_EQ(decided->kind, c.kind) << c.set;
    EXPECT_EQ(names(*decided), c.columns) << c.set;
    EXPECT_FALSE(group.lock);
  }

  // Outside a transaction: the group records the lock and planning stops
  // to be done again inside it; a cascading or bounded delete asks for
  // Serializable.
  WriteGroup outside;
  outside.may_plan_in_tx = true;
  auto stopped = read_first_lock(*engine_, outside, set("Rows"), remove, true);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().status(), 500);
  EXPECT_EQ(stopped.error().message(), kPlannedAgainInTx);
  ASSERT_TRUE(outside.lock);
  EXPECT_EQ(*outside.lock, rows_ref());
  EXPECT_TRUE(outside.serializable);

  // A caller that cannot plan again (an atomicity group) reads unlocked.
  WriteGroup atomic;
  auto unlocked = read_first_lock(*engine_, atomic, set("Rows"), patch, false);
  ASSERT_TRUE(unlocked);
  EXPECT_FALSE(unlocked->locked());
  EXPECT_FALSE(atomic.lock);

  // Inside another backend's transaction the write cannot join it.
  WriteGroup elsewhere;
  elsewhere.tx_backend = ir::source::BackendId{"far"};
  auto apart = read_first_lock(*engine_, elsewhere, set("Rows"), patch, false);
  ASSERT_FALSE(apart);
  EXPECT_EQ(apart.error().status(), 501);
  EXPECT_EQ(apart.error().message(),
            "`Rows` is stored apart from the other writes of the atomicity group; an atomic group cannot span them");
}

TEST_F(GroupTest, AStoreWithoutTransactionsReadsUnlocked) {
  start(false);
  WriteGroup group;
  group.may_plan_in_tx = true;
  const LockedWrite remove{policy::Operation::Remove, nullptr, false, nullptr};
  auto decided = read_first_lock(*engine_, group, set("Rows"), remove, true);
  ASSERT_TRUE(decided);
  EXPECT_FALSE(decided->locked());
  EXPECT_FALSE(group.lock);
  EXPECT_FALSE(group.serializable);
}

// A serializable group, or one that retries conflicts, is tried 4 times
// 10 ms apart; any other group runs once.
TEST(GroupOptionsTest, TheGroupsFlagsChooseItsAttempts) {
  const struct {
    bool serializable;
    bool retry_conflicts;
    std::uint32_t attempts;
    std::uint32_t backoff_nanos;
    std::optional<IsolationLevel> isolation;
  } cases[] = {
      {true, false, 4, 10'000'000, IsolationLevel::Serializable},
      {true, true, 4, 10'000'000, IsolationLevel::Serializable},
      {false, true, 4, 10'000'000, std::nullopt},
      {false, false, 1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.serializable) + std::to_string(c.retry_conflicts));
    WriteGroup group;
    group.serializable = c.serializable;
    group.retry_conflicts = c.retry_conflicts;
    const ir::group::GroupOptions o = group_options(group);
    EXPECT_EQ(o.attempts, c.attempts);
    EXPECT_EQ(o.backoff, (ir::exec::TimeSpan{0, c.backoff_nanos}));
    EXPECT_EQ(o.isolation, c.isolation);
    EXPECT_FALSE(o.rollback);
  }
}

}  // namespace
}  // namespace velid_webdata_odata::write
