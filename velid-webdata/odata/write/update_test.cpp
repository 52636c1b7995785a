#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <barrier>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/testing/in_runtime.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/odata/write/testing/update_rig.h"
#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write {
namespace {

namespace policy = velid_webdata_rewrite::policy;
using platform::runtime::Runtime;
using platform::runtime::Task;
using testing::UpdateTest;
using velid_webdata_catalog::refusal::Method;

TEST_F(UpdateTest, PatchLeavesOmittedPropertiesAndPutResetsThem) {
  seed("Orders", R"j({"Id":1,"Note":"first","Qty":3})j");
  const Response patched = send(Method::Patch, "/Orders(1)", R"j({"Qty":5})j");
  ASSERT_EQ(patched.status, 204) << patched.body;
  EXPECT_EQ(patched.header("OData-EntityId"), "tavric/Orders(1)");
  EXPECT_EQ(table("Orders"), "1,'first',5,null,;");

  Request put = request(Method::Put, "/Orders(1)", R"j({"Qty":6})j");
  put.prefer = "return=representation";
  const Response replaced = handle(put);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const auto body = nlohmann::json::parse(replaced.body);
  EXPECT_EQ(body["Note"], "n/a");
  EXPECT_EQ(body["Qty"], 6);
  EXPECT_EQ(table("Orders"), "1,'n/a',6,null,;");

  // Nothing to assign still answers the entity as stored.
  EXPECT_EQ(send(Method::Patch, "/Orders(1)", "{}").status, 204);
  EXPECT_EQ(table("Orders"), "1,'n/a',6,null,;");
}

TEST_F(UpdateTest, AnUpsertingSetCreatesAMissingEntity) {
  Request guarded = request(Method::Patch, "/Kept(3)", R"j({"Text":"a"})j");
  guarded.if_match = "*";
  const Response refused = handle(guarded);
  EXPECT_EQ(refused.status, 412) << refused.body;
  EXPECT_EQ(error_of(refused)["message"], "If-Match: the entity does not exist");
  EXPECT_FALSE(refused.header("ETag").has_value());
  EXPECT_EQ(table("Kept"), "");

  // Without a return preference the created entity is answered.
  const Response created = send(Method::Patch, "/Kept(3)", R"j({"Text":"a"})j");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header("Location"), "tavric/Kept(3)");
  EXPECT_EQ(nlohmann::json::parse(created.body)["Qty"], 1);
  Request minimal = request(Method::Put, "/Kept(4)", R"j({"Text":"b","Qty":9})j");
  minimal.prefer = "return=minimal";
  EXPECT_EQ(handle(minimal).status, 204);
  // A body key other than the URL's is refused, as on any create.
  EXPECT_EQ(send(Method::Patch, "/Kept(5)", R"j({"Id":6})j").status, 400);
  // An existing entity is updated as usual.
  EXPECT_EQ(send(Method::Patch, "/Kept(3)", R"j({"Qty":2})j").status, 204);
  EXPECT_EQ(table("Kept"), "3,'a',2,;4,'b',9,;");
}

TEST_F(UpdateTest, RefusedUpdatesLeaveTheRowAlone) {
  seed("Orders", R"j({"Id":1,"Note":"first","Qty":3})j");
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    const char* body;
    std::uint16_t status;
    const char* message;
    const char* member;
  };
  const Case cases[] = {
      {Method::Patch, "/Orders(2)", R"j({"Qty":1})j", 404, "no entity of `Orders` has the requested key", nullptr},
      {Method::Delete, "/Orders(2)", nullptr, 404, "no entity of `Orders` has the requested key", nullptr},
      {Method::Patch, "/Orders(1)", R"j({"Id":2})j", 400, "Id cannot be written: key properties cannot be changed",
       nullptr},
      {Method::Patch, "/Orders(1)", R"j({"Made":"now"})j", 400,
       "Made cannot be written: its value is computed by the server", nullptr},
      {Method::Patch, "/Orders(1)", nullptr, 400, "an update needs an entity in its body", nullptr},
      {Method::Patch, "/Orders('x')", R"j({"Qty":1})j", 400, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const Response r = send(c.method, c.target, c.body != nullptr ? std::optional<std::string>(c.body) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.message != nullptr) EXPECT_EQ(error_of(r)["message"], c.message) << c.target;
    if (c.member != nullptr) EXPECT_EQ(error_of(r)["target"], c.member) << c.target;
  }
  // Sending the stored (null) computed value back is harmless; the same key too.
  EXPECT_EQ(send(Method::Patch, "/Orders(1)", R"j({"Id":1,"Made":null,"Qty":4})j").status, 204);
  EXPECT_EQ(table("Orders"), "1,'first',4,null,;");
}

