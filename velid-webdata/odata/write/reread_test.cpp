/*
 * Checks what a write answers. Most tests send a request through a real Engine over an in-memory
 * store and compare status, headers and JSON body, and, where the stored data matters, the table's
 * text as well. Within one test the requests share that store, so later steps build on rows that
 * earlier ones wrote. The remaining tests go below the request path: they hand planned reads,
 * plans, bodies or hand-built groups to the functions that plan, queue and answer the reread,
 * which reaches cases that are hard to provoke with a request.
 */
#include "velid-webdata/odata/write/reread.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace store = velid_webdata_residual::store;
namespace policy = velid_webdata_rewrite::policy;
using cat::EdmType;
using cat::Property;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using velid_webdata_catalog::refusal::Method;
using Json = nlohmann::json;

// Each pair is a column of the set that holds the navigation, then the target's column it equals:
// {"CustomerID", "Id"} on Orders joins Orders.CustomerID to Customers.Id.
cat::Navigation nav(const char* name, const char* target, std::vector<std::pair<std::string, std::string>> pairs,
                    bool many) {
  cat::Navigation n;
  n.name = name;
  n.target = target;
  n.pairs = std::move(pairs);
  n.many = many;
  return n;
}

// A row condition: the row's Region is the given one.
struct RegionIs final : policy::RowCondition {
  explicit RegionIs(std::string r) : region(std::move(r)) {}
  // Builds `Region == region` as an expression. The operands are added first because Compare
  // refers to them by id. The context is ignored, so the outcome depends on the row alone, and
  // codepoint collation keeps "EU" and "eu" apart.
  std::expected<policy::BoundCondition, policy::PolicyError> bind(const policy::Context& /*context*/) const override {
    namespace ex = ir::expr;
    policy::BoundCondition out;
    const auto field = out.exprs.expr(ex::Expr(ex::Field{std::nullopt, {SharedStr("Region")}}));
    const auto value = out.exprs.expr(ex::Expr(ex::Literal{Value::string(region)}));
    out.root = *out.exprs.expr(
        ex::Expr(ex::Compare{ex::CompareOp::Eq, ir::collation::Collation::codepoint(), *field, *value}));
    return out;
  }
  std::string region;
};

