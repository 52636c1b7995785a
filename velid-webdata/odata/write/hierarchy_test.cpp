/*
 * Sends updates and deletes to an engine over an in-memory store and checks that rows forming
 * trees through a parent column stay trees. The catalog says how each set marks a root and whether
 * its deletes cascade; the fixture loads matching rows and keeps the store, so a test can compare
 * the response with the table text afterwards. Refused writes are checked for an unchanged table
 * as well as for their status and message. The last test builds its own engine, because it needs
 * an ownership policy and a caller.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
using velid_webdata_catalog::facts::Hierarchy;
using velid_webdata_catalog::refusal::Method;

// Categories form trees over Parent; Folders too, with 0 marking a root,
// and their subtrees cascade, each folder taking the Files it owns. Twice
// cascades over two hierarchies.
ServiceCatalog hierarchy_catalog() {
  EntitySet categories = EntitySet::make("Categories", {"mem"});
  categories.properties = {Property::required("Id", EdmType::int64()), Property::make("Parent", EdmType::int64()),
                           Property::make("Name", EdmType::string())};
  categories.key = {"Id"};
  // With no root value given, a root of this tree is a row whose Parent is null.
  categories.hierarchies = {Hierarchy{"Tree", "Id", "Parent", std::nullopt}};
  // Set-based updates and deletes are both switched on, so the 501 answers to `$each` below come
  // from the hierarchy and not from a set that forbids such writes.
  categories.writes.multi_update = true;
  categories.writes.multi_delete = true;
  EntitySet folders = EntitySet::make("Folders", {"mem"});
  folders.properties = {Property::required("Id", EdmType::int64()), Property::make("Parent", EdmType::int64())};
  folders.key = {"Id"};
  // Here a root holds 0 instead of null, so 0 has to be read as "no parent" and not as the key of
  // a missing folder.
  folders.hierarchies = {Hierarchy{"Tree", "Id", "Parent", Value::int64(0)}};
  // The cascade is named by the hierarchy's parent column. Categories has no such entry, which is
  // why deleting one of its nodes with children is refused.
  folders.writes.cascade = {"Parent"};
  cat::Navigation files_of;
  files_of.name = "Files";
  files_of.target = "Files";
  // Folder.Id pairs with File.FolderId; the cascade follows this pair from each deleted folder to
  // its files.
  files_of.pairs = {{"Id", "FolderId"}};
  folders.navigations = {files_of};
  folders.writes.owned = {"Files"};
  EntitySet files = EntitySet::make("Files", {"mem"});
  files.properties = {Property::required("Id", EdmType::int64()), Property::make("FolderId", EdmType::int64())};
  files.key = {"Id"};
  EntitySet twice = EntitySet::make("Twice", {"mem"});
  twice.properties = {Property::required("Id", EdmType::int64()), Property::make("A", EdmType::int64()),
                      Property::make("B", EdmType::int64())};
  twice.key = {"Id"};
  // Both parent columns are hierarchies and both are listed as cascades, the combination the
  // engine answers with 501 on delete.
  twice.hierarchies = {Hierarchy{"ByA", "Id", "A", std::nullopt}, Hierarchy{"ByB", "Id", "B", std::nullopt}};
  twice.writes.cascade = {"A", "B"};
  return ServiceCatalog{}
      .with(std::move(categories))
      .with(std::move(folders))
      .with(std::move(files))
      .with(std::move(twice));
}

Value i(std::int64_t v) { return Value::int64(v); }

// Each test gets a new fixture, and with it a new store and engine, so writes of one test do not
// reach another.
class HierarchyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The catalog is built here for the table declarations and once more for the engine, which is
    // handed its own.
    const ServiceCatalog catalog = hierarchy_catalog();
    // 1 ─ 2 ─ 3
    //   └ 4 ─ 5
    const std::vector<std::vector<Value>> tree = {{i(1), Value::null(), Value::string("root")},
                                                  {i(2), i(1), Value::string("a")},
                                                  {i(3), i(2), Value::string("b")},
                                                  {i(4), i(1), Value::string("c")},
                                                  {i(5), i(4), Value::string("d")}};
    const ir::source::SourceRef categories{"Categories", {"mem"}};
    const ir::source::SourceRef folders{"Folders", {"mem"}};
    const ir::source::SourceRef files{"Files", {"mem"}};
    const ir::source::SourceRef twice{"Twice", {"mem"}};
    // Folders 1 ─ 2 ─ 4 ─ 5, 1 ─ 3 and 6 alone; file 10 + n in folder n.
    const std::vector<std::vector<Value>> folder_rows = {{i(1), i(0)}, {i(2), i(1)}, {i(3), i(1)},
                                                         {i(4), i(2)}, {i(5), i(4)}, {i(6), i(0)}};
    std::vector<std::vector<Value>> file_rows;
    // Files get the ids 11 to 16, so the last digit of a file's id tells its folder when reading
    // the expected texts.
    for (std::int64_t f = 1; f <= 6; ++f) file_rows.push_back({i(10 + f), i(f)});
    // Cells follow the order in which the catalog lists the properties, since the rows carry no
    // column names.
    store::Snapshot snap =
        store::Snapshot()
            .with_table(categories, store::Table::make(*catalog.source(categories)).with_rows(tree))
            .with_table(folders, store::Table::make(*catalog.source(folders)).with_rows(folder_rows))
            .with_table(files, store::Table::make(*catalog.source(files)).with_rows(file_rows))
            .with_table(twice,
                        store::Table::make(*catalog.source(twice)).with_rows({{i(1), Value::null(), Value::null()}}));
    // The store is shared between the engine's backends and the fixture, which lets a test read
    // the tables directly after a request.
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    velid_webdata_exec::BackendMap backends;
    // The id has to equal the "mem" named by the entity sets and source references, as that is how
    // a set finds its backend.
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), hierarchy_catalog(), std::move(backends));
    // A failed assertion leaves SetUp here, before the empty result would be dereferenced.
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  // Sends one request without a principal or preferences. In these tests a write that succeeds
  // through it answers 204.
  Response send(Method method, std::string_view target, std::optional<std::string> body = std::nullopt) const {
    return testing::send_minimal(*engine_, method, target, std::move(body));
  }

  // Cells end with a comma and rows with a semicolon, as in `2,1,'a',;`.
  std::string table() const { return testing::table_text(*mem_, "Categories"); }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

// The cases share one store and run in order, so later ones depend on earlier moves. After 3 goes
// under 5 and 4 under 2, the tree is 1, 2, 4, 5, 3 in one chain; setting 4's parent to null cuts
// it, leaving 4, 5, 3. The last case would hang 4 under 3 and close that chain into a ring.
TEST_F(HierarchyTest, MovesThatCloseACycleFailAndLeaveTheTree) {
  struct Case {
    const char* target;
    const char* body;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"/Categories(1)", R"({"Parent":3})", 400},  // under its own grandchild
      {"/Categories(2)", R"({"Parent":3})", 400},  // under its own child
      {"/Categories(2)", R"({"Parent":2})", 400},  // its own parent
      {"/Categories(3)", R"({"Parent":5})", 204},  // under an unrelated node
      {"/Categories(4)", R"({"Parent":2})", 204},  // under a sibling
      {"/Categories(4)", R"({"Parent":null})", 204},
      {"/Categories(5)", R"({"Name":"e"})", 204},  // the parent is not written: no check
      {"/Categories(4)", R"({"Parent":3})", 400},  // 3 now sits under 5, which sits under 4
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because the accepted moves change the table.
    const std::string before = table();
    const Response r = send(Method::Patch, c.target, c.body);
    const std::string what = std::string(c.target) + " " + c.body;
    // Stops the test at the first wrong status, since the remaining cases rely on the tree this
    // one leaves.
    ASSERT_EQ(r.status, c.status) << what << ": " << r.body;
    // Accepted moves have no error body to parse; their combined effect is compared once after the
    // loop.
    if (c.status == 204) continue;
    EXPECT_EQ(table(), before) << what;
    const auto error = nlohmann::json::parse(r.body)["error"];
    // Checked before the entries are indexed, and it also shows that one cycle is reported once.
    ASSERT_EQ(error["details"].size(), 1U) << r.body;
    EXPECT_EQ(error["details"][0]["code"], "HierarchyCycle") << what;
    EXPECT_EQ(error["details"][0]["target"], "Parent") << what;
    EXPECT_EQ(error["message"],
              "moving this `Categories` there would make it its own ancestor (`Parent` forms a cycle)");
  }
  // Shows the accepted writes only: 3 under 5, 4 a root, and 5 renamed to 'e' with its parent
  // still 4.
  EXPECT_EQ(table(), "1,null,'root',;2,1,'a',;3,5,'b',;4,null,'c',;5,4,'e',;");
}

// Node 4 has the child 5 and Categories declares no cascade, so the delete conflicts with stored
// rows and answers 409, not 400.
TEST_F(HierarchyTest, ANodeWithChildrenIsNotDeleted) {
  const std::string before = table();
  const Response parent = send(Method::Delete, "/Categories(4)");
  ASSERT_EQ(parent.status, 409) << parent.body;
  EXPECT_EQ(table(), before);
  const auto error = nlohmann::json::parse(parent.body)["error"];
  EXPECT_EQ(error["code"], "ModelIntegrity");
  EXPECT_EQ(error["details"][0]["code"], "HierarchyHasChildren");
  EXPECT_EQ(error["message"],
            "this `Categories` has children; a subtree is not deleted unless the model declares a cascade");
  // Leaves go, and then their parent is a leaf.
  ASSERT_EQ(send(Method::Delete, "/Categories(5)").status, 204);
  ASSERT_EQ(send(Method::Delete, "/Categories(4)").status, 204);
  EXPECT_EQ(table(), "1,null,'root',;2,1,'a',;3,2,'b',;");
}

TEST_F(HierarchyTest, SetBasedWritesAreNotTaken) {
  Response each = send(Method::Patch, "/Categories/$each", R"({"Name":"x"})");
  EXPECT_EQ(each.status, 501) << each.body;
  // The message has to name both the set and the parent column, so the caller can tell which
  // hierarchy stands in the way.
  EXPECT_NE(each.body.find("a set-based write of `Categories`, a hierarchy over `Parent`, is not supported"),
            std::string::npos)
      << each.body;
  each = send(Method::Delete, "/Categories/$each");
  EXPECT_EQ(each.status, 501) << each.body;
  // A move to the root marker plans no cycle check.
  EXPECT_EQ(send(Method::Patch, "/Folders(1)", R"({"Parent":0})").status, 204);
}

// Folder 2 reaches 4 and, through it, 5, so three folders go together with files 12, 14 and 15.
// Folders 1, 3 and 6 lie outside that subtree and stay with their files.
TEST_F(HierarchyTest, ADeleteByKeyTakesACascadingSubtreeWithWhatItsNodesOwn) {
  // The preview runs before the delete and must list the same rows without removing them.
  const Response preview = testing::run_request(*engine_, Request::get("/Folders(2)/DeletePreview()"));
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The JSON library keeps object keys sorted, so the dump can be compared as one string with
  // Count first and Truncated last.
  EXPECT_EQ(nlohmann::json::parse(preview.body)["value"].dump(),
            R"([{"Count":3,"Keys":[{"Id":2},{"Id":4},{"Id":5}],"Refused":null,"Set":"Folders","Truncated":false},)"
            R"({"Count":3,"Keys":[{"Id":12},{"Id":14},{"Id":15}],"Refused":null,"Set":"Files","Truncated":false}])");
  EXPECT_EQ(send(Method::Delete, "/Folders(2)", std::nullopt).status, 204);
  EXPECT_EQ(testing::table_text(*mem_, "Folders"), "1,0,;3,1,;6,0,;");
  EXPECT_EQ(testing::table_text(*mem_, "Files"), "11,1,;13,3,;16,6,;");
  // The bound counts every level, the entity's own row included.
  Request bounded = Request::get("/Folders(1)");
  // Request::get builds a GET, so the method is replaced; the request is built by hand because the
  // send helper takes no preference.
  bounded.method = Method::Delete;
  // Folder 1 now has only folder 3 below it, so the delete would take folders 1 and 3 with files
  // 11 and 13: four rows. A limit of 3 refuses it and leaves the tables alone, while 4 lets it
  // through.
  bounded.prefer = "velid.max-affected=3";
  const Response stale = testing::run_request(*engine_, bounded);
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(testing::table_text(*mem_, "Folders"), "1,0,;3,1,;6,0,;");
  bounded.prefer = "velid.max-affected=4";
  EXPECT_EQ(testing::run_request(*engine_, bounded).status, 204);
  EXPECT_EQ(testing::table_text(*mem_, "Folders"), "6,0,;");
  EXPECT_EQ(testing::table_text(*mem_, "Files"), "16,6,;");

  // The single row has null in both parent columns and thus no children, yet the delete is
  // refused: the declaration decides, not the data.
  const Response two = send(Method::Delete, "/Twice(1)");
  EXPECT_EQ(two.status, 501) << two.body;
  EXPECT_EQ(nlohmann::json::parse(two.body)["error"]["message"],
            "`Twice` declares a cascading delete over more than one hierarchy; one is supported");
  EXPECT_EQ(testing::table_text(*mem_, "Twice"), "1,null,null,;");
}

// Nodes 1 ─ 2 ─ 3 and 1 ─ 4 cascade; the caller (42) owns all but 4.
TEST(HierarchyCascadeTest, ASubtreeWithRowsTheCallerMayNotDeleteStays) {
  // A lambda, because the catalog is needed twice: for the table's declaration and, moved from,
  // for the engine.
  const auto catalog = [] {
    EntitySet nodes = EntitySet::make("Nodes", {"mem"});
    nodes.properties = {Property::required("Id", EdmType::int64()), Property::make("Parent", EdmType::int64()),
                        Property::make("OwnerId", EdmType::int64())};
    nodes.key = {"Id"};
    nodes.hierarchies = {Hierarchy{"Tree", "Id", "Parent", std::nullopt}};
    nodes.writes.cascade = {"Parent"};
    velid_webdata_rewrite::policy::EntityPolicy mine;
    // Rows belong to the caller whose subject matches OwnerId.
    mine.owners = {velid_webdata_rewrite::policy::Ownership{"OwnerId", std::nullopt, {}, false, false}};
    return ServiceCatalog{}.with(std::move(nodes)).with_policy("Nodes", std::move(mine));
  };
  const ServiceCatalog c = catalog();
  const ir::source::SourceRef ref{"Nodes", {"mem"}};
  auto mem = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
      ref,
      store::Table::make(*c.source(ref))
          .with_rows({{i(1), Value::null(), i(42)}, {i(2), i(1), i(42)}, {i(3), i(2), i(42)}, {i(4), i(1), i(7)}}))));
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"}, mem);
  auto engine = Engine::try_new(ServiceConfig::make("tavric"), catalog(), std::move(backends));
  ASSERT_TRUE(engine) << engine.error().to_string();
  // Deletes as caller 42. The subject is text while OwnerId is an int64 column, and the two still
  // have to match.
  const auto del = [&](std::string_view target) {
    Request r = Request::get(target);
    r.method = Method::Delete;
    ir::exec::Principal p;
    p.subject = "42";
    r.principal = p;
    return testing::run_request(**engine, r);
  };
  // The caller owns node 1, but its subtree includes node 4, which belongs to 7, so the whole
  // delete is refused.
  const Response hidden = del("/Nodes(1)");
  ASSERT_EQ(hidden.status, 403) << hidden.body;
  EXPECT_EQ(nlohmann::json::parse(hidden.body)["error"]["message"],
            "the delete would also remove rows the caller cannot see");
  // Nodes 2 and 3 are the caller's own and stay too: a refused cascade is not carried out in part.
  EXPECT_EQ(testing::table_text(*mem, "Nodes"), "1,null,42,;2,1,42,;3,2,42,;4,1,7,;");
  // The subtree of 2 is 2 and 3, both owned by 42, so nothing stands in the way here.
  EXPECT_EQ(del("/Nodes(2)").status, 204);
  EXPECT_EQ(testing::table_text(*mem, "Nodes"), "1,null,42,;4,1,7,;");
}

}  // namespace
}  // namespace velid_webdata_odata::write
