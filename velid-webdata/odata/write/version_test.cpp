/*
 * Sends write requests through a real engine over an in-memory store and checks how stamped
 * properties change. Each test runs a table of cases against one store, so a case starts from the
 * rows its predecessors left and the order of cases matters. After each case the whole table is
 * compared as text, which also catches a change to a row the request did not name. One test wraps
 * the store in a backend that claims in-place increments and records its updates, to show whether
 * the engine writes the counter or leaves it to the backend.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace store = velid_webdata_residual::store;
using cat::Property;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using velid_webdata_catalog::facts::Stamp;
using velid_webdata_catalog::refusal::Method;

// Counted keeps a version counter in Version.
ServiceCatalog version_catalog() {
  EntitySet counted = EntitySet::make("Counted", {"mem"});
  // The order of the properties is the order of the cells, both in the rows the tests seed and in
  // the table text they compare: Id, Qty, Version.
  counted.properties = {Property::required("Id", EdmType::int64()), Property::make("Qty", EdmType::int64()),
                        Property::make("Version", EdmType::int64())};
  counted.key = {"Id"};
  // This binding makes Version a counter the engine maintains; without it the property would be
  // ordinary data and a body's value for it would be stored.
  counted.writes.stamps = {{"Version", Stamp::Version}};
  // Both multi-entity writes are declared for the set, yet the tests expect 501 for the `$each`
  // update and 204 for the filtered delete.
  counted.writes.multi_update = true;
  counted.writes.multi_delete = true;
  return ServiceCatalog{}.with(std::move(counted));
}

class VersionTest : public ::testing::Test {
 protected:
  // Seeds the two edge states of a counter: entity 2 holds the largest int64, and entity 3 has a
  // null version. Entity 1 is left out so that the test can create it.
  void SetUp() override {
    const ServiceCatalog catalog = version_catalog();
    const ir::source::SourceRef ref{"Counted", {"mem"}};
    const Value most = Value::int64(std::numeric_limits<std::int64_t>::max());
    store::Table t =
        store::Table::make(*catalog.source(ref))
            .with_rows({{Value::int64(2), Value::int64(0), most}, {Value::int64(3), Value::int64(0), Value::null()}});
    store::Snapshot snap = store::Snapshot{}.with_table(ref, std::move(t));
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    velid_webdata_exec::BackendMap backends;
    // The id has to equal the "mem" in the entity set's source, since that is how the engine's
    // reads and writes reach this store.
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), version_catalog(), std::move(backends));
    // A fatal failure here keeps the test body from running, so `engine_` is set whenever a test
    // uses it.
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  // Each request carries the same caller and asks for a minimal response, which is why successful
  // writes are expected to answer 204 rather than return the entity.
  Response send(Method method, std::string_view target, std::optional<std::string> body = std::nullopt) const {
    Request r = Request::get(target);
    r.method = method;
    r.body = std::move(body);
    r.content_type = "application/json";
    r.prefer = "return=minimal";
    ir::exec::Principal p;
    p.subject = "42";
    r.principal = p;
    return testing::run_request(*engine_, r);
  }

  // Reads the store directly rather than through the engine. Each cell is followed by a comma and
  // each row by a semicolon, as in "3,0,null,;", and a newly created row comes last.
  std::string table() const { return testing::table_text(*mem_, "Counted"); }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(VersionTest, EveryUpdateAdvancesTheVersionAndTheLargestCannotAdvance) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    const char* body;
    std::uint16_t status;
    const char* table;  // after the request
  };
  // The largest version is computed, so the case texts carry the letter M in its place.
  const std::string most = std::to_string(std::numeric_limits<std::int64_t>::max());
  const std::string kept = "2,0," + most + ",;3,0,null,;";
  // Entity 1 goes through versions 1, 2, 3 and 4, and the 77 and 9 sent in bodies leave no trace.
  // Entity 2 cannot go past the largest value, so its update answers 500 and its Qty stays 0 as
  // well. A null counter counts as not started: entity 3 goes to 1.
  const Case cases[] = {
      // A new entity starts at 1 whatever its body says; each update adds one.
      {Method::Post, "/Counted", R"j({"Id":1,"Qty":1,"Version":77})j", 204, "2,0,M,;3,0,null,;1,1,1,;"},
      {Method::Patch, "/Counted(1)", R"j({"Qty":2})j", 204, "2,0,M,;3,0,null,;1,2,2,;"},
      {Method::Patch, "/Counted(1)", R"j({"Qty":3,"Version":9})j", 204, "2,0,M,;3,0,null,;1,3,3,;"},
      {Method::Put, "/Counted(1)", R"j({"Qty":4})j", 204, "2,0,M,;3,0,null,;1,4,4,;"},
      // Nothing written, nothing advanced.
      {Method::Patch, "/Counted(1)", "{}", 204, "2,0,M,;3,0,null,;1,4,4,;"},
      {Method::Patch, "/Counted(2)", R"j({"Qty":1})j", 500, "2,0,M,;3,0,null,;1,4,4,;"},
      {Method::Patch, "/Counted(3)", R"j({"Qty":1})j", 204, "2,0,M,;3,1,1,;1,4,4,;"},
      {Method::Patch, "/Counted/$each", R"j({"Qty":1})j", 501, "2,0,M,;3,1,1,;1,4,4,;"},
  };
  // Confirms the seeded rows before the first request, so that a later mismatch can be put down to
  // a request.
  ASSERT_EQ(table(), kept);
  for (const auto& c : cases) {
    const Response r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    std::string expected = c.table;
    // Each expected text must contain an M: without one `find` returns npos and `replace` throws.
    // Only the first M is replaced.
    expected.replace(expected.find('M'), 1, most);
    EXPECT_EQ(table(), expected) << c.target << " " << c.body;
    if (c.status == 500) {
      // Pins the message too, so that a 500 with some other cause does not pass for the version
      // limit.
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], "the version `Version` cannot advance");
    }
  }
  // Deleting through a filter is accepted on a versioned set, as no counter has to advance. The
  // target is percent-encoded and reads `Id eq 3`.
  EXPECT_EQ(send(Method::Delete, "/Counted/$filter(Id%20eq%203)/$each").status, 204);
}

// A memory store that also declares that it increments a column in place,
// and notes what each of the updates it ran assigns and increments.
class IncrementingStore final : public ir::fragment::Backend {
 public:
  // Works on a copy of the wrapped store's capabilities, so the store's own declaration stays as
  // it was. The mutation section is created first if absent, because the flag lives inside it.
  explicit IncrementingStore(std::shared_ptr<store::MemStore> store) : store_(std::move(store)) {
    auto caps = std::make_shared<velid_webdata_ir::capabilities::Capabilities>(*store_->capabilities());
    if (!caps->mutation) caps->mutation.emplace();
    caps->mutation->atomic_increment = true;
    caps_ = std::move(caps);
  }

  // One line per update: "set Qty,Version inc Version".
  mutable std::vector<std::string> updates;

  std::shared_ptr<const velid_webdata_ir::capabilities::Capabilities> capabilities() const override { return caps_; }
  std::expected<std::unique_ptr<ir::fragment::RowStream>, ir::fragment::BackendError> execute(
      const ir::fragment::Fragment& f, std::vector<ir::fragment::InputBatch> inputs,
      const ir::exec::ExecContext& context, ir::fragment::Transaction* transaction) const override {
    // Only a fragment whose root is an update is noted; everything else is just forwarded. An
    // update that assigns Qty and increments Version by one reads "set Qty inc Version+1", and one
    // without increments ends in "inc".
    if (const auto* u = f.plan.node(f.root).get<ir::plan::node::Update>()) {
      std::string line = "set";
      for (std::size_t i = 0; i < u->set.size(); ++i) line += (i == 0 ? " " : ",") + u->set[i].name.str();
      line += " inc";
      for (const auto& inc : u->increments) line += " " + inc.field.str() + "+" + std::to_string(inc.by);
      // Noted before the store runs it, so an update that the store then refuses is still on
      // record. The last case of the test below needs this.
      updates.push_back(std::move(line));
    }
    return store_->execute(f, std::move(inputs), context, transaction);
  }
  std::expected<std::unique_ptr<ir::fragment::Transaction>, ir::fragment::BackendError> begin(
      velid_webdata_ir::capabilities::IsolationLevel level) const override {
    // Transactions come from the wrapped store, and `execute` hands them back to that same store.
    return store_->begin(level);
  }

 private:
  std::shared_ptr<store::MemStore> store_;
  std::shared_ptr<const velid_webdata_ir::capabilities::Capabilities> caps_;
};

// On a backend that increments in place, an update of a read entity leaves
// the counter to it (no written value, so no two writers write the same
// one); a counter not yet started is still set to 1, and the largest is
// left to the backend to refuse.
TEST(AtomicVersionTest, ABackendThatIncrementsAdvancesTheVersionInPlace) {
  // Three rows cover the three states of a counter: running at 5, at the largest value, and not
  // started.
  const ServiceCatalog catalog = version_catalog();
  const ir::source::SourceRef ref{"Counted", {"mem"}};
  const Value most = Value::int64(std::numeric_limits<std::int64_t>::max());
  auto mem = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(
      store::Snapshot{}.with_table(ref, store::Table::make(*catalog.source(ref))
                                            .with_rows({{Value::int64(1), Value::int64(0), Value::int64(5)},
                                                        {Value::int64(2), Value::int64(0), most},
                                                        {Value::int64(3), Value::int64(0), Value::null()}}))));
  auto incrementing = std::make_shared<IncrementingStore>(mem);
  velid_webdata_exec::BackendMap backends;
  // The engine sees only the wrapper, while the test keeps `mem` to read the same rows directly.
  backends.map.emplace(ir::source::BackendId{"mem"}, incrementing);
  auto engine = Engine::try_new(ServiceConfig::make("tavric"), version_catalog(), std::move(backends));
  ASSERT_TRUE(engine) << engine.error().to_string();
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    const char* body;
    std::uint16_t status;
    const char* update;  // the last update the store ran
    const char* table;   // after the request
  };
  const std::string m = std::to_string(std::numeric_limits<std::int64_t>::max());
  // Entity 1 goes from 5 to 6, and the 9 in the body is dropped. Changing its key to 4 advances it
  // again, to 7. Entity 3 has nothing to add to, so its update assigns Version instead of
  // incrementing it. Status 0 stands for any failure, as the exact code is not fixed here.
  const Case cases[] = {
      {Method::Patch, "/Counted(1)", R"j({"Qty":2,"Version":9})j", 204, "set Qty inc Version+1",
       "1,2,6,;2,0,M,;3,0,null,;"},
      {Method::Patch, "/Counted(3)", R"j({"Qty":2})j", 204, "set Qty,Version inc", "1,2,6,;2,0,M,;3,2,1,;"},
      {Method::Post, "/Counted(1)/changeKey", R"j({"NewKey":{"Id":4}})j", 200, "set Id inc Version+1",
       "4,2,7,;2,0,M,;3,2,1,;"},
      {Method::Patch, "/Counted(2)", R"j({"Qty":2})j", 0, "set Qty inc Version+1", "4,2,7,;2,0,M,;3,2,1,;"},
  };
  // Under If-None-Match a write goes ahead only if the entity's current tag differs, so the tag
  // sent below must be one that no row carries.
  for (const auto& c : cases) {
    Request r = Request::get(c.target);
    r.method = c.method;
    r.body = c.body;
    r.content_type = "application/json";
    r.prefer = "return=minimal";
    // Read first: a keyed write advances the counter in its own statement.
    r.if_none_match = "W/\"0\"";
    const Response out = testing::run_request(**engine, r);
    if (c.status != 0) {
      EXPECT_EQ(out.status, c.status) << c.target << " " << c.body << ": " << out.body;
    } else {
      EXPECT_GE(out.status, 400) << out.body;
      // This is the engine's own refusal text. Its absence, with the recorded increment, shows
      // that the update got as far as the backend.
      EXPECT_EQ(out.body.find("cannot advance"), std::string::npos) << out.body;
    }
    // Must stop the test, since `back()` on an empty vector is undefined.
    ASSERT_FALSE(incrementing->updates.empty()) << c.target;
    // No two neighbouring cases expect the same line, so a request that ran no update would be
    // caught by the line left from the case before.
    EXPECT_EQ(incrementing->updates.back(), c.update) << c.target << " " << c.body;
    std::string expected = c.table;
    expected.replace(expected.find('M'), 1, m);
    EXPECT_EQ(testing::table_text(*mem, "Counted"), expected) << c.target << " " << c.body;
  }
}

// Notes carries the four caller and time stamps and a version.
ServiceCatalog stamped_catalog() {
  EntitySet notes = EntitySet::make("Notes", {"mem"});
  // Again the order of the cells in the expected texts, with the five stamped properties after Id
  // and Text.
  notes.properties = {Property::required("Id", EdmType::int64()),
                      Property::make("Text", EdmType::string()),
                      Property::make("By", EdmType::string()),
                      Property::make("Editor", EdmType::string()),
                      Property::make("At", EdmType::of(EdmType::Kind::DateTimeOffset)),
                      Property::make("Edited", EdmType::of(EdmType::Kind::DateTimeOffset)),
                      Property::make("Version", EdmType::int64())};
  notes.key = {"Id"};
  // By and At are set on insert only, while Editor, Edited and Version also change on each update
  // that writes something.
  notes.writes.stamps = {{"By", Stamp::CreatedBy},
                         {"Editor", Stamp::ModifiedBy},
                         {"At", Stamp::CreatedAt},
                         {"Edited", Stamp::ModifiedAt},
                         {"Version", Stamp::Version}};
  return ServiceCatalog{}.with(std::move(notes));
}

TEST(StampTest, InsertsStampEverythingUpdatesOnlyTheModifiedStamps) {
  const ServiceCatalog catalog = stamped_catalog();
  const ir::source::SourceRef ref{"Notes", {"mem"}};
  // The table starts empty, so the expected texts contain only what the cases write.
  auto mem = std::make_shared<store::MemStore>(
      store::MemStore::from_snapshot(store::Snapshot{}.with_table(ref, store::Table::make(*catalog.source(ref)))));
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"}, mem);
  auto engine = Engine::try_new(ServiceConfig::make("tavric"), stamped_catalog(), std::move(backends));
  ASSERT_TRUE(engine) << engine.error().to_string();
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    const char* body;
    const char* caller;   // none: anonymous
    std::int64_t millis;  // the request's instant after 2026-01-01T00:00:00Z
    const char* table;    // after the request
  };
  // The insert fills the created and modified stamps alike, from caller 42. The update by caller 7
  // replaces Editor, Edited and Version but leaves By and At. Caller 8 sends an empty body, and
  // neither the stamps nor the version move.
  const Case cases[] = {
      // Caller-written stamps are replaced; the instant keeps whole milliseconds.
      {Method::Post, "/Notes", R"j({"Id":1,"Text":"a","By":"x","Edited":"2000-01-01T00:00:00Z"})j", "42", 1,
       "1,'a','42','42',datetimeoffset'2026-01-01T00:00:00.001Z',datetimeoffset'2026-01-01T00:00:00.001Z',1,;"},
      // Writing only stamped properties: the written values are replaced.
      {Method::Patch, "/Notes(1)", R"j({"Editor":"y"})j", "7", 2000,
       "1,'a','42','7',datetimeoffset'2026-01-01T00:00:00.001Z',datetimeoffset'2026-01-01T00:00:02Z',2,;"},
      // An update that writes nothing stamps nothing.
      {Method::Patch, "/Notes(1)", "{}", "8", 3000,
       "1,'a','42','7',datetimeoffset'2026-01-01T00:00:00.001Z',datetimeoffset'2026-01-01T00:00:02Z',2,;"},
      // Without a caller id the caller stamps are null.
      {Method::Post, "/Notes", R"j({"Id":2})j", nullptr, 4000,
       "1,'a','42','7',datetimeoffset'2026-01-01T00:00:00.001Z',datetimeoffset'2026-01-01T00:00:02Z',2,;"
       "2,null,null,null,datetimeoffset'2026-01-01T00:00:04Z',datetimeoffset'2026-01-01T00:00:04Z',1,;"},
  };
  // This is 2026-01-01T00:00:00Z in seconds since the Unix epoch. Fixing the request's time makes
  // the time stamps predictable.
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));
  for (const auto& c : cases) {
    Request r = Request::get(c.target);
    r.method = c.method;
    r.body = c.body;
    r.content_type = "application/json";
    r.prefer = "return=minimal";
    // The extra 300 microseconds must not reach the store: the first case runs at 1.3 ms past the
    // base and is expected to store .001Z.
    r.now = base + std::chrono::milliseconds(c.millis) + std::chrono::microseconds(300);
    // With no caller the principal stays unset, which is the state in which the last case expects
    // null for By and Editor while the time stamps and the version are still filled.
    if (c.caller != nullptr) {
      ir::exec::Principal p;
      p.subject = c.caller;
      r.principal = p;
    }
    const Response out = testing::run_request(**engine, r);
    // Even the update that writes nothing counts as a success and answers 204.
    EXPECT_EQ(out.status, 204) << c.target << " " << c.body << ": " << out.body;
    EXPECT_EQ(testing::table_text(*mem, "Notes"), c.table) << c.target << " " << c.body;
  }
}

}  // namespace
}  // namespace velid_webdata_odata::write
