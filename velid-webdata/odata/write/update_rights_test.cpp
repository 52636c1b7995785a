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

namespace cat = velid_webdata_catalog::entity_set;
namespace store = velid_webdata_residual::store;
namespace policy = velid_webdata_rewrite::policy;
using cat::Property;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using testing::UpdateTest;
using velid_webdata_catalog::refusal::Method;

// Updates held to the caller's rights: row rules, writes of rows the caller
// cannot read, and fields the caller can neither read nor write.

TEST_F(UpdateTest, WritesHeldToTheCallersRights) {
  // Another caller's row is not found for this caller, and stays as it was.
  const Response theirs = send(Method::Patch, "/Owned(1)", R"j({"Text":"taken"})j");
  EXPECT_EQ(theirs.status, 404) << theirs.body;
  EXPECT_EQ(send(Method::Delete, "/Owned(1)").status, 404);
  EXPECT_EQ(send(Method::Patch, "/Owned(2)", R"j({"Text":"still mine"})j").status, 204);
  EXPECT_EQ(table("Owned"), "1,7,'theirs',;2,42,'still mine',;");
  // The owner field takes only the caller's own id: sent back it passes,
  // another is refused outright.
  EXPECT_EQ(send(Method::Patch, "/Owned(2)", R"j({"OwnerId":42})j").status, 204);
  const Response given_away = send(Method::Patch, "/Owned(2)", R"j({"OwnerId":7,"Text":"x"})j");
  EXPECT_EQ(given_away.status, 403) << given_away.body;
  EXPECT_EQ(error_of(given_away)["message"], "OwnerId cannot be written: it names the row's owner");
  EXPECT_EQ(error_of(given_away)["target"], "OwnerId");
  EXPECT_EQ(table("Owned"), "1,7,'theirs',;2,42,'still mine',;");

  const Response blind = send(Method::Patch, "/Drops(1)", R"j({"Text":"x"})j");
  EXPECT_EQ(blind.status, 403) << blind.body;
  EXPECT_EQ(error_of(blind)["message"],
            "the caller may not read `Drops`, and the set does not accept updates of entities the caller cannot read");
  EXPECT_EQ(send(Method::Delete, "/Drops(1)").status, 403);
  EXPECT_EQ(table("Drops"), "1,'kept',;");
}

// A set may take writes of rows its caller cannot read, per kind of write,
// and then only under `If-Match: *`: the caller has no ETag to send, and a
// listed one would only be a guess.
TEST_F(UpdateTest, AWriteOfAnUnreadableEntityIsTakenOnlyWhereTheSetSaysAndUnderAnyTag) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    Method method;
    const char* target;
    const char* if_match;  // none: no header
    std::uint16_t status;
    const char* message;  // of the refusal
    const char* target_of;
    const char* blind;  // Blind and Shed after the request
  };
  const char* kNoTarget = nullptr;
  const Case cases[] = {
      {Method::Patch, "/Blind(1)", nullptr, 428, "the caller may not read `Blind`: a update sends `If-Match: *`",
       "If-Match", "1,'kept',;1,'kept',;"},
      {Method::Patch, "/Blind(1)", "W/\"1\"", 428, "the caller may not read `Blind`: a update sends `If-Match: *`",
       "If-Match", "1,'kept',;1,'kept',;"},
      {Method::Patch, "/Blind(1)", "1", 400, "malformed If-Match", "If-Match", "1,'kept',;1,'kept',;"},
      {Method::Delete, "/Blind(1)", "*", 403,
       "the caller may not read `Blind`, and the set does not accept deletes of entities the caller cannot read",
       kNoTarget, "1,'kept',;1,'kept',;"},
      {Method::Patch, "/Shed(1)", "*", 403,
       "the caller may not read `Shed`, and the set does not accept updates of entities the caller cannot read",
       kNoTarget, "1,'kept',;1,'kept',;"},
      {Method::Delete, "/Shed(1)", nullptr, 428, "the caller may not read `Shed`: a delete sends `If-Match: *`",
       "If-Match", "1,'kept',;1,'kept',;"},
      {Method::Patch, "/Blind(1)", "*", 204, nullptr, kNoTarget, "1,'x',;1,'kept',;"},
      {Method::Delete, "/Shed(1)", "*", 204, nullptr, kNoTarget, "1,'x',;"},
  };
  for (const auto& c : cases) {
    Request r =
        request(c.method, c.target, c.method == Method::Patch ? R"j({"Text":"x"})j" : std::optional<std::string>());
    if (c.if_match != nullptr) r.if_match = c.if_match;
    const Response out = handle(r);
    const std::string what = std::string(c.target) + " If-Match " + (c.if_match ? c.if_match : "(none)");
    EXPECT_EQ(out.status, c.status) << what << ": " << out.body;
    if (c.message != nullptr) {
      EXPECT_EQ(error_of(out)["message"], c.message) << what;
      if (c.target_of != nullptr) {
        EXPECT_EQ(error_of(out)["target"], c.target_of) << what;
      } else {
        EXPECT_FALSE(error_of(out).contains("target")) << what;
      }
    }
    EXPECT_EQ(table("Blind") + table("Shed"), c.blind) << what;
  }
}

