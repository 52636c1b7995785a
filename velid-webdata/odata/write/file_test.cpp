#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
using velid_webdata_catalog::facts::FileSourceSpec;
using velid_webdata_catalog::refusal::Method;

// Docs keeps three versions of a file, named by Name and Type, its version
// part of the key; Notes keeps one, overwritten in place; Keys keeps one
// whose Pin the caller may write but not read.
ServiceCatalog file_catalog() {
  EntitySet docs = EntitySet::make("Docs", {"mem"});
  Property contents = Property::required("Contents", EdmType::string());
  docs.properties = {Property::required("Name", EdmType::string()), Property::required("Type", EdmType::string()),
                     Property::required("Version", EdmType::of(EdmType::Kind::DateTimeOffset)), contents};
  docs.key = {"Name", "Type", "Version"};
  FileSourceSpec versions;
  versions.type_property = "Type";
  versions.version_property = "Version";
  versions.max_versions = 3;
  versions.rewrite = {"Contents"};
  versions.listing = true;
  docs.file_source = versions;
  EntitySet notes = EntitySet::make("Notes", {"mem"});
  notes.properties = {Property::required("Name", EdmType::string()), Property::make("Contents", EdmType::string())};
  notes.key = {"Name"};
  FileSourceSpec one;
  one.rewrite = {"Contents"};
  notes.file_source = one;
  EntitySet keys = EntitySet::make("Keys", {"mem"});
  keys.properties = {Property::required("Name", EdmType::string()), Property::make("Pin", EdmType::string()),
                     Property::make("Contents", EdmType::string())};
  keys.key = {"Name"};
  keys.file_source = one;
  velid_webdata_rewrite::policy::EntityPolicy unseen_pin;
  velid_webdata_rewrite::policy::FieldPolicy pin;
  pin.read.locked = true;
  unseen_pin.fields.emplace(SharedStr("Pin"), pin);
  return ServiceCatalog{}
      .with(std::move(docs))
      .with(std::move(notes))
      .with(std::move(keys))
      .with_policy("Keys", std::move(unseen_pin));
}

std::chrono::system_clock::time_point second(int s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600 + s));  // 2026-01-01 + s
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ServiceCatalog catalog = file_catalog();
    store::Snapshot snap;
    for (const char* name : {"Docs", "Notes", "Keys"}) {
      const ir::source::SourceRef ref{name, {"mem"}};
      snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)));
    }
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), file_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  Response post(std::string_view target, std::string body, int at = 0) const {
    Request r = Request::get(target);
    r.method = Method::Post;
    r.body = std::move(body);
    r.content_type = "application/json";
    r.now = second(at);
    return testing::run_request(*engine_, r);
  }

  Response save(const char* contents, int at) const {
    return post("/Docs/saveFile",
                std::string(R"({"File":{"Name":"a.txt","Type":"text","Contents":")") + contents + "\"}}", at);
  }

  std::string docs() const { return testing::table_text(*mem_, "Docs"); }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(FileTest, ASaveAddsVersionsBelowTheLimitAndOverwritesTheOldestAtIt) {
  for (int i = 1; i <= 3; ++i) {
    const Response r = save(("v" + std::to_string(i)).c_str(), i);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["Name"], "a.txt");
    EXPECT_FALSE(body.contains("Contents")) << r.body;
    // Cached reads of the set no longer hold.
    EXPECT_EQ(body["@VelidData.InvalidateCache"], true) << r.body;
  }
  const std::string three = docs();
  EXPECT_NE(three.find("'v1'"), std::string::npos) << three;
  ASSERT_EQ(save("v4", 4).status, 200);
  const std::string after = docs();
  EXPECT_EQ(after.find("'v1'"), std::string::npos) << after;
  for (const char* kept : {"'v2'", "'v3'", "'v4'"}) EXPECT_NE(after.find(kept), std::string::npos) << after;
  EXPECT_EQ(mem_->rows({"Docs", {"mem"}}).size(), 3U);
  // One version: the save overwrites the row in place.
  ASSERT_EQ(post("/Notes/saveFile", R"({"File":{"Name":"n","Contents":"x"}})").status, 200);
  ASSERT_EQ(post("/Notes/saveFile", R"({"File":{"Name":"n","Contents":"y"}})").status, 200);
  EXPECT_EQ(testing::table_text(*mem_, "Notes"), "'n','y',;");
}

