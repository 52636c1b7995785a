#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/testing/in_runtime.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace store = velid_webdata_residual::store;
namespace policy = velid_webdata_rewrite::policy;
using cat::Property;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using velid_webdata_catalog::refusal::Method;

// Orders point at a Customer by CustomerId, hold Lines by their OrderId
// and Tags through the OrderTags link table (Tags reach their Orders
// through it too); Boards, with an ETag over Rev, hold Tags through
// BoardTags and point at their owning Customer by OwnerId.
ServiceCatalog reference_catalog() {
  const auto i64 = EdmType::int64();
  EntitySet customers = EntitySet::make("Customers", {"mem"});
  customers.properties = {Property::required("Id", i64)};
  customers.key = {"Id"};
  cat::Navigation owned_boards;
  owned_boards.name = "Boards";
  owned_boards.target = "Boards";
  owned_boards.pairs = {{"Id", "OwnerId"}};
  customers.navigations = {owned_boards};
  EntitySet orders = EntitySet::make("Orders", {"mem"});
  orders.properties = {Property::required("Id", i64), Property::make("CustomerId", i64)};
  orders.key = {"Id"};
  cat::Navigation customer;
  customer.name = "Customer";
  customer.target = "Customers";
  customer.pairs = {{"CustomerId", "Id"}};
  customer.many = false;
  cat::Navigation lines;
  lines.name = "Lines";
  lines.target = "Lines";
  lines.pairs = {{"Id", "OrderId"}};
  cat::Navigation tags;
  tags.name = "Tags";
  tags.target = "Tags";
  tags.link = cat::LinkVia{{{"Id", "OrderId"}}, {{"TagId", "Id"}}, "OrderTags"};
  orders.navigations = {customer, lines, tags};
  EntitySet line_set = EntitySet::make("Lines", {"mem"});
  line_set.properties = {Property::required("LineId", i64), Property::make("OrderId", i64)};
  line_set.key = {"LineId"};
  EntitySet tag_set = EntitySet::make("Tags", {"mem"});
  tag_set.properties = {Property::required("Id", i64)};
  tag_set.key = {"Id"};
  cat::Navigation tagged_orders;
  tagged_orders.name = "Orders";
  tagged_orders.target = "Orders";
  tagged_orders.link = cat::LinkVia{{{"Id", "TagId"}}, {{"OrderId", "Id"}}, "OrderTags"};
  tag_set.navigations = {tagged_orders};
  EntitySet order_tags = EntitySet::make("OrderTags", {"mem"});
  order_tags.properties = {Property::required("OrderId", i64), Property::required("TagId", i64)};
  order_tags.key = {"OrderId", "TagId"};
  order_tags.hidden = true;
  EntitySet boards = EntitySet::make("Boards", {"mem"});
  boards.properties = {Property::required("Id", i64), Property::make("Rev", i64), Property::make("OwnerId", i64)};
  boards.key = {"Id"};
  boards.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Rev"}, {}};
  cat::Navigation owner;
  owner.name = "Owner";
  owner.target = "Customers";
  owner.pairs = {{"OwnerId", "Id"}};
  owner.many = false;
  cat::Navigation pinned;
  pinned.name = "Tags";
  pinned.target = "Tags";
  pinned.link = cat::LinkVia{{{"Id", "BoardId"}}, {{"TagId", "Id"}}, "BoardTags"};
  boards.navigations = {pinned, owner};
  EntitySet board_tags = EntitySet::make("BoardTags", {"mem"});
  board_tags.properties = {Property::required("BoardId", i64), Property::required("TagId", i64)};
  board_tags.key = {"BoardId", "TagId"};
  board_tags.hidden = true;
  return ServiceCatalog{}
      .with(std::move(boards))
      .with(std::move(board_tags))
      .with(std::move(customers))
      .with(std::move(orders))
      .with(std::move(line_set))
      .with(std::move(tag_set))
      .with(std::move(order_tags));
}

class ReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ServiceCatalog catalog = reference_catalog();
    const auto n = [](std::int64_t v) { return Value::int64(v); };
    const std::vector<std::pair<const char*, std::vector<std::vector<Value>>>> seeds = {
        {"Customers", {{n(1)}, {n(2)}}},
        {"Orders", {{n(1), n(1)}, {n(2), Value::null()}}},
        {"Lines", {{n(10), n(1)}, {n(11), n(2)}, {n(12), Value::null()}}},
        {"Tags", {{n(5)}, {n(6)}}},
        {"OrderTags", {{n(1), n(5)}}},
        {"Boards", {{n(1), n(3), Value::null()}}},
        {"BoardTags", {}},
    };
    store::Snapshot snap;
    for (const auto& [name, rows] : seeds) {
      const ir::source::SourceRef ref{name, {"mem"}};
      snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)).with_rows(rows));
    }
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), reference_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  Response send(Method method, std::string_view target, const char* body) const {
    Request r = Request::get(target);
    r.method = method;
    if (body != nullptr) r.body = body;
    r.content_type = "application/json";
    ir::exec::Principal p;
    p.subject = "42";
    r.principal = p;
    return testing::run_request(*engine_, r);
  }

  std::string tables() const {
    std::string out;
    for (const char* set : {"Orders", "Lines", "OrderTags"}) {
      out += std::string(set) + ":" + testing::table_text(*mem_, set) + " ";
    }
    return out;
  }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(ReferenceTest, APostThroughANavigationCreatesALinkedEntity) {
  const Response line = send(Method::Post, "/Orders(1)/Lines", R"j({"LineId":20})j");
  ASSERT_EQ(line.status, 201) << line.body;
  EXPECT_EQ(line.header("Location"), "tavric/Lines(20)");
  EXPECT_EQ(nlohmann::json::parse(line.body)["OrderId"], 1);
  const Response tag = send(Method::Post, "/Orders(2)/Tags", R"j({"Id":7})j");
  ASSERT_EQ(tag.status, 201) << tag.body;
  EXPECT_EQ(testing::table_text(*mem_, "Tags"), "5,;6,;7,;");
  const std::string after = "Orders:1,1,;2,null,; Lines:10,1,;11,2,;12,null,;20,1,; OrderTags:1,5,;2,7,; ";
  EXPECT_EQ(tables(), after);
  struct Case {
    const char* target;
    const char* body;
    std::uint16_t status;
  };
  const Case refused[] = {
      {"/Orders(1)/Customer", R"j({"Id":3})j", 405},
      {"/Orders(1)/Lines(10)", R"j({"LineId":21})j", 405},
      {"/Orders(9)/Lines", R"j({"LineId":21})j", 404},
      {"/Orders(1)/Lines", R"j({"LineId":21,"OrderId":2})j", 400},  // another parent's
      {"/Orders(1)/Lines", nullptr, 400},
      {"/Orders(1)/Tags", R"j({"Id":5})j", 409},  // the tag exists: neither row is written
  };
  for (const auto& c : refused) {
    const Response r = send(Method::Post, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
  }
  EXPECT_EQ(tables(), after);
  EXPECT_EQ(testing::table_text(*mem_, "Tags"), "5,;6,;7,;");
}

// The answer of a POST through a many-to-many navigation is read once the
// link row is in: an expansion over the link shows the parent.
TEST_F(ReferenceTest, APostThroughALinkAnswersWithTheLinkInPlace) {
  const Response tag = send(Method::Post, "/Orders(2)/Tags?$expand=Orders($select=Id)", R"j({"Id":7})j");
  ASSERT_EQ(tag.status, 201) << tag.body;
  const auto body = nlohmann::json::parse(tag.body);
  EXPECT_EQ(body["Id"], 7) << tag.body;
  EXPECT_EQ(body["Orders"], nlohmann::json::parse(R"j([{"Id":2}])j")) << tag.body;
  EXPECT_EQ(testing::table_text(*mem_, "OrderTags"), "1,5,;2,7,;");
}

// A reference write answers for the entity it changed, not with it: the
// request's options and its return preference shaped a reference, so they
// are not applied to the entity that holds the foreign key.
TEST_F(ReferenceTest, AReferenceWriteAnswersWithoutAnEntityWhateverItsOptions) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    const char* body;
    const char* tables;  // after the write
  };
  const Case cases[] = {
      {Method::Put, "/Orders(2)/Customer/$ref?$expand=Lines", R"j({"@odata.id":"Customers(2)"})j",
       "Orders:1,1,;2,2,; Lines:10,1,;11,2,;12,null,; OrderTags:1,5,; "},
      {Method::Post, "/Orders(1)/Lines/$ref?$select=Id&$expand=Customer", R"j({"@odata.id":"Lines(12)"})j",
       "Orders:1,1,;2,2,; Lines:10,1,;11,2,;12,1,; OrderTags:1,5,; "},
      {Method::Delete, "/Orders(1)/Lines/$ref?$id=Lines(12)&$expand=Customer", nullptr,
       "Orders:1,1,;2,2,; Lines:10,1,;11,2,;12,null,; OrderTags:1,5,; "},
      {Method::Post, "/Orders(2)/Tags/$ref?$expand=Lines", R"j({"@odata.id":"Tags(6)"})j",
       "Orders:1,1,;2,2,; Lines:10,1,;11,2,;12,null,; OrderTags:1,5,;2,6,; "},
  };
  for (const auto& c : cases) {
    Request r = Request::get(c.target);
    r.method = c.method;
    if (c.body != nullptr) r.body = c.body;
    r.content_type = "application/json";
    r.prefer = "return=representation";
    const Response out = testing::run_request(*engine_, r);
    ASSERT_EQ(out.status, 204) << c.target << ": " << out.body;
    EXPECT_EQ(out.body, "") << c.target;
    EXPECT_FALSE(out.header("Preference-Applied")) << c.target;
    EXPECT_EQ(tables(), c.tables) << c.target;
  }
  // A Board has an ETag: the reference write that changes its foreign key
  // answers with the ETag it now has, whether the reference is the Board's
  // own or a Customer's.
  const auto board = [&](Method method, const char* target, const char* body) {
    const Response read = testing::run_request(*engine_, Request::get("/Boards(1)"));
    Request r = Request::get(target);
    r.method = method;
    if (body != nullptr) r.body = body;
    r.content_type = "application/json";
    r.if_match = std::string(read.header("ETag").value_or(""));
    return testing::run_request(*engine_, r);
  };
  const Response owned = board(Method::Put, "/Boards(1)/Owner/$ref?$expand=Lines", R"j({"@odata.id":"Customers(2)"})j");
  ASSERT_EQ(owned.status, 204) << owned.body;
  EXPECT_EQ(owned.header("ETag"), testing::run_request(*engine_, Request::get("/Boards(1)")).header("ETag"));
  const Response moved =
      board(Method::Post, "/Customers(1)/Boards/$ref?$expand=Orders", R"j({"@odata.id":"Boards(1)"})j");
  ASSERT_EQ(moved.status, 204) << moved.body;
  EXPECT_EQ(testing::table_text(*mem_, "Boards"), "1,3,1,;");
}