// A field the caller may neither read nor write: sending back its stored
// value passes only for null over null, so no guess of it is confirmed.
TEST(HiddenFieldTest, OnlyNullOverNullPassesForAFieldTheCallerCannotRead) {
  EntitySet secrets = EntitySet::make("Secrets", {"mem"});
  secrets.properties = {Property::required("Id", EdmType::int64()), Property::make("Pin", EdmType::string()),
                        Property::make("Note", EdmType::string())};
  secrets.key = {"Id"};
  policy::EntityPolicy pin;
  policy::FieldPolicy locked;
  locked.read.locked = true;
  locked.add.locked = true;
  locked.update.locked = true;
  pin.fields.emplace(SharedStr("Pin"), locked);
  const auto catalog = [&] { return ServiceCatalog{}.with(EntitySet(secrets)).with_policy("Secrets", pin); };
  const ir::source::SourceRef ref{"Secrets", {"mem"}};
  const ServiceCatalog c = catalog();
  auto mem = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
      ref, store::Table::make(*c.source(ref))
               .with_rows({{Value::int64(1), Value::string("1234"), Value::null()},
                           {Value::int64(2), Value::null(), Value::null()}}))));
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"}, mem);
  auto engine = Engine::try_new(ServiceConfig::make("tavric"), catalog(), std::move(backends));
  ASSERT_TRUE(engine) << engine.error().to_string();
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    Method method;
    const char* target;
    const char* body;
    std::uint16_t status;
  };
  const Case cases[] = {
      {Method::Patch, "/Secrets(1)", R"j({"Pin":"1234","Note":"a"})j", 400},  // the right guess is refused too
      {Method::Patch, "/Secrets(1)", R"j({"Pin":"0000","Note":"a"})j", 400},
      {Method::Patch, "/Secrets(1)", R"j({"Pin":null,"Note":"a"})j", 400},
      {Method::Patch, "/Secrets(2)", R"j({"Pin":null,"Note":"b"})j", 204},
      {Method::Post, "/Secrets", R"j({"Id":3,"Pin":null})j", 204},
      {Method::Post, "/Secrets", R"j({"Id":4,"Pin":"1234"})j", 400},
  };
  for (const auto& c : cases) {
    Request r = Request::get(c.target);
    r.method = c.method;
    r.body = c.body;
    r.content_type = "application/json";
    r.prefer = "return=minimal";
    const Response out = testing::run_request(**engine, r);
    EXPECT_EQ(out.status, c.status) << c.target << " " << c.body << ": " << out.body;
  }
  EXPECT_EQ(testing::table_text(*mem, "Secrets"), "1,'1234',null,;2,null,'b',;3,null,null,;");
}

// On insert the value a refused field would take is its declared default,
// which the caller knows: sending it passes, also for a field the caller
// cannot read; any other value is refused.
TEST(HiddenFieldTest, AnInsertMaySendAHiddenFieldsDeclaredDefault) {
  EntitySet secrets = EntitySet::make("Secrets", {"mem"});
  secrets.properties = {Property::required("Id", EdmType::int64()), Property::make("Pin", EdmType::string())};
  secrets.key = {"Id"};
  secrets.writes.defaults = {{"Pin", Value::string("0000")}};
  policy::EntityPolicy pin;
  policy::FieldPolicy locked;
  locked.read.locked = true;
  locked.add.locked = true;
  pin.fields.emplace(SharedStr("Pin"), locked);
  const auto catalog = [&] { return ServiceCatalog{}.with(EntitySet(secrets)).with_policy("Secrets", pin); };
  const ir::source::SourceRef ref{"Secrets", {"mem"}};
  const ServiceCatalog c = catalog();
  auto mem = std::make_shared<store::MemStore>(
      store::MemStore::from_snapshot(store::Snapshot().with_table(ref, store::Table::make(*c.source(ref)))));
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"}, mem);
  auto engine = Engine::try_new(ServiceConfig::make("tavric"), catalog(), std::move(backends));
  ASSERT_TRUE(engine) << engine.error().to_string();
  const std::pair<const char*, std::uint16_t> cases[] = {
      {R"j({"Id":1,"Pin":"0000"})j", 204}, {R"j({"Id":2,"Pin":"1234"})j", 400}, {R"j({"Id":3})j", 204}};
  for (const auto& [body, status] : cases) {
    Request r = Request::get("/Secrets");
    r.method = Method::Post;
    r.body = body;
    r.content_type = "application/json";
    r.prefer = "return=minimal";
    const Response out = testing::run_request(**engine, r);
    EXPECT_EQ(out.status, status) << body << ": " << out.body;
  }
  EXPECT_EQ(testing::table_text(*mem, "Secrets"), "1,'0000',;3,'0000',;");
}

}  // namespace
}  // namespace velid_webdata_odata::write
