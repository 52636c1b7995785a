#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Items: a key the client gives. Auto and Priced: keys the database
// assigns, an integer and a decimal. Tagged: an ETag over its version.
ServiceCatalog atomic_catalog() {
  EntitySet items = EntitySet::make("Items", {"mem"});
  items.properties = {Property::required("Id", EdmType::int64()), Property::make("Name", EdmType::string())};
  items.key = {"Id"};
  EntitySet autos = EntitySet::make("Auto", {"mem"});
  autos.properties = {Property::required("Id", EdmType::int64()), Property::make("Name", EdmType::string())};
  autos.key = {"Id"};
  autos.writes.computed = {"Id"};
  cat::Navigation labelled;
  labelled.name = "Labels";
  labelled.target = "Labels";
  labelled.pairs = {{"Id", "AutoId"}};
  autos.navigations = {labelled};
  EntitySet priced = EntitySet::make("Priced", {"mem"});
  priced.properties = {Property::required("Id", EdmType::decimal(18, 0)), Property::make("Name", EdmType::string())};
  priced.key = {"Id"};
  priced.writes.computed = {"Id"};
  EntitySet tagged = EntitySet::make("Tagged", {"mem"});
  tagged.properties = {Property::required("Id", EdmType::int64()), Property::make("Version", EdmType::int64())};
  tagged.key = {"Id"};
  tagged.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Version"}, {}};
  tagged.writes.stamps = {{"Version", Stamp::Version}};
  // Boxes own their Notes.
  EntitySet boxes = EntitySet::make("Boxes", {"mem"});
  boxes.properties = {Property::required("Id", EdmType::int64())};
  boxes.key = {"Id"};
  cat::Navigation notes_nav;
  notes_nav.name = "Notes";
  notes_nav.target = "Notes";
  notes_nav.pairs = {{"Id", "BoxId"}};
  boxes.navigations = {notes_nav};
  boxes.writes.owned = {"Notes"};
  EntitySet notes = EntitySet::make("Notes", {"mem"});
  notes.properties = {Property::required("BoxId", EdmType::int64()), Property::required("No", EdmType::int64())};
  notes.key = {"BoxId", "No"};
  // Labels point at an Item and at an Auto.
  EntitySet labels = EntitySet::make("Labels", {"mem"});
  labels.properties = {Property::required("Id", EdmType::int64()), Property::make("ItemId", EdmType::int64()),
                       Property::make("AutoId", EdmType::int64())};
  labels.key = {"Id"};
  cat::Navigation item_nav;
  item_nav.name = "Item";
  item_nav.target = "Items";
  item_nav.pairs = {{"ItemId", "Id"}};
  item_nav.many = false;
  cat::Navigation auto_nav;
  auto_nav.name = "Auto";
  auto_nav.target = "Auto";
  auto_nav.pairs = {{"AutoId", "Id"}};
  auto_nav.many = false;
  labels.navigations = {item_nav, auto_nav};
  labels.writes.multi_update = true;
  return ServiceCatalog{}
      .with(std::move(labels))
      .with(std::move(items))
      .with(std::move(autos))
      .with(std::move(priced))
      .with(std::move(tagged))
      .with(std::move(boxes))
      .with(std::move(notes));
}

Request write(Method method, const char* target, const char* body = nullptr, const char* if_match = nullptr) {
  Request r = Request::get(target);
  r.method = method;
  if (body != nullptr) r.body = body;
  r.content_type = "application/json";
  r.prefer = "return=minimal";
  if (if_match != nullptr) r.if_match = if_match;
  return r;
}

Request bounded(Request r) {
  r.prefer = "return=minimal, velid.max-affected=5";
  return r;
}

// A group whose last request binds a "$n" that names no entity it may bind.
struct BindRefusal {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
  const char* name;
  std::vector<Request> requests;
  std::uint16_t status;
  const char* message;
};

class AtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ServiceCatalog catalog = atomic_catalog();
    store::Snapshot snap;
    for (const char* name : {"Items", "Auto", "Priced", "Tagged", "Boxes", "Notes", "Labels"}) {
      const ir::source::SourceRef ref{name, {"mem"}};
      snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)));
    }
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), atomic_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  engine::AtomicAnswer run(const std::vector<Request>& requests) const {
    engine::AtomicAnswer out;
    platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
    rt.block_on([&]() -> platform::runtime::Task<void> {
      out = engine_->handle_atomic(requests);
      co_return;
    }());
    return out;
  }

  std::string items() const { return testing::table_text(*mem_, "Items"); }

  // The group is refused at its last request, on "Item@odata.bind", with the
  // case's status and message, and Labels holds `labels` as before.
  void expect_refused_bind(const BindRefusal& c, const char* labels) const {
    const auto answer = run(c.requests);
    EXPECT_FALSE(answer.committed) << c.name;
    ASSERT_EQ(answer.failed, c.requests.size() - 1) << c.name;
    const auto error = nlohmann::json::parse(answer.responses.back().body)["error"];
    EXPECT_EQ(answer.responses.back().status, c.status) << c.name << ": " << answer.responses.back().body;
    EXPECT_EQ(error["message"], c.message) << c.name;
    EXPECT_EQ(error["target"], "Item@odata.bind") << c.name;
    EXPECT_EQ(testing::table_text(*mem_, "Labels"), labels) << c.name;
  }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(AtomicTest, AGroupLandsWholeAndLaterRequestsAddressWhatEarlierOnesCreate) {
  const auto done =
      run({write(Method::Post, "/Items", R"({"Id":1,"Name":"a"})"), write(Method::Patch, "$1", R"({"Name":"b"})"),
           write(Method::Post, "/Items", R"({"Id":2,"Name":"c"})"), write(Method::Put, "$3/Name", R"({"value":"d"})")});
  ASSERT_TRUE(done.committed) << (done.failed ? done.responses[*done.failed].body : "");
  ASSERT_EQ(done.responses.size(), 4U);
  EXPECT_EQ(done.responses[0].status, 204);  // return=minimal
  EXPECT_EQ(done.responses[1].status, 204) << done.responses[1].body;
  EXPECT_EQ(done.responses[3].status, 204) << done.responses[3].body;
  EXPECT_EQ(items(), "1,'b',;2,'d',;");
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    const char* name;
    std::vector<Request> requests;
    std::size_t failed;
    std::uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      {"the last of three fails",
       {write(Method::Post, "/Items", R"({"Id":3})"), write(Method::Patch, "$1", R"({"Name":"x"})"),
        write(Method::Post, "/Items", R"({"Id":1})")},
       2,
       409,
       nullptr},
      {"after a chained delete",
       {write(Method::Post, "/Items", R"({"Id":4})"), write(Method::Delete, "$1"),
        write(Method::Patch, "$1", R"({"Name":"x"})")},
       2,
       404,
       "an earlier request of the atomicity group deleted the entity this one refers to"},
      {"a request that creates nothing",
       {write(Method::Post, "/Items", R"({"Id":5})"), write(Method::Patch, "/Items(1)", R"({"Name":"x"})"),
        write(Method::Patch, "$2", R"({"Name":"y"})")},
       2,
       400,
       "`$2` names a request that creates no entity"},
      {"a later request",
       {write(Method::Post, "/Items", R"({"Id":6})"), write(Method::Patch, "$2", "{}")},
       1,
       400,
       "`$2` names no earlier request of the atomicity group"},
      {"a database key that is a decimal",
       {write(Method::Post, "/Priced", R"({"Name":"p"})"), write(Method::Patch, "$1", R"({"Name":"q"})")},
       1,
       501,
       "`Id` of `Priced` is assigned by the database and is not an integer, a text or a GUID: an entity created in "
       "the same atomicity group cannot be addressed by it"},
      {"an ETag list",
       {write(Method::Post, "/Tagged", R"({"Id":1})"), write(Method::Patch, "$1", "{}", R"(W/"1")")},
       1,
       412,
       "If-Match: the entity is created in this atomicity group, so its ETag is not known before the group runs; "
       "send If-Match: *"},
      {"no If-Match", {write(Method::Post, "/Tagged", R"({"Id":1})"), write(Method::Delete, "$1")}, 1, 428, nullptr},
      // What a cascade or a bound would count is read before the entity exists.
      {"a bounded delete",
       {write(Method::Post, "/Items", R"({"Id":7})"), bounded(write(Method::Delete, "$1"))},
       1,
       501,
       "a delete that cascades, or is bounded by `velid.max-affected`, cannot address an entity created in the same "
       "atomicity group: what it would remove is read before the group runs"},
      {"a cascading delete",
       {write(Method::Post, "/Boxes", R"({"Id":1})"), write(Method::Delete, "$1")},
       1,
       501,
       "a delete that cascades, or is bounded by `velid.max-affected`, cannot address an entity created in the same "
       "atomicity group: what it would remove is read before the group runs"},
      {"nested entities",
       {write(Method::Post, "/Boxes", R"({"Id":1})"), write(Method::Patch, "$1", R"({"Notes":[{"No":1}]})")},
       1,
       501,
       "a nested payload (`@delta`, nested entities, references) cannot update an entity created in the same "
       "atomicity group: which related entities it has is not known before the group runs"},
  };
  for (const auto& c : cases) {
    const auto answer = run(c.requests);
    EXPECT_FALSE(answer.committed) << c.name;
    ASSERT_EQ(answer.failed, c.failed) << c.name;
    ASSERT_EQ(answer.responses.size(), c.requests.size()) << c.name;
    const Response& r = answer.responses[c.failed];
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.message != nullptr) EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], c.message) << c.name;
    for (std::size_t i = 0; i < answer.responses.size(); ++i) {
      if (i != c.failed) EXPECT_EQ(answer.responses[i].status, 424) << c.name << " " << i;
    }
    EXPECT_EQ(items(), "1,'b',;2,'d',;") << c.name;
    EXPECT_EQ(testing::table_text(*mem_, "Tagged"), "") << c.name;
    EXPECT_EQ(testing::table_text(*mem_, "Boxes"), "") << c.name;
  }
  // If-Match: * is what a chained entity with an ETag takes.
  const auto starred = run({write(Method::Post, "/Tagged", R"({"Id":1})"), write(Method::Delete, "$1", nullptr, "*")});
  EXPECT_TRUE(starred.committed) << starred.responses.back().body;
  EXPECT_EQ(testing::table_text(*mem_, "Tagged"), "");
}

