#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <barrier>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
using velid_webdata_catalog::facts::Stamp;
using velid_webdata_catalog::refusal::Method;

// Tagged keeps a version counter that is its ETag; Pairs is keyed by two
// parts.
ServiceCatalog change_key_catalog() {
  EntitySet tagged = EntitySet::make("Tagged", {"mem"});
  tagged.properties = {Property::required("Id", EdmType::int64()), Property::make("Name", EdmType::string()),
                       Property::make("Version", EdmType::int64())};
  tagged.key = {"Id"};
  tagged.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Version"}, {}};
  tagged.writes.stamps = {{"Version", Stamp::Version}};
  EntitySet pairs = EntitySet::make("Pairs", {"mem"});
  pairs.properties = {Property::required("A", EdmType::int64()), Property::required("B", EdmType::int64()),
                      Property::make("Note", EdmType::string())};
  pairs.key = {"A", "B"};
  return ServiceCatalog{}.with(std::move(tagged)).with(std::move(pairs));
}

constexpr int kRaced = 24;  // rows 100.. raced one per round

class ChangeKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ServiceCatalog catalog = change_key_catalog();
    const ir::source::SourceRef tagged{"Tagged", {"mem"}};
    const ir::source::SourceRef pairs{"Pairs", {"mem"}};
    std::vector<std::vector<Value>> rows = {{Value::int64(1), Value::string("a"), Value::int64(1)}};
    for (int i = 0; i < kRaced; ++i) rows.push_back({Value::int64(100 + i), Value::string("r"), Value::int64(1)});
    store::Snapshot snap =
        store::Snapshot()
            .with_table(tagged, store::Table::make(*catalog.source(tagged)).with_rows(rows))
            .with_table(pairs, store::Table::make(*catalog.source(pairs))
                                   .with_rows({{Value::int64(1), Value::int64(2), Value::string("p")}}));
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), change_key_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  Response send(Method method, std::string_view target, std::string body, const char* if_match) const {
    Request r = Request::get(target);
    r.method = method;
    r.body = std::move(body);
    r.content_type = "application/json";
    if (if_match != nullptr) r.if_match = if_match;
    return testing::run_request(*engine_, r);
  }

  std::string row_of(std::int64_t id) const {
    for (const auto& row : mem_->rows({"Tagged", {"mem"}})) {
      if (row[0].as_int64() == id) {
        std::string out;
        for (const auto& v : row) out += velid_webdata_ir::value::to_string(v) + ",";
        return out;
      }
    }
    return "";
  }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