// A key change answers with the entity read under its new key with the
// request's $expand: the Board shows the owner it points at.
TEST_F(ReferenceTest, AKeyChangeAnswersWithTheRequestsExpansion) {
  const auto tagged = [&](Method method, const char* target, const char* body) {
    Request r = Request::get(target);
    r.method = method;
    r.body = body;
    r.content_type = "application/json";
    r.if_match = std::string(testing::run_request(*engine_, Request::get("/Boards(1)")).header("ETag").value_or(""));
    return testing::run_request(*engine_, r);
  };
  ASSERT_EQ(tagged(Method::Put, "/Boards(1)/Owner/$ref", R"j({"@odata.id":"Customers(2)"})j").status, 204);
  const Response moved = tagged(Method::Post, "/Boards(1)/changeKey?$expand=Owner", R"j({"NewKey":{"Id":4}})j");
  ASSERT_EQ(moved.status, 200) << moved.body;
  const auto body = nlohmann::json::parse(moved.body);
  EXPECT_EQ(body["Id"], 4) << moved.body;
  EXPECT_EQ(body["Owner"], nlohmann::json::parse(R"j({"Id":2})j")) << moved.body;
  EXPECT_EQ(testing::table_text(*mem_, "Boards"), "4,3,2,;");
}

// changeKey moves only the entity's own row, so it is refused while any row
// refers to the old key: a child over a collection navigation, a link row
// on either side, a row whose single-valued navigation leads to it.
TEST_F(ReferenceTest, AKeyChangeIsRefusedWhileARowRefersToTheOldKey) {
  struct Case {
    const char* target;
    const char* moved;     // the new key
    const char* referrer;  // the set named by the 409; none: the key moves
  };
  const Case cases[] = {
      {"/Orders(1)", "3", "Lines"},      // Lines(10) and the link row (1,5)
      {"/Orders(2)", "3", "Lines"},      // Lines(11) only
      {"/Customers(1)", "3", "Orders"},  // Orders(1).Customer
      {"/Tags(5)", "7", "OrderTags"},    // the link row (1,5), from the other side
      {"/Customers(2)", "4", nullptr},  {"/Tags(6)", "8", nullptr},
      {"/Orders(2)", "2", nullptr},  // the same key: nothing moves, nothing is checked
  };
  for (const auto& c : cases) {
    const std::string before = tables() + testing::table_text(*mem_, "Customers") + testing::table_text(*mem_, "Tags");
    const std::string body = std::string(R"j({"NewKey":{"Id":)j") + c.moved + "}}";
    const Response r = send(Method::Post, std::string(c.target) + "/changeKey", body.c_str());
    const std::string what = std::string(c.target) + " -> " + c.moved;
    const std::string after = tables() + testing::table_text(*mem_, "Customers") + testing::table_text(*mem_, "Tags");
    if (c.referrer == nullptr) {
      ASSERT_EQ(r.status, 200) << what << ": " << r.body;
      EXPECT_EQ(nlohmann::json::parse(r.body)["Id"], std::stoi(c.moved)) << what;
      continue;
    }
    ASSERT_EQ(r.status, 409) << what << ": " << r.body;
    const auto error = nlohmann::json::parse(r.body)["error"];
    EXPECT_EQ(error["code"], "ModelIntegrity") << what;
    EXPECT_EQ(error["message"].get<std::string>().rfind("rows of `" + std::string(c.referrer) + "` refer to", 0), 0U)
        << what << ": " << r.body;
    EXPECT_EQ(after, before) << what;
  }
  EXPECT_EQ(testing::table_text(*mem_, "Customers"), "1,;4,;");
  EXPECT_EQ(testing::table_text(*mem_, "Tags"), "5,;8,;");
  // Once its line is gone, order 2's key may change.
  ASSERT_EQ(send(Method::Delete, "/Lines(11)", nullptr).status, 204);
  EXPECT_EQ(send(Method::Post, "/Orders(2)/changeKey", R"j({"NewKey":{"Id":3}})j").status, 200);
  EXPECT_EQ(testing::table_text(*mem_, "Orders"), "1,1,;3,null,;");
}