// A POST through a navigation of the entity an earlier request creates
// links the new entity to it, the parent's key bound when the group runs.
TEST_F(AtomicTest, APostThroughANavigationOfACreatedEntityLinksToIt) {
  const auto done = run({write(Method::Post, "/Boxes", R"({"Id":3})"), write(Method::Post, "$1/Notes", R"({"No":1})")});
  ASSERT_TRUE(done.committed) << (done.failed ? done.responses[*done.failed].body : "");
  EXPECT_EQ(done.responses[1].status, 204) << done.responses[1].body;
  EXPECT_EQ(testing::table_text(*mem_, "Notes"), "3,1,;");
  // A key the database assigns reaches the new entity's link column from
  // the parent's inserted row.
  WriteGroup assigned;
  auto planned = plan_atomic(
      *engine_, {write(Method::Post, "/Auto", R"({"Name":"a"})"), write(Method::Post, "$1/Labels", R"({"Id":9})")},
      assigned);
  ASSERT_TRUE(planned) << planned.error().second.message();
  ASSERT_EQ(assigned.chain.deferred.size(), 1U);
  const auto& d = assigned.chain.deferred.front();
  std::size_t bound = 0;
  for (std::size_t i = 1; i < assigned.members.size(); ++i) {
    for (const auto& b : assigned.members[i].bindings) {
      if (b.value == d.param.value && b.member == 0 && b.name.view() == "Id") ++bound;
    }
  }
  EXPECT_GE(bound, 1U);
}

// Whatever follows `$1`, a request that cannot be planned against the
// created entity is refused with a client error, and nothing lands.
TEST_F(AtomicTest, OddTargetsAfterACreatedEntityAreRefusedWhole) {
  const char* targets[] = {"$1(1)",        "$1/$ref", "$1/Id/$value", "$1/Nope",  "$1/Validate",
                           "$1/changeKey", "$0",      "$x",           "$1/$count"};
  for (const Method m : {Method::Post, Method::Patch, Method::Delete}) {
    for (const char* target : targets) {
      const auto answer = run({write(Method::Post, "/Items", R"({"Id":8})"), write(m, target, R"({"Name":"n"})")});
      const std::string what = std::string(target) + " " + std::to_string(static_cast<int>(m));
      EXPECT_FALSE(answer.committed) << what;
      ASSERT_EQ(answer.responses.size(), 2U) << what;
      EXPECT_EQ(answer.failed, 1U) << what;
      EXPECT_GE(answer.responses[1].status, 400) << what << ": " << answer.responses[1].body;
      EXPECT_LT(answer.responses[1].status, 500) << what << ": " << answer.responses[1].body;
      EXPECT_EQ(items(), "") << what;
    }
  }
}

