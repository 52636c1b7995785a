/*
 * Posts actions and write bindings to an engine built over a small in-memory table, then checks
 * both the answer and the rows left behind. A fixture builds a catalog with one entity set, seeds
 * two rows, and shares the store with the engine, so a test can read the table without going
 * through the service. Requests mostly go through a helper that runs them as the service would;
 * one test hands its request to the group handler directly. Most tests walk a table of cases,
 * comparing status, error and stored rows, and in some of them later cases rely on rows that
 * earlier ones wrote.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/odata/testing/in_runtime.h"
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
using velid_webdata_catalog::facts::UniqueRule;
using velid_webdata_catalog::refusal::Method;

// Codes: Code unique with letter case ignored, Name required, Note at most
// 4 characters.
ServiceCatalog actions_catalog() {
  EntitySet codes = EntitySet::make("Codes", {"mem"});
  // The order of the properties is the order of the cells in the seeded rows and in the table text
  // the tests compare. A property added or moved here changes the rows in SetUp and the expected
  // strings, such as 5,'ab1','one',null,; for Id, Code, Name and Note.
  codes.properties = {Property::required("Id", EdmType::int64()), Property::make("Code", EdmType::string()),
                      Property::required("Name", EdmType::string()), Property::make("Note", EdmType::string())};
  codes.key = {"Id"};
  UniqueRule code;
  code.column = "Code";
  codes.writes.unique = {code};
  // The values the bindings set for Note, new and ren, have three characters and fit this limit;
  // toolong has seven and is refused as TooLong.
  codes.writes.max_lengths = {{"Note", 4}};
  // Its own writes: AddCode sets Note; Rename and Drop reach only rows not
  // named two, and Rename sets Note as well.
  namespace binding = velid_webdata_catalog::binding;
  using BK = binding::BindingKind::Kind;
  // Fills what the four bindings share; the criteria and fixed values are set afterwards on the
  // copy it returns. The name is given without the service's prefix, which appears only in the
  // request target.
  const auto routed = [](const char* name, BK kind) {
    binding::OperationBinding b;
    b.name = SharedStr(name);
    b.kind = {kind, false};
    b.portable = true;
    return b;
  };
  binding::OperationBinding add = routed("AddCode", BK::Add);
  // A fixed value wins over what the caller sends: a record with Note zz is stored with Note new.
  add.fixed_values = {{"Note", Value::string("new")}};
  binding::OperationBinding rename = routed("Rename", BK::Update);
  // Row 2 is seeded with the name two, so a Rename of it is refused although its key exists. The
  // refusal has its own message, different from the one for key 9, which no row has.
  rename.filter = "Name ne 'two'";
  rename.fixed_values = {{"Note", Value::string("ren")}};
  binding::OperationBinding drop = routed("Drop", BK::Remove);
  drop.filter = "Name ne 'two'";
  // Recent is a read of the set: a function.
  codes.bindings = {add, rename, drop, routed("Recent", BK::Fetch)};
  return ServiceCatalog{}.with(std::move(codes));
}

// GoogleTest builds a new fixture for each test, so a test starts from the two seeded rows, and
// changes made by one test do not reach another.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ServiceCatalog catalog = actions_catalog();
    // The set name and backend must match those given to EntitySet::make, since the reference is
    // used both to look up the source in the catalog and to place the table in the snapshot.
    const ir::source::SourceRef ref{"Codes", {"mem"}};
    const std::vector<std::vector<Value>> rows = {
        {Value::int64(1), Value::string("ab1"), Value::string("one"), Value::null()},
        {Value::int64(2), Value::string("cd2"), Value::string("two"), Value::null()}};
    // The store is held by the fixture as well as by the backend map, so the table text read by a
    // test shows what the engine really wrote.
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(
        store::Snapshot().with_table(ref, store::Table::make(*catalog.source(ref)).with_rows(rows))));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    // This name is the prefix in targets such as /Codes/tavric.AddCode. Validate and changeKey are
    // called without it, as they are not among the set's bindings.
    auto e = Engine::try_new(ServiceConfig::make("tavric"), actions_catalog(), std::move(backends));
    // A fatal failure leaves SetUp here, before the result is dereferenced.
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  // No body and an empty body are different inputs: Drop is posted with nullopt, while one
  // Validate case sends an empty string. The content type is set in either case.
  Response post(std::string_view target, std::optional<std::string> body,
                std::optional<std::string> prefer = std::nullopt) const {
    Request r = Request::get(target);
    r.method = Method::Post;
    r.body = std::move(body);
    r.content_type = "application/json";
    r.prefer = std::move(prefer);
    return testing::run_request(*engine_, r);
  }

  std::string table() const { return testing::table_text(*mem_, "Codes"); }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

// A function is not run by a POST, not even one that reaches the write
// path without the service front, as a request of an atomicity group does.
TEST_F(ActionsTest, AFunctionPostedInAnAtomicityGroupIsRefused) {
  Request r = Request::get("/Codes/tavric.Recent");
  r.method = Method::Post;
  r.body = "{}";
  r.content_type = "application/json";
  EXPECT_EQ(post("/Codes/tavric.Recent", "{}").status, 405);
  engine::AtomicAnswer answer;
  // The answer is filled through the captured reference, because the call has to run inside the
  // runtime and its result is checked outside it.
  velid_webdata_odata::testing::in_runtime([&] { answer = engine_->handle_atomic({r}); });
  EXPECT_FALSE(answer.committed);
  // Must be fatal, because front() on an empty list is undefined.
  ASSERT_EQ(answer.responses.size(), 1U);
  const Response& refused = answer.responses.front();
  EXPECT_EQ(refused.status, 405) << refused.body;
  EXPECT_EQ(refused.header("Allow"), "GET, OPTIONS");
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"]["message"], "`Recent` is a function: call it with GET");
}

TEST_F(ActionsTest, ValidateChecksARecordAsASaveWouldAndWritesNothing) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    const char* target;
    const char* body;
    std::uint16_t status;
    const char* detail;  // the code of the one detail of a refusal; else the message
  };
  // The cases do not depend on one another, because a passed check stores nothing: Id 3 is
  // accepted in the first case and can be used again in later ones. AB1 clashes with the seeded
  // ab1 when checked as a new entity, but not when entity 1 itself is the target.
  const Case cases[] = {
      {"/Codes/Validate", R"({"Record":{"Id":3,"Code":"xy","Name":"three"}})", 204, nullptr},
      {"/Codes/Validate()", R"({"Record":{"Id":3,"Code":"AB1","Name":"three"}})", 400, "NotUnique"},
      {"/Codes/Validate", R"({"Record":{"Id":3,"Note":"toolong","Name":"x"}})", 400, "TooLong"},
      // A required property the record leaves out: missing in full mode only.
      {"/Codes/Validate", R"({"Record":{"Id":3,"Code":"zz"}})", 400, "Required"},
      {"/Codes/Validate", R"({"Record":{"Id":3,"Code":"zz"},"Mode":"partial"})", 204, nullptr},
      {"/Codes/Validate", R"({"Record":{"Id":3,"Name":"n"},"Mode":null,"@odata.type":"#x"})", 204, nullptr},
      // An entity re-saving its own code, in another letter case; another's code.
      {"/Codes(1)/Validate", R"({"Record":{"Code":"AB1"},"Mode":"partial"})", 204, nullptr},
      {"/Codes(1)/Validate", R"({"Record":{"Code":"CD2"},"Mode":"partial"})", 400, "NotUnique"},
      // Full mode checks the whole replacement: Name would be reset to null.
      {"/Codes(1)/Validate", R"({"Record":{"Code":"AB1"}})", 400, "Required"},
      {"/Codes(9)/Validate", R"({"Record":{}})", 404, "no entity of `Codes` has the requested key"},
      {"/Codes/Validate", "", 400, "`Validate` needs the parameter `Record`"},
      {"/Codes/Validate", R"({"Record":[1]})", 400, "`Record` is a record of the entity set"},
      {"/Codes/Validate", R"({"Record":{},"Mode":1})", 400, "`Mode` is one of full, partial, not 1"},
      {"/Codes/Validate", R"({"Record":{},"Mode":"all"})", 400, R"(`Mode` is one of full, partial, not "all")"},
      {"/Codes/Validate", R"({"Record":{},"Extra":1})", 400,
       "`Extra` is not a parameter of `Validate`; it takes Record, Mode"},
      {"/Codes/Validate", "[1]", 400, "the body of an action is a JSON object of its parameters"},
      {"/Codes/Validate(Mode='full')", R"({"Record":{}})", 400,
       "an action takes its parameters in the body, not the URL (`Validate`)"},
      {"/Codes(1)/DeletePreview()", "{}", 405, "`DeletePreview` is a function: call it with GET"},
      {"/Codes(1)/changeKey", "{}", 400, "`changeKey` needs the parameter `NewKey`"},
  };
  // One text taken before the loop serves for the whole loop, since not even an accepted record
  // may change the table.
  const std::string before = testing::table_text(*mem_, "Codes");
  for (const auto& c : cases) {
    const Response r = post(c.target, std::string(c.body));
    const std::string what = std::string(c.target) + " " + c.body;
    ASSERT_EQ(r.status, c.status) << what << ": " << r.body;
    EXPECT_EQ(testing::table_text(*mem_, "Codes"), before) << what;
    if (c.status == 204) {
      EXPECT_TRUE(r.body.empty()) << what;
      EXPECT_EQ(r.header("OData-Version"), "4.01") << what;
      // A 204 has an empty body, and parsing that as JSON would throw.
      continue;
    }
    const auto error = nlohmann::json::parse(r.body)["error"];
    // A refusal about a property is told by the code of its first detail, such as TooLong; one
    // about the call itself has no details and is told by its message. The contains test must come
    // first: the parsed error is const, and indexing a const JSON object with a missing key is
    // undefined.
    if (c.status == 400 && error.contains("details") && !error["details"].empty()) {
      EXPECT_EQ(error["details"][0]["code"], c.detail) << what << ": " << r.body;
    } else {
      EXPECT_EQ(error["message"], c.detail) << what;
    }
  }
  Request get = Request::get("/Codes/Validate");
  EXPECT_EQ(testing::run_request(*engine_, get).status, 405);
}

TEST_F(ActionsTest, ChangeKeyGivesAnEntityANewKeyAndAnswersIt) {
  const Response moved = post("/Codes(1)/changeKey", R"({"NewKey":{"Id":5}})");
  // Fatal, because the later cases address the entity by its new key 5.
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(nlohmann::json::parse(moved.body)["Id"], 5);
  const std::string after = testing::table_text(*mem_, "Codes");
  EXPECT_NE(after.find("5,'ab1','one',null,;"), std::string::npos) << after;
  // The row must have moved, not been copied: nothing may remain under the old key.
  EXPECT_EQ(after.find("1,'ab1'"), std::string::npos) << after;
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    const char* target;
    const char* body;
    std::uint16_t status;
    // Null here or in the next field leaves that part of the error unchecked, so only the status
    // counts.
    const char* message;
    const char* target_of;  // the error's target, or its one detail's
  };
  // Key 1 is free after the move, so the first case finds no entity. The last asks for key 2,
  // which the other seeded row holds, and gets a conflict instead of overwriting it.
  const Case cases[] = {
      {"/Codes(1)/changeKey", R"({"NewKey":{"Id":6}})", 404, "no entity of `Codes` has the requested key", nullptr},
      {"/Codes(5)/changeKey", R"({"NewKey":{}})", 400, "Id is required: the new key gives every key property",
       "NewKey/Id"},
      {"/Codes(5)/changeKey", R"({"NewKey":{"Id":null}})", 400, "Id is required: the new key gives every key property",
       "NewKey/Id"},
      {"/Codes(5)/changeKey", R"({"NewKey":{"Id":"x"}})", 400, nullptr, "NewKey/Id"},
      {"/Codes(5)/changeKey", R"({"NewKey":{"Code":"x"}})", 400, "`Code` is not a key property of `Codes`",
       "NewKey/Code"},
      {"/Codes(5)/changeKey", R"({"NewKey":3})", 400, "`NewKey` is a record holding every key property of `Codes`",
       "NewKey"},
      {"/Codes/changeKey", R"({"NewKey":{"Id":7}})", 400, nullptr, nullptr},
      {"/Codes(5)/changeKey", R"({"NewKey":{"Id":2}})", 409, nullptr, nullptr},  // entity 2 holds that key
  };
  for (const auto& c : cases) {
    const Response r = post(c.target, std::string(c.body));
    const std::string what = std::string(c.target) + " " + c.body;
    ASSERT_EQ(r.status, c.status) << what << ": " << r.body;
    EXPECT_EQ(testing::table_text(*mem_, "Codes"), after) << what;
    auto error = nlohmann::json::parse(r.body)["error"];
    // When the refusal has a detail, that detail takes the place of the outer error, so one pair
    // of checks serves both shapes. For an empty NewKey the target compared is then NewKey/Id.
    if (error.contains("details") && !error["details"].empty()) error = error["details"][0];
    if (c.message != nullptr) EXPECT_EQ(error["message"], c.message) << what;
    if (c.target_of != nullptr) EXPECT_EQ(error["target"], c.target_of) << what;
  }
  // The same key plans no update and answers the entity.
  const Response same = post("/Codes(5)/changeKey", R"({"NewKey":{"Id":5}})");
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(testing::table_text(*mem_, "Codes"), after);
}

// An add, update or remove binding is the engine's own write of its kind:
// its values are written over the record's, and a row outside its criteria
// is neither changed nor removed.
TEST_F(ActionsTest, AWriteBindingRunsAsTheWriteOfItsKind) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    const char* target;
    const char* body;
    const char* prefer;
    std::uint16_t status;
    const char* message;  // of a refusal
    // Null means the request must leave the table as it was just before that case.
    const char* rows;     // the table after the request
  };
  // The order matters, as the cases share one table. The row added by the first shows in the rows
  // expected after Rename, and the refused preference must leave row 1 in place for the last Drop
  // to remove.
  const Case cases[] = {
      {"/Codes/tavric.AddCode", R"({"Record":{"Id":3,"Code":"ef3","Name":"three","Note":"zz"}})", nullptr, 201, nullptr,
       "1,'ab1','one',null,;2,'cd2','two',null,;3,'ef3','three','new',;"},
      {"/Codes/tavric.AddCode", R"({"Record":[1]})", nullptr, 400, "`Record` is a record of the entity set", nullptr},
      {"/Codes(2)/tavric.Rename", R"({"Record":{"Name":"deux"}})", nullptr, 404,
       "no entity of `Codes` with the requested key meets the criteria of its update binding", nullptr},
      {"/Codes(9)/tavric.Rename", R"({"Record":{"Name":"nine"}})", nullptr, 404,
       "no entity of `Codes` has the requested key", nullptr},
      {"/Codes(1)/tavric.Rename", R"({"Record":{"Name":"uno","Note":"zz"}})", nullptr, 200, nullptr,
       "1,'ab1','uno','ren',;2,'cd2','two',null,;3,'ef3','three','new',;"},
      {"/Codes(2)/tavric.Drop", nullptr, nullptr, 404,
       "no entity of `Codes` with the requested key meets the criteria of its remove binding", nullptr},
      {"/Codes(1)/tavric.Drop", nullptr, "velid.max-affected=many", 400, nullptr, nullptr},
      {"/Codes(1)/tavric.Drop", nullptr, nullptr, 204, nullptr, "2,'cd2','two',null,;3,'ef3','three','new',;"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because some of them do write.
    const std::string before = table();
    // A null pointer must become an absent value; building a std::string from it would be
    // undefined.
    const Response r = post(c.target, c.body != nullptr ? std::optional<std::string>(c.body) : std::nullopt,
                            c.prefer != nullptr ? std::optional<std::string>(c.prefer) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    if (c.message != nullptr) EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], c.message) << c.target;
    EXPECT_EQ(table(), c.rows != nullptr ? std::string(c.rows) : before) << c.target;
  }
  // The updated entity is the answer.
  const Response renamed = post("/Codes(3)/tavric.Rename", R"({"Record":{"Name":"tres"}})");
  // Entity 3 exists only because the first case added it, and its name three meets the criteria of
  // Rename. Note was not sent, so ren in the answer comes from the binding.
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  const auto entity = nlohmann::json::parse(renamed.body);
  EXPECT_EQ(entity["Name"], "tres");
  EXPECT_EQ(entity["Note"], "ren");
}

// An operation called with the method of the other kind is refused naming
// the operation, as a read of it would be, and runs nothing.
TEST_F(ActionsTest, AnOperationCalledWithTheWrongMethodIsRefusedNamingIt) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    Method method;
    const char* target;
    // Compared as a prefix, so GET also matches a header that goes on to list OPTIONS.
    const char* allow;
    const char* message;
    const char* name;
  };
  const Case cases[] = {
      {Method::Patch, "/Codes/Validate", "POST", "`Validate` is an action: call it with POST", "Validate"},
      {Method::Delete, "/Codes(1)/changeKey", "POST", "`changeKey` is an action: call it with POST", "changeKey"},
      {Method::Post, "/Codes(1)/DeletePreview()", "GET", "`DeletePreview` is a function: call it with GET",
       "DeletePreview"},
  };
  const std::string before = table();
  for (const auto& c : cases) {
    Request r = Request::get(c.target);
    // The post helper fixes the method to POST, so these requests are built by hand.
    r.method = c.method;
    r.body = "{}";
    r.content_type = "application/json";
    const Response out = testing::run_request(*engine_, r);
    ASSERT_EQ(out.status, 405) << c.target << ": " << out.body;
    const auto error = nlohmann::json::parse(out.body)["error"];
    EXPECT_EQ(error["message"], c.message) << c.target;
    EXPECT_EQ(error["target"], c.name) << c.target << ": " << out.body;
    // Fatal, because the next line dereferences the header.
    ASSERT_TRUE(out.header("Allow")) << c.target;
    EXPECT_TRUE(out.header("Allow")->starts_with(c.allow)) << c.target << ": " << *out.header("Allow");
  }
  // One comparison after the loop covers the three requests; the DELETE on the path of entity 1,
  // for instance, must not have removed that row.
  EXPECT_EQ(table(), before);
}

}  // namespace
}  // namespace velid_webdata_odata::write