// The stored entity's preconditions come before the refusals gathered from
// NewKey; an equal key runs no Update (the version stays); two refused
// parts are answered together.
TEST_F(ChangeKeyTest, PreconditionsComeFirstAndRefusalsAreAnsweredTogether) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    const char* target;
    const char* new_key;
    const char* if_match;
    std::uint16_t status;
    const char* message;               // the error's message
    std::vector<const char*> details;  // the targets of its details, in order
  };
  const Case cases[] = {
      {"/Tagged(1)", "{}", R"(W/"9")", 412, "If-Match: the entity has changed since its ETag was read", {}},
      {"/Tagged(1)", "{}", nullptr, 428, nullptr, {}},
      {"/Tagged(1)", "{}", R"(W/"1")", 400, "Id is required: the new key gives every key property", {"NewKey/Id"}},
      {"/Pairs(A=1,B=2)", R"({"A":"x","B":"y"})", nullptr, 400, "2 values were refused", {"NewKey/A", "NewKey/B"}},
      {"/Pairs(A=1,B=2)", R"({"A":1,"B":"y"})", nullptr, 400, "`B`: `B` takes an Edm.Int64, not `\"y\"`", {"NewKey/B"}},
      {"/Pairs(A=9,B=2)", R"({"A":3})", nullptr, 404, "no entity of `Pairs` has the requested key", {}},
  };
  const std::string before = testing::table_text(*mem_, "Tagged") + testing::table_text(*mem_, "Pairs");
  for (const auto& c : cases) {
    const std::string what = std::string(c.target) + " " + c.new_key;
    const Response r = send(Method::Post, std::string(c.target) + "/changeKey",
                            std::string(R"({"NewKey":)") + c.new_key + "}", c.if_match);
    ASSERT_EQ(r.status, c.status) << what << ": " << r.body;
    const auto error = nlohmann::json::parse(r.body)["error"];
    if (c.message != nullptr) EXPECT_EQ(error["message"], c.message) << what;
    std::vector<std::string> targets;
    for (const auto& d : error.value("details", nlohmann::json::array())) targets.push_back(d["target"]);
    EXPECT_EQ(targets, std::vector<std::string>(c.details.begin(), c.details.end())) << what;
    EXPECT_EQ(testing::table_text(*mem_, "Tagged") + testing::table_text(*mem_, "Pairs"), before) << what;
  }
  // The same key: answered, but no Update ran (an Update would advance the version).
  const Response same = send(Method::Post, "/Tagged(1)/changeKey", R"({"NewKey":{"Id":1}})", R"(W/"1")");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(nlohmann::json::parse(same.body)["Id"], 1);
  EXPECT_EQ(row_of(1), "1,'a',1,");
  const Response unchanged = send(Method::Post, "/Pairs(A=1,B=2)/changeKey", R"({"NewKey":{"A":1,"B":2}})", nullptr);
  EXPECT_EQ(unchanged.status, 200) << unchanged.body;
  // A new key: the row moves and its version advances.
  const Response moved = send(Method::Post, "/Tagged(1)/changeKey", R"({"NewKey":{"Id":2}})", R"(W/"1")");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.header("ETag"), R"(W/"2")");
  EXPECT_EQ(row_of(2), "2,'a',2,");
  EXPECT_EQ(row_of(1), "");
}

// The answer is the entity read back under its new key as a GET of it
// would read it: the request's $select shapes it, the ETag is the one the
// Update made.
TEST_F(ChangeKeyTest, TheAnswerIsTheEntityReadUnderItsNewKeyWithTheRequestsOptions) {
  const Response moved = send(Method::Post, "/Tagged(1)/changeKey?$select=Name", R"({"NewKey":{"Id":3}})", R"(W/"1")");
  ASSERT_EQ(moved.status, 200) << moved.body;
  const auto body = nlohmann::json::parse(moved.body);
  EXPECT_EQ(body["Name"], "a") << moved.body;
  EXPECT_FALSE(body.contains("Version")) << moved.body;
  EXPECT_EQ(moved.header("ETag"), R"(W/"2")");
  const Response read = testing::run_request(*engine_, Request::get("/Tagged(3)?$select=Name"));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(body["Name"], nlohmann::json::parse(read.body)["Name"]);
  EXPECT_EQ(row_of(3), "3,'a',2,");
  const Response pair = send(Method::Post, "/Pairs(A=1,B=2)/changeKey", R"({"NewKey":{"A":1,"B":5}})", nullptr);
  ASSERT_EQ(pair.status, 200) << pair.body;
  EXPECT_EQ(nlohmann::json::parse(pair.body)["B"], 5) << pair.body;
  EXPECT_EQ(nlohmann::json::parse(pair.body)["Note"], "p") << pair.body;
}

