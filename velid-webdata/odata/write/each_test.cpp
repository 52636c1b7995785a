#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace store = velid_webdata_residual::store;
namespace policy = velid_webdata_rewrite::policy;
using cat::Property;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using velid_webdata_catalog::refusal::Method;

EntitySet items_like(const char* name, bool multi) {
  EntitySet s = EntitySet::make(name, {"mem"});
  s.properties = {Property::required("Id", EdmType::int64()), Property::make("Qty", EdmType::int64()),
                  Property::make("Note", EdmType::string())};
  s.key = {"Id"};
  s.writes.multi_update = multi;
  s.writes.multi_delete = multi;
  return s;
}

// Bound: its default add binding sets Note (which is required), its update
// binding has criteria and sets Note too, its remove binding has criteria.
EntitySet bound() {
  namespace binding = velid_webdata_catalog::binding;
  EntitySet s = items_like("Bound", true);
  s.properties[2] = Property::required("Note", EdmType::string());
  binding::OperationBinding add;
  add.kind = {binding::BindingKind::Kind::Add, false};
  add.fixed_values = {{"Note", Value::string("set")}};
  add.portable = true;
  binding::OperationBinding update;
  update.kind = {binding::BindingKind::Kind::Update, false};
  update.filter = "Qty gt 5";
  update.fixed_values = {{"Note", Value::string("upd")}};
  update.portable = true;
  binding::OperationBinding remove = update;
  remove.kind = {binding::BindingKind::Kind::Remove, false};
  remove.fixed_values.clear();
  s.default_bindings = {add, update, remove};
  return s;
}

// BoundMine: Mine's owner rule, bindings whose criteria leave out Note n4,
// and an add binding that would give new rows to the caller whose id is 7.
EntitySet bound_mine() {
  namespace binding = velid_webdata_catalog::binding;
  EntitySet s = items_like("BoundMine", true);
  binding::OperationBinding add;
  add.kind = {binding::BindingKind::Kind::Add, false};
  add.fixed_values = {{"Qty", Value::int64(7)}};
  add.portable = true;
  binding::OperationBinding update;
  update.kind = {binding::BindingKind::Kind::Update, false};
  update.filter = "Note ne 'n4'";
  update.portable = true;
  binding::OperationBinding remove = update;
  remove.kind = {binding::BindingKind::Kind::Remove, false};
  s.default_bindings = {add, update, remove};
  return s;
}

// Unapplied: criteria on its add binding, values on its remove binding.
EntitySet unapplied() {
  namespace binding = velid_webdata_catalog::binding;
  EntitySet s = items_like("Unapplied", true);
  binding::OperationBinding add;
  add.kind = {binding::BindingKind::Kind::Add, false};
  add.filter = "Qty gt 5";
  add.portable = true;
  binding::OperationBinding remove;
  remove.kind = {binding::BindingKind::Kind::Remove, false};
  remove.fixed_values = {{"Note", Value::string("gone")}};
  remove.portable = true;
  s.default_bindings = {add, remove};
  return s;
}