TEST_F(FileTest, RemovalsAndRenamesTouchOnlyWhatTheyName) {
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(save(("v" + std::to_string(i)).c_str(), i).status, 200);
  const Response one =
      post("/Docs/removeFileVersion", R"({"File":{"Name":"a.txt","Type":"text"},"Version":"2026-01-01T00:00:02Z"})");
  ASSERT_EQ(one.status, 204) << one.body;
  EXPECT_EQ(docs().find("'v2'"), std::string::npos) << docs();
  EXPECT_NE(docs().find("'v1'"), std::string::npos) << docs();
  EXPECT_NE(docs().find("'v3'"), std::string::npos) << docs();
  // A rename moves every version (the name is part of the key: each is put again).
  const Response moved = post("/Docs/renameFile", R"({"File":{"Name":"a.txt","Type":"text"},"NewName":"b.txt"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(nlohmann::json::parse(moved.body)["Name"], "b.txt");
  EXPECT_EQ(nlohmann::json::parse(moved.body)["@VelidData.InvalidateCache"], true) << moved.body;
  EXPECT_EQ(docs().find("'a.txt'"), std::string::npos) << docs();
  EXPECT_EQ(mem_->rows({"Docs", {"mem"}}).size(), 2U);
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    const char* target;
    const char* body;
    std::uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      {"/Docs/renameFile", R"({"File":{"Name":"b.txt","Type":"text"},"NewName":"b.txt"})", 409,
       "destination file already exists"},
      {"/Docs/renameFile", R"({"File":{"Name":"c.txt","Type":"text"},"NewName":"d.txt"})", 404,
       "source file does not exist"},
      {"/Docs/renameFile", R"({"File":{"Name":"b.txt","Type":"text"},"NewName":"e","NewFormat":"x"})", 400,
       "`Docs` stores no property for `NewFormat`"},
      {"/Docs/renameFile", R"({"File":{"Name":"b.txt","Type":"text"},"NewName":"e","NewType":1})", 400,
       "`NewType` is a string"},
      {"/Docs/renameFile", R"({"File":{"Name":"b.txt","Type":"text"},"NewName":""})", 400,
       "`NewName`: Field is required"},
      // The parameters are answered for before the file's identity.
      {"/Docs/renameFile", R"({"File":{"Type":"text"},"NewName":""})", 400, "`NewName`: Field is required"},
      {"/Docs/removeFileVersion", R"({"File":{"Type":"text"},"Version":"soon"})", 400,
       "`Version`: `Version` takes an Edm.DateTimeOffset, not `\"soon\"`"},
      {"/Docs/saveFile", R"({"File":{"Contents":"x"}})", 400, "2 values were refused"},
      {"/Docs/saveFile", R"({"File":{"Name":"z","Type":"t","Contents":""}})", 400,
       "`Contents`: the file has no contents, and the set requires them"},
      {"/Docs/saveFile", R"({"File":3})", 400, "`File` is a record of the entity set"},
      {"/Docs/saveFile", "{}", 400, "`saveFile` needs the parameter `File`"},
      {"/Docs/removeFileVersion", R"({"File":{"Name":"b.txt","Type":"text"}})", 400,
       "`removeFileVersion` needs the parameter `Version`"},
      {"/Notes/removeFileVersion", R"({"File":{"Name":"n"},"Version":"2026-01-01T00:00:02Z"})", 400,
       "'removeFileVersion' API called for DataSource Notes but that DataSource does not specify a "
       "fileVersionField property.  Cannot continue."},
      {"/Docs/removeFile", R"({"File":{"Name":"nothing","Type":"text"}})", 204, nullptr},
  };
  const std::string before = docs();
  for (const auto& c : cases) {
    const Response r = post(c.target, c.body);
    const std::string what = std::string(c.target) + " " + c.body;
    ASSERT_EQ(r.status, c.status) << what << ": " << r.body;
    EXPECT_EQ(docs(), before) << what;
    if (c.message != nullptr) EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], c.message) << what;
  }
  ASSERT_EQ(post("/Docs/removeFile", R"({"File":{"Name":"b.txt","Type":"text"}})").status, 204);
  EXPECT_EQ(docs(), "");
}