TEST_F(ReferenceTest, LinkRowsOfAnEntityWithAnETagAreHeldToIt) {
  const Response read = testing::run_request(*engine_, Request::get("/Boards(1)"));
  ASSERT_EQ(read.status, 200) << read.body;
  const std::string etag(read.header("ETag").value_or(""));
  const auto patch = [&](const char* target, const char* body, std::string if_match) {
    Request r = Request::get(target);
    r.method = Method::Patch;
    if (std::string_view(target).ends_with("Tags")) r.method = Method::Post;
    r.body = body;
    r.content_type = "application/json";
    r.if_match = std::move(if_match);
    return testing::run_request(*engine_, r);
  };
  EXPECT_EQ(patch("/Boards(1)", R"j({"Tags@delta":[{"@id":"Tags(6)"}]})j", "W/\"9\"").status, 412);
  EXPECT_EQ(testing::table_text(*mem_, "BoardTags"), "");
  EXPECT_EQ(patch("/Boards(1)", R"j({"Tags@delta":[{"@id":"Tags(6)"}]})j", etag).status, 204);
  const Response made = patch("/Boards(1)/Tags", R"j({"Id":8})j", etag);
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(testing::table_text(*mem_, "BoardTags"), "1,6,;1,8,;");
}

TEST_F(ReferenceTest, DeltaEntriesLinkUnlinkAndDeleteWhatTheyName) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    const char* body;
    std::uint16_t status;
    const char* message;  // the refusal's; on success, the tables after
  };
  const Case cases[] = {
      {R"j({"Lines@delta":[{"@id":"Lines(12)"},{"@id":"Lines(10)"}]})j", 204,
       "Orders:1,1,;2,null,; Lines:10,1,;11,2,;12,1,; OrderTags:1,5,; "},
      // Another order's line is not this one's to unlink.
      {R"j({"Lines@delta":[{"@id":"Lines(11)","@removed":{"reason":"changed"}}]})j", 404,
       "`Lines` of this entity has no such entity"},
      {R"j({"Lines@delta":[{"@id":"Lines(12)","@removed":{}},{"@id":"Lines(10)","@removed":{"reason":"deleted"}}]})j",
       204, "Orders:1,1,;2,null,; Lines:11,2,;12,null,; OrderTags:1,5,; "},
      // A failing entry leaves the earlier ones unwritten.
      {R"j({"Lines@delta":[{"@id":"Lines(12)"},{"@id":"Lines(99)"}]})j", 400, "`Lines(99)` names no entity of `Lines`"},
      // An existing link is left alone; a new one is added.
      {R"j({"Tags@delta":[{"@id":"Tags(5)"},{"@id":"Tags(6)"}]})j", 204,
       "Orders:1,1,;2,null,; Lines:11,2,;12,null,; OrderTags:1,5,;1,6,; "},
      {R"j({"Tags@delta":[{"@id":"Tags(5)","@removed":{}}]})j", 204,
       "Orders:1,1,;2,null,; Lines:11,2,;12,null,; OrderTags:1,6,; "},
      {R"j({"Tags@delta":[{"@id":"Tags(5)","@removed":{}}]})j", 404, "`Tags` of this entity has no such entity"},
      // A deleted tag takes its link row with it.
      {R"j({"Tags@delta":[{"@id":"Tags(6)","@removed":{"reason":"deleted"}}]})j", 204,
       "Orders:1,1,;2,null,; Lines:11,2,;12,null,; OrderTags: "},
  };
  for (const auto& c : cases) {
    const std::string before = tables();
    const Response r = send(Method::Patch, "/Orders(1)", c.body);
    ASSERT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status == 204) {
      EXPECT_EQ(tables(), c.message) << c.body;
      continue;
    }
    const auto error = nlohmann::json::parse(r.body)["error"];
    EXPECT_EQ(error["message"], c.message) << c.body;
    EXPECT_EQ(tables(), before) << c.body;
  }
  const auto missing = nlohmann::json::parse(
      send(Method::Patch, "/Orders(1)", R"j({"Lines@delta":[{"@id":"Lines(11)","@removed":{}}]})j").body);
  EXPECT_EQ(missing["error"]["target"], "Lines[0]");
  EXPECT_EQ(testing::table_text(*mem_, "Tags"), "5,;");
}