// Orders refer to Customers and own Lines, which own Parts; Tagged carries
// an ETag; the caller may not read Drops at all, nor the Pin of Pins, nor
// the Code of Notes outside the region EU.
ServiceCatalog reread_catalog() {
  // Customers has no ETag, no policy and no navigation, which makes it the plain case: a minimal
  // answer needs no read of it, and the write member's row can serve a full one.
  EntitySet customers = EntitySet::make("Customers", {"mem"});
  customers.properties = {Property::required("Id", EdmType::int64()), Property::make("Name", EdmType::string())};
  customers.key = {"Id"};
  EntitySet orders = EntitySet::make("Orders", {"mem"});
  orders.properties = {Property::required("Id", EdmType::int64()), Property::make("CustomerID", EdmType::int64()),
                       Property::make("Note", EdmType::string())};
  orders.key = {"Id"};
  orders.navigations = {nav("Customer", "Customers", {{"CustomerID", "Id"}}, false),
                        nav("Lines", "Lines", {{"Id", "OrderId"}}, true)};
  // Lines is owned and Customer is not. An answer without $expand can therefore show lines the
  // body wrote, while Customer has to be asked for.
  orders.writes.owned = {"Lines"};
  EntitySet lines = EntitySet::make("Lines", {"mem"});
  lines.properties = {Property::required("OrderId", EdmType::int64()), Property::required("No", EdmType::int64()),
                      Property::make("Qty", EdmType::int64())};
  lines.key = {"OrderId", "No"};
  // A line passes both of its key columns down: line (7, 1) owns the parts with OrderId 7 and
  // LineNo 1, so a nested part such as {"P":3} gives just the rest of its key.
  lines.navigations = {nav("Parts", "Parts", {{"OrderId", "OrderId"}, {"No", "LineNo"}}, true)};
  lines.writes.owned = {"Parts"};
  EntitySet parts = EntitySet::make("Parts", {"mem"});
  parts.properties = {Property::required("OrderId", EdmType::int64()), Property::required("LineNo", EdmType::int64()),
                      Property::required("P", EdmType::int64())};
  parts.key = {"OrderId", "LineNo", "P"};
  EntitySet tagged = EntitySet::make("Tagged", {"mem"});
  tagged.properties = {Property::required("Id", EdmType::int64()), Property::make("Rev", EdmType::int64()),
                       Property::make("Count", EdmType::int64())};
  tagged.key = {"Id"};
  // The tag is made from Rev alone. A test that expects a new tag has to change Rev; changing
  // Count would leave it as it was.
  tagged.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Rev"}, {}};
  EntitySet drops = EntitySet::make("Drops", {"mem"});
  drops.properties = {Property::required("Id", EdmType::int64()), Property::make("Text", EdmType::string())};
  drops.key = {"Id"};
  EntitySet pins = EntitySet::make("Pins", {"mem"});
  pins.properties = {Property::required("Id", EdmType::int64()), Property::make("Pin", EdmType::string())};
  pins.key = {"Id"};
  EntitySet notes = EntitySet::make("Notes", {"mem"});
  notes.properties = {Property::required("Id", EdmType::int64()), Property::make("Code", EdmType::string()),
                      Property::make("Region", EdmType::string())};
  notes.key = {"Id"};
  // Locks reading of the whole set, which is what makes a reread of Drops write-only.
  policy::EntityPolicy write_only;
  write_only.fetch.locked = true;
  // Locks reading of one field. Rows of Pins can still be read, so their reread is an ordinary one
  // with Pin masked.
  policy::EntityPolicy unseen_pin;
  policy::FieldPolicy pin;
  pin.read.locked = true;
  unseen_pin.fields.emplace(SharedStr("Pin"), pin);
  // The viewable rule ties Code to a row condition, unlike the fixed lock on Pin: Code shows on a
  // row whose Region is EU and is null on one whose Region is US.
  return ServiceCatalog{}
      .with(std::move(customers))
      .with(std::move(orders))
      .with(std::move(lines))
      .with(std::move(parts))
      .with(std::move(tagged))
      .with(std::move(drops))
      .with(std::move(pins))
      .with(std::move(notes))
      .with_viewable("Notes", {{SharedStr("Code"), SharedStr(""), std::make_shared<RegionIs>("EU")}})
      .with_policy("Drops", std::move(write_only))
      .with_policy("Pins", std::move(unseen_pin));
}

// Gives each test a fresh store and engine. The engine writes through the same MemStore that mem_
// points to, so a test can look at stored rows directly, past the read rules that shape the
// answers.
class RereadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This copy of the catalog describes the tables; the engine below gets a second one from the
    // same function, so that tables and sets agree on columns and their order.
    const ServiceCatalog catalog = reread_catalog();
    store::Snapshot snap;
    for (const char* s : {"Customers", "Orders", "Lines", "Parts", "Tagged", "Drops", "Pins", "Notes"}) {
      const ir::source::SourceRef ref{s, {"mem"}};
      auto table = store::Table::make(*catalog.source(ref));
      // Customer 1 exists from the start, so that an order with CustomerID 1 has a Customer to
      // expand.
      if (std::string_view(s) == "Customers")
        table = std::move(table).with_rows({{Value::int64(1), Value::string("Ann")}});
      // The seeded note lies outside EU, so its Code is hidden from the caller before any test
      // writes to it. The values follow the property order Id, Code, Region.
      if (std::string_view(s) == "Notes") {
        table = std::move(table).with_rows({{Value::int64(2), Value::string("b"), Value::string("US")}});
      }
      snap = std::move(snap).with_table(ref, std::move(table));
    }
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    velid_webdata_exec::BackendMap backends;
    // "mem" has to be the backend name the sets were made with, since that name leads from a set
    // to this store.
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), reread_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  static Request request(Method method, std::string_view target, std::optional<std::string> body,
                         std::optional<std::string> prefer = std::nullopt) {
    return testing::json_request(method, target, std::move(body), std::move(prefer));
  }
  Response send(Method method, std::string_view target, std::string body,
                std::optional<std::string> prefer = std::nullopt) {
    return testing::run_request(*engine_, request(method, target, std::move(body), std::move(prefer)));
  }

  // Dereferences the lookup unchecked, so `name` must be one of the sets of reread_catalog.
  const EntitySet& set(const char* name) const { return *engine_->catalog().set(name); }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

