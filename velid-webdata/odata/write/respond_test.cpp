/*
 * Checks how the answer to a write takes on the annotations the client asked for. One test runs a
 * table of answers straight through `annotated` and compares status, body and header names. The
 * other goes through `write_response`, with an answer already prepared on the planned write and a
 * group result marked committed. The planned writes, groups and results are built by hand, so no
 * write runs against a backend.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/testing/write_rig.h"

namespace velid_webdata_odata::write {
namespace {

using engine::ServiceCatalog;
using engine::ServiceConfig;
using velid_webdata_catalog::refusal::Method;

// Each name ends in a semicolon and keeps its place, so one string comparison covers which headers
// remain and their order; values are not compared.
std::string names_of(const Response& r) {
  std::string out;
  for (const auto& [name, value] : r.headers) out += std::string(name) + ";";
  return out;
}

// The annotations a write asks for go into its object, or make the object of
// a body-less success; return=minimal, a failure or a body that is no
// object keep the answer as it was.
TEST(AnnotatedTest, TheAnswerCarriesTheAnnotationsItAsksFor) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    const char* name;
    bool affected;
    bool invalidate;
    bool minimal;
    std::uint16_t status;
    const char* body;
    std::uint16_t want_status;
    const char* want_body;
    const char* want_headers;
  };
  // The entity's body ends in a space and a newline that the expected text drops, and the
  // annotation follows a comma before the closing brace; `{ }` has no member, so no comma is
  // expected there. Where a 204 turns into a 200, OData-EntityId goes and Content-Type comes
  // first.
  const Case cases[] = {
      {"a body-less success", false, true, false, 204, "", 200, R"({"@VelidData.InvalidateCache":true})",
       "Content-Type;OData-Version;"},
      {"both, in order", true, true, false, 204, "", 200,
       R"({"@VelidData.AffectedRows":0,"@VelidData.InvalidateCache":true})", "Content-Type;OData-Version;"},
      {"return=minimal", false, true, true, 204, "", 204, "", "OData-Version;OData-EntityId;"},
      {"an entity", false, true, false, 200, "{\"Id\":1} \n", 200, R"({"Id":1,"@VelidData.InvalidateCache":true})",
       "OData-Version;OData-EntityId;"},
      {"an empty object", false, true, false, 201, "{ }", 201, R"({"@VelidData.InvalidateCache":true})",
       "OData-Version;OData-EntityId;"},
      {"no object", false, true, false, 200, "[1]", 200, "[1]", "OData-Version;OData-EntityId;"},
      {"a failure", false, true, false, 404, "", 404, "", "OData-Version;OData-EntityId;"},
      {"nothing asked", false, false, false, 204, "", 204, "", "OData-Version;OData-EntityId;"},
  };
  // Both stay empty for the whole table, which is why the "both, in order" row expects 0 affected
  // rows.
  const WriteGroup group;
  const ir::group::GroupResult result;
  for (const auto& c : cases) {
    PlannedWrite planned;
    planned.content_type = "application/json;odata.metadata=minimal";
    planned.affected_rows = c.affected;
    planned.invalidate_cache = c.invalidate;
    planned.minimal_asked = c.minimal;
    planned.method = Method::Patch;
    Response r;
    r.status = c.status;
    r.body = c.body;
    r.headers = {{"OData-Version", "4.01"}, {"OData-EntityId", "tavric/Docs(1)"}};
    const Response out = annotated(planned, group, result, r);
    EXPECT_EQ(out.status, c.want_status) << c.name;
    EXPECT_EQ(out.body, c.want_body) << c.name;
    EXPECT_EQ(names_of(out), c.want_headers) << c.name;
    // The status alone would not do: "an entity" is also a 200 but arrived with a body, and its
    // expected headers hold no Content-Type. `r` still holds the input here.
    if (out.status == 200 && r.body.empty()) EXPECT_EQ(out.header("Content-Type"), planned.content_type) << c.name;
  }
}

// A response made while planning is the answer once the group committed,
// annotated as any other.
TEST(AnnotatedTest, APreparedAnswerIsAnnotatedOnceTheGroupCommitted) {
  // An empty catalog and backend map are enough, since the answer is already prepared.
  auto engine = Engine::try_new(ServiceConfig::make("tavric"), ServiceCatalog{}, velid_webdata_exec::BackendMap{});
  ASSERT_TRUE(engine) << engine.error().to_string();
  PlannedWrite planned;
  planned.invalidate_cache = true;
  planned.content_type = "application/json";
  planned.set = SharedStr("Docs");
  Response prepared;
  prepared.status = 204;
  prepared.headers = {{"OData-Version", "4.01"}};
  planned.prepared = prepared;
  const WriteGroup group;
  ir::group::GroupResult result;
  result.committed = true;
  const Request request = testing::json_request(Method::Post, "/Docs/saveFile", "{}");
  const Response out = write_response(**engine, request, group, planned, result);
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, R"({"@VelidData.InvalidateCache":true})");
  planned.minimal_asked = true;
  // The invalidation is still asked for, yet return=minimal wins and the prepared 204 stands.
  EXPECT_EQ(write_response(**engine, request, group, planned, result).status, 204);
}

}  // namespace
}  // namespace velid_webdata_odata::write