// A link row joins two entities the caller updates: a delta entry that adds
// or removes one is held to the row policy of the entity it names, as a
// `$ref` write is. Deleting the entity is the remove decision's, not this.
TEST_F(ReferenceTest, LinkRowDeltaEntriesAreHeldToTheEntitysRowPolicy) {
  policy::EntityPolicy frozen;
  frozen.gates = {{policy::Operation::Update, policy::Gate::negate(policy::Gate::compare(
                                                  policy::gate::Subject::of(policy::gate::Subject::Kind::Stored, "Id"),
                                                  policy::gate::Comparison::Eq, Value::int64(5)))}};
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
  auto e = Engine::try_new(ServiceConfig::make("tavric"), reference_catalog().with_policy("Tags", frozen),
                           std::move(backends));
  ASSERT_TRUE(e) << e.error().to_string();
  const auto patch = [&](const char* body) {
    Request r = Request::get("/Orders(1)");
    r.method = Method::Patch;
    r.body = body;
    r.content_type = "application/json";
    return testing::run_request(**e, r);
  };
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    const char* body;
    std::uint16_t status;
    const char* link_rows;  // OrderTags after the request
  };
  const Case cases[] = {
      {R"j({"Tags@delta":[{"@id":"Tags(5)","@removed":{}}]})j", 403, "1,5,;"},
      {R"j({"Tags@delta":[{"@id":"Tags(6)"},{"@id":"Tags(5)","@removed":{"reason":"changed"}}]})j", 403, "1,5,;"},
      {R"j({"Tags@delta":[{"@id":"Tags(5)"}]})j", 403, "1,5,;"},
      {R"j({"Tags@delta":[{"@id":"Tags(6)"}]})j", 204, "1,5,;1,6,;"},
      {R"j({"Tags@delta":[{"@id":"Tags(5)","@removed":{"reason":"deleted"}}]})j", 204, "1,6,;"},
  };
  for (const auto& c : cases) {
    const Response r = patch(c.body);
    ASSERT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], "the caller may not update `Tags`") << c.body;
    }
    EXPECT_EQ(testing::table_text(*mem_, "OrderTags"), c.link_rows) << c.body;
  }
  EXPECT_EQ(testing::table_text(*mem_, "Tags"), "6,;");
}