// Items take set-based writes; Parents too, and own Fixed, which takes none; Tagged
// has an ETag over Qty; Coded keeps Note unique; Mine's rows belong to the
// caller whose id their Qty holds.
ServiceCatalog each_catalog() {
  EntitySet parents = items_like("Parents", true);
  cat::Navigation fixed_nav;
  fixed_nav.name = "Fixed";
  fixed_nav.target = "Fixed";
  fixed_nav.pairs = {{"Id", "Qty"}};
  parents.navigations = {fixed_nav};
  parents.writes.owned = {"Fixed"};
  EntitySet tagged = items_like("Tagged", true);
  tagged.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Qty"}, {}};
  EntitySet coded = items_like("Coded", true);
  velid_webdata_catalog::facts::UniqueRule unique;
  unique.column = "Note";
  coded.writes.unique = {unique};
  policy::EntityPolicy mine;
  mine.owners = {policy::Ownership{"Qty", std::nullopt, {}, false, false}};
  // Counted keeps a version counter in Qty; Versioned does too, and owns Fixed.
  EntitySet counted = items_like("Counted", true);
  counted.writes.stamps = {{"Qty", velid_webdata_catalog::facts::Stamp::Version}};
  EntitySet versioned = items_like("Versioned", true);
  versioned.writes.stamps = counted.writes.stamps;
  versioned.navigations = {fixed_nav};
  versioned.writes.owned = {"Fixed"};
  // Closed takes set-based writes by its bindings but refuses every update and delete.
  EntitySet closed = items_like("Closed", true);
  closed.refusals = {{velid_webdata_catalog::refusal::WriteKind::Update, "`Closed` is kept as it was"},
                     {velid_webdata_catalog::refusal::WriteKind::Delete, "`Closed` keeps its rows"}};
  return ServiceCatalog{}
      .with(items_like("Items", true))
      .with(std::move(parents))
      .with(items_like("Fixed", false))
      .with(std::move(tagged))
      .with(std::move(coded))
      .with(items_like("Mine", true))
      .with(bound())
      .with(bound_mine())
      .with(unapplied())
      .with(std::move(closed))
      .with(std::move(counted))
      .with(std::move(versioned))
      .with_policy("Mine", mine)
      .with_policy("BoundMine", mine);
}

class EachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ServiceCatalog catalog = each_catalog();
    store::Snapshot snap;
    for (const char* s : {"Items", "Parents", "Fixed", "Tagged", "Coded", "Mine", "Bound", "BoundMine", "Unapplied",
                          "Closed", "Counted", "Versioned"}) {
      const ir::source::SourceRef ref{s, {"mem"}};
      std::vector<std::vector<Value>> rows;
      for (std::int64_t id = 1; id <= 4; ++id) {
        // Qty 1, 42, 7, 42: two of four rows are the caller's in Mine.
        const std::int64_t qty = id % 2 == 0 ? 42 : id * 3 - 2;
        rows.push_back({Value::int64(id), Value::int64(qty), Value::string("n" + std::to_string(id))});
      }
      snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows)));
    }
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), each_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  Response send(Method method, std::string_view target, std::optional<std::string> body = std::nullopt,
                std::optional<std::string> if_match = std::nullopt, bool minimal = false) const {
    Request r = Request::get(target);
    r.method = method;
    r.body = std::move(body);
    r.content_type = "application/json";
    r.if_match = std::move(if_match);
    if (minimal) r.prefer = "return=minimal";
    ir::exec::Principal p;
    p.subject = "42";
    r.principal = p;
    return testing::run_request(*engine_, r);
  }

  std::string table(const char* set) const { return testing::table_text(*mem_, set); }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(EachTest, FilteredWritesChangeTheSelectedRowsAndCountThem) {
  const Response patched = send(Method::Patch, "/Items/$filter(Qty%20gt%205)/$each", R"j({"Note":"big"})j");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.headers.front().first, "Content-Type");
  EXPECT_EQ(patched.body, R"j({"@VelidData.AffectedRows":3,"@VelidData.InvalidateCache":true})j");
  EXPECT_EQ(table("Items"), "1,1,'n1',;2,42,'big',;3,7,'big',;4,42,'big',;");

  const Response deleted = send(Method::Delete, "/Items/$filter(Note%20eq%20'big'%20and%20Qty%20lt%2010)/$each");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"j({"@VelidData.AffectedRows":1,"@VelidData.InvalidateCache":true})j");
  EXPECT_EQ(table("Items"), "1,1,'n1',;2,42,'big',;4,42,'big',;");

  // A body with nothing to write plans nothing and touches nothing.
  EXPECT_EQ(send(Method::Patch, "/Items/$each", "{}").body,
            R"j({"@VelidData.AffectedRows":0,"@VelidData.InvalidateCache":true})j");
  EXPECT_EQ(send(Method::Delete, "/Items/$each", std::nullopt, std::nullopt, true).status, 204);
  EXPECT_EQ(table("Items"), "");
}