// The rows of an expanded collection as "key:value" texts, in key order.
std::vector<std::string> cells(Json rows, const char* key, const char* value) {
  // `rows` is a copy, which permits the non-const operator[]: a missing member then reads as null
  // and shows up as "null" in the text instead of ending the test. A line with No 1 and Qty 5
  // gives "1:5".
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r[key].dump() + ":" + r[value].dump());
  // The order is that of text, where "10:1" comes before "2:6", so this matches key order just for
  // keys of equal length, such as the one-digit keys used here.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(RereadTest, AnInsertAnswersWhatItsExpandAndSelectName) {
  const Response out = send(Method::Post, "/Orders?$expand=Customer", R"j({"Id":7,"CustomerID":1,"Note":"n"})j");
  ASSERT_EQ(out.status, 201) << out.body;
  // "tavric" is the root handed to ServiceConfig. A creation that returns a body carries the
  // entity id in both headers.
  EXPECT_EQ(out.header("Location"), "tavric/Orders(7)");
  EXPECT_EQ(out.header("OData-EntityId"), "tavric/Orders(7)");
  Json body = Json::parse(out.body);
  EXPECT_EQ(body["Note"], "n");
  EXPECT_EQ(body["Customer"]["Name"], "Ann");

  const Response narrow = send(Method::Post, "/Orders?$select=Note&$expand=Customer($select=Name)",
                               R"j({"Id":8,"CustomerID":1,"Note":"m"})j");
  ASSERT_EQ(narrow.status, 201) << narrow.body;
  Json shown = Json::parse(narrow.body);
  EXPECT_EQ(shown["Note"], "m");
  // CustomerID links the order to Ann but was not selected: the expansion has to work without the
  // linking column appearing in the answer.
  EXPECT_FALSE(shown.contains("CustomerID")) << narrow.body;
  EXPECT_EQ(shown["Customer"]["Name"], "Ann");

  // A navigation the set does not have refuses the write before it runs.
  const Response unknown = send(Method::Post, "/Orders?$expand=Nowhere", R"j({"Id":9})j");
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  // Order 9 is missing from the table, which shows that the 400 came without an insert. Orders 7
  // and 8 are the ones created above.
  EXPECT_EQ(testing::table_text(*mem_, "Orders"), "7,1,'n',;8,1,'m',;");
}

TEST_F(RereadTest, ADeepInsertAnswersTheChildrenItCreatedAtEveryDepth) {
  const Response out =
      send(Method::Post, "/Orders", R"j({"Id":7,"Lines":[{"No":1,"Qty":5,"Parts":[{"P":3}]},{"No":2,"Qty":6}]})j");
  ASSERT_EQ(out.status, 201) << out.body;
  Json body = Json::parse(out.body);
  ASSERT_TRUE(body["Lines"].is_array()) << out.body;
  EXPECT_EQ(cells(body["Lines"], "No", "Qty"), (std::vector<std::string>{"1:5", "2:6"}));
  for (auto& line : body["Lines"]) {
    ASSERT_TRUE(line["Parts"].is_array()) << out.body;
    EXPECT_EQ(line["Parts"].size(), line["No"] == 1 ? 1U : 0U) << out.body;
  }
  EXPECT_FALSE(body.contains("Customer"));

  // The request's own $expand decides what the answer shows.
  const Response asked =
      send(Method::Post, "/Orders?$expand=Customer", R"j({"Id":8,"CustomerID":1,"Lines":[{"No":1}]})j");
  ASSERT_EQ(asked.status, 201) << asked.body;
  Json shown = Json::parse(asked.body);
  EXPECT_EQ(shown["Customer"]["Name"], "Ann");
  EXPECT_FALSE(shown.contains("Lines")) << asked.body;
}