// A key the client gave is known while planning: no marker. A key the
// database assigns gets one marker however often it is addressed, each
// addressing member binding it to the insert's returned row.
TEST_F(AtomicTest, OnlyADatabaseKeyIsStoodInForByAMarker) {
  WriteGroup given;
  ASSERT_TRUE(plan_atomic(
      *engine_, {write(Method::Post, "/Items", R"({"Id":7})"), write(Method::Patch, "$1", R"({"Name":"x"})")}, given));
  EXPECT_TRUE(given.chain.deferred.empty());
  for (const auto& m : given.members) EXPECT_TRUE(m.bindings.empty());
  EXPECT_EQ(given.chain.names, std::vector<std::string>{"$1"});

  WriteGroup assigned;
  auto planned =
      plan_atomic(*engine_,
                  {write(Method::Post, "/Auto", R"({"Name":"a"})"), write(Method::Patch, "$1", R"({"Name":"b"})"),
                   write(Method::Patch, "$1", R"({"Name":"c"})")},
                  assigned);
  ASSERT_TRUE(planned) << planned.error().second.message();
  ASSERT_EQ(assigned.chain.deferred.size(), 1U);
  const auto& d = assigned.chain.deferred.front();
  ASSERT_EQ(d.marker.kind(), Value::Kind::Int64);
  EXPECT_LT(d.marker.as_int64(), 0);
  EXPECT_EQ(d.from, 0U);
  EXPECT_EQ(d.column.view(), "Id");
  std::size_t bound = 0;
  for (const auto& m : assigned.members) {
    for (const auto& b : m.bindings) {
      if (b.value == d.param.value && b.member == 0 && b.name.view() == "Id") ++bound;
    }
  }
  EXPECT_EQ(bound, 2U);
  // Neither answer names the marker as the written key.
  EXPECT_FALSE((*planned)[1].values);
  EXPECT_FALSE((*planned)[2].values);
}

// A body in the group may bind the entity an earlier request creates by
// that request's name; a name that creates nothing of the bound set, or
// names nothing in this group, is refused as any URL of another set is.
TEST_F(AtomicTest, ABindMayNameAnEntityAnEarlierRequestCreates) {
  const auto given =
      run({write(Method::Post, "/Items", R"({"Id":1})"),
           write(Method::Post, "/Labels", R"({"Id":1,"Item@odata.bind":"$1"})"),
           write(Method::Post, "/Items", R"({"Id":2})"), write(Method::Patch, "$2", R"({"Item@odata.bind":"$3"})")});
  ASSERT_TRUE(given.committed) << (given.failed ? given.responses[*given.failed].body : "");
  EXPECT_EQ(testing::table_text(*mem_, "Labels"), "1,2,null,;");
  // A key the database assigns stands in the bound row as a marker that
  // the group binds to the creating insert's returned row.
  WriteGroup assigned;
  auto planned =
      plan_atomic(*engine_,
                  {write(Method::Post, "/Auto", R"({"Name":"a"})"), write(Method::Post, "/Auto", R"({"Name":"b"})"),
                   write(Method::Post, "/Labels", R"({"Id":2,"Auto@odata.bind":"$2"})")},
                  assigned);
  ASSERT_TRUE(planned) << planned.error().second.message();
  ASSERT_EQ(assigned.chain.deferred.size(), 1U);
  const auto& d = assigned.chain.deferred.front();
  EXPECT_EQ(d.from, (*planned)[1].reread);
  bool bound = false;
  for (std::size_t i = *(*planned)[1].reread + 1; i < assigned.members.size(); ++i) {
    for (const auto& binding : assigned.members[i].bindings) {
      bound = bound || (binding.value == d.param.value && binding.member == d.from && binding.name.view() == "Id");
    }
  }
  EXPECT_TRUE(bound);

  const BindRefusal cases[] = {
      {"a later request",
       {write(Method::Post, "/Items", R"({"Id":3})"),
        write(Method::Post, "/Labels", R"({"Id":3,"Item@odata.bind":"$2"})")},
       400,
       "`$2` is not the URL of an entity of `Items`"},
      {"an entity of another set",
       {write(Method::Post, "/Auto", R"({"Name":"c"})"),
        write(Method::Post, "/Labels", R"({"Id":3,"Item@odata.bind":"$1"})")},
       400,
       "`$1` is not the URL of an entity of `Items`"},
      {"a request that creates nothing",
       {write(Method::Post, "/Items", R"({"Id":3})"), write(Method::Patch, "$1", R"({"Name":"x"})"),
        write(Method::Post, "/Labels", R"({"Id":3,"Item@odata.bind":"$2"})")},
       400,
       "`$2` is not the URL of an entity of `Items`"},
      {"a deleted entity",
       {write(Method::Post, "/Items", R"({"Id":3})"), write(Method::Delete, "$1"),
        write(Method::Post, "/Labels", R"({"Id":3,"Item@odata.bind":"$1"})")},
       404,
       "an earlier request of the atomicity group deleted the entity this one refers to"},
  };
  for (const auto& c : cases) expect_refused_bind(c, "1,2,null,;");
  // Outside a group no request has a name.
  const Response alone =
      testing::run_request(*engine_, write(Method::Post, "/Labels", R"({"Id":3,"Item@odata.bind":"$1"})"));
  EXPECT_EQ(alone.status, 400) << alone.body;
  EXPECT_EQ(nlohmann::json::parse(alone.body)["error"]["message"], "`$1` is not the URL of an entity of `Items`");
}