// A set-based PATCH echoes the preferences it applied; a set-based DELETE,
// like any delete, echoes only its velid.max-affected bound, so none here.
TEST_F(EachTest, SetBasedWritesEchoTheirAppliedPreferencesAsOtherWritesDo) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in field order
    Method method;
    const char* prefer;
    std::uint16_t status;
    std::optional<std::string> applied;
  };
  const Case cases[] = {
      {Method::Patch, "return=minimal", 204, "return=minimal"},
      {Method::Patch, "velid.cacheSyncStrategy=none", 200, "velid.cacheSyncStrategy=none"},
      {Method::Patch, nullptr, 200, std::nullopt},
      {Method::Delete, "return=minimal", 204, std::nullopt},
      {Method::Delete, nullptr, 200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method == Method::Patch ? "PATCH " : "DELETE ") + (c.prefer ? c.prefer : "-"));
    Request r = Request::get("/Items/$filter(Qty%20gt%20100)/$each");
    r.method = c.method;
    if (c.method == Method::Patch) {
      r.body = R"j({"Note":"x"})j";
      r.content_type = "application/json";
    }
    if (c.prefer != nullptr) r.prefer = c.prefer;
    ir::exec::Principal p;
    p.subject = "42";
    r.principal = p;
    const Response out = testing::run_request(*engine_, r);
    ASSERT_EQ(out.status, c.status) << out.body;
    EXPECT_EQ(out.header("Preference-Applied"), c.applied);
    if (c.status == 204) {
      EXPECT_EQ(out.body, "");
      continue;
    }
    EXPECT_EQ(out.headers.front().first, "Content-Type");
    EXPECT_EQ(out.body, R"j({"@VelidData.AffectedRows":0,"@VelidData.InvalidateCache":true})j");
  }
}

TEST_F(EachTest, RefusedSetWritesChangeNothing) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    const char* body;
    const char* if_match;
    std::uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      {Method::Patch, "/Fixed/$each", R"j({"Note":"x"})j", nullptr, 400,
       "`Fixed` does not allow a set-based update (its update binding does not set allowMultiUpdate); address one "
       "entity by its key"},
      {Method::Delete, "/Fixed/$each", nullptr, nullptr, 400,
       "`Fixed` does not allow a set-based delete (its remove binding does not set allowMultiUpdate); address one "
       "entity by its key"},
      {Method::Delete, "/Tagged/$each", nullptr, nullptr, 428,
       "`Tagged` has an ETag: a set-based write sends If-Match: * (it changes many entities)"},
      {Method::Delete, "/Tagged/$each", nullptr, R"("1")", 412, "a set-based write has no one ETag: send If-Match: *"},
      {Method::Delete, "/Tagged/$each", nullptr, "*,*", 412, "a set-based write has no one ETag: send If-Match: *"},
      {Method::Patch, "/Parents/$each", R"j({"Fixed":[{"Id":9}]})j", nullptr, 400,
       "a set-based update changes the properties of the selected entities; it takes no navigation properties"},
      // One statement would leave the rows the deleted parents own.
      {Method::Delete, "/Parents/$each", nullptr, nullptr, 501,
       "a set-based delete of `Parents` would leave behind the rows its entities own or link; delete each entity "
       "by its key"},
      {Method::Patch, "/Items/$each", R"j({"Id":9})j", nullptr, 400, "a set-based update cannot change the key `Id`"},
      // A version counter refuses an update of many rows; a navigation member is refused before it.
      {Method::Patch, "/Counted/$each", R"j({"Note":"x"})j", nullptr, 501,
       "a set-based update of `Counted` is not supported: it keeps a version counter (`Qty`) that each entity's "
       "update advances from the value it read"},
      {Method::Patch, "/Versioned/$each", R"j({"Fixed":[{"Id":9}]})j", nullptr, 400,
       "a set-based update changes the properties of the selected entities; it takes no navigation properties"},
      {Method::Patch, "/Coded/$each", R"j({"Note":"same"})j", nullptr, 501,
       "a set-based update cannot set `Note` of `Coded`, which must be unique"},
      {Method::Patch, "/Parents/$filter(Fixed/any())/$each", R"j({"Note":"x"})j", nullptr, 501, nullptr},
      {Method::Put, "/Items/$each", R"j({"Note":"x"})j", nullptr, 405, nullptr},
  };
  const auto tables = [&] {
    std::string out;
    for (const char* set : {"Items", "Parents", "Fixed", "Tagged", "Coded", "Counted", "Versioned"}) out += table(set);
    return out;
  };
  const std::string before = tables();
  for (const auto& c : cases) {
    const auto body = c.body != nullptr ? std::optional<std::string>(c.body) : std::nullopt;
    const auto if_match = c.if_match != nullptr ? std::optional<std::string>(c.if_match) : std::nullopt;
    const Response r = send(c.method, c.target, body, if_match);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    if (c.message != nullptr) EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], c.message) << c.target;
  }
  EXPECT_EQ(tables(), before);
  // One star, spaces around it, passes.
  EXPECT_EQ(send(Method::Delete, "/Tagged/$filter(Id%20eq%201)/$each", std::nullopt, " * ").status, 200);
  EXPECT_EQ(send(Method::Patch, "/Coded/$each", R"j({"Qty":0})j").status, 200);
  // The body is read first: what is wrong with it is told before the set's own rules.
  const Response unread = send(Method::Patch, "/Fixed/$each", "{");
  EXPECT_EQ(unread.status, 400) << unread.body;
  EXPECT_TRUE(nlohmann::json::parse(unread.body)["error"]["message"].get<std::string>().starts_with(
      "the request body is not valid JSON: "))
      << unread.body;
  const Response bodiless = send(Method::Patch, "/Fixed/$each");
  EXPECT_EQ(nlohmann::json::parse(bodiless.body)["error"]["message"], "an update needs an entity in its body");
  // A version counter does not stand in the way of a delete of many rows.
  EXPECT_EQ(send(Method::Delete, "/Counted/$filter(Id%20eq%201)/$each").status, 200);
}