TEST_F(RereadTest, AnUpdateAnswersTheEntityAsTheGroupLeftIt) {
  ASSERT_EQ(send(Method::Post, "/Orders", R"j({"Id":9,"CustomerID":1,"Lines":[{"No":1,"Qty":1},{"No":2,"Qty":2}]})j",
                 "return=minimal")
                .status,
            204);
  // A deep update answers the children it replaced, not the ones it read.
  const Response deep =
      send(Method::Patch, "/Orders(9)", R"j({"Lines":[{"No":2,"Qty":7},{"No":3,"Qty":1}]})j", "return=representation");
  ASSERT_EQ(deep.status, 200) << deep.body;
  EXPECT_EQ(cells(Json::parse(deep.body)["Lines"], "No", "Qty"), (std::vector<std::string>{"2:7", "3:1"}));
  // An update that returns a body carries no entity id header; that header belongs to creations
  // and to answers without a body.
  EXPECT_EQ(deep.header("OData-EntityId"), std::nullopt);

  // A plain PATCH (planned by key) honours $expand too.
  const Response plain =
      send(Method::Patch, "/Orders(9)?$expand=Customer", R"j({"Note":"x"})j", "return=representation");
  ASSERT_EQ(plain.status, 200) << plain.body;
  Json body = Json::parse(plain.body);
  EXPECT_EQ(body["Note"], "x");
  EXPECT_EQ(body["Customer"]["Name"], "Ann");
  EXPECT_FALSE(body.contains("Lines"));
}

TEST_F(RereadTest, MinimalAnswersKeepTheirStatusAndHeaders) {
  // Tagged has an ETag, so the entity is read back although no body is wanted. It has no
  // navigations, so $expand=* has nothing to add.
  const Response created = send(Method::Post, "/Tagged?$expand=*", R"j({"Id":1,"Rev":4})j", "return=minimal");
  ASSERT_EQ(created.status, 204) << created.body;
  EXPECT_TRUE(created.body.empty());
  EXPECT_EQ(created.header("Location"), "tavric/Tagged(1)");
  EXPECT_EQ(created.header("OData-EntityId"), "tavric/Tagged(1)");
  EXPECT_EQ(created.header("Preference-Applied"), "return=minimal");
  const auto tag = created.header("ETag");
  ASSERT_TRUE(tag) << "a created entity's ETag is answered with return=minimal too";

  // If-Match carries the tag from the creation, and Rev goes from 4 to 5, so the update is
  // accepted and must answer with a different tag.
  Request patch = request(Method::Patch, "/Tagged(1)", R"j({"Count":2,"Rev":5})j", "return=minimal");
  patch.if_match = std::string(*tag);
  const Response updated = testing::run_request(*engine_, patch);
  ASSERT_EQ(updated.status, 204) << updated.body;
  EXPECT_TRUE(updated.body.empty());
  EXPECT_EQ(updated.header("OData-EntityId"), "tavric/Tagged(1)");
  EXPECT_EQ(updated.header("Location"), std::nullopt);
  ASSERT_TRUE(updated.header("ETag"));
  EXPECT_NE(*updated.header("ETag"), *tag);

  // Without an ETag and without a representation nothing is read back.
  const Response bare = send(Method::Post, "/Customers", R"j({"Id":2,"Name":"Bo"})j", "return=minimal");
  // The id headers do not depend on a read of the entity: Location still names key 2.
  ASSERT_EQ(bare.status, 204) << bare.body;
  EXPECT_EQ(bare.header("Location"), "tavric/Customers(2)");
  EXPECT_EQ(bare.header("ETag"), std::nullopt);
}