// A changed key is one refused value among the others of the body, each
// with its own detail, as any read-only property is.
TEST_F(UpdateTest, AChangedKeyIsRefusedWithTheOtherRefusedValues) {
  seed("Orders", R"j({"Id":1,"Note":"first","Qty":3})j");
  const Response both = send(Method::Patch, "/Orders(1)", R"j({"Id":2,"Made":"now","Qty":5})j");
  ASSERT_EQ(both.status, 400) << both.body;
  const auto error = error_of(both);
  EXPECT_EQ(error["code"], "ValidationFailed");
  EXPECT_EQ(error["message"], "2 values were refused");
  ASSERT_EQ(error["details"].size(), 2U) << both.body;
  EXPECT_EQ(error["details"][0]["code"], "ReadOnly");
  EXPECT_EQ(error["details"][0]["message"], "Id cannot be written: key properties cannot be changed");
  EXPECT_EQ(error["details"][0]["target"], "Id");
  EXPECT_EQ(error["details"][1]["target"], "Made");
  // Read-first (a PUT) and keyed alike; the stored key sent back passes.
  EXPECT_EQ(send(Method::Put, "/Orders(1)", R"j({"Id":3})j").status, 400);
  EXPECT_EQ(table("Orders"), "1,'first',3,null,;");
  EXPECT_EQ(send(Method::Put, "/Orders(1)", R"j({"Id":1,"Qty":4})j").status, 204);
  EXPECT_EQ(table("Orders"), "1,'n/a',4,null,;");
}

// A delta entry without its key names its entity by `@id`: the service
// root (or none) and the path of one entity of the navigation's set.
TEST_F(UpdateTest, ADeltaEntryNamesItsEntityByItsId) {
  seed("Orders", R"j({"Id":1,"Lines":[{"No":1,"Qty":1},{"No":2,"Qty":2}]})j");
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    const char* body;
    std::uint16_t status;
    const char* message;  // of the refusal
    const char* target;
    const char* lines;  // after the request
  };
  const Case cases[] = {
      {R"j({"Lines@delta":[{"No":2,"Qty":2},{"@id":"Orders(1)","@removed":{}}]})j", 400,
       "`Orders(1)` is not the id of an entity of `Lines`", "Lines[1]/@id", "1,1,1,;1,2,2,;"},
      {R"j({"Lines@delta":[{"@id":"Lines(OrderId=1,No=1)/Qty","Qty":4}]})j", 400,
       "`Lines(OrderId=1,No=1)/Qty` is not the id of an entity of `Lines`", "Lines[0]/@id", "1,1,1,;1,2,2,;"},
      {R"j({"Lines@delta":[{"@id":"Lines(OrderId=1,No=1)","Qty":7}]})j", 204, nullptr, nullptr, "1,1,7,;1,2,2,;"},
      {R"j({"Lines@delta":[{"@id":"tavric/Lines(OrderId=1,No=2)","@removed":{}}]})j", 204, nullptr, nullptr, "1,1,7,;"},
  };
  for (const auto& c : cases) {
    const Response out = send(Method::Patch, "/Orders(1)", c.body);
    EXPECT_EQ(out.status, c.status) << c.body << ": " << out.body;
    if (c.message != nullptr) {
      EXPECT_EQ(error_of(out)["message"], c.message) << c.body;
      EXPECT_EQ(error_of(out)["target"], c.target) << c.body;
    }
    EXPECT_EQ(table("Lines"), c.lines) << c.body;
  }
}

