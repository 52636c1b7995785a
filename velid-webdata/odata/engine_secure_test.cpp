// Reads through the engine under a row-level policy: every read form goes
// through the security rewrite, so a caller sees only its own rows and never
// the value of a locked field, and a query that would learn that value (a
// filter, a sort, a $select of it) is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/observe/report.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/paging.h"
#include "velid-webdata/odata/testing/error_shape.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::engine::secured_read_test {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace policy = velid_webdata_rewrite::policy;
namespace store = velid_webdata_residual::store;
using cat::EdmType;
using cat::EntitySet;
using cat::Property;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;

constexpr const char* kBackend = "virtual";

// Notes: key Id, owned through Owner, with a Secret nobody may read; each
// note links to the others through Related.
ServiceCatalog notes_catalog() {
  EntitySet notes = EntitySet::make("Notes", {kBackend});
  notes.properties = {Property::required("Id", EdmType::int64()), Property::make("Owner", EdmType::string()),
                      Property::make("Title", EdmType::string()), Property::make("Secret", EdmType::string())};
  notes.key = {"Id"};
  cat::Navigation related;
  related.name = "Related";
  related.target = "Notes";
  related.pairs = {{"Id", "Id"}};
  notes.navigations = {related};
  policy::EntityPolicy p;
  p.owners = {policy::Ownership{policy::SharedStr("Owner"), std::nullopt, {}, false, false}};
  policy::FieldPolicy locked;
  locked.read.locked = true;
  p.fields.emplace(policy::SharedStr("Secret"), locked);
  return ServiceCatalog{}.with(std::move(notes)).with_policy("Notes", std::move(p));
}

store::Row note(std::int64_t id, const char* owner, const char* title, const char* secret) {
  return {Value::int64(id), Value::string(owner), Value::string(title), Value::string(secret)};
}

std::shared_ptr<const ir::fragment::Backend> notes_source(const ServiceCatalog& catalog) {
  const ir::source::SourceRef notes{"Notes", {kBackend}};
  store::Snapshot snapshot = store::Snapshot().with_table(
      notes, store::Table::make(*catalog.source(notes))
                 .with_rows({note(1, "u1", "t1", "s1"), note(2, "u2", "t2", "s2"), note(3, "u3", "t3", "s3"),
                             note(4, "u1", "t4", "s4"), note(5, "u2", "t5", "s5")}));
  return std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snapshot)));
}

class SecuredReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{kBackend}, notes_source(notes_catalog()));
    auto e = Engine::try_new(ServiceConfig::make("tavric"), notes_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  Response get_as(std::string_view target, std::optional<const char*> subject,
                  std::shared_ptr<velid_webdata_observe::report::ExplainSink> explain = nullptr) {
    Request r = Request::get(target);
    r.explain = std::move(explain);
    if (subject) {
      ir::exec::Principal p;
      p.subject = ir::shared_str::SharedStr(*subject);
      r.principal = p;
    }
    Response out;
    rt_.block_on([&]() -> Task<void> {
      out = engine_->handle(r);
      co_return;
    }());
    return out;
  }

  Runtime rt_ = Runtime::virtual_time();
  std::shared_ptr<const Engine> engine_;
};

// Each row says which of its fields the caller may not see.
constexpr std::string_view kU1Rows =
    R"j({"@odata.context":"tavric/$metadata#Notes","value":[{"@VelidData.Hidden":["Secret"],"Id":1,"Owner":"u1",)j"
    R"j("Title":"t1","Secret":null},{"@VelidData.Hidden":["Secret"],"Id":4,"Owner":"u1","Title":"t4","Secret":null}]})j";

