/*
 * Exercises the OData write path by sending requests through an Engine over in-memory stores and
 * checking the status, headers, body and rows left behind. The fixture gives each of its tests a
 * new engine and empty tables, so ids can be reused between tests but not within one unless the
 * earlier write was refused. Its three backends are chosen to differ: one counts the transactions
 * begun on it, one keeps a nested set apart from its parent, and one declares no transactions.
 * Some tests skip the request level and call the planning functions directly, to see how many
 * members or owner filters a write gets. Randomised tests use fixed seeds, and the threaded ones
 * give each thread its own Runtime.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "velid-webdata/catalog/facts.h"
#include "velid-webdata/odata/write/plan.h"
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
using platform::runtime::Runtime;
using platform::runtime::Task;
using velid_webdata_catalog::refusal::Method;

// `own` is a column of the set that declares the navigation and `other` one of the target. The
// Lines navigation of Orders pairs `Id` with `OrderId`, so a line nested in order 7 is stored with
// OrderId 7.
cat::Navigation nav(const char* name, const char* target, const char* own, const char* other, bool many) {
  cat::Navigation n;
  n.name = name;
  n.target = target;
  n.pairs = {{own, other}};
  n.many = many;
  return n;
}

// Customers, Orders (owned by the caller through OwnerId) with owned Lines
// and Remarks, Chain (owned nesting of itself) and Plain, on a store
// without transactions.
ServiceCatalog write_catalog() {
  // The order of these properties is part of the expected results: rows are printed column by
  // column, so customer 1 named Ann reads "1,'Ann',null,null,null,null,null,;". Adding or moving a
  // property means changing those strings, and the four trailing nulls in the SQLite comparison.
  EntitySet customers = EntitySet::make("Customers", {"mem"});
  customers.properties = {Property::required("Id", EdmType::int64()),   Property::make("Name", EdmType::string()),
                          Property::make("Initial", EdmType::string()), Property::make("Pin", EdmType::string()),
                          Property::make("Code", EdmType::string()),    Property::make("Photo", EdmType::string()),
                          Property::make("Stamp", EdmType::string())};
  customers.key = {"Id"};
  // The limits are kept tiny so that short bodies can cross them: "ab" is too long for Initial,
  // and "12345" is too large for Photo while "abcd" just fits.
  customers.writes.max_lengths = {{"Initial", 1}};
  customers.writes.max_file_sizes = {{"Photo", 4}};
  // The two spellings differ on purpose. A Pin is stored as its digest, while any text for Code is
  // answered 501, so making the spellings alike would take away the unsupported case.
  customers.writes.hashes = {{"Pin", "SHA-256"}, {"Code", "sha-256"}};
  customers.writes.computed = {"Stamp"};
  EntitySet orders = EntitySet::make("Orders", {"mem"});
  // OwnerId is what the policy below compares with the caller. A body that leaves it out has it
  // filled from the caller's subject, which is 42 in the requests the tests build by default.
  orders.properties = {Property::required("Id", EdmType::int64()), Property::make("CustomerID", EdmType::int64()),
                       Property::make("OwnerId", EdmType::int32()), Property::make("Note", EdmType::string())};
  orders.key = {"Id"};
  // Customer and Drop share the column CustomerID, so a bind through either one sets the same
  // value. They differ in what the caller may read: Customers has no policy, while Drops is locked
  // for reading.
  orders.navigations = {nav("Customer", "Customers", "CustomerID", "Id", false),
                        nav("Lines", "Lines", "Id", "OrderId", true), nav("Remarks", "Remarks", "Id", "OrderId", true),
                        nav("Drop", "Drops", "CustomerID", "Id", false)};
  orders.writes.owned = {"Lines", "Remarks"};
  EntitySet lines = EntitySet::make("Lines", {"mem"});
  lines.properties = {Property::required("OrderId", EdmType::int64()), Property::required("No", EdmType::int64()),
                      Property::required("Qty", EdmType::int64())};
  lines.key = {"OrderId", "No"};
  // Remarks sits on a different backend from Orders although Orders owns it. An order posted with
  // remarks therefore needs two stores in one group, the case that must be refused as a whole.
  EntitySet remarks = EntitySet::make("Remarks", {"other"});
  remarks.properties = {Property::required("OrderId", EdmType::int64()), Property::required("No", EdmType::int64())};
  remarks.key = {"OrderId", "No"};
  // Chain owns itself through a single-valued navigation, so entities nest to any depth as
  // objects, not arrays. Each child takes its parent's Id as ParentId.
  EntitySet chain = EntitySet::make("Chain", {"mem"});
  chain.properties = {Property::required("Id", EdmType::int64()), Property::make("ParentId", EdmType::int64())};
  chain.key = {"Id"};
  chain.navigations = {nav("Next", "Chain", "Id", "ParentId", false)};
  chain.writes.owned = {"Next"};
  // Plain is placed on the backend that declares no transactions. One row can be written there,
  // but a row with Kids makes a group of several writes, which needs atomicity the backend does
  // not offer.
  EntitySet plain = EntitySet::make("Plain", {"bare"});
  plain.properties = {Property::required("Id", EdmType::int64()), Property::make("ParentId", EdmType::int64())};
  plain.key = {"Id"};
  plain.navigations = {nav("Kids", "Plain", "Id", "ParentId", true)};
  plain.writes.owned = {"Kids"};
  EntitySet drops = EntitySet::make("Drops", {"mem"});
  drops.properties = {Property::required("Id", EdmType::int64()), Property::make("Text", EdmType::string())};
  drops.key = {"Id"};
  // Locking fetch alone leaves inserts open. That makes a caller who may write Drops yet not read
  // them, used for the shape of the create response, for binds, and for scans inside a write.
  policy::EntityPolicy write_only;
  write_only.fetch.locked = true;
  policy::EntityPolicy owned;
  owned.owners = {policy::Ownership{"OwnerId", std::nullopt, {}, false, false}};
  return ServiceCatalog{}
      .with(std::move(customers))
      .with(std::move(orders))
      .with(std::move(lines))
      .with(std::move(remarks))
      .with(std::move(chain))
      .with(std::move(plain))
      .with(std::move(drops))
      .with_policy("Orders", std::move(owned))
      .with_policy("Drops", std::move(write_only));
}

// A memory store that declares no transactions: what it runs otherwise, it declares.
class Bare final : public ir::fragment::Backend {
 public:
  explicit Bare(store::MemStore s) : store(std::move(s)) {}
  store::MemStore store;
  // Builds a changed copy on each call because the wrapped store's declaration is shared and
  // const. `execute` and `begin` still forward unchanged, so a refusal seen with this backend
  // comes from what it declares and not from what it can do.
  std::shared_ptr<const ir::capabilities::Capabilities> capabilities() const override {
    auto declared = std::make_shared<ir::capabilities::Capabilities>(*store.capabilities());
    // The levels and the transactions are dropped together, so that the declaration does not list
    // isolation levels for transactions it says it lacks.
    declared->isolation_levels.clear();
    declared->transactions.reset();
    return declared;
  }
  std::expected<std::unique_ptr<ir::fragment::RowStream>, ir::fragment::BackendError> execute(
      const ir::fragment::Fragment& fragment, std::vector<ir::fragment::InputBatch> inputs,
      const ir::exec::ExecContext& context, ir::fragment::Transaction* transaction) const override {
    return store.execute(fragment, std::move(inputs), context, transaction);
  }
  std::expected<std::unique_ptr<ir::fragment::Transaction>, ir::fragment::BackendError> begin(
      ir::capabilities::IsolationLevel level) const override {
    return store.begin(level);
  }
};

// Gives each named set an empty table shaped by the catalog. A set must be declared in the catalog
// under this same `backend`, because the lookup by set and backend is dereferenced without a
// check.
store::MemStore empty_store(const ServiceCatalog& catalog, const std::vector<const char*>& sets, const char* backend) {
  store::Snapshot snap;
  for (const char* s : sets) {
    const ir::source::SourceRef ref{s, {backend}};
    snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)));
  }
  return store::MemStore::from_snapshot(std::move(snap));
}

class WriteTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so the tests may use `engine_`
  // without testing it for null.
  void SetUp() override {
    const ServiceCatalog catalog = write_catalog();
    // The store is kept in a shared pointer as well as given to the engine. The tests can then
    // look at stored rows directly, past policies and response shaping.
    mem_ = std::make_shared<store::MemStore>(
        empty_store(catalog, {"Customers", "Orders", "Lines", "Chain", "Drops"}, "mem"));
    velid_webdata_exec::BackendMap backends;
    // The engine reaches "mem" through this wrapper, while `table` reads `mem_` underneath it. A
    // test that measures `begun` around a request is thus not disturbed by its own looks at the
    // rows.
    counted_ = std::make_shared<testing::CountingStore>(mem_);
    backends.map.emplace(ir::source::BackendId{"mem"}, counted_);
    backends.map.emplace(ir::source::BackendId{"other"},
                         std::make_shared<store::MemStore>(empty_store(catalog, {"Remarks"}, "other")));
    backends.map.emplace(ir::source::BackendId{"bare"},
                         std::make_shared<Bare>(empty_store(catalog, {"Plain"}, "bare")));
    auto e = Engine::try_new(ServiceConfig::make("tavric"), write_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  // Static and free of fixture state, so the worker threads can build requests without sharing
  // anything. A `body` of nullopt means a request with no body, which is not the same as an empty
  // object.
  static Request request(Method method, std::string_view target, std::optional<std::string> body,
                         std::optional<std::string> prefer = std::nullopt) {
    return testing::json_request(method, target, std::move(body), std::move(prefer));
  }

  Response handle(const Request& r) {
    Response out;
    // The coroutine captures `out` and `r` by reference, and the closure itself is a temporary
    // that lives until the end of this statement. Both hold because block_on runs the task to its
    // end before it returns; starting the task and leaving it would let it use dead objects.
    rt_.block_on([&]() -> Task<void> {
      out = engine_->handle(r);
      co_return;
    }());
    return out;
  }
  Response post(std::string_view target, std::string body, std::optional<std::string> prefer = std::nullopt) {
    return handle(request(Method::Post, target, std::move(body), std::move(prefer)));
  }

  // Prints the rows of a "mem" set as one string: each value followed by a comma, each row closed
  // by a semicolon, text in single quotes and null as null. A drop 3 with text gives "3,'kept',;"
  // and an empty set gives "". Rows come in the store's own order.
  std::string table(const char* set) const {
    std::string out;
    for (const auto& row : mem_->rows({set, {"mem"}})) {
      for (const auto& v : row) out += ir::value::to_string(v) + ",";
      out += ";";
    }
    return out;
  }

  // A body that is not JSON makes the parser throw, which gtest reports as a failure of the test,
  // so calling this on an empty 204 body fails loudly.
  static nlohmann::json error_of(const Response& r) { return nlohmann::json::parse(r.body)["error"]; }

  Runtime rt_ = Runtime::virtual_time();
  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<testing::CountingStore> counted_;
  std::shared_ptr<const Engine> engine_;
};

// Each request here must be turned away from its method, target, headers or missing body alone.
// None of the addressed orders exists, so a refusal that came only after looking for the row would
// show a different status.
TEST_F(WriteTest, RefusalsBeforeAnyPlanning) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    const char* content_type;
    std::uint16_t status;
    const char* message;
    const char* target_member;
  };
  // A null `message` or `target_member` leaves that part of the answer unchecked. The row for an
  // unknown set, for example, pins the 404 and not its wording.
  const Case cases[] = {
      {Method::Patch, "/Orders(1)?$filter=Id%20eq%201", "application/json", 400, "$filter does not apply to a write",
       "$filter"},
      {Method::Post, "/Orders?$top=1", "application/json", 400, "$top does not apply to a write", "$top"},
      {Method::Patch, "/Orders(1)", "text/plain", 415,
       "Content-Type `text/plain` is not supported: the request body must be application/json", "Content-Type"},
      {Method::Put, "/Orders(1)/Note/$value", "application/json", 415,
       "Content-Type `application/json` is not supported: the request body must be text/plain", "Content-Type"},
      {Method::Put, "/Orders/$each", "application/json", 405, "`$each` is written with PATCH or DELETE", nullptr},
      {Method::Post, "/Orders(1)", "application/json", 400,
       "POST creates an entity in a collection; address the entity set", nullptr},
      {Method::Patch, "/Orders", "application/json", 400, "Patch needs the key of one entity of `Orders`", nullptr},
      {Method::Delete, "/Orders/$count", "application/json", 400, "a count cannot be written", nullptr},
      {Method::Post, "/Orders", "application/json", 400, "a POST needs an entity in its body", nullptr},
      {Method::Post, "/Nowhere", "application/json", 404, nullptr, nullptr},
      {Method::Delete, "/Orders(1)?$id=tavric/Orders(1)", "application/json", 400,
       "$id applies to a reference (`.../$ref?$id=`)", "$id"},
      {Method::Delete, "/Orders(1)/$ref?$id=a&$id=b", "application/json", 400, "$id is given more than once", "$id"},
      {Method::Patch, "/Orders(1)?$id=tavric/Orders(1)", "application/json", 400, nullptr, "$id"},
  };
  for (const auto& c : cases) {
    // The body is "{}" except for a POST to exactly "/Orders", which gets none so as to reach the
    // missing-entity refusal. "/Orders?$top=1" is a different string and keeps its body, so the
    // query option is what gets refused there.
    Request r =
        request(c.method, c.target,
                c.method == Method::Post && std::string_view(c.target) == "/Orders" ? std::nullopt
                                                                                    : std::optional<std::string>("{}"));
    r.content_type = c.content_type;
    const Response resp = handle(r);
    EXPECT_EQ(resp.status, c.status) << c.target << " " << resp.body;
    const auto e = error_of(resp);
    if (c.message != nullptr) EXPECT_EQ(e["message"], c.message) << c.target;
    if (c.target_member != nullptr) EXPECT_EQ(e["target"], c.target_member) << c.target;
    // A 405 has to tell the client which methods would work. For `$each` these are PATCH and
    // DELETE, and PUT, the method just refused, must not be among them.
    if (c.status == 405) {
      const auto allow = resp.header("Allow");
      ASSERT_TRUE(allow);
      EXPECT_NE(allow->find("PATCH"), std::string_view::npos);
      EXPECT_NE(allow->find("DELETE"), std::string_view::npos);
      EXPECT_EQ(allow->find("PUT"), std::string_view::npos);
    }
  }
  EXPECT_EQ(table("Orders"), "");
}

// Unlike the options refused in the previous test, `$select` is allowed on a write because it
// shapes the returned entity. The content type is matched without regard to case, and its charset
// parameter is tolerated.
TEST_F(WriteTest, SelectPassesAndMixedCaseJsonWithCharsetIsAccepted) {
  // Order 1 does not exist, so this patch need not succeed. Any status but 400 shows that the
  // option itself was not refused.
  Request patch = request(Method::Patch, "/Orders(1)?$select=Note", "{}");
  EXPECT_NE(handle(patch).status, 400);
  Request r = request(Method::Post, "/Customers?$select=Name", R"j({"Id":1,"Name":"Ann"})j");
  r.content_type = "Application/JSON; charset=utf-8";
  const Response shaped = handle(r);
  ASSERT_EQ(shaped.status, 201) << shaped.body;
  const auto body = nlohmann::json::parse(shaped.body);
  EXPECT_EQ(body["Name"], "Ann");
  // The key is returned although `$select` names only Name, while Initial, which was not selected,
  // is left out altogether instead of being sent as null.
  EXPECT_EQ(body["Id"], 1);
  EXPECT_FALSE(body.contains("Initial"));
  // An unknown name in `$select` has to be found before the insert runs. Otherwise customer 2
  // would be stored although the client was told 400, and the table check below would show a
  // second row.
  const Response unknown = post("/Customers?$select=Nope", R"j({"Id":2})j");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(table("Customers"), "1,'Ann',null,null,null,null,null,;");
}

TEST(PreferReturn, FirstRecognisedItemWins) {
  struct Case {
    std::optional<std::string> prefer;
    std::optional<Return> expected;
  };
  // Items that are not understood are passed over and do not end the search. In
  // "return=everything, return=minimal" the first value is unknown, so the second decides. The
  // name and value are matched in any case, with spaces around the equals sign and with quotes.
  // Without a usable item the result is nullopt, which leaves the default to the caller.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"odata.maxpagesize=5, RETURN = \"Representation\"", Return::Representation},
      {"return=everything, return=minimal", Return::Minimal},
      {"respond-async", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prefer_return(c.prefer), c.expected) << c.prefer.value_or("-");
}

TEST_F(WriteTest, MinimalAndRepresentationResponses) {
  // A 204 has no body, so the headers are the client's way to learn which entity was made.
  // Location and OData-EntityId must both carry the address, here with key 7 under the service
  // root.
  const Response minimal = post("/Customers", R"j({"Id":7,"Name":"Ann"})j", "return=minimal");
  ASSERT_EQ(minimal.status, 204) << minimal.body;
  EXPECT_TRUE(minimal.body.empty());
  EXPECT_EQ(minimal.header("Location"), "tavric/Customers(7)");
  EXPECT_EQ(minimal.header("OData-EntityId"), minimal.header("Location"));
  EXPECT_EQ(minimal.header("Preference-Applied"), "return=minimal");

  // With no preference a create answers 201 and the full entity. The apostrophe in the name must
  // come back as sent, and properties the body left out are present as null.
  const Response full = post("/Customers", R"j({"Id":8,"Name":"O'Neil"})j");
  ASSERT_EQ(full.status, 201) << full.body;
  // Guards the two indexed reads that follow. They pin the position of the first two headers as
  // well as their presence, so a header added in front of them breaks this test.
  ASSERT_GE(full.headers.size(), 4U);
  EXPECT_EQ(full.headers[0].first, "Content-Type");
  EXPECT_EQ(full.headers[1].first, "OData-Version");
  EXPECT_EQ(full.header("Location"), "tavric/Customers(8)");
  EXPECT_EQ(full.header("OData-EntityId"), "tavric/Customers(8)");
  const auto body = nlohmann::json::parse(full.body);
  EXPECT_EQ(body["Name"], "O'Neil");
  EXPECT_EQ(body["Id"], 8);
  EXPECT_TRUE(body["Initial"].is_null());
}

TEST_F(WriteTest, AClientThatKeepsNoCacheCreatesWithoutTheEntityUnlessItAsks) {
  struct Case {
    const char* prefer;
    std::uint16_t status;
    std::optional<std::string> applied;
  };
  // The cache strategy changes only the default. Alone, "none" gives 204 and is echoed as the
  // applied preference; an explicit return=representation beats it and is echoed instead;
  // "refetch" changes nothing, so no Preference-Applied is sent.
  const Case cases[] = {
      {"velid.cacheSyncStrategy=none", 204, "velid.cacheSyncStrategy=none"},
      {"velid.cacheSyncStrategy=none, return=representation", 201, "return=representation"},
      {"velid.cacheSyncStrategy=refetch", 201, std::nullopt},
  };
  std::int64_t id = 20;
  for (const auto& c : cases) {
    // The id goes up before it is used, giving keys 21, 22 and 23. The cases share one store, and
    // a repeated key would be answered 409 instead of the status under test.
    const std::string key = std::to_string(++id);
    const Response out = post("/Customers", R"({"Id":)" + key + R"(,"Name":"Ann"})", c.prefer);
    ASSERT_EQ(out.status, c.status) << c.prefer << ": " << out.body;
    EXPECT_EQ(out.body.empty(), c.status == 204) << c.prefer;
    EXPECT_EQ(out.header("Location"), "tavric/Customers(" + key + ")") << c.prefer;
    const auto applied = out.header("Preference-Applied");
    EXPECT_EQ(applied ? std::optional<std::string>(*applied) : std::nullopt, c.applied) << c.prefer;
  }
}

// The create succeeds even though its result may not be read. The answer then confirms the key,
// sends null for the withheld Text and names it in the hidden annotation, so the client can tell a
// withheld value from a stored null. The table shows that the text itself was kept.
TEST_F(WriteTest, AWriterWhoMayNotReadGetsTheKeyOnly) {
  const Response r = post("/Drops", R"j({"Id":3,"Text":"kept"})j");
  ASSERT_EQ(r.status, 201) << r.body;
  const auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["Id"], 3);
  EXPECT_TRUE(body["Text"].is_null());
  EXPECT_EQ(body["@VelidData.Hidden"], nlohmann::json::array({"Text"}));
  EXPECT_EQ(r.header("Location"), "tavric/Drops(3)");
  EXPECT_EQ(table("Drops"), "3,'kept',;");
}

TEST_F(WriteTest, RefusedValuesAreReportedTogether) {
  const Response one = post("/Customers", R"j({"Id":1,"Initial":"ab"})j");
  ASSERT_EQ(one.status, 400) << one.body;
  auto e = error_of(one);
  EXPECT_EQ(e["code"], "ValidationFailed");
  // With a single refusal the top-level message is that refusal's own text. With several it
  // becomes a count, "3 values were refused", and the texts are found in `details`.
  EXPECT_EQ(e["message"], "Initial must be at most 1 character");
  ASSERT_EQ(e["details"].size(), 1U);
  EXPECT_EQ(e["details"][0]["target"], "Initial");

  const Response three = post("/Customers", R"j({"Id":1,"Name":5,"Initial":"ab","Stamp":"now"})j");
  ASSERT_EQ(three.status, 400) << three.body;
  e = error_of(three);
  EXPECT_EQ(e["message"], "3 values were refused");
  ASSERT_EQ(e["details"].size(), 3U);
  // Details are not in body order: the body gives Initial before Stamp, yet Stamp's ReadOnly entry
  // comes before Initial's TooLong. Clients should find an entry by its `target`; this test fixes
  // the order so that a change to it is noticed.
  EXPECT_EQ(e["details"][0]["code"], "Type");
  EXPECT_EQ(e["details"][0]["target"], "Name");
  EXPECT_EQ(e["details"][0]["params"]["type"], "Edm.String");
  EXPECT_EQ(e["details"][1]["code"], "ReadOnly");
  EXPECT_EQ(e["details"][1]["message"], "Stamp cannot be written: its value is computed by the server");
  EXPECT_EQ(e["details"][2]["code"], "TooLong");
  // Reporting several refusals together must not let the good part of the body through, so Id 1 is
  // not stored and can be used again in the second request.
  EXPECT_EQ(table("Customers"), "");
}

// A property's label is trimmed of white space in what the user reads; a blank one gives way to the name.
TEST(FieldText, TheLabelIsTrimmedAndABlankOneGivesWayToTheName) {
  namespace messages = velid_webdata_rewrite::messages;
  // The texts depend on the set's description alone, so no engine or store is built here and the
  // set needs no key.
  EntitySet set = EntitySet::make("Books", {"mem"});
  set.properties = {Property::make("Title", EdmType::string()), Property::make("Code", EdmType::string())};
  set.properties[0].label = " Book title\t";
  set.properties[1].label = " \t ";
  EXPECT_EQ(field_text(set, "Title", messages::Required{}), "Book title is required");
  EXPECT_EQ(property_label(set, "Title"), "Book title");
  EXPECT_EQ(field_text(set, "Code", messages::MaxLength{1}), "Code must be at most 1 character");
  EXPECT_EQ(field_text(set, "Code", messages::NotWritable{"it is locked"}), "Code cannot be written: it is locked");
}

TEST_F(WriteTest, ValueChecksAndHashes) {
  // A multi-byte letter is one character.
  EXPECT_EQ(post("/Customers", R"j({"Id":1,"Initial":"é"})j", "return=minimal").status, 204);
  // A value over the size limit is answered 413 and not the 400 used for a text that is too long,
  // so the two limits must stay separate checks. Five characters are sent against a limit of 4;
  // the four in the next request pass.
  const Response big = post("/Customers", R"j({"Id":2,"Photo":"12345"})j");
  EXPECT_EQ(big.status, 413) << big.body;
  EXPECT_EQ(error_of(big)["target"], "Photo");
  EXPECT_EQ(post("/Customers", R"j({"Id":3,"Photo":"abcd"})j", "return=minimal").status, 204);

  const Response hashed = post("/Customers", R"j({"Id":4,"Pin":"1234"})j");
  ASSERT_EQ(hashed.status, 201) << hashed.body;
  const auto digest = velid_webdata_catalog::facts::hash_hex(std::string_view("1234"), "SHA-256");
  ASSERT_TRUE(digest);
  EXPECT_NE(table("Customers").find(*digest), std::string::npos);
  // The search includes the quotes that printing puts around text. The hexadecimal digest could by
  // chance contain 1234, but a stored plain value would appear as the whole quoted string.
  EXPECT_EQ(table("Customers").find("'1234'"), std::string::npos);

  // A hash the server cannot compute has to refuse the write. Storing the text unhashed would put
  // a secret in the table, which the search below rules out; "secret" cannot turn up in a
  // hexadecimal digest, so that search needs no quotes.
  const Response weak = post("/Customers", R"j({"Id":5,"Code":"secret"})j");
  EXPECT_EQ(weak.status, 501) << weak.body;
  EXPECT_EQ(error_of(weak)["target"], "Code");
  EXPECT_EQ(table("Customers").find("secret"), std::string::npos);
  // A computed value equal to its default (none) is harmless.
  EXPECT_EQ(post("/Customers", R"j({"Id":6,"Stamp":null})j", "return=minimal").status, 204);
}

TEST_F(WriteTest, OwnershipOfNewOrders) {
  // The body names no owner, and the stored row shows 42 in the OwnerId column: a new order is
  // given to its caller without being asked.
  ASSERT_EQ(post("/Orders", R"j({"Id":1})j", "return=minimal").status, 204);
  EXPECT_EQ(table("Orders"), "1,null,42,null,;");

  struct Case {
    const char* subject;
    const char* body;
    std::uint16_t status;
    const char* message;
  };
  // The subject is text and has to become an integer that fits OwnerId. White space around it is
  // dropped, so " 42 " stores 42. Other letters, a sign with no digits, two signs, white space
  // alone and a number too large are refused, because no owner can be derived from them. The last
  // row has a usable subject but names somebody else as the owner.
  const Case cases[] = {
      {" 42 ", R"j({"Id":2})j", 204, nullptr},
      {"4x2", R"j({"Id":3})j", 403, "the caller may not insert into `Orders`"},
      {"+", R"j({"Id":3})j", 403, "the caller may not insert into `Orders`"},
      {"+-42", R"j({"Id":3})j", 403, "the caller may not insert into `Orders`"},
      {"-", R"j({"Id":3})j", 403, "the caller may not insert into `Orders`"},
      {" \n", R"j({"Id":3})j", 403, "the caller may not insert into `Orders`"},
      {"99999999999999999999", R"j({"Id":3})j", 403, "the caller may not insert into `Orders`"},
      {"42", R"j({"Id":3,"OwnerId":7})j", 403,
       "a new entity of `Orders` belongs to the caller: `OwnerId` must be the caller's id"},
  };
  for (const auto& c : cases) {
    // The refused rows all use Id 3. That works only while none of them is stored; if one got
    // through, the table comparison after the loop would show it.
    Request r = request(Method::Post, "/Orders", c.body, "return=minimal");
    r.principal->subject = c.subject;
    const Response resp = handle(r);
    EXPECT_EQ(resp.status, c.status) << c.subject << resp.body;
    if (c.message != nullptr) EXPECT_EQ(error_of(resp)["message"], c.message);
  }
  EXPECT_EQ(table("Orders"), "1,null,42,null,;2,null,42,null,;");
  Request anonymous = request(Method::Post, "/Orders", R"j({"Id":4})j");
  // A request without a principal has nobody to own the order, so it is refused like a subject
  // that cannot be read, and does not create a row without an owner.
  anonymous.principal.reset();
  EXPECT_EQ(handle(anonymous).status, 403);
}

TEST_F(WriteTest, DeepInsertIsAtomic) {
  // The lines carry no OrderId, although that column is required and part of their key. It is
  // taken from the parent's Id through the navigation pair, which gives the rows 7,1 and 7,2.
  const Response ok = post("/Orders", R"j({"Id":7,"Lines":[{"No":1,"Qty":5},{"No":2,"Qty":6}]})j");
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(table("Lines"), "7,1,5,;7,2,6,;");
  const std::string before = table("Orders") + table("Lines");

  // Refused while planning: a required value left null.
  const Response null_qty =
      post("/Orders", R"j({"Id":8,"Lines":[{"No":1,"Qty":1},{"No":2,"Qty":2},{"No":3,"Qty":null}]})j");
  EXPECT_EQ(null_qty.status, 400) << null_qty.body;
  // The target gives the path to the value, with indexes counted from zero, so the third line is
  // Lines[2]. A client uses it to mark the right row of a form.
  EXPECT_EQ(error_of(null_qty)["details"][0]["target"], "Lines[2]/Qty");
  // Refused while running: the third line repeats a key the store holds.
  const Response dup = post("/Orders", R"j({"Id":9,"Lines":[{"No":1,"Qty":1},{"No":2,"Qty":2},{"No":2,"Qty":3}]})j");
  EXPECT_GE(dup.status, 400) << dup.body;
  // Order 9 and its first two lines are valid by themselves. Comparing both tables with the
  // earlier picture shows that they were undone when the last line failed, and that order 8 left
  // nothing either.
  EXPECT_EQ(table("Orders") + table("Lines"), before);
}

TEST_F(WriteTest, NestedRowsAlikeAreInsertedByOneMember) {
  struct Case {
    const char* body;
    bool read_first;
    // For three lines the count is 3 when they go in as one insert: the order, the lines together,
    // the reread. With `read_first` set each line is a member of its own, so it is 5. A single
    // line also gives 3, but it has nothing to be joined with, so `multi` stays 0.
    std::size_t members;  // the order's insert, the lines', and the reread that shows them
    std::size_t multi;
  };
  const Case cases[] = {
      {R"j({"Id":7,"Lines":[{"No":1,"Qty":5},{"No":2,"Qty":6},{"No":3,"Qty":7}]})j", false, 3, 1},
      {R"j({"Id":7,"Lines":[{"No":1,"Qty":5},{"No":2,"Qty":6},{"No":3,"Qty":7}]})j", true, 5, 0},
      // The checked rows hold the set's properties in its order, whatever the body's.
      {R"j({"Id":7,"Lines":[{"No":1,"Qty":5},{"Qty":6,"No":2}]})j", false, 3, 1},
      {R"j({"Id":7,"Lines":[{"No":1,"Qty":5}]})j", false, 3, 0},
  };
  for (const Case& c : cases) {
    // Each case fills a new group and only plans it. Nothing reaches the store, which is why the
    // same order 7 can be planned four times and then really be posted after the loop.
    WriteGroup group;
    auto planned = plan_write_into(*engine_, request(Method::Post, "/Orders", c.body), group, c.read_first);
    ASSERT_TRUE(planned) << c.body << " " << planned.error().message();
    EXPECT_EQ(group.members.size(), c.members) << c.body;
    EXPECT_EQ(group.keyed_members.size(), c.multi) << c.body;
  }
  ASSERT_EQ(post("/Orders", cases[0].body, "return=minimal").status, 204);
  EXPECT_EQ(table("Lines"), "7,1,5,;7,2,6,;7,3,7,;");
  // The one member fails on a key the store holds: planned again line by
  // line, once, and the line at fault is named; there is no third try.
  const std::string before = table("Orders") + table("Lines");
  // Earlier requests in this test have already begun transactions, so the difference is measured
  // and not the total. Two are expected: the joined attempt that fails, and the one planned line
  // by line.
  const int begun = counted_->begun;
  const Response dup = post("/Orders", R"j({"Id":8,"Lines":[{"No":1,"Qty":1},{"No":1,"Qty":3}]})j");
  EXPECT_EQ(dup.status, 409) << dup.body;
  EXPECT_EQ(counted_->begun - begun, 2);
  // A failed joined insert cannot tell which of its rows was at fault. The second attempt exists
  // to find that out, and names the second line, whose No repeats that of the first.
  EXPECT_EQ(error_of(dup)["target"], "Lines[1]") << dup.body;
  EXPECT_EQ(table("Orders") + table("Lines"), before);
}

TEST_F(WriteTest, GroupsHeldToOneAtomicBackend) {
  // The refusal points at Remarks[0], the write that does not fit the group, and not at the order.
  // Nothing may run first, since what one backend had committed could not be undone by the other;
  // the last check of this test confirms that Orders is empty.
  const Response apart = post("/Orders", R"j({"Id":1,"Remarks":[{"No":1}]})j");
  EXPECT_EQ(apart.status, 501) << apart.body;
  EXPECT_EQ(error_of(apart)["message"],
            "the writes to `Orders` and `Remarks` are stored apart; an atomic group cannot span them");
  EXPECT_EQ(error_of(apart)["target"], "Remarks[0]");

  // One write is atomic without a transaction, so the same backend accepts it. With one kid the
  // body becomes two writes, and only then is the missing transaction support a reason to refuse.
  EXPECT_EQ(post("/Plain", R"j({"Id":1})j", "return=minimal").status, 204);
  const Response bare = post("/Plain", R"j({"Id":2,"Kids":[{"Id":3}]})j");
  EXPECT_EQ(bare.status, 501) << bare.body;
  EXPECT_NE(error_of(bare)["message"].get<std::string>().find("a group of 2 writes"), std::string::npos);
  EXPECT_EQ(table("Orders"), "");
}

TEST_F(WriteTest, EveryScanOfAWriteIsHeldToTheCallersRights) {
  const policy::Context context = engine::context_of(request(Method::Post, "/Orders", "{}"));
  // Adds a bare scan of a "mem" set and returns its id. Tests look the node up again by this id
  // afterwards, because a restriction shows as a different kind of node under the same id.
  const auto scan_of = [](ir::plan::Plan& plan, const char* set) {
    auto id = plan.add(ir::plan::node::Scan{ir::source::SourceRef{set, {"mem"}}});
    EXPECT_TRUE(id);
    return id.value_or(ir::id::PlanId{});
  };
  // Another set's scan is held to the caller's read decision: Drops may not be read.
  ir::plan::Plan other;
  const auto drops = scan_of(other, "Drops");
  // The operation passed is the one on the written set, Orders. A scan of any other set counts as
  // a read whatever that operation is, so Drops is refused although the statement as a whole is an
  // update.
  const auto refused = restrict_scans(*engine_, other, drops, "Orders", policy::Operation::Update, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 403);
  EXPECT_EQ(refused.error().message(), "the caller may not read `Drops`");
  // The written set's scan is held to the write decision, which ignores the read lock.
  ir::plan::Plan own;
  const auto written = scan_of(own, "Drops");
  ASSERT_TRUE(restrict_scans(*engine_, own, written, "Drops", policy::Operation::Add, context));
  // Still a plain scan: the decision for adding to Drops brings no row condition, so there is
  // nothing to filter by.
  EXPECT_NE(own.node(written).get<ir::plan::node::Scan>(), nullptr);
  // Orders rows are the caller's own, read or written; a scan of an unpoliced set stays as it is.
  for (const auto op : {policy::Operation::Update, policy::Operation::Fetch}) {
    ir::plan::Plan plan;
    const auto orders = scan_of(plan, "Orders");
    const auto customers = scan_of(plan, "Customers");
    // The union gives both scans one common root. The restriction starts from the root it is
    // handed, so this shows that it reaches several scans below and treats each by its own set.
    auto joined = plan.add(ir::plan::node::Union{{orders, customers}});
    ASSERT_TRUE(joined);
    ASSERT_TRUE(restrict_scans(*engine_, plan, *joined, "Orders", op, context));
    // The node found under the old id is now a filter, so whatever referred to the Orders scan
    // reads the caller's rows without being rewritten. Customers has no policy and keeps its scan.
    EXPECT_NE(plan.node(orders).get<ir::plan::node::Filter>(), nullptr);
    EXPECT_NE(plan.node(customers).get<ir::plan::node::Scan>(), nullptr);
  }
}

TEST_F(WriteTest, BodiesOfNestedEntitiesAndBindings) {
  // A bind names an entity that is there.
  const Response dangling = post("/Orders", R"j({"Id":1,"CustomerID":5,"Customer@odata.bind":"Customers(5)"})j");
  EXPECT_EQ(dangling.status, 400) << dangling.body;
  EXPECT_EQ(error_of(dangling)["message"], "`Customers(5)` names no entity of `Customers`");
  EXPECT_EQ(error_of(dangling)["target"], "Customer@odata.bind");
  // Creating customer 5 is the only difference between the refused request and the one that
  // follows, so the bind's existence check is what decided the first. Giving CustomerID as well as
  // the bind is accepted as long as both say 5.
  ASSERT_EQ(post("/Customers", R"j({"Id":5})j", "return=minimal").status, 204);
  const Response bound = post("/Orders", R"j({"Id":1,"CustomerID":5,"Customer@odata.bind":"Customers(5)"})j");
  EXPECT_EQ(bound.status, 201) << bound.body;
  const Response twice =
      post("/Orders", R"j({"Id":2,"CustomerID":5,"Customer@odata.bind":"http://h/s/Customers(6)?x"})j");
  // The bind is a full address with a host, a path and a query, and is still read as customer 6.
  // That contradicts the 5 in the same body. Customer 6 does not exist either, but the conflict is
  // what gets reported.
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(error_of(twice)["message"],
            "`CustomerID` is given twice with different values (once through `@odata.bind`)");
  // The bind's check reads Drops, which the caller may not read: Drops' read refusal, nothing written.
  const Response unreadable = post("/Orders", R"j({"Id":3,"Drop@odata.bind":"Drops(3)"})j");
  EXPECT_EQ(unreadable.status, 403) << unreadable.body;
  EXPECT_EQ(error_of(unreadable)["message"], "the caller may not read `Drops`");
  // Of the four orders posted above, only the one whose bind agreed and could be checked is there.
  // Order 3 was refused before its own row was written.
  EXPECT_EQ(table("Orders"), "1,5,42,null,;");
  const Response chain = post("/Chain", R"j({"Id":1,"Next":{"Id":2,"Next":{"Id":3}}})j", "return=minimal");
  EXPECT_EQ(chain.status, 204) << chain.body;
  // Each level hands its key to the next one down: 1 has no parent, 2 points to 1 and 3 points to
  // 2. The inserts must be planned from the outside in for these values to be known.
  EXPECT_EQ(table("Chain"), "1,null,;2,1,;3,2,;");
}

TEST_F(WriteTest, ABodyThatGivesAMemberTwiceIsRefusedAndWritesNothing) {
  ASSERT_EQ(post("/Customers", R"j({"Id":5})j", "return=minimal").status, 204);
  // Order 1 has to exist with a note and a line, so that the PATCH and PUT cases address a real
  // row. Otherwise they could be refused because the order is absent and prove nothing about the
  // repeated member.
  const Response stored = post("/Orders", R"j({"Id":1,"Note":"kept","Lines":[{"No":1,"Qty":5}]})j");
  ASSERT_EQ(stored.status, 201) << stored.body;
  const std::string before = table("Customers") + table("Orders") + table("Lines");
  struct Case {
    Method method;
    const char* target;
    const char* body;
    const char* member;  // the error's target
  };
  // Repeats are refused even when the values agree, as with Id 2 given twice or the same bind
  // twice. Names are compared after JSON escapes are decoded, so a name with one letter written as
  // an escape still counts as a repeat. Nested objects are checked too, including those inside a
  // delta, and each is reported with its path.
  const Case cases[] = {
      {Method::Post, "/Orders", R"j({"Id":2,"Note":"a","Note":"b"})j", "Note"},
      {Method::Post, "/Orders", R"j({"Id":2,"Id":2})j", "Id"},
      {Method::Post, "/Orders", R"j({"Id":2,"Lines":[{"No":1,"Qty":1,"Qty":2}]})j", "Lines[0]/Qty"},
      {Method::Post, "/Orders", R"j({"Id":2,"Lines":[{"No":1,"Qty":1},{"No":2,"Qty":1,"Q\u0074y":2}]})j",
       "Lines[1]/Qty"},
      {Method::Post, "/Orders",
       R"j({"Id":2,"Customer@odata.bind":"Customers(5)","Customer@odata.bind":"Customers(5)"})j",
       "Customer@odata.bind"},
      {Method::Patch, "/Orders(1)", R"j({"Note":"a","N\u006fte":"b"})j", "Note"},
      {Method::Put, "/Orders(1)", R"j({"Id":1,"Note":"a","Note":"b"})j", "Note"},
      {Method::Patch, "/Orders(1)", R"j({"Lines@delta":[{"No":1,"Qty":6,"Qty":7}]})j", "Lines@delta[0]/Qty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response r = handle(request(c.method, c.target, c.body));
    // Checked before the fatal assertion on the status, so that a body that was wrongly accepted
    // is also reported for what it wrote.
    EXPECT_EQ(table("Customers") + table("Orders") + table("Lines"), before);
    ASSERT_EQ(r.status, 400) << r.body;
    const auto e = error_of(r);
    // The message names the bare member and the target the whole path. For "Lines[0]/Qty" the cut
    // leaves "Qty". Without a slash rfind returns npos, and adding 1 wraps to 0, so "Note" is kept
    // whole.
    EXPECT_EQ(e["message"], "`" + std::string(c.member).substr(std::string(c.member).rfind('/') + 1) +
                                "` is given more than once in one object of the request body");
    EXPECT_EQ(e["target"], c.member);
  }
  // Names that differ are not one name given twice.
  const Response changed = handle(request(Method::Patch, "/Orders(1)", R"j({"Note":"new","CustomerID":5})j"));
  EXPECT_LT(changed.status, 300) << changed.body;
  EXPECT_EQ(table("Orders"), "1,5,42,'new',;");
}

// Every key is created once; each other creator is told the key is taken.
// A creator whose group met another's commit runs once and is told to send
// the request again (409), as a client then does.
TEST_F(WriteTest, ConcurrentCreatorsOfTheSameKeys) {
  // All eight threads walk through the same 1000 keys, 8000 creates in total. Each key has one
  // winner, which leaves 1000 created and 7000 refused, and the checks at the end demand exactly
  // those sums.
  constexpr int kThreads = 8;
  constexpr int kKeys = 1000;
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread drives its requests with its own runtime, as `rt_` belongs to the test's main
      // thread. The engine and its store are what the threads share and what is being tested.
      Runtime rt = Runtime::virtual_time();
      for (int k = 0; k < kKeys; ++k) {
        const Request r =
            request(Method::Post, "/Customers", R"j({"Id":)j" + std::to_string(k) + "}", "return=minimal");
        Response resp;
        // Two different answers come as 409 and must be told apart by their text. A conflict with
        // another commit is temporary and is sent again; "already has a row" is final and ends the
        // loop. Repeating on the status alone would never finish for a key that is taken.
        do {
          rt.block_on([&]() -> Task<void> {
            resp = engine_->handle(r);
            co_return;
          }());
        } while (resp.status == 409 && resp.body.find("send the request again") != std::string::npos);
        if (resp.status == 204) {
          ++created;
        } else if (resp.status == 409 && resp.body.find("already has a row") != std::string::npos) {
          ++refused;
        } else {
          // Reports the first unexpected answer in full and only counts the others, so a broken
          // build does not produce thousands of messages. The count is checked after the threads
          // are joined.
          if (other++ == 0) ADD_FAILURE() << resp.status << " " << resp.body;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), kKeys);
  EXPECT_EQ(refused.load(), (kThreads - 1) * kKeys);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(mem_->rows({"Customers", {"mem"}}).size(), static_cast<std::size_t>(kKeys));
}

// Writers create and then rename their own customers while readers list the
// set: every read answers whole committed rows (each name one its row was
// given), a reader never sees the set shrink, and every write lands. A write
// that met another is answered 409 "...again" once its own retries are spent
// (back to back here, in virtual time) and is sent again, as a client would.
TEST_F(WriteTest, ReadersBesideWritersSeeOnlyWholeCommittedRows) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kPerWriter = 50;
  constexpr std::size_t kRows = std::size_t{kWriters} * kPerWriter;
  // Counts the writers still at work. Readers use it to decide when their next read may be the
  // last one.
  std::atomic<int> writing{kWriters};
  std::atomic<int> faults{0};
  // The first fault is reported with what it was; the rest only counted.
  auto fault = [&faults](const auto&... parts) {
    if (faults++ != 0) return;
    // The parts are appended with +=, so they have to be text. Callers turn numbers into strings
    // first, because += with an integer would append one character with that code.
    std::string what;
    ((what += parts), ...);
    ADD_FAILURE() << what;
  };
  std::vector<std::thread> threads;
  threads.reserve(kWriters + kReaders);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Runtime rt = Runtime::virtual_time();
      // Sends a request until it gets something other than the "again" conflict, 1000 times at
      // most. If that is not enough the last 409 is returned, and the caller reports it as a
      // fault, so endless contention fails the test and does not hang it.
      auto run = [&](const Request& r) {
        Response out;
        for (int attempt = 0; attempt < 1000; ++attempt) {
          rt.block_on([&]() -> Task<void> {
            out = engine_->handle(r);
            co_return;
          }());
          if (out.status != 409 || out.body.find("again") == std::string::npos) break;
        }
        return out;
      };
      for (int k = 0; k < kPerWriter; ++k) {
        // Writers get separate ranges of keys: writer 2 has 100 to 149. They never compete for the
        // same customer, so any conflict between them comes from sharing the set, and a lasting
        // failure to create or rename is a fault.
        const int key = w * kPerWriter + k;
        const std::string id = std::to_string(key);
        // The name is built from the key, "n" at first and "m" after the rename. A reader can thus
        // tell from one row alone whether its two values belong together.
        const Response made = run(request(Method::Post, "/Customers",
                                          nlohmann::json{{"Id", key}, {"Name", "n" + id}}.dump(), "return=minimal"));
        if (made.status != 204) fault("create ", id, ": ", std::to_string(made.status), " ", made.body);
        const Response renamed = run(request(Method::Patch, std::string("/Customers(").append(id).append(")"),
                                             nlohmann::json{{"Name", "m" + id}}.dump()));
        if (renamed.status >= 300) fault("rename ", id, ": ", std::to_string(renamed.status), " ", renamed.body);
      }
      --writing;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      Runtime rt = Runtime::virtual_time();
      std::size_t seen = 0;
      bool last = false;
      while (!last) {
        // The flag must be taken before the read. If the writers finished between a read and a
        // later test of the counter, the reader would stop with an old list. Taken first, a true
        // flag means that every write was answered before the read began, so all 200 rows must be
        // in it.
        last = writing.load() == 0;  // one more read once every writer is done
        Response out;
        rt.block_on([&]() -> Task<void> {
          out = engine_->handle(request(Method::Get, "/Customers?$select=Id,Name", std::nullopt));
          co_return;
        }());
        if (out.status != 200) {
          fault("read: ", std::to_string(out.status), " ", out.body);
          // A failed read has no `value` list to examine, so the reader stops here; the fault
          // already recorded makes the test fail.
          return;
        }
        const auto rows = nlohmann::json::parse(out.body)["value"];
        if (rows.size() < seen)
          fault("the set shrank from ", std::to_string(seen), " to ", std::to_string(rows.size()));
        // `seen` belongs to one reader. The promise is that successive reads by the same client do
        // not go backwards, and nothing is claimed about how two readers compare.
        seen = rows.size();
        for (const auto& row : rows) {
          const std::string id = std::to_string(row["Id"].get<std::int64_t>());
          const auto name = row["Name"].get<std::string>();
          // Either name is right, since the read may fall before or after the rename. Customer 7
          // read as "n8", or with any other text, would mean that a row was seen half written or
          // mixed up with another.
          if (name != "n" + id && name != "m" + id) fault("row ", id, " read with the name ", name);
        }
      }
      if (seen != kRows) fault("the last read saw ", std::to_string(seen));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  const auto rows = mem_->rows({"Customers", {"mem"}});
  ASSERT_EQ(rows.size(), kRows);
  for (const auto& row : rows) {
    // Once all threads are done only the renamed form is right. The id prints without quotes and
    // the name with them, so the row for key 7 must show 'm7'.
    EXPECT_EQ(ir::value::to_string(row[1]), "'m" + ir::value::to_string(row[0]) + "'");
  }
}

// A JSON string literal of random letters, quotes and a two-byte letter.
std::string random_text(std::mt19937& rng, int max_length) {
  // The pieces are ones that tend to upset quoting and counting: an apostrophe, a quote already
  // escaped for JSON, and a letter that takes two bytes but is one character. Each piece decodes
  // to one character, so the number of pieces is the length that the limit is compared with.
  static const char* const kPieces[] = {"a", "b", "'", "\\\"", "\u00e9", " "};
  std::string out = "\"";
  const int n = std::uniform_int_distribution<int>(0, max_length)(rng);
  for (int i = 0; i < n; ++i) out += kPieces[std::uniform_int_distribution<int>(0, 5)(rng)];
  return out + "\"";
}

// SQLite serves as the reference. Its table repeats the rules under test, a unique non-null key
// and an Initial of at most one character, and it reads its values from the very body sent to the
// engine. After each insert both must agree on whether the row was stored, and at the end on every
// value.
TEST_F(WriteTest, RandomInsertsMatchSqlite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE c (Id INTEGER PRIMARY KEY NOT NULL, Name TEXT, "
                         "Initial TEXT CHECK (Initial IS NULL OR length(Initial) <= 1))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO c (Id, Name, Initial) SELECT ?1, json_extract(?2, '$.Name'), "
                               "json_extract(?2, '$.Initial')",
                               -1, &insert, nullptr),
            SQLITE_OK);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    // With 300 attempts on 41 possible keys, many inserts repeat a key. The run therefore covers
    // duplicates and values that are too long, not just successful inserts.
    const int id = std::uniform_int_distribution<int>(0, 40)(rng);
    std::string body = R"j({"Id":)j" + std::to_string(id);
    // Name is left out of about a third of the bodies and is null in a quarter of the others.
    // Leaving it out and sending null should both end as a stored null. Initial has up to two
    // characters, so some bodies break its limit.
    if (rng() % 3 != 0) body += R"j(,"Name":)j" + (rng() % 4 == 0 ? std::string("null") : random_text(rng, 4));
    if (rng() % 2 != 0) body += R"j(,"Initial":)j" + random_text(rng, 2);
    body += "}";
    const Response r = post("/Customers", body, "return=minimal");
    sqlite3_bind_int(insert, 1, id);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not depend
    // on how long `body` lives.
    sqlite3_bind_text(insert, 2, body.c_str(), -1, SQLITE_TRANSIENT);
    const bool stored = sqlite3_step(insert) == SQLITE_DONE;
    // The statement has to be reset before values can be bound again in the next round, also when
    // the step failed on a constraint. The failure was already noted in `stored`, so the code that
    // the reset returns is not needed.
    sqlite3_reset(insert);
    EXPECT_EQ(r.status == 204, stored) << body << " " << r.status << " " << r.body;
  }
  // Both statements are finalized before the database is closed, because sqlite3_close refuses to
  // close a connection that still has prepared statements.
  sqlite3_finalize(insert);
  std::string expected;
  sqlite3_stmt* all = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT Id, Name, Initial FROM c ORDER BY Id", -1, &all, nullptr), SQLITE_OK);
  while (sqlite3_step(all) == SQLITE_ROW) {
    expected += std::to_string(sqlite3_column_int(all, 0)) + ",";
    for (int c = 1; c <= 2; ++c) {
      const auto* text = sqlite3_column_text(all, c);
      expected += text == nullptr ? "null" : "'" + std::string(reinterpret_cast<const char*>(text)) + "'";
      expected += ",";
    }
    // Stands for Pin, Code, Photo and Stamp, which the random bodies never set and the SQLite
    // table does not have. It must hold one null for each Customers property after Initial.
    expected += "null,null,null,null,;";
  }
  sqlite3_finalize(all);
  sqlite3_close(db);
  std::string got;
  std::vector<store::Row> rows = mem_->rows({"Customers", {"mem"}});
  // The SQLite rows are read in order of Id, so the store's rows are sorted by the same number
  // before they are compared as text.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a[0].as_int64() < b[0].as_int64(); });
  for (const auto& row : rows) {
    // Text is written raw between quotes, just as on the SQLite side. Names holding an apostrophe
    // are then compared byte for byte, with no dependence on how the value printer treats quotes.
    for (const auto& v : row)
      got += v.is_null()                                  ? "null,"
             : v.kind() == ir::value::Value::Kind::String ? "'" + std::string(v.as_string().view()) + "',"
                                                          : ir::value::to_string(v) + ",";
    got += ";";
  }
  EXPECT_EQ(got, expected);
}

TEST_F(WriteTest, RandomBodiesAndHeadersLeaveNoRowWhenRefused) {
  // Both seeds start out as well-formed JSON that touches nested lines, a bind, a delta and the
  // owner column. A few edits keep the bodies close to valid, so many get past the parser and
  // reach the later checks.
  const std::string seeds[] = {
      R"j({"Id":1,"Lines":[{"No":1,"Qty":2}],"Customer@odata.bind":"Customers(1)"})j",
      R"j({"Id":2,"Note":"x","Lines@delta":[{"@removed":{}}],"OwnerId":42})j",
  };
  const char* const types[] = {"application/json", "TEXT/plain", "", "application/json;odata.metadata=full", ";"};
  const char* const prefers[] = {"return=minimal", "return=representation", "return=\"", ",,=", ""};
  std::mt19937 rng(11);
  for (int i = 0; i < 400; ++i) {
    std::string body = seeds[rng() % 2];
    const int edits = std::uniform_int_distribution<int>(0, 3)(rng);
    // Erasing could empty the body, and the remainder by a size of zero taken just below is
    // undefined, so the loop ends when nothing is left.
    for (int k = 0; k < edits && !body.empty(); ++k) {
      const std::size_t at = rng() % body.size();
      switch (rng() % 3) {
        case 0: body.erase(at, 1); break;
        // The literal holds twelve characters, mostly JSON punctuation, and the remainder by 12
        // picks one of them. The two counts must change together, as a larger remainder would read
        // past the text.
        case 1: body.insert(at, 1, "{}[]\",:@9ab\\"[rng() % 12]); break;
        default: body[at] = static_cast<char>(rng() % 256); break;
      }
    }
    // Accepted bodies add rows as the loop goes on, so each request is compared with the count
    // just before it and not with zero.
    const std::size_t before = mem_->rows({"Orders", {"mem"}}).size() + mem_->rows({"Lines", {"mem"}}).size();
    Request r = request(Method::Post, "/Orders", body, prefers[rng() % 5]);
    r.content_type = types[rng() % 5];
    const Response resp = handle(r);
    // However damaged the body or headers are, the fault is the client's and must be answered as
    // such; a 500 would mean that the input got past the checks. The seed is fixed, and the body
    // is printed so that a failure can be repeated.
    EXPECT_NE(resp.status, 500) << body << " " << resp.body;
    const std::size_t after = mem_->rows({"Orders", {"mem"}}).size() + mem_->rows({"Lines", {"mem"}}).size();
    // A refusal must leave the number of orders and lines unchanged, and its own body must be
    // valid JSON even when the request contained broken bytes that the message might quote.
    if (resp.status >= 400) {
      EXPECT_EQ(after, before) << body;
      EXPECT_TRUE(nlohmann::json::accept(resp.body)) << resp.body;
    }
  }
}

// A memory store that declares `declared` in place of what it runs.
class Declared final : public ir::fragment::Backend {
 public:
  // The store is shared with the test, which reads its rows afterwards. The declaration is handed
  // out as given, and nothing compares it with the store.
  Declared(std::shared_ptr<store::MemStore> store, std::shared_ptr<const ir::capabilities::Capabilities> declared)
      : store_(std::move(store)), declared_(std::move(declared)) {}
  std::shared_ptr<const ir::capabilities::Capabilities> capabilities() const override { return declared_; }
  std::expected<std::unique_ptr<ir::fragment::RowStream>, ir::fragment::BackendError> execute(
      const ir::fragment::Fragment& fragment, std::vector<ir::fragment::InputBatch> inputs,
      const ir::exec::ExecContext& context, ir::fragment::Transaction* transaction) const override {
    // Forwards without looking at the declaration, so a write that got this far would really run.
    // An unchanged row in the test below therefore shows that planning stopped it.
    return store_->execute(fragment, std::move(inputs), context, transaction);
  }
  std::expected<std::unique_ptr<ir::fragment::Transaction>, ir::fragment::BackendError> begin(
      ir::capabilities::IsolationLevel level) const override {
    return store_->begin(level);
  }

 private:
  std::shared_ptr<store::MemStore> store_;
  std::shared_ptr<const ir::capabilities::Capabilities> declared_;
};

// A write is planned against what its backend declares it runs: a store
// that takes reads but not that kind of write refuses it before anything
// runs, though it could have run the statement.
TEST(WriteCapabilitiesTest, AWriteItsBackendDoesNotDeclareIsNotImplementedAndWritesNothing) {
  using Flag = bool ir::capabilities::MutationCapabilities::*;
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    // A pointer to a member lets each row name the one flag to switch off, so the same loop body
    // serves insert, update and delete. The other flags stay as the store declares them.
    Flag missing;
    Method method;
    const char* target;
    const char* body;
    const char* named;
  };
  const Case cases[] = {
      {&ir::capabilities::MutationCapabilities::insert, Method::Post, "/Narrow", R"j({"Id":2})j", "mutation.insert"},
      {&ir::capabilities::MutationCapabilities::update, Method::Patch, "/Narrow(1)", R"j({"Note":"y"})j",
       "mutation.update"},
      {&ir::capabilities::MutationCapabilities::delete_, Method::Delete, "/Narrow(1)", nullptr, "mutation.delete"},
  };
  EntitySet narrow = EntitySet::make("Narrow", {"narrow"});
  narrow.properties = {Property::required("Id", EdmType::int64()), Property::make("Note", EdmType::string())};
  narrow.key = {"Id"};
  const ServiceCatalog catalog = ServiceCatalog{}.with(std::move(narrow));
  const ir::source::SourceRef ref{"Narrow", {"narrow"}};
  for (const Case& c : cases) {
    // Each case gets a new store holding row 1 with note 'x'. The update and the delete address
    // that row, so they cannot be refused for want of it, and a write that slipped through would
    // change the printed rows.
    auto mem = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot{}.with_table(
        ref, store::Table::make(*catalog.source(ref)).with_rows({{Value::int64(1), Value::string("x")}}))));
    auto declared = std::make_shared<ir::capabilities::Capabilities>(*mem->capabilities());
    // `mutation` is dereferenced on the next line, so it has to be present. Only one flag inside
    // it is cleared; the store still declares that it takes writes in general.
    ASSERT_TRUE(declared->mutation);
    (*declared->mutation).*c.missing = false;
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"narrow"}, std::make_shared<Declared>(mem, declared));
    auto engine = Engine::try_new(ServiceConfig::make("tavric"), catalog, std::move(backends));
    ASSERT_TRUE(engine) << engine.error().to_string();
    const Response r = testing::run_request(
        **engine, testing::json_request(c.method, c.target,
                                        c.body != nullptr ? std::optional<std::string>(c.body) : std::nullopt));
    EXPECT_EQ(r.status, 501) << c.target << " " << r.body;
    const std::string message = nlohmann::json::parse(r.body)["error"]["message"];
    // The message says both that the backend is the limit and which capability is missing, for
    // example "mutation.update" for the PATCH, so whoever runs the service can see what to change.
    EXPECT_TRUE(message.starts_with("the backend cannot run this write: ")) << message;
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    std::string rows;
    for (const auto& row : mem->rows(ref)) {
      for (const auto& v : row) rows += ir::value::to_string(v) + ",";
      rows += ";";
    }
    EXPECT_EQ(rows, "1,'x',;") << c.target;
  }
}

// Each scan of a write member is held to the caller's rights once: another
// set's by its read decision, the written set's by the decision for that
// write, and neither again when the member is planned.
TEST_F(WriteTest, AWriteMemberHoldsEachScanToTheCallersRightsOnce) {
  const Request r = request(Method::Patch, "/Customers(1)", "{}");
  WriteGroup group;
  PlannedWrite planned;
  // Put together by hand because this test plans single members without going through a request
  // handler. `group`, `planned` and `r` are locals declared before it, so they outlive every use
  // of the planning state below.
  Planning planning{{}, r, engine::context_of(r), group, planned, false, Value::null(), std::nullopt};
  namespace node = ir::plan::node;
  // `written`'s `text` where its key is in the column `column` of the rows of `read`.
  const auto update_by = [](const char* written, const char* key, const char* text, const char* read,
                            const char* column) {
    // The result is an update of one text column to 'x' for the rows whose key is in a column
    // selected from `read`. Using the same set for both gives a scan of the written set inside its
    // own update, the case in which a restriction could be applied twice.
    ir::plan::Plan plan;
    const auto field = [&](const char* name) {
      return plan.expr(ir::expr::Expr(ir::expr::Field{std::nullopt, {SharedStr(name)}})).value();
    };
    const auto scan = plan.add(node::Scan{ir::source::SourceRef{read, {"mem"}}}).value();
    // The subquery is cut down to one column because the IN above it compares against a single
    // value per row.
    const auto keys = plan.add(node::Project{scan, {{SharedStr("k"), field(column)}}}).value();
    const auto in = plan.expr(ir::expr::Expr(ir::expr::In{std::nullopt, field(key),
                                                          ir::expr::InSet::of_sub_plan(ir::expr::SubPlan::make(keys))}))
                        .value();
    const auto note = plan.expr(ir::expr::Expr(ir::expr::Literal{Value::string("x")})).value();
    const auto root = plan.add(node::Update{ir::source::SourceRef{written, {"mem"}},
                                            ir::plan::Selector::of_expr(in),
                                            {{SharedStr(text), note}},
                                            {},
                                            std::nullopt,
                                            ir::plan::Returning::Nothing})
                          .value();
    return std::pair{std::move(plan), root};
  };
  // Customers has no policy; the Orders it reads are the caller's own.
  auto [other, other_root] = update_by("Customers", "Id", "Name", "Orders", "CustomerID");
  auto read = plan_write_member(*engine_, planning, std::move(other), other_root);
  ASSERT_TRUE(read) << read.error().message();
  // Exactly one filter is right. None would let the update depend on other callers' orders, and
  // two would mean that the scan was restricted again when the member was planned.
  EXPECT_EQ(testing::filters_on(*read, "OwnerId"), 1U);
  // Orders updated where its own rows say: held to the update decision.
  auto [own, own_root] = update_by("Orders", "Id", "Note", "Orders", "Id");
  auto written = plan_write_member(*engine_, planning, std::move(own), own_root);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(testing::filters_on(*written, "OwnerId"), 1U);
  // Planning alone restricts nothing: a scan of a policed set stays as built.
  auto [bare, bare_root] = update_by("Customers", "Id", "Name", "Orders", "CustomerID");
  auto unrestricted = plan_member_with(*engine_, std::move(bare), bare_root, nullptr, false);
  ASSERT_TRUE(unrestricted) << unrestricted.error().message();
  // Zero shows that the restriction is a separate step made by `plan_write_member`. Code that
  // calls `plan_member_with` directly has to restrict its scans itself beforehand.
  EXPECT_EQ(testing::filters_on(*unrestricted, "OwnerId"), 0U);
}

// A plan that does not validate is the engine's fault: the client reads the
// generic message, the log the validation errors.
TEST_F(WriteTest, AnInvalidMemberPlanIsAnEngineFault) {
  // The plan can be built with an empty list of assignments; the error is found when the member is
  // planned. The selector is simply true, so the empty list is the one thing wrong with it.
  ir::plan::Plan plan;
  const auto all = plan.expr(ir::expr::Expr(ir::expr::Literal{Value::boolean(true)})).value();
  // An update that sets nothing.
  const auto root = plan.add(ir::plan::node::Update{ir::source::SourceRef{"Customers", {"mem"}},
                                                    ir::plan::Selector::of_expr(all),
                                                    {},
                                                    {},
                                                    std::nullopt,
                                                    ir::plan::Returning::Nothing})
                        .value();
  // The recorder replaces the global log receiver, so it is in place just for the one call being
  // tested, with the filter open to every level so that the entry is not dropped.
  auto recorder = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(recorder, platform::log::Filter(platform::log::Level::trace));
  const auto out = plan_member_with(*engine_, std::move(plan), root, nullptr, false);
  // Restored before any assertion. A fatal one returns from the test at once and would otherwise
  // leave the recorder installed for the tests that run after this one.
  platform::log::testing::reset_global();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().status(), 500);
  // The client gets a fixed sentence without a word about the plan; the cause goes to the log
  // alone.
  EXPECT_EQ(out.error().message(), "the request failed; the server log has the details");
  bool logged = false;
  for (const auto& e : recorder->events()) {
    // Both texts have to be in the same event, so the log entry that announces the invalid plan
    // also carries the reason, that the update sets no fields.
    logged = logged || (e.payload.find("the write lowered to an invalid plan: ") != std::string::npos &&
                        e.payload.find("sets no fields") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace velid_webdata_odata::write