TEST_F(RereadTest, TheAnswerShowsOnlyWhatTheCallerMayRead) {
  const Response pin = send(Method::Post, "/Pins", R"j({"Id":1,"Pin":"1234"})j");
  ASSERT_EQ(pin.status, 201) << pin.body;
  Json shown = Json::parse(pin.body);
  // The caller sent this value a moment ago and still gets null for it, with the field's name
  // listed as hidden. The last check of the test shows that '1234' was stored all the same.
  EXPECT_TRUE(shown["Pin"].is_null()) << pin.body;
  EXPECT_EQ(shown["@VelidData.Hidden"], Json::array({"Pin"}));

  // A field that a viewable rule hides on this row stays hidden in the
  // answer of a write to the row, as a GET of it would show it.
  const Response note = send(Method::Patch, "/Notes(2)", R"j({"Region":"US"})j", "return=representation");
  // Region is US before and after this PATCH, so the condition fails on the written row and Code
  // stays hidden even though the write touched the row.
  ASSERT_EQ(note.status, 200) << note.body;
  Json row = Json::parse(note.body);
  EXPECT_TRUE(row["Code"].is_null()) << note.body;
  EXPECT_EQ(row["Region"], "US");
  const Response made = send(Method::Post, "/Notes", R"j({"Id":3,"Code":"c","Region":"US"})j");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(Json::parse(made.body)["Code"].is_null()) << made.body;
  // Hiding affects the answer alone: the PATCH left 'b' in place and the insert stored 'c'.
  EXPECT_EQ(testing::table_text(*mem_, "Notes"), "2,'b','US',;3,'c','US',;");

  const Response drop = send(Method::Post, "/Drops", R"j({"Id":3,"Text":"kept"})j");
  // A set the caller cannot read still answers 201 with a body, in which the key is the one
  // property with a value.
  ASSERT_EQ(drop.status, 201) << drop.body;
  Json key_only = Json::parse(drop.body);
  EXPECT_EQ(key_only["Id"], 3);
  EXPECT_TRUE(key_only["Text"].is_null());
  EXPECT_EQ(drop.header("Location"), "tavric/Drops(3)");
  EXPECT_EQ(testing::table_text(*mem_, "Pins") + testing::table_text(*mem_, "Drops"), "1,'1234',;3,'kept',;");
}

// The reread of a created entity whose row the caller's read leaves out
// (its read restrictions, or the row gone again): no body, only the ids.
TEST_F(RereadTest, AReadThatFindsNoRowAnswersWithoutABody) {
  // Member 0 stands for the insert and member 1 for the read. Labels, sources and columns run
  // parallel to the members and are indexed by member number, so each needs two entries.
  WriteGroup group;
  group.members.resize(2);
  group.labels = {"", ""};
  group.sources = {set("Orders").source_ref(), std::nullopt};
  group.columns = {{SharedStr("Id"), SharedStr("CustomerID"), SharedStr("Note")},
                   {SharedStr("Id"), SharedStr("CustomerID"), SharedStr("Note")}};
  PlannedWrite planned;
  planned.set = SharedStr("Orders");
  planned.created = true;
  planned.representation = true;
  // Two different members are named here: `reread` is the one whose row yields the key, as no key
  // values are planned, and `shape_member` is the one whose row would fill the body.
  planned.reread = 0;
  planned.shape = shape_of(set("Orders"));
  planned.shape_member = 1;
  planned.whole_row = true;
  // A half-open range: members 0 and 1 belong to this request.
  planned.own_members = {0, 2};
  ir::group::GroupResult result;
  ir::group::GraphOutput inserted;
  inserted.rows.push_back({Value::int64(7), Value::null(), Value::string("n")});
  // The read is done without rows, which is a success and not a failure. With `committed` left
  // false the answer would be an error.
  result.outcomes = {ir::group::OpOutcome::done(std::move(inserted)), ir::group::OpOutcome::done({})};
  result.committed = true;
  const Request r = request(Method::Post, "/Orders", "{}");
  const Response out = write_response(*engine_, r, group, planned, result);
  // Id 7 comes from the insert's row, so both id headers are present. A representation was asked
  // for, yet without a row from the read there is nothing to show.
  EXPECT_EQ(out.status, 204) << out.body;
  EXPECT_TRUE(out.body.empty());
  EXPECT_EQ(out.header("Location"), "tavric/Orders(7)");
  EXPECT_EQ(out.header("OData-EntityId"), "tavric/Orders(7)");
  EXPECT_EQ(out.header("ETag"), std::nullopt);
}