// The rows are selected before the body's values are looked at: a request
// whose filter and body are both at fault is told about its filter.
TEST_F(EachTest, TheFilterIsReadBeforeTheValuesItWouldWrite) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    const char* target;
    const char* body;
    std::uint16_t status;
    const char* message;
  };
  const char* const by_navigation =
      "a set-based write selects rows by their own properties; a navigation or sub-query in its $filter is not "
      "supported";
  const Case cases[] = {
      // Not the navigation member of the body.
      {"/Parents/$filter(Fixed/any())/$each", R"j({"Fixed":[{"Id":9}]})j", 501, by_navigation},
      // Not the version counter.
      {"/Versioned/$filter(Fixed/any())/$each", R"j({"Note":"x"})j", 501, by_navigation},
      // Not the value of the wrong type, nor the key.
      {"/Items/$filter(Nope%20eq%201)/$each", R"j({"Qty":"x"})j", 400, nullptr},
      {"/Items/$filter(Nope%20eq%201)/$each", R"j({"Id":9})j", 400, nullptr},
  };
  const std::string before = table("Items") + table("Parents") + table("Versioned");
  std::string unknown;
  for (const auto& c : cases) {
    const Response r = send(Method::Patch, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    const std::string message = nlohmann::json::parse(r.body)["error"]["message"];
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message) << c.target;
      continue;
    }
    // The same refusal as for a body with nothing wrong in it.
    if (unknown.empty()) {
      const Response alone = send(Method::Patch, c.target, R"j({"Qty":1})j");
      unknown = nlohmann::json::parse(alone.body)["error"]["message"];
      EXPECT_NE(unknown.find("Nope"), std::string::npos) << alone.body;
    }
    EXPECT_EQ(message, unknown) << c.target << " " << c.body;
  }
  EXPECT_EQ(table("Items") + table("Parents") + table("Versioned"), before);
}