// A file action answers with the file's row read back as the caller reads
// it: a field the caller may not read is not in it, whichever write made
// the row, and the request's $expand does not widen it.
TEST_F(FileTest, AFileActionAnswersOnlyWhatTheCallerMayRead) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    const char* target;
    const char* body;
    const char* name;  // the answer's Name
  };
  const Case cases[] = {
      {"/Keys/saveFile", R"({"File":{"Name":"k","Pin":"1234","Contents":"x"}})", "k"},  // an insert
      {"/Keys/saveFile", R"({"File":{"Name":"k","Pin":"1234","Contents":"y"}})", "k"},  // an update in place
      {"/Keys/renameFile", R"({"File":{"Name":"k"},"NewName":"m"})", "m"},              // a delete and insert
  };
  for (const auto& c : cases) {
    const Response r = post(c.target, c.body);
    ASSERT_EQ(r.status, 200) << c.target << " " << c.body << ": " << r.body;
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["Name"], c.name) << r.body;
    EXPECT_EQ(r.body.find("1234"), std::string::npos) << c.target << ": " << r.body;
    EXPECT_FALSE(body.contains("Contents")) << r.body;
  }
  EXPECT_EQ(testing::table_text(*mem_, "Keys"), "'m','1234','y',;");
  // The file's row is what the answer shows; a navigation the set lacks is
  // not asked of it.
  const Response expanded = post("/Docs/saveFile?$expand=Lines", R"({"File":{"Name":"e","Type":"t","Contents":"x"}})");
  ASSERT_EQ(expanded.status, 200) << expanded.body;
  EXPECT_EQ(nlohmann::json::parse(expanded.body)["Name"], "e");
}

// The functions answer from the versions as stored: newest first without
// contents, one version by its stamp, and whether it exists.
TEST_F(FileTest, FileFunctionsListReadAndProbeVersions) {
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(save(("v" + std::to_string(i)).c_str(), i).status, 200);
  const auto get = [&](const std::string& target) { return testing::run_request(*engine_, Request::get(target)); };
  const std::string file = R"(@f&@f={"Name":"a.txt","Type":"text"})";
  const Response listed = get("/Docs/listFileVersions(File=@f)?" + file.substr(3));
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto rows = nlohmann::json::parse(listed.body)["value"];
  ASSERT_EQ(rows.size(), 3U) << listed.body;
  EXPECT_EQ(rows[0]["Version"], "2026-01-01T00:00:03Z") << listed.body;
  EXPECT_EQ(rows[2]["Version"], "2026-01-01T00:00:01Z") << listed.body;
  for (const auto& r : rows) EXPECT_FALSE(r.contains("Contents")) << listed.body;
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    const char* target;
    std::uint16_t status;
    const char* expect;  // the value answered, the version read, or the error's message
  };
  const Case cases[] = {
      {R"(/Docs/hasFileVersion(File=@f,Version=@v)?@f={"Name":"a.txt","Type":"text"}&@v='2026-01-01T00:00:02Z')", 200,
       "true"},
      {R"(/Docs/hasFileVersion(File=@f,Version='2026-01-01T00:00:09Z')?@f={"Name":"a.txt","Type":"text"})", 200,
       "false"},
      // A version the File record names does not narrow the lookup.
      {R"(/Docs/getFileVersion(File=@f,Version="2026-01-01T00:00:02Z")?@f={"Name":"a.txt","Type":"text","Version":"2026-01-01T00:00:03Z"})",
       200, "2026-01-01T00:00:02Z"},
      {R"(/Docs/getFileVersion(File=@f,Version='2026-01-01T00:00:09Z')?@f={"Name":"a.txt","Type":"text"})", 404,
       "`Docs` has no such file version"},
      {R"(/Docs/hasFileVersion(File=@f,Version=@v)?@f={"Name":"a.txt"})", 400, "the parameter alias `@v` has no value"},
      {R"(/Docs/hasFileVersion(File=@f,File=@f,Version='x')?@f={})", 400, "`File` is given more than once"},
      {R"(/Docs/hasFileVersion(File=@f)?@f={"Name":"a.txt"})", 400, "`hasFileVersion` needs the parameter `Version`"},
      {R"(/Docs/listFileVersions(Name=1)?@f={})", 400,
       "`Name` is not a parameter of `listFileVersions`; it takes File"},
      {R"(/Docs/listFileVersions(File)?@f={})", 400, "`File` is not a named parameter (`Name=value`)"},
      // A Version that is no time is answered for before the file's identity.
      {R"(/Docs/hasFileVersion(File=@f,Version='soon')?@f={"Type":"text"})", 400,
       "`Version`: `Version` takes an Edm.DateTimeOffset, not `\"soon\"`"},
  };
  for (const auto& c : cases) {
    const Response r = get(c.target);
    ASSERT_EQ(r.status, c.status) << c.target << ": " << r.body;
    const auto body = nlohmann::json::parse(r.body);
    if (c.status != 200) {
      EXPECT_EQ(body["error"]["message"], c.expect) << c.target;
    } else if (body.contains("value")) {
      EXPECT_EQ(body["value"].dump(), c.expect) << c.target;
    } else {
      EXPECT_EQ(body["Version"], c.expect) << c.target << ": " << r.body;
    }
  }
  // listFiles is a read of the set, where the file source offers listing:
  // the newest version of each file.
  const Response newest = get("/Docs?$select=Name,Version&$filter=Version%20eq%202026-01-01T00:00:03Z");
  const Response files = get("/Docs/Files.listFiles()?$select=Name,Version");
  ASSERT_EQ(files.status, 200) << files.body;
  ASSERT_EQ(nlohmann::json::parse(newest.body)["value"].size(), 1U) << newest.body;
  EXPECT_EQ(nlohmann::json::parse(files.body)["value"], nlohmann::json::parse(newest.body)["value"]) << files.body;
  EXPECT_EQ(get("/Docs/Files.listFiles(x=1)").status, 400);
  EXPECT_EQ(get("/Notes/Files.listFiles()").status, 404);
  // A function is called with GET.
  const Response posted = post("/Docs/hasFileVersion", "{}");
  EXPECT_EQ(posted.status, 405) << posted.body;
  EXPECT_EQ(posted.header("Allow"), "GET, OPTIONS");
}