TEST_F(RereadTest, OnlyAPlainKeyReadIsServedByTheWriteMembersRow) {
  const policy::Context context = engine::context_of(request(Method::Post, "/Orders", "{}"));
  query::Query none;
  query::Query expand_customer;
  expand_customer.expand.push_back(query::ExpandItem{{}, "Customer", false});
  // When `planned` is false no read comes back, and the fields `plain` and `write_only` are not
  // looked at.
  struct Case {
    const char* set;
    const query::Query* query;
    bool representation;
    std::optional<std::vector<std::string>> plain;  // absent: no plain read
    bool planned;
    bool write_only;
  };
  // The second Customers case and the Tagged case both ask for no representation. Just Tagged gets
  // a read, because its ETag needs one.
  const std::vector<Case> cases = {
      {"Customers", &none, true, std::vector<std::string>{"Id", "Name"}, true, false},
      {"Lines", &none, true, std::vector<std::string>{"OrderId", "No", "Qty"}, true, false},
      {"Orders", &expand_customer, true, std::nullopt, true, false},  // the expansion reads another set
      {"Pins", &none, true, std::nullopt, true, false},               // a hideable field is masked
      {"Drops", &none, true, std::nullopt, true, true},               // bare: the caller may not read
      {"Customers", &none, false, std::nullopt, false, false},        // no ETag, no representation
      {"Tagged", &none, false, std::vector<std::string>{"Id", "Rev", "Count"}, true, false},
  };
  for (const auto& c : cases) {
    const EntitySet& s = set(c.set);
    // Every key property gets the value 1. The read is planned and not run, so no such row has to
    // exist.
    std::vector<lower::KeyValue> key;
    for (const auto* p : s.key_properties()) key.push_back({p->name, Value::int64(1)});
    auto read = plan_reread(*engine_, context, c.representation, s, *c.query, key);
    ASSERT_TRUE(read) << c.set << ": " << read.error().message();
    ASSERT_EQ(read->has_value(), c.planned) << c.set;
    if (!*read) continue;
    EXPECT_EQ((*read)->write_only, c.write_only) << c.set;
    std::optional<std::vector<std::string>> plain;
    // None and an empty list must stay distinct, as none means that the write member's row cannot
    // serve. The list is therefore created just when the read has plain fields.
    if ((*read)->plain_fields) {
      plain.emplace();
      for (const auto& f : *(*read)->plain_fields) plain->push_back(f.str());
    }
    EXPECT_EQ(plain, c.plain) << c.set;
  }
}

// A filter that does not pin every key property reads more than the entity.
TEST_F(RereadTest, AFilterOfPartOfTheKeyIsNoPlainRead) {
  namespace node = ir::plan::node;
  const EntitySet& lines = set("Lines");
  // Adds `column = 1` to the given plan. The returned id has meaning in that plan alone, so each
  // read builds its own terms.
  const auto term = [](ir::plan::Plan& plan, const char* column) {
    const auto field = plan.expr(ir::expr::Field{std::nullopt, {SharedStr(column)}});
    const auto one = plan.expr(ir::expr::Literal{Value::int64(1)});
    return *plan.expr(ir::expr::Compare{ir::expr::CompareOp::Eq, std::nullopt, *field, *one});
  };
  // With `whole_key` false the filter is OrderId = 1, which matches all lines of order 1; with
  // true, No = 1 is added and one line at most is left.
  const auto read_of = [&](bool whole_key) {
    ir::plan::Plan plan;
    const auto scan = plan.add(node::Scan{lines.source_ref()});
    ir::id::ExprId predicate = term(plan, "OrderId");
    if (whole_key) predicate = *plan.expr(ir::expr::And{{predicate, term(plan, "No")}});
    const auto filter = plan.add(node::Filter{*scan, predicate});
    ir::group::BatchOp op;
    op.graph.fragments.push_back({std::move(plan), lines.backend, {}, *filter, std::nullopt});
    op.names = {SharedStr("OrderId"), SharedStr("No"), SharedStr("Qty")};
    return op;
  };
  EXPECT_EQ(plain_fields(read_of(false), lines), std::nullopt);
  const auto whole = plain_fields(read_of(true), lines);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 3U);
}