TEST_F(ReferenceTest, ReferencesAreSetAndRemovedInTheirOwnColumnsOrLinkRows) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    const char* body;
    std::uint16_t status;
    const char* message;  // the refusal's; on success, the tables after
  };
  const Case cases[] = {
      {Method::Put, "/Orders(2)/Customer/$ref", R"j({"@odata.id":"tavric/Customers(2)"})j", 204,
       "Orders:1,1,;2,2,; Lines:10,1,;11,2,;12,null,; OrderTags:1,5,; "},
      {Method::Put, "/Orders(2)/Customer/$ref", R"j({"@odata.id":"Customers(9)"})j", 400,
       "`Customers(9)` names no entity of `Customers`"},
      // A bound entity must exist, on update and on insert.
      {Method::Patch, "/Orders(2)", R"j({"Customer@odata.bind":"Customers(9)"})j", 400,
       "`Customers(9)` names no entity of `Customers`"},
      {Method::Post, "/Orders", R"j({"Id":3,"Customer@odata.bind":"Customers(9)"})j", 400,
       "`Customers(9)` names no entity of `Customers`"},
      {Method::Put, "/Orders(2)/Customer/$ref", R"j({"url":"Customers(1)"})j", 400,
       R"(a reference is `{"@odata.id": "<entity url>"}`)"},
      {Method::Post, "/Orders(2)/Customer/$ref", R"j({"@odata.id":"Customers(1)"})j", 405,
       "a single-valued reference is set with PUT and cleared with DELETE"},
      {Method::Delete, "/Orders(1)/Customer/$ref", nullptr, 204,
       "Orders:1,null,;2,2,; Lines:10,1,;11,2,;12,null,; OrderTags:1,5,; "},
      {Method::Post, "/Orders(1)/Lines/$ref", R"j({"@id":"Lines(12)"})j", 204,
       "Orders:1,null,;2,2,; Lines:10,1,;11,2,;12,1,; OrderTags:1,5,; "},
      {Method::Delete, "/Orders(1)/Lines(11)/$ref", nullptr, 404, "that `Lines` is not in `Lines` of this entity"},
      {Method::Delete, "/Orders(1)/Lines(99)/$ref", nullptr, 404, "`Lines` has no such entity"},
      {Method::Delete, "/Orders(1)/Lines(10)/$ref?$id=Lines(10)", nullptr, 400,
       "the reference to remove is named by the path or by $id, not both"},
      {Method::Delete, "/Orders(1)/Lines/$ref?$id=Lines(10)&$id=Lines(12)", nullptr, 400,
       "$id is given more than once"},
      {Method::Delete, "/Orders(1)/Lines/$ref?$id=Lines(10)", nullptr, 204,
       "Orders:1,null,;2,2,; Lines:10,null,;11,2,;12,1,; OrderTags:1,5,; "},
      {Method::Put, "/Orders(1)/Lines/$ref", R"j({"@odata.id":"Lines(10)"})j", 405,
       "a collection's references are added with POST and removed with DELETE"},
      // An existing link is added again without a write.
      {Method::Post, "/Orders(1)/Tags/$ref", R"j({"@odata.id":"Tags(5)"})j", 204,
       "Orders:1,null,;2,2,; Lines:10,null,;11,2,;12,1,; OrderTags:1,5,; "},
      {Method::Post, "/Orders(2)/Tags/$ref", R"j({"@odata.id":"Tags(5)"})j", 204,
       "Orders:1,null,;2,2,; Lines:10,null,;11,2,;12,1,; OrderTags:1,5,;2,5,; "},
      {Method::Delete, "/Orders(1)/Tags(6)/$ref", nullptr, 404, "that `Tags` is not in `Tags` of this entity"},
      {Method::Delete, "/Orders(1)/Tags/$ref?$id=Tags(7)", nullptr, 400, "`$id` names no entity of `Tags`"},
      {Method::Delete, "/Orders(1)/Tags(5)/$ref", nullptr, 204,
       "Orders:1,null,;2,2,; Lines:10,null,;11,2,;12,1,; OrderTags:2,5,; "},
  };
  for (const auto& c : cases) {
    const std::string before = tables();
    const Response r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    if (c.status == 204) {
      EXPECT_EQ(tables(), c.message) << c.target;
    } else {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], c.message) << c.target;
      EXPECT_EQ(tables(), before) << c.target;
    }
  }
}