TEST_F(UpdateTest, PropertyWritesPatchTheirEntity) {
  seed("Orders", R"j({"Id":1,"Note":"first","Qty":3})j");
  EXPECT_EQ(send(Method::Put, "/Orders(1)/Qty", R"j({"value":8,"@odata.type":"#Int64"})j").status, 204);
  EXPECT_EQ(table("Orders"), "1,'first',8,null,;");
  Request raw = request(Method::Put, "/Orders(1)/Note/$value", " plain text ");
  raw.content_type = "text/plain";
  EXPECT_EQ(handle(raw).status, 204);
  Request number = request(Method::Put, "/Orders(1)/Qty/$value", " 12 ");
  number.content_type = "text/plain";
  EXPECT_EQ(handle(number).status, 204);
  EXPECT_EQ(table("Orders"), "1,' plain text ',12,null,;");
  EXPECT_EQ(send(Method::Delete, "/Orders(1)/Note").status, 204);
  EXPECT_EQ(table("Orders"), "1,null,12,null,;");

  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    std::optional<std::string> body;
    std::uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      {Method::Put, "/Orders(1)/Qty", std::nullopt, 400, "a property write needs `{\"value\": ...}` in its body"},
      {Method::Put, "/Orders(1)/Qty", R"j({"value":1,"other":2})j", 400,
       "a property is written as `{\"value\": ...}` (JSON format 4.01 section 9)"},
      {Method::Put, "/Orders(1)/Qty", R"j({"val":1})j", 400,
       "a property is written as `{\"value\": ...}` (JSON format 4.01 section 9)"},
      {Method::Put, "/Orders(1)/Qty", "{", 400, nullptr},
      {Method::Put, "/Orders(1)/Qty", R"j({"value":"x"})j", 400, nullptr},
      {Method::Put, "/Orders(1)/Id", R"j({"value":2})j", 400, "Id cannot be written: key properties cannot be changed"},
      {Method::Delete, "/Orders(1)/Id", std::nullopt, 400, nullptr},
      {Method::Put, "/Orders(5)/Qty", R"j({"value":1})j", 404, "no entity of `Orders` has the requested key"},
  };
  for (const auto& c : cases) {
    const Response r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.value_or("-") << " " << r.body;
    if (c.message != nullptr) EXPECT_EQ(error_of(r)["message"], c.message) << c.target;
  }
  EXPECT_EQ(table("Orders"), "1,null,12,null,;");
}

TEST_F(UpdateTest, DeleteRemovesTheEntityOnce) {
  seed("Orders", R"j({"Id":1})j");
  seed("Orders", R"j({"Id":2})j");
  const Response gone = send(Method::Delete, "/Orders(1)");
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(table("Orders"), "2,'n/a',null,null,;");
  EXPECT_EQ(send(Method::Delete, "/Orders(1)").status, 404);
}

TEST_F(UpdateTest, DeepUpdateReplacesChildrenAndDeltaKeepsThem) {
  seed("Orders", R"j({"Id":1,"Lines":[{"No":1,"Qty":1},{"No":2,"Qty":2}]})j");
  const Response replaced = send(Method::Patch, "/Orders(1)", R"j({"Lines":[{"No":1,"Qty":9},{"No":3,"Qty":3}]})j");
  ASSERT_EQ(replaced.status, 204) << replaced.body;
  EXPECT_EQ(table("Lines"), "1,1,9,;1,3,3,;");

  const Response delta = send(Method::Patch, "/Orders(1)",
                              R"j({"Lines@delta":[{"No":3,"Qty":4},{"No":4,"Qty":5},)j"
                              R"j({"@removed":{"reason":"deleted"},"No":1}]})j");
  ASSERT_EQ(delta.status, 204) << delta.body;
  EXPECT_EQ(table("Lines"), "1,3,4,;1,4,5,;");

  const Response missing =
      send(Method::Patch, "/Orders(1)", R"j({"Lines@delta":[{"@removed":{"reason":"deleted"},"No":8}]})j");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(error_of(missing)["message"], "`Lines` of this entity has no entity with that key");
  EXPECT_EQ(error_of(missing)["target"], "Lines[0]");
  // A refused child leaves the parent and every sibling as they were.
  const Response bad = send(Method::Patch, "/Orders(1)", R"j({"Qty":2,"Lines":[{"No":3,"Qty":"x"}]})j");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(table("Lines"), "1,3,4,;1,4,5,;");
  EXPECT_EQ(table("Orders"), "1,'n/a',null,null,;");
}

// The order a deep update hangs its lines under is deleted after planning:
// the group fails on its one parent check, and no line is written.
TEST_F(UpdateTest, ANestedWriteUnderAParentDeletedSincePlanningIsNotFound) {
  seed("Orders", R"j({"Id":1,"Lines":[{"No":1,"Qty":1}]})j");
  seed("Orders", R"j({"Id":2})j");
  const Request r = request(Method::Patch, "/Orders(1)", R"j({"Lines":[{"No":1,"Qty":9},{"No":2,"Qty":2}]})j");
  WriteGroup group;
  std::optional<std::expected<PlannedWrite, ODataError>> planned;
  Runtime rt = Runtime::virtual_time();
  rt.block_on([&]() -> Task<void> {
    planned = plan_write_into(*engine_, r, group);
    co_return;
  }());
  ASSERT_TRUE(*planned);
  ASSERT_EQ(send(Method::Delete, "/Orders(1)").status, 204);
  ASSERT_EQ(table("Lines"), "");
  std::optional<std::expected<ir::group::GroupResult, ODataError>> result;
  rt.block_on([&]() -> Task<void> {
    result = run_group(*engine_, group, r);
    co_return;
  }());
  ASSERT_TRUE(*result);
  const Response out = write_response(*engine_, r, group, **planned, **result);
  EXPECT_EQ(out.status, 404) << out.body;
  EXPECT_EQ(error_of(out)["message"], "the entity this write nests under no longer exists");
  EXPECT_EQ(table("Lines"), "");
}

// A parent check that cannot be built (here a stored key of the wrong type)
// is an engine fault: the client sees the generic 500, the log says why,
// and the planned write is marked as checked so it is not tried twice.
TEST_F(UpdateTest, AParentCheckThatCannotBeBuiltIsAnEngineFault) {
  const Request r = request(Method::Patch, "/Orders(1)", "{}");
  WriteGroup group;
  PlannedWrite planned;
  Planning planning{{}, r, policy::Context::make(*r.principal), group, planned, false, Value::null(), std::nullopt};
  Stored parent;
  parent.values.emplace(SharedStr("Id"), Value::string("x"));
  auto recorder = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(recorder, platform::log::Filter(platform::log::Level::trace));
  const auto out = push_parent_exists(*engine_, planning, *engine_->catalog().set("Orders"), parent, "Lines");
  platform::log::testing::reset_global();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().status(), 500);
  EXPECT_TRUE(group.members.empty());
  bool logged = false;
  for (const auto& e : recorder->events()) {
    logged =
        logged || e.payload.find("building the parent check: a written value: `Id` is string") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(push_parent_exists(*engine_, planning, *engine_->catalog().set("Orders"), parent, "Lines"));
  EXPECT_TRUE(group.members.empty());
}

// A read-only field sent back unchanged passes, unless the row hides it
// from the caller: then only null over null does, so a right guess of a
// hidden value is answered as a wrong one is.
TEST_F(UpdateTest, AFieldARowHidesCannotBeConfirmedByWritingIt) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    const char* target;
    const char* body;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"/Secrets(1)", R"j({"Code":"a"})j", 204},  // shown, unchanged
      {"/Secrets(1)", R"j({"Code":"x"})j", 400},  // shown, changed
      {"/Secrets(2)", R"j({"Code":"b"})j", 400},  // hidden: the stored value
      {"/Secrets(2)", R"j({"Code":"x"})j", 400},  // hidden: another value
  };
  for (const auto& c : cases) {
    const Response r = send(Method::Patch, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.body;
    if (c.status == 400) EXPECT_EQ(error_of(r)["details"][0]["code"], "ReadOnly") << r.body;
  }
  EXPECT_EQ(table("Secrets"), "1,'a','EU',;2,'b','US',;");
}