// A set's own refusal of updates or deletes holds for a write of many rows
// as for one: `$each` is refused before any row is selected.
TEST_F(EachTest, ASetThatRefusesAWriteRefusesItForEveryRow) {
  const std::string before = table("Closed");
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    Method method;
    const char* target;
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {Method::Patch, "/Closed/$each", R"j({"Note":"x"})j", "`Closed` is kept as it was"},
      {Method::Patch, "/Closed/$filter(Qty%20gt%205)/$each", R"j({"Note":"x"})j", "`Closed` is kept as it was"},
      {Method::Delete, "/Closed/$each", nullptr, "`Closed` keeps its rows"},
  };
  for (const auto& c : cases) {
    const auto body = c.body != nullptr ? std::optional<std::string>(c.body) : std::nullopt;
    const Response r = send(c.method, c.target, body);
    EXPECT_EQ(r.status, 405) << c.target << ": " << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], c.message) << c.target;
  }
  // One entity is refused the same way.
  EXPECT_EQ(send(Method::Patch, "/Closed(1)", R"j({"Note":"x"})j").status, 405);
  EXPECT_EQ(table("Closed"), before);
}

// A write through a set's default binding writes the values it forces and
// reaches only the rows its criteria admit: one entity outside them is 404,
// and `$each` leaves it alone.
TEST_F(EachTest, WritesThroughTheSetsBindingKeepToItsCriteriaAndValues) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    const char* body;
    std::uint16_t status;
    const char* message;  // of a refusal
    const char* rows;     // the table after the request
  };
  const char* outside = "no entity of `Bound` with the requested key meets the criteria of its update binding";
  const Case cases[] = {
      // The forced Note is given, so the required Note is not missing; a body's Note gives way to it.
      {Method::Post, "/Bound", R"j({"Id":9,"Qty":1})j", 201, nullptr,
       "1,1,'n1',;2,42,'n2',;3,7,'n3',;4,42,'n4',;9,1,'set',;"},
      {Method::Post, "/Bound", R"j({"Id":10,"Qty":2,"Note":"mine"})j", 201, nullptr,
       "1,1,'n1',;2,42,'n2',;3,7,'n3',;4,42,'n4',;9,1,'set',;10,2,'set',;"},
      {Method::Patch, "/Bound(1)", R"j({"Qty":50})j", 404, outside, nullptr},
      {Method::Put, "/Bound(1)/Note", R"j({"value":"x"})j", 404, outside, nullptr},
      {Method::Delete, "/Bound(9)", nullptr, 404,
       "no entity of `Bound` with the requested key meets the criteria of its remove binding", nullptr},
      {Method::Patch, "/Bound(77)", R"j({"Qty":50})j", 404, "no entity of `Bound` has the requested key", nullptr},
      {Method::Patch, "/Bound(3)", R"j({"Qty":8,"Note":"x"})j", 204, nullptr,
       "1,1,'n1',;2,42,'n2',;3,8,'upd',;4,42,'n4',;9,1,'set',;10,2,'set',;"},
      {Method::Patch, "/Bound/$each", R"j({"Qty":6})j", 200, nullptr,
       "1,1,'n1',;2,6,'upd',;3,6,'upd',;4,6,'upd',;9,1,'set',;10,2,'set',;"},
      {Method::Delete, "/Bound/$filter(Id%20ne%202)/$each", nullptr, 200, nullptr,
       "1,1,'n1',;2,6,'upd',;9,1,'set',;10,2,'set',;"},
      {Method::Delete, "/Bound(2)", nullptr, 204, nullptr, "1,1,'n1',;9,1,'set',;10,2,'set',;"},
  };
  for (const auto& c : cases) {
    const std::string before = table("Bound");
    const Response r = send(c.method, c.target, c.body != nullptr ? std::optional<std::string>(c.body) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.message != nullptr) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], c.message) << c.target;
    }
    EXPECT_EQ(table("Bound"), c.rows != nullptr ? std::string(c.rows) : before) << c.target;
  }
}