// A many-to-many reference is planned from reads of both ends; when one of
// them changes before the group runs, the group fails and no link row moves.
TEST_F(ReferenceTest, ALinkReferenceFailsWhenAnEndChangesBeforeTheGroupRuns) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    Method method;
    const char* target;
    const char* body;
    const char* meanwhile;  // the write that lands between planning and the run
    std::uint16_t status;
    const char* message;
    const char* links;  // BoardTags after the run
  };
  const Case cases[] = {
      {Method::Post, "/Boards(1)/Tags/$ref", R"j({"@odata.id":"Tags(6)"})j", "/Tags(6)", 404,
       "`Tags` has no such entity", "1,5,;"},
      // The board's delete takes its link rows with it.
      {Method::Post, "/Boards(1)/Tags/$ref", R"j({"@odata.id":"Tags(6)"})j", "/Boards(1)", 404,
       "the entity this write nests under no longer exists", ""},
      {Method::Post, "/Boards(1)/Tags/$ref", R"j({"@odata.id":"Tags(6)"})j", "/Boards(1)/Rev", 412,
       "If-Match: the entity has changed since its ETag was read", "1,5,;"},
      {Method::Delete, "/Boards(1)/Tags(5)/$ref", nullptr, "/Boards(1)/Rev", 412,
       "If-Match: the entity has changed since its ETag was read", "1,5,;"},
  };
  // Boards take writes under If-Match only.
  const auto request = [](Method method, const char* target, const char* body, std::string if_match) {
    Request r = Request::get(target);
    r.method = method;
    if (body != nullptr) r.body = body;
    r.content_type = "application/json";
    r.if_match = std::move(if_match);
    return r;
  };
  for (const auto& c : cases) {
    SetUp();
    const Response linked = testing::run_request(
        *engine_, request(Method::Post, "/Boards(1)/Tags/$ref", R"j({"@odata.id":"Tags(5)"})j", "*"));
    ASSERT_EQ(linked.status, 204) << linked.body;
    const Response read = testing::run_request(*engine_, Request::get("/Boards(1)"));
    const Request r = request(c.method, c.target, c.body, std::string(read.header("ETag").value_or("")));
    WriteGroup group;
    std::expected<PlannedWrite, ODataError> planned = std::unexpected(ODataError::bug("not planned"));
    velid_webdata_odata::testing::in_runtime([&] { planned = plan_write_into(*engine_, r, group); });
    ASSERT_TRUE(planned) << c.target << ": " << planned.error().message();
    const std::string_view meanwhile = c.meanwhile;
    const Response done = testing::run_request(
        *engine_, meanwhile.ends_with("/Rev") ? request(Method::Put, c.meanwhile, R"j({"value":4})j", "*")
                                              : request(Method::Delete, c.meanwhile, nullptr, "*"));
    ASSERT_EQ(done.status, 204) << c.meanwhile << ": " << done.body;
    Response out;
    velid_webdata_odata::testing::in_runtime([&] {
      auto result = run_group(*engine_, group, r);
      ASSERT_TRUE(result) << result.error().message();
      out = write_response(*engine_, r, group, *planned, *result);
    });
    EXPECT_EQ(out.status, c.status) << c.target << " after " << c.meanwhile << ": " << out.body;
    EXPECT_EQ(nlohmann::json::parse(out.body, nullptr, false)["error"]["message"], c.message) << c.target;
    EXPECT_EQ(testing::table_text(*mem_, "BoardTags"), c.links) << c.target << " after " << c.meanwhile;
  }
}