// Reads that are answered: only the caller's rows, the locked field masked.
TEST_F(SecuredReadTest, EveryReadFormSeesOnlyTheCallersRows) {
  struct Case {
    std::string_view target;
    std::optional<const char*> subject;
    std::string_view body;
  };
  const Case cases[] = {
      {"/Notes", "u1", kU1Rows},
      {"/Notes?$select=*", "u1", kU1Rows},
      {"/Notes/$count", "u1", "2"},
      {"/Notes/$count?$filter=Id%20gt%202", "u1", "1"},
      {"/Notes?$count=true&$top=1&$select=Id", "u1",
       R"j({"@odata.context":"tavric/$metadata#Notes(Id)","value":[{"Id":1}],"@odata.count":2})j"},
      {"/Notes?$filter=Title%20eq%20't3'", "u1", R"j({"@odata.context":"tavric/$metadata#Notes","value":[]})j"},
      {"/Notes?$orderby=Title%20desc&$select=Title", "u1",
       R"j({"@odata.context":"tavric/$metadata#Notes(Title,Id)","value":[{"Title":"t4","Id":4},{"Title":"t1","Id":1}]})j"},
      {"/Notes(4)", "u1",
       R"j({"@odata.context":"tavric/$metadata#Notes/$entity","@VelidData.Hidden":["Secret"],"Id":4,"Owner":"u1",)j"
       R"j("Title":"t4","Secret":null})j"},
      // A selection without the hidden field reports nothing hidden.
      {"/Notes(4)?$select=Title", "u1",
       R"j({"@odata.context":"tavric/$metadata#Notes(Title,Id)/$entity","Title":"t4","Id":4})j"},
      // A hidden property read alone says so, even though its value is null;
      // as a raw value it is no content.
      {"/Notes(4)/Secret", "u1",
       R"j({"@odata.context":"tavric/$metadata#Notes(4)/Secret","@VelidData.Hidden":["Secret"],"value":null})j"},
      {"/Notes(4)/Title", "u1", R"j({"@odata.context":"tavric/$metadata#Notes(4)/Title","value":"t4"})j"},
      {"/Notes(4)/$ref", "u1", R"j({"@odata.context":"tavric/$metadata#$ref","@odata.id":"tavric/Notes(4)"})j"},
      // Related rows are the caller's rows too: another owner's note is never a related one.
      {"/Notes?$filter=Related/any(r:r/Owner%20eq%20'u3')&$select=Id", "u1",
       R"j({"@odata.context":"tavric/$metadata#Notes(Id)","value":[]})j"},
      {"/Notes?$filter=Related/all(r:r/Owner%20eq%20'u1')&$select=Id", "u1",
       R"j({"@odata.context":"tavric/$metadata#Notes(Id)","value":[{"Id":1},{"Id":4}]})j"},
      {"/Notes(4)/Related?$select=Id", "u1", R"j({"@odata.context":"tavric/$metadata#Notes(Id)","value":[{"Id":4}]})j"},
      // Expanded rows are policed as the set's own: the locked field masked.
      {"/Notes(4)?$select=Id&$expand=Related", "u1",
       R"j({"@odata.context":"tavric/$metadata#Notes(Id,Related())/$entity","Id":4,"Related":[{"@VelidData.Hidden":)j"
       R"j(["Secret"],"Id":4,"Owner":"u1","Title":"t4","Secret":null}]})j"},
      // Without a subject the caller owns nothing.
      {"/Notes/$count", std::nullopt, "0"},
      {"/Notes", std::nullopt, R"j({"@odata.context":"tavric/$metadata#Notes","value":[]})j"},
  };
  for (const Case& c : cases) {
    const Response r = get_as(c.target, c.subject);
    EXPECT_EQ(r.status, 200) << c.target << " " << r.body;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  const Response raw = get_as("/Notes(4)/Secret/$value", "u1");
  EXPECT_EQ(raw.status, 204) << raw.body;
  EXPECT_EQ(raw.body, "");
  // Another caller's entity stays not found through a property or a reference.
  EXPECT_EQ(get_as("/Notes(3)/Title", "u1").status, 404);
  EXPECT_EQ(get_as("/Notes(3)/$ref", "u1").status, 404);
}

// A walk by next links, however its pages are cut and resumed, sees only the
// caller's rows, each once.
TEST_F(SecuredReadTest, PagesByNextLinkSeeOnlyTheCallersRows) {
  ServiceConfig config = ServiceConfig::make("tavric");
  config.page_size = 1;
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{kBackend}, notes_source(notes_catalog()));
  auto e = Engine::try_new(config, notes_catalog(), std::move(backends));
  ASSERT_TRUE(e) << e.error().to_string();
  engine_ = *e;
  const std::vector<std::string> parts{"$select=Id"};
  const std::string key = paging::request_key("/Notes", parts);
  const std::vector<Value> before_all{Value::int64(0)};
  struct Case {
    std::string first;
    const char* subject;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"/Notes?$select=Id", "u1", {1, 4}},
      {"/Notes?$select=Id", "u2", {2, 5}},
      {"/Notes?$select=Id&$skiptoken=" + paging::encode({std::nullopt, 1}, key), "u1", {4}},
      {"/Notes?$select=Id&$skiptoken=" + *paging::encode_cursor(std::nullopt, before_all, key), "u2", {2, 5}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> ids;
    std::string target = c.first;
    for (int pages = 0; !target.empty(); ++pages) {
      ASSERT_LT(pages, 10) << c.first << ": the walk does not end";
      const Response r = get_as(target, c.subject);
      ASSERT_EQ(r.status, 200) << target << " " << r.body;
      const auto body = nlohmann::json::parse(r.body);
      for (const auto& row : body["value"]) ids.push_back(row["Id"].get<std::int64_t>());
      target = body.contains("@odata.nextLink") ? body["@odata.nextLink"].get<std::string>().substr(6) : "";
    }
    EXPECT_EQ(ids, c.ids) << c.first << " as " << c.subject;
  }
}

// Reads that are refused, and with what: a hidden row is not found, a use of
// the locked field is forbidden and names the field, and no answer carries
// another caller's secret.
TEST_F(SecuredReadTest, HiddenRowsAndTheLockedFieldAreRefused) {
  struct Case {
    std::string_view target;
    std::uint16_t status;
    std::string_view message;
    std::optional<std::string_view> target_member;
  };
  const Case cases[] = {
      {"/Notes(3)", 404, "no entity of `Notes` has the requested key", {}},
      {"/Notes?$filter=Secret%20eq%20's3'", 403,
       "the field `Secret` of `Notes` may not be read by this caller, so it cannot be used in a filter", "Secret"},
      {"/Notes/$count?$filter=startswith(Secret,'s')", 403,
       "the field `Secret` of `Notes` may not be read by this caller, so it cannot be used in a filter", "Secret"},
      {"/Notes?$orderby=Secret", 403,
       "the field `Secret` of `Notes` may not be read by this caller, so it cannot be used in a sort", "Secret"},
      {"/Notes?$select=Id,Secret", 403,
       "the field `Secret` of `Notes` may not be read by this caller, so it cannot be used in $select", "Secret"},
      {"/Notes(1)?$select=Secret", 403,
       "the field `Secret` of `Notes` may not be read by this caller, so it cannot be used in $select", "Secret"},
      {"/Notes?$expand=Related($select=Secret)", 403,
       "the field `Secret` of `Notes` may not be read by this caller, so it cannot be used in $select", "Secret"},
      {"/Notes?$filter=Secret%20eq%20null", 403,
       "the field `Secret` of `Notes` may not be read by this caller, so it cannot be used in a filter", "Secret"},
      {"/Notes/3", 404, "no entity of `Notes` has the requested key", {}},
      {"/$entity?$id=Notes(3)", 404, "no entity of `Notes` has the requested key", {}},
      // A lambda body is a filter over the related set: its locked field is refused there too.
      {"/Notes?$filter=Related/any(r:r/Secret%20eq%20's3')", 403,
       "the field `Secret` of `Notes` may not be read by this caller, so it cannot be used in a filter", "Secret"},
  };
  for (const Case& c : cases) {
    const Response r = get_as(c.target, "u1");
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    ASSERT_TRUE(testing::has_error_shape(r.body)) << c.target;
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["error"]["message"], c.message) << c.target;
    if (c.target_member) {
      EXPECT_EQ(body["error"].value("target", ""), *c.target_member) << c.target;
    } else {
      EXPECT_FALSE(body["error"].contains("target")) << c.target << " " << r.body;
    }
    EXPECT_EQ(r.body.find(R"("s3")"), std::string::npos) << "a secret in " << r.body;
  }
}

// A read that securing refuses still reports the plan it had, without
// placements; one planned in full reports where each node ran.
TEST_F(SecuredReadTest, ExplainReportsOfRefusedAndPlannedReads) {
  struct Case {
    std::string_view target;
    std::uint16_t status;
    bool planned;
  };
  const Case cases[] = {
      {"/Notes", 200, true},
      {"/Notes?$filter=Secret%20eq%20's3'", 403, false},
      {"/Notes?$orderby=Secret", 403, false},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<velid_webdata_observe::report::ExplainSink>();
    EXPECT_EQ(get_as(c.target, "u1", sink).status, c.status) << c.target;
    const auto reports = sink->reports();
    ASSERT_EQ(reports.size(), 1u) << c.target;
    const auto& report = reports[0];
    ASSERT_FALSE(report.nodes.empty()) << c.target;
    bool placed = true;
    bool scan = false;
    for (const auto& n : report.nodes) {
      placed = placed && n.placement.has_value();
      scan = scan || n.text == "Scan Notes@" + std::string(kBackend);
    }
    EXPECT_TRUE(scan) << c.target;
    EXPECT_EQ(placed, c.planned) << c.target;
    EXPECT_EQ(report.pushdown.has_value(), c.planned) << c.target;
    EXPECT_EQ(report.fragments.empty(), !c.planned) << c.target;
  }
}

}  // namespace
}  // namespace velid_webdata_odata::engine::secured_read_test