// A key change and a PATCH by the old key, both holding the ETag they
// read: one of them lands, never both, and the row shows only the winner.
// A key change overtaken by the PATCH is answered 412, or, when the PATCH
// commits while its own group runs, 409 "send the request again".
TEST_F(ChangeKeyTest, AKeyChangeRacingAPatchByTheOldKeyLetsOneWin) {
  std::barrier sync(2);
  std::vector<Response> moves(kRaced);
  std::vector<std::uint16_t> patches(kRaced);
  std::thread mover([&] {
    for (int i = 0; i < kRaced; ++i) {
      sync.arrive_and_wait();
      const std::string target = "/Tagged(" + std::to_string(100 + i) + ")/changeKey";
      moves[i] = send(Method::Post, target, R"({"NewKey":{"Id":)" + std::to_string(200 + i) + "}}", R"(W/"1")");
    }
  });
  std::thread patcher([&] {
    for (int i = 0; i < kRaced; ++i) {
      sync.arrive_and_wait();
      patches[i] =
          send(Method::Patch, "/Tagged(" + std::to_string(100 + i) + ")", R"({"Name":"z"})", R"(W/"1")").status;
    }
  });
  mover.join();
  patcher.join();
  for (int i = 0; i < kRaced; ++i) {
    const std::string round = "round " + std::to_string(i);
    const std::string old_row = row_of(100 + i);
    const std::string new_row = row_of(200 + i);
    if (moves[i].status == 200) {
      EXPECT_TRUE(patches[i] == 404 || patches[i] == 412) << round << ": " << patches[i];
      EXPECT_EQ(old_row, "") << round;
      EXPECT_EQ(new_row, std::to_string(200 + i) + ",'r',2,") << round;
    } else {
      const bool again =
          moves[i].status == 409 &&
          moves[i].body.find("the write met a concurrent write; send the request again") != std::string::npos;
      EXPECT_TRUE(moves[i].status == 412 || again) << round << ": " << moves[i].status << " " << moves[i].body;
      EXPECT_EQ(patches[i], 204) << round;
      EXPECT_EQ(old_row, std::to_string(100 + i) + ",'z',2,") << round;
      EXPECT_EQ(new_row, "") << round;
    }
  }
}

// Of several NewKey members that name no key property, the refusal names
// the first by name, whatever the body's order.
TEST_F(ChangeKeyTest, TheFirstMemberByNameThatIsNoKeyIsRefused) {
  const Response r = send(Method::Post, "/Pairs(A=1,B=2)/changeKey", R"({"NewKey":{"Z":1,"Note":2,"A":1}})", nullptr);
  ASSERT_EQ(r.status, 400) << r.body;
  const auto error = nlohmann::json::parse(r.body)["error"];
  EXPECT_EQ(error["message"], "`Note` is not a key property of `Pairs`");
  EXPECT_EQ(error["target"], "NewKey/Note");
}

// A key change planned with If-Match: * holds the version it read: a PATCH
// that lands in between advances it, and the key change then fails rather
// than write the same next version over it.
TEST_F(ChangeKeyTest, AKeyChangeUnderAnyTagFailsWhenTheVersionMovedSinceItsRead) {
  Request r = Request::get("/Tagged(1)/changeKey");
  r.method = Method::Post;
  r.body = R"({"NewKey":{"Id":7}})";
  r.content_type = "application/json";
  r.if_match = "*";
  WriteGroup group;
  std::expected<PlannedWrite, ODataError> planned = std::unexpected(ODataError::bug("not planned"));
  velid_webdata_odata::testing::in_runtime([&] { planned = plan_write_into(*engine_, r, group); });
  ASSERT_TRUE(planned) << planned.error().message();
  const Response patched = send(Method::Patch, "/Tagged(1)", R"({"Name":"z"})", "*");
  ASSERT_EQ(patched.status, 204) << patched.body;
  Response out;
  velid_webdata_odata::testing::in_runtime([&] {
    auto result = run_group(*engine_, group, r);
    ASSERT_TRUE(result) << result.error().message();
    out = write_response(*engine_, r, group, *planned, *result);
  });
  EXPECT_EQ(out.status, 412) << out.body;
  EXPECT_EQ(row_of(1), "1,'z',2,");
  EXPECT_EQ(row_of(7), "");
}

}  // namespace
}  // namespace velid_webdata_odata::write