TEST_F(RereadTest, TheWriteMembersRowServesOnlyWhenItHoldsEveryField) {
  // Makes a new read for each call, because push_planned_reread takes it by value. It wants Id and
  // Name, in that order.
  const auto read = [&] {
    PlannedRead r;
    r.shape = shape_of(set("Customers"));
    r.plain_fields = std::vector<SharedStr>{SharedStr("Id"), SharedStr("Name")};
    return r;
  };
  WriteGroup group;
  group.members.resize(1);
  group.labels = {""};
  group.sources = {std::nullopt};
  group.columns = {{SharedStr("Name"), SharedStr("Id"), SharedStr("Extra")}};
  PlannedWrite served;
  ASSERT_TRUE(push_planned_reread(group, served, read(), {}, 0));
  EXPECT_EQ(group.members.size(), 1U);
  EXPECT_EQ(served.shape_member, 0U);
  // Each entry is the place in the write's row of one wanted field: Id stands at 1 and Name at 0.
  // Extra at 2 is not wanted and gets no entry.
  EXPECT_EQ(served.columns, (std::vector<std::size_t>{1, 0}));

  // Name is missing now, so the read has to be queued as member 1, its key slot filled from column
  // Id of member 0.
  group.columns = {{SharedStr("Id")}};  // the write returns the key only
  PlannedWrite read_back;
  ASSERT_TRUE(push_planned_reread(group, read_back, read(), {{SharedStr("Id"), kSlotBase, 0}}, 0));
  ASSERT_EQ(group.members.size(), 2U);
  EXPECT_EQ(read_back.shape_member, 1U);
  // The queued read returns rows in the answer's own order, so its row is taken whole and no
  // column positions are set.
  EXPECT_TRUE(read_back.whole_row);
  EXPECT_EQ(read_back.columns, std::nullopt);
  ASSERT_EQ(group.members[1].bindings.size(), 1U);
  EXPECT_EQ(group.members[1].bindings[0].member, 0U);
}

// Both lines write Parts, yet Lines and Parts appear once each. Tags holds references and adds
// nothing.
TEST(OwnedExpand, TheOwnedNavigationsABodyWritesAtEveryDepthOnce) {
  body::EntityBody part;
  body::EntityBody line;
  line.navs.emplace_back(SharedStr("Parts"), body::Entities{{part}});
  body::EntityBody order;
  order.navs.emplace_back(SharedStr("Lines"), body::Entities{{line, line}});
  order.navs.emplace_back(SharedStr("Tags"), body::Refs{});
  body::DeltaEntry removed;
  removed.kind = body::DeltaEntry::Kind::Removed;
  removed.body.push_back(body::EntityBody{});
  // A delta counts as written even when its sole entry is a removal; the entry's empty body gives
  // the Notes item no navigations of its own.
  order.navs.emplace_back(SharedStr("Notes"), body::Delta{{removed}});
  std::vector<query::ExpandItem> items;
  owned_expand::items(order, items);
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].path, "Lines");
  ASSERT_EQ(items[0].query.expand.size(), 1U);
  EXPECT_EQ(items[0].query.expand[0].path, "Parts");
  EXPECT_TRUE(items[0].query.expand[0].query.expand.empty());
  EXPECT_EQ(items[1].path, "Notes");
  // A navigation already asked for is left as it is.
  std::vector<query::ExpandItem> asked{query::ExpandItem{{}, "Lines", false}};
  owned_expand::items(order, asked);
  ASSERT_EQ(asked.size(), 2U);
  // Lines was already listed without Parts and gets none added, while Notes, not yet listed, is
  // appended.
  EXPECT_TRUE(asked[0].query.expand.empty());
}

}  // namespace
}  // namespace velid_webdata_odata::write