// A set-based update in the group may bind the entity an earlier request
// creates, as a body of one entity may: the selected rows all take its key.
TEST_F(AtomicTest, ASetBasedUpdateMayBindAnEntityAnEarlierRequestCreates) {
  const auto given = run({write(Method::Post, "/Labels", R"({"Id":1})"), write(Method::Post, "/Labels", R"({"Id":2})"),
                          write(Method::Post, "/Items", R"({"Id":7})"),
                          write(Method::Patch, "/Labels/$each", R"({"Item@odata.bind":"$3"})")});
  ASSERT_TRUE(given.committed) << (given.failed ? given.responses[*given.failed].body : "");
  EXPECT_EQ(testing::table_text(*mem_, "Labels"), "1,7,null,;2,7,null,;");
  // A key the database assigns stands in the update as a marker that the
  // group binds to the creating insert's returned row.
  WriteGroup assigned;
  auto planned = plan_atomic(*engine_,
                             {write(Method::Post, "/Auto", R"({"Name":"a"})"),
                              write(Method::Patch, "/Labels/$each", R"({"Auto@odata.bind":"$1"})")},
                             assigned);
  ASSERT_TRUE(planned) << planned.error().second.message();
  ASSERT_EQ(assigned.chain.deferred.size(), 1U);
  const auto& d = assigned.chain.deferred.front();
  ASSERT_TRUE((*planned)[1].affected_member);
  const auto& update = assigned.members[*(*planned)[1].affected_member];
  const bool bound = std::any_of(update.bindings.begin(), update.bindings.end(), [&](const auto& b) {
    return b.value == d.param.value && b.member == d.from && b.name.view() == "Id";
  });
  EXPECT_TRUE(bound);

  // A name that is no entity of the bound set, or whose entity an earlier
  // request deleted, is refused as in a body of one entity; nothing lands.
  const BindRefusal cases[] = {
      {"an entity of another set",
       {write(Method::Post, "/Auto", R"({"Name":"b"})"),
        write(Method::Patch, "/Labels/$each", R"({"Item@odata.bind":"$1"})")},
       400,
       "`$1` is not the URL of an entity of `Items`"},
      {"a deleted entity",
       {write(Method::Post, "/Items", R"({"Id":8})"), write(Method::Delete, "$1"),
        write(Method::Patch, "/Labels/$each", R"({"Item@odata.bind":"$1"})")},
       404,
       "an earlier request of the atomicity group deleted the entity this one refers to"},
  };
  for (const auto& c : cases) {
    expect_refused_bind(c, "1,7,null,;2,7,null,;");
    EXPECT_EQ(testing::table_text(*mem_, "Items"), "7,null,;") << c.name;
  }
}

}  // namespace
}  // namespace velid_webdata_odata::write
