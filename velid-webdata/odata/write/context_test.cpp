/*
 * Posts entities to an in-memory store and checks the status, the error text and how many notes
 * were stored. The fixture seeds one user record, 42, and its tests compare what a request claims
 * or has read with that record. One test goes through `Engine::handle`, so the context is resolved
 * from the request; the others call `write_in_context` or the planning functions with the caller's
 * facts filled in by hand, so those facts can disagree with the store. The last test needs no
 * engine and checks the text form of ETag items.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/etag.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace store = velid_webdata_residual::store;
using cat::EdmType;
using cat::Property;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using platform::runtime::Runtime;
using platform::runtime::Task;
using velid_webdata_catalog::refusal::Method;

// Users (the callers' records) and Notes, whose ETag is its Version.
ServiceCatalog context_catalog() {
  EntitySet users = EntitySet::make("Users", {"mem"});
  users.properties = {Property::required("Subject", EdmType::string()), Property::make("Role", EdmType::string()),
                      Property::make("Team", EdmType::int64())};
  users.key = {"Subject"};
  EntitySet notes = EntitySet::make("Notes", {"mem"});
  notes.properties = {Property::required("Id", EdmType::int64()), Property::make("Text", EdmType::string()),
                      Property::make("Version", EdmType::int64())};
  notes.key = {"Id"};
  // Both columns go into the tag, in this order: Version 3 with Text "x" gives `W/"3~x"`.
  notes.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Version", "Text"}, {}};
  return ServiceCatalog{}.with(std::move(users)).with(std::move(notes));
}

// Every engine a test builds here shares `mem_`, so `notes()` counts what was written through any
// of them.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ServiceCatalog catalog = context_catalog();
    store::Snapshot snap;
    // The tables start empty and take their shape from the same catalog function the engines use,
    // so store and engine agree on the columns.
    for (const char* s : {"Users", "Notes"}) {
      const ir::source::SourceRef ref{s, {"mem"}};
      snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)));
    }
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    engine_ = make_engine(true);
    // The user record is seeded by an ordinary write, sent as 42 before that record exists. A
    // failed assertion here ends SetUp and gtest then skips the test body.
    ASSERT_EQ(run(post("/Users", R"({"Subject":"42","Role":"clerk","Team":7})")).status, 201);
  }

  // With `user_source` false the engine knows no table of caller records; it also declares no
  // context values in either case.
  std::shared_ptr<const Engine> make_engine(bool user_source) const {
    ServiceConfig config = ServiceConfig::make("tavric");
    if (user_source) config.user_source = velid_webdata_catalog::config::UserSource{"Users", "Subject", {}, false};
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    auto e = Engine::try_new(std::move(config), context_catalog(), std::move(backends));
    EXPECT_TRUE(e) << e.error().to_string();
    return *e;
  }

  // The default subject is the seeded user; a test passes "77" for a caller who has no record.
  static Request post(std::string_view target, std::string body, const char* subject = "42") {
    Request r = Request::get(target);
    r.method = Method::Post;
    r.body = std::move(body);
    r.content_type = "application/json";
    ir::exec::Principal p;
    p.subject = subject;
    r.principal = p;
    return r;
  }

  // The caller's facts as a resolved context gives them, with the fields
  // planning read recorded.
  static Request with_record(Request r, const std::vector<std::pair<const char*, Value>>& values,
                             const std::vector<const char*>& read) {
    for (const auto& [name, v] : values) r.facts.user_values.emplace(SharedStr(name), v);
    // Only the side effect of `user_value` matters here: the lookup marks the field as read, even
    // when no value was put in for it.
    for (const char* name : read) (void)r.facts.user_value(name);
    return r;
  }

  // `write_in_context` is an ordinary call, wrapped in a task so that it runs inside the runtime.
  // The closure captures by reference and lives until the whole `block_on` expression ends, so the
  // references hold while the task runs.
  Response run(const Request& r, const Engine* engine = nullptr) {
    Response out;
    rt_.block_on([&]() -> Task<void> {
      out = write_in_context(engine != nullptr ? *engine : *engine_, r);
      co_return;
    }());
    return out;
  }

  std::size_t notes() const { return mem_->rows({"Notes", {"mem"}}).size(); }
  static std::string message(const Response& r) { return nlohmann::json::parse(r.body)["error"]["message"]; }

  Runtime rt_ = Runtime::virtual_time();
  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(ContextTest, AWriteIsPlannedUnderItsResolvedContextAndAuthorisingRules) {
  // "team" may be claimed only by a caller whose record is on that team.
  ServiceConfig config = ServiceConfig::make("tavric");
  config.user_source = velid_webdata_catalog::config::UserSource{"Users", "Subject", {}, false};
  // For 42 claiming team=7 the rule looks for a Users row with Subject 42 and Team 7, which the
  // seeded row meets. For team=8 no row matches, so the claim is refused.
  config.context.values = {
      {SharedStr("team"), ir::types::ScalarType::of(ir::types::ScalarType::Kind::Int64),
       velid_webdata_catalog::config::Authorise{"Users", "Subject eq $user and Team eq context.team"}, false}};
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
  auto teams = Engine::try_new(std::move(config), context_catalog(), std::move(backends));
  ASSERT_TRUE(teams) << teams.error().to_string();
  const auto plain = make_engine(false);

  struct Case {
    const char* name;
    const Engine* engine;
    const char* target;
    std::optional<std::string> context;
    const char* subject;
    std::uint16_t status;
  };
  // Caller 77 may write when no team is claimed, since the rule belongs to the claimed value. In
  // the URL case `%3D` decodes to `=`, so it claims team=8 just as the request's own context field
  // would. A claim the service doesn't declare is a 400, not a 403.
  const Case cases[] = {
      {"a user source alone", engine_.get(), "/Notes", std::nullopt, "42", 201},
      {"a team the caller is on", teams->get(), "/Notes", "team=7", "42", 201},
      {"no team claimed", teams->get(), "/Notes", std::nullopt, "77", 201},
      {"a team the caller is not on", teams->get(), "/Notes", "team=8", "42", 403},
      {"a caller without a record", teams->get(), "/Notes", "team=7", "77", 403},
      {"claimed in the URL", teams->get(), "/Notes?velid-context=team%3D8", std::nullopt, "42", 403},
      {"a value the service does not declare", plain.get(), "/Notes", "team=7", "42", 400},
  };
  std::int64_t id = 0;
  std::size_t written = 0;
  for (const auto& c : cases) {
    // Each case takes a new Id, refused or not, so a key collision can't be the cause of a
    // failure.
    Request r = post(c.target, R"({"Id":)" + std::to_string(++id) + "}", c.subject);
    r.context = c.context;
    Response out;
    rt_.block_on([&]() -> Task<void> {
      out = c.engine->handle(r);
      co_return;
    }());
    EXPECT_EQ(out.status, c.status) << c.name << ": " << out.body;
    if (c.status == 201) ++written;
    if (c.status == 403) EXPECT_EQ(message(out), "the request context is not allowed for this caller") << c.name;
    // Checked after every case, so a refusal that still stored a note would show up at once.
    EXPECT_EQ(notes(), written) << c.name;
  }
}

TEST_F(ContextTest, AUserRecordChangedMidPlanningFailsTheWholeGroup) {
  struct Case {
    const char* name;
    const char* subject;
    std::vector<std::pair<const char*, Value>> values;
    std::vector<const char*> read;
    std::uint16_t status;
  };
  // The stored record has Role "clerk" and Team 7, and each case states what planning saw instead.
  // A value that differs, or a null where a value is stored, gives 409. With no values at all
  // planning saw no record: that conflicts for 42, who has one, and holds for 77. Where some
  // values exist, a field read without one is left out of the comparison.
  const Case cases[] = {
      {"record as read", "42", {{"Role", Value::string("clerk")}, {"Team", Value::int64(7)}}, {"Role", "Team"}, 201},
      {"role changed since", "42", {{"Role", Value::string("admin")}}, {"Role"}, 409},
      {"a null read, a value stored", "42", {{"Role", Value::null()}}, {"Role"}, 409},
      {"a read field with no value is not held", "42", {{"Team", Value::int64(7)}}, {"Team", "Role"}, 201},
      {"a record appeared since", "42", {}, {"Role"}, 409},
      {"still no record", "77", {}, {"Role"}, 201},
  };
  std::int64_t id = 10;
  std::size_t written = 0;
  for (const auto& c : cases) {
    const Request r =
        with_record(post("/Notes", R"({"Id":)" + std::to_string(++id) + "}", c.subject), c.values, c.read);
    const Response out = run(r);
    EXPECT_EQ(out.status, c.status) << c.name << ": " << out.body;
    // The cases expect only 409 or 201, so the other branch counts a stored note.
    if (c.status == 409) {
      EXPECT_EQ(message(out),
                "the caller's user record changed while the request was being planned; send the request again")
          << c.name;
    } else {
      ++written;
    }
    EXPECT_EQ(notes(), written) << c.name;
  }
}

TEST_F(ContextTest, PlanningThatReadNoUserFieldAddsNoCheckAndNoIsolation) {
  const Request r = with_record(post("/Notes", R"({"Id":1})"), {{"Role", Value::string("clerk")}}, {});
  WriteGroup group;
  // Planning puts the insert into the group but runs nothing, so the group can be inspected before
  // and after the check is added.
  auto planned = plan_write_into(*engine_, r, group);
  ASSERT_TRUE(planned) << planned.error().message();
  // Role has a value but was never read, so the result is an empty optional and the group keeps
  // its one member.
  auto check = push_user_row_check(*engine_, group, r);
  ASSERT_TRUE(check);
  EXPECT_FALSE(*check);
  EXPECT_FALSE(group.serializable);
  EXPECT_EQ(group.members.size(), 1U);

  // The copy keeps the Role value of `r` and adds only the mark that it was read.
  const Request read = with_record(r, {}, {"Role"});
  auto guarded = push_user_row_check(*engine_, group, read);
  ASSERT_TRUE(guarded);
  // The group already holds the insert at index 0, so the guard is expected at 1.
  EXPECT_EQ(*guarded, 1U);
  EXPECT_TRUE(group.serializable);
  EXPECT_EQ(group.labels.back(), "");

  // Users has no Nickname column, so the check can't be built; this is reported as a server error,
  // not as a changed record.
  const Request stray = with_record(r, {{"Nickname", Value::string("x")}}, {"Nickname"});
  auto refused = push_user_row_check(*engine_, group, stray);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 500);
}

TEST_F(ContextTest, TheCreatedEntityCarriesItsETag) {
  Request r = post("/Notes", R"({"Id":1,"Text":"a~b, c","Version":3})");
  r.prefer = "return=representation";
  const Response out = run(r);
  ASSERT_EQ(out.status, 201) << out.body;
  // Must stop the test when it fails, because the next lines index into the headers.
  ASSERT_GE(out.headers.size(), 3U);
  EXPECT_EQ(out.headers[0].first, "Content-Type");
  EXPECT_EQ(out.headers[1].first, "OData-Version");
  // The bare `~` separates the two columns, while the one inside the text becomes `%7E`, so the
  // two can't be confused.
  EXPECT_EQ(out.header("ETag"), R"(W/"3~a%7Eb%2C%20c")");
  EXPECT_TRUE(out.header("Location"));
  EXPECT_TRUE(out.header("OData-EntityId"));
  // Only Id is sent this time, so Version and Text are both null and each is written as `!`.
  r.body = R"({"Id":2})";
  r.prefer = "return=minimal";
  const Response minimal = run(r);
  EXPECT_EQ(minimal.status, 204);
  EXPECT_EQ(minimal.header("ETag"), R"(W/"!~!")");  // a 204 still says which version it made
}

TEST(ETagText, ItemsAndTheirEscapes) {
  using velid_webdata_ir::decimal::Decimal;
  struct Case {
    Value value;
    const char* item;
  };
  // A null is a bare `!`, so a `!` inside a string is escaped as `%21`. Decimals lose trailing
  // zeros only after the point: 1.50 becomes 1.5 but 300 stays. Non-ASCII text is escaped byte by
  // byte. The bytes FB FF split into the six-bit groups 62, 63 and 60, which unpadded base64url
  // writes as `-_8`.
  const Case cases[] = {
      {Value::null(), "!"},
      {Value::int64(-12), "-12"},
      {Value::decimal(*Decimal::from_str("1.50")), "1.5"},
      {Value::decimal(*Decimal::from_str("2.00")), "2"},
      {Value::decimal(*Decimal::from_str("300")), "300"},
      {Value::string("plain-text"), "plain-text"},
      {Value::string("a b!\"%,\\~\x7F"), "a%20b%21%22%25%2C%5C%7E%7F"},
      {Value::string("\xC3\xA9"), "%C3%A9"},
      {Value::binary({0xFB, 0xFF}), "-_8"},
      {Value::boolean(true), "true"},
  };
  for (const auto& c : cases) {
    std::string out;
    etag::item(out, c.value);
    EXPECT_EQ(out, c.item) << ir::value::to_string(c.value);
  }
  // Each pair holds a column name and its index in the row. The tag follows the order of the
  // pairs: B at index 1 gives 5, then A at index 0 gives x.
  const std::vector<std::pair<SharedStr, std::size_t>> cols = {{SharedStr("B"), 1}, {SharedStr("A"), 0}};
  const std::vector<Value> row = {Value::string("x"), Value::int64(5)};
  EXPECT_EQ(etag::encode(cols, row), R"(W/"5~x")");
  // Without columns the tag is still well formed, with nothing between the quotes.
  EXPECT_EQ(etag::encode({}, row), R"(W/"")");
}

}  // namespace
}  // namespace velid_webdata_odata::write