// The answer of hasFileVersion speaks the version the client asked for.
TEST_F(FileTest, HasFileVersionAnswersInTheNegotiatedVersion) {
  ASSERT_EQ(save("v1", 1).status, 200);
  for (const auto& [max, version] : {std::pair<const char*, const char*>{"4.0", "4.0"}, {"4.01", "4.01"}}) {
    Request r = Request::get(
        R"(/Docs/hasFileVersion(File=@f,Version='2026-01-01T00:00:01Z')?@f={"Name":"a.txt","Type":"text"})");
    r.max_version = max;
    const Response answer = testing::run_request(*engine_, r);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("OData-Version"), version) << max;
    EXPECT_EQ(nlohmann::json::parse(answer.body)["value"], true) << answer.body;
  }
}

// A save planned from the file's rows as they were, run after another save
// added a version: it is refused whole rather than keep a fourth version.
TEST_F(FileTest, ASavePlannedBeforeAnotherSaveLandsIsRefused) {
  ASSERT_EQ(save("v1", 1).status, 200);
  ASSERT_EQ(save("v2", 2).status, 200);
  Request late = Request::get("/Docs/saveFile");
  late.method = Method::Post;
  late.content_type = "application/json";
  late.body = R"({"File":{"Name":"a.txt","Type":"text","Contents":"late"}})";
  late.now = second(5);
  WriteGroup group;
  std::optional<std::expected<PlannedWrite, ODataError>> planned;
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> platform::runtime::Task<void> {
    planned = plan_write_into(*engine_, late, group);
    co_return;
  }());
  ASSERT_TRUE(*planned) << (*planned).error().message();
  ASSERT_EQ(save("v3", 3).status, 200);  // the file now holds its three versions
  std::optional<std::expected<ir::group::GroupResult, ODataError>> result;
  rt.block_on([&]() -> platform::runtime::Task<void> {
    result = run_group(*engine_, group, late);
    co_return;
  }());
  ASSERT_TRUE(*result);
  const Response out = write_response(*engine_, late, group, **planned, **result);
  EXPECT_EQ(out.status, 409) << out.body;
  EXPECT_EQ(nlohmann::json::parse(out.body)["error"]["message"],
            "the file changed while this request was planned; send it again");
  EXPECT_EQ(mem_->rows({"Docs", {"mem"}}).size(), 3U) << docs();
  EXPECT_EQ(docs().find("'late'"), std::string::npos) << docs();
}

// Saves of one file at once: each lands or is refused with a conflict,
// and the file never keeps more versions than its limit.
TEST_F(FileTest, ConcurrentSavesNeverExceedTheLimitOrVanish) {
  constexpr int kThreads = 8;
  std::barrier sync(kThreads);
  std::atomic<int> saved{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      const Response r = save(("t" + std::to_string(t)).c_str(), 10 + t);
      if (r.status == 200) ++saved;
      if (r.status != 200 && r.status != 409) ADD_FAILURE() << r.status << " " << r.body;
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_GE(saved.load(), 1);
  EXPECT_EQ(mem_->rows({"Docs", {"mem"}}).size(), static_cast<std::size_t>(std::min(saved.load(), 3))) << docs();
}

}  // namespace
}  // namespace velid_webdata_odata::write