// A plain write meets its set's default binding of its kind: the add
// binding's Text replaces the body's, the update binding's criteria leave
// the row out, and a binding only the server's configuration applies is
// refused.
TEST_F(UpdateTest, APlainWriteRunsThroughTheBindingOfItsKind) {
  const char* outside = "no entity of `Bound` with the requested key meets the criteria of its update binding";
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    std::optional<std::string> body;
    std::uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      {Method::Post, "/Bound", R"j({"Id":1,"Text":"a"})j", 201, nullptr},
      {Method::Patch, "/Bound(1)", R"j({"Text":"b"})j", 404, outside},
      {Method::Put, "/Bound(1)/Text", R"j({"value":"b"})j", 404, outside},
      {Method::Delete, "/Bound(1)", std::nullopt, 501,
       "the remove operation binding (no operationId) of DataSource `Bound` has criteria or values only the "
       "server's own configuration can apply; the request is refused rather than run without it"},
  };
  for (const auto& c : cases) {
    const Response out = send(c.method, c.target, c.body);
    EXPECT_EQ(out.status, c.status) << c.target << ": " << out.body;
    if (c.message != nullptr) EXPECT_EQ(error_of(out)["message"], c.message) << c.target;
  }
  EXPECT_EQ(table("Bound"), "1,'x',;");
  // An entity created earlier in the atomicity group cannot be held to the
  // update binding's criteria before the group runs: nothing lands.
  engine::AtomicAnswer answer;
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> platform::runtime::Task<void> {
    answer = engine_->handle_atomic(
        {request(Method::Post, "/Bound", R"j({"Id":2})j"), request(Method::Patch, "$1", R"j({"Text":"b"})j")});
    co_return;
  }());
  EXPECT_FALSE(answer.committed);
  ASSERT_EQ(answer.failed, std::optional<std::size_t>(1));
  ASSERT_EQ(answer.responses.size(), 2U);
  EXPECT_EQ(answer.responses.back().status, 501) << answer.responses.back().body;
  EXPECT_EQ(error_of(answer.responses.back())["message"],
            "`Bound` has an operation binding with criteria, which an entity created in the same atomicity group "
            "cannot be tested against before the group runs");
  EXPECT_EQ(table("Bound"), "1,'x',;");
}

TEST_F(UpdateTest, AKeyMatchingTwoRowsIsAFault) {
  const Response r = send(Method::Patch, "/Dupes(1)", R"j({"Text":"c"})j");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(error_of(r)["message"], "a key addressed more than one entity");
  EXPECT_EQ(table("Dupes"), "1,'a',;1,'b',;");
}

}  // namespace
}  // namespace velid_webdata_odata::write