// The caller's rights hold on every write through a binding: rows that are
// not the caller's are not found, the criteria narrow what is left, and a
// forced value cannot make a new row another caller's.
TEST_F(EachTest, BindingWritesStayWithinTheCallersRows) {
  const std::string before = table("BoundMine");
  const Response theirs = send(Method::Patch, "/BoundMine(3)", R"j({"Note":"z"})j");
  EXPECT_EQ(theirs.status, 404) << theirs.body;
  EXPECT_EQ(nlohmann::json::parse(theirs.body)["error"]["message"], "no entity of `BoundMine` has the requested key");
  const Response outside = send(Method::Patch, "/BoundMine(4)", R"j({"Note":"z"})j");
  EXPECT_EQ(outside.status, 404) << outside.body;
  const Response given = send(Method::Post, "/BoundMine", R"j({"Id":9})j");
  EXPECT_EQ(given.status, 403) << given.body;
  EXPECT_EQ(nlohmann::json::parse(given.body)["error"]["message"],
            "a new entity of `BoundMine` belongs to the caller: `Qty` must be the caller's id");
  EXPECT_EQ(table("BoundMine"), before);

  const Response patched = send(Method::Patch, "/BoundMine/$each", R"j({"Note":"z"})j");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.body, R"j({"@VelidData.AffectedRows":1,"@VelidData.InvalidateCache":true})j");
  const Response deleted = send(Method::Delete, "/BoundMine/$each");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"j({"@VelidData.AffectedRows":1,"@VelidData.InvalidateCache":true})j");
  EXPECT_EQ(table("BoundMine"), "1,1,'n1',;3,7,'n3',;4,42,'n4',;");
}

// Criteria of an add and values of a remove are not applied by any write:
// such a write is refused rather than run without them.
TEST_F(EachTest, BindingFormsNoWriteAppliesAreRefused) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    const char* body;
    const char* message;
  };
  const char* add =
      "the add operation binding (no operationId) of DataSource `Unapplied` has criteria, which this server does not "
      "hold a new entity to; the request is refused rather than run without them";
  const char* remove =
      "the remove operation binding (no operationId) of DataSource `Unapplied` has values, which a delete does not "
      "write; the request is refused rather than run without them";
  const Case cases[] = {
      {Method::Post, "/Unapplied", R"j({"Id":9,"Qty":9})j", add},
      {Method::Delete, "/Unapplied(3)", nullptr, remove},
      {Method::Delete, "/Unapplied/$each", nullptr, remove},
  };
  const std::string before = table("Unapplied");
  for (const auto& c : cases) {
    const Response r = send(c.method, c.target, c.body != nullptr ? std::optional<std::string>(c.body) : std::nullopt);
    EXPECT_EQ(r.status, 501) << c.target << " " << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], c.message) << c.target;
  }
  EXPECT_EQ(table("Unapplied"), before);
  // Its plain update has no binding to apply.
  EXPECT_EQ(send(Method::Patch, "/Unapplied(3)", R"j({"Note":"x"})j").status, 204);
}

TEST_F(EachTest, OnlyTheCallersRowsAreWritten) {
  const Response patched = send(Method::Patch, "/Mine/$each", R"j({"Note":"mine"})j");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.body, R"j({"@VelidData.AffectedRows":2,"@VelidData.InvalidateCache":true})j");
  EXPECT_EQ(table("Mine"), "1,1,'n1',;2,42,'mine',;3,7,'n3',;4,42,'mine',;");
  const Response deleted = send(Method::Delete, "/Mine/$filter(Id%20le%203)/$each");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"j({"@VelidData.AffectedRows":1,"@VelidData.InvalidateCache":true})j");
  EXPECT_EQ(table("Mine"), "1,1,'n1',;3,7,'n3',;4,42,'mine',;");
}

// The rows a set-based write selects under row rules are held to the
// caller's decision for the write once, at the scan of the set.
TEST_F(EachTest, TheCallersRowRuleNarrowsASetBasedWriteOnce) {
  for (const Method method : {Method::Patch, Method::Delete}) {
    Request r = Request::get("/Mine/$each");
    r.method = method;
    if (method == Method::Patch) r.body = R"j({"Note":"mine"})j";
    r.content_type = "application/json";
    ir::exec::Principal p;
    p.subject = "42";
    r.principal = p;
    WriteGroup group;
    auto planned = plan_write_into(*engine_, r, group);
    ASSERT_TRUE(planned) << planned.error().message();
    ASSERT_TRUE(planned->affected_member);
    EXPECT_EQ(testing::filters_on(group.members[*planned->affected_member].op, "Qty"), 1U);
  }
}

}  // namespace
}  // namespace velid_webdata_odata::write