// A POST through a link table is held to the parent's ETag: when the parent
// changes before the group runs, the refusal names the parent's new ETag,
// not one of the entity that was not created.
TEST_F(ReferenceTest, APostThroughALinkHeldToAStaleParentAnswersTheParentsETag) {
  const std::string before(testing::run_request(*engine_, Request::get("/Boards(1)")).header("ETag").value_or(""));
  ASSERT_FALSE(before.empty());
  Request r = Request::get("/Boards(1)/Tags");
  r.method = Method::Post;
  r.body = R"j({"Id":8})j";
  r.content_type = "application/json";
  r.if_match = before;
  WriteGroup group;
  std::expected<PlannedWrite, ODataError> planned = std::unexpected(ODataError::bug("not planned"));
  velid_webdata_odata::testing::in_runtime([&] { planned = plan_write_into(*engine_, r, group); });
  ASSERT_TRUE(planned) << planned.error().message();
  Request rev = Request::get("/Boards(1)/Rev");
  rev.method = Method::Put;
  rev.body = R"j({"value":4})j";
  rev.content_type = "application/json";
  rev.if_match = "*";
  const Response moved = testing::run_request(*engine_, rev);
  ASSERT_EQ(moved.status, 204) << moved.body;
  const std::string now(testing::run_request(*engine_, Request::get("/Boards(1)")).header("ETag").value_or(""));
  ASSERT_NE(now, before);
  Response out;
  velid_webdata_odata::testing::in_runtime([&] {
    auto result = run_group(*engine_, group, r);
    ASSERT_TRUE(result) << result.error().message();
    out = write_response(*engine_, r, group, *planned, *result);
  });
  EXPECT_EQ(out.status, 412) << out.body;
  EXPECT_EQ(out.header("ETag"), now);
  EXPECT_EQ(testing::table_text(*mem_, "Tags"), "5,;6,;");
  EXPECT_EQ(testing::table_text(*mem_, "BoardTags"), "");
}

// A delta entry that links an entity to the updated one fails when that
// entity is deleted before the group runs: no row is left pointing at it.
TEST_F(ReferenceTest, ADeltaLinkFailsWhenTheParentIsDeletedBeforeTheGroupRuns) {
  Request r = Request::get("/Orders(2)");
  r.method = Method::Patch;
  r.body = R"j({"Lines@delta":[{"@id":"Lines(12)"}]})j";
  r.content_type = "application/json";
  WriteGroup group;
  std::expected<PlannedWrite, ODataError> planned = std::unexpected(ODataError::bug("not planned"));
  velid_webdata_odata::testing::in_runtime([&] { planned = plan_write_into(*engine_, r, group); });
  ASSERT_TRUE(planned) << planned.error().message();
  const Response gone = send(Method::Delete, "/Orders(2)", nullptr);
  ASSERT_EQ(gone.status, 204) << gone.body;
  Response out;
  velid_webdata_odata::testing::in_runtime([&] {
    auto result = run_group(*engine_, group, r);
    ASSERT_TRUE(result) << result.error().message();
    out = write_response(*engine_, r, group, *planned, *result);
  });
  EXPECT_EQ(out.status, 404) << out.body;
  EXPECT_EQ(nlohmann::json::parse(out.body, nullptr, false)["error"]["message"],
            "the entity this write nests under no longer exists");
  EXPECT_EQ(testing::table_text(*mem_, "Lines"), "10,1,;11,2,;12,null,;");
}

}  // namespace
}  // namespace velid_webdata_odata::write
