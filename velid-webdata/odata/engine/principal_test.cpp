/*
 * Runs an in-memory service with Users and Tenants sets through the resolving of a caller's
 * identity and request context. engine_of builds an engine from a UserWorld, which a test adjusts
 * first, and `as` makes a request from a given caller. Some tests call resolve_context and look at
 * the resulting facts; others send the request through handle and look at the status and body. The
 * last test calls authorising_checks on a resolved request and inspects the planned checks. Test
 * bodies run inside testing::in_runtime.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/ir/plan.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/testing/in_runtime.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::engine {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace cfg = velid_webdata_catalog::config;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using ir::shared_str::SharedStr;
using ir::value::Value;

// The default world has two users, a source matched on Subject without an issuer, a missing record
// allowed, and no context declared. Tests change just the field they are about.
struct UserWorld {
  std::vector<store::Row> users = {
      {Value::string("alice"), Value::string("iss"), Value::string("Alice A"), Value::int64(7)},
      {Value::string("bob"), Value::string("iss"), Value::string("Bob B"), Value::int64(8)}};
  std::optional<cfg::UserSource> source = cfg::UserSource{"Users", "Subject", std::nullopt, false};
  // Case-insensitive text, so that only an exact identity comparison tells "alice" from "ALICE".
  ir::collation::Collation collation = ir::collation::Collation::codepoint(ir::collation::CaseMode::Insensitive);
  std::vector<cfg::ContextValue> context;
};

// Users (Subject, Issuer, Name, Badge) and Tenants (Name, Member).
std::shared_ptr<const Engine> engine_of(UserWorld s) {
  cat::EntitySet users = cat::EntitySet::make("Users", {"mem"});
  users.properties = {
      cat::Property::required("Subject", cat::EdmType::string()), cat::Property::make("Issuer", cat::EdmType::string()),
      cat::Property::make("Name", cat::EdmType::string()), cat::Property::make("Badge", cat::EdmType::int64())};
  users.key = {"Subject"};
  cat::EntitySet tenants = cat::EntitySet::make("Tenants", {"mem"});
  tenants.properties = {cat::Property::required("Name", cat::EdmType::string()),
                        cat::Property::required("Member", cat::EdmType::string())};
  tenants.key = {"Name"};
  ServiceCatalog catalog = ServiceCatalog{}.with(std::move(users)).with(std::move(tenants));
  const ir::source::SourceRef u{"Users", {"mem"}};
  const ir::source::SourceRef t{"Tenants", {"mem"}};
  // alice belongs to both tenants and bob to none, which is what the authorising tests turn on.
  // The name "50%" is there for the percent sign case.
  std::vector<store::Row> members = {{Value::string("acme"), Value::string("alice")},
                                     {Value::string("50%"), Value::string("alice")}};
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(
                           store::Snapshot()
                               .with_table(u, store::Table::make(*catalog.source(u)).with_rows(std::move(s.users)))
                               .with_table(t, store::Table::make(*catalog.source(t)).with_rows(std::move(members))))));
  ServiceConfig config = ServiceConfig::make("tavric");
  config.collation = s.collation;
  config.user_source = s.source;
  config.context.values = std::move(s.context);
  auto e = Engine::try_new(std::move(config), std::move(catalog), std::move(backends));
  EXPECT_TRUE(e) << e.error().to_string();
  return *e;
}

// With neither argument the request has no principal at all, which differs from a principal
// without a subject.
Request as(std::optional<std::string> subject, std::optional<std::string> issuer = std::nullopt) {
  Request r = Request::get("/Tenants");
  if (subject || issuer) r.principal.emplace();
  if (subject) r.principal->subject = SharedStr(*subject);
  if (issuer) r.principal->issuer = SharedStr(*issuer);
  return r;
}

TEST(RequestPrincipal, TheUserRecordIsFoundByExactIdentity) {
  testing::in_runtime([] {
    const auto engine = engine_of({});
    auto alice = engine->resolve_context(as("alice"));
    ASSERT_TRUE(alice) << alice.error().to_json();
    EXPECT_EQ(alice->facts.user_values.at(SharedStr("Name")), Value::string("Alice A"));
    // Users has four properties, and a type is recorded for each.
    EXPECT_EQ(alice->facts.user_types.size(), 4U);
    // The catalog compares text without case; the identity does not.
    for (const auto& caller : {as("ALICE"), as(std::nullopt), as("carol")}) {
      auto none = engine->resolve_context(caller);
      ASSERT_TRUE(none) << none.error().to_json();
      EXPECT_TRUE(none->facts.user_values.empty());
    }
    EXPECT_EQ(engine->get("/Tenants").status, 200);
    // The same 'ALICE' in an ordinary filter does find the row. This shows that the catalog
    // ignores case here and that the empty record above comes from the exact identity comparison.
    EXPECT_NE(engine->get("/Users?$filter=Subject%20eq%20'ALICE'").body.find("Alice A"), std::string::npos);

    UserWorld required;
    // With a required record the unknown carol is turned away, while alice, who has a row, reads
    // as before.
    required.source->required = true;
    const Response refused = engine_of(required)->handle(as("carol"));
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("the caller has no user record"), std::string::npos) << refused.body;
    EXPECT_EQ(engine_of(required)->handle(as("alice")).status, 200);
  });
}

TEST(RequestPrincipal, IssuersAndDuplicateRecords) {
  testing::in_runtime([] {
    UserWorld with_issuer;
    with_issuer.source->issuer = "Issuer";
    const auto engine = engine_of(with_issuer);
    // A matching subject is not enough once the source names an issuer property: without an issuer
    // the caller has no record, yet the request does not fail.
    auto no_issuer = engine->resolve_context(as("alice"));
    ASSERT_TRUE(no_issuer);
    EXPECT_TRUE(no_issuer->facts.user_values.empty());
    // The issuer is compared exactly as well, so "ISS" does not match the stored "iss".
    auto wrong = engine->resolve_context(as("alice", "ISS"));
    ASSERT_TRUE(wrong);
    EXPECT_TRUE(wrong->facts.user_values.empty());
    auto right = engine->resolve_context(as("alice", "iss"));
    ASSERT_TRUE(right);
    // The four values are the columns of alice's row.
    EXPECT_EQ(right->facts.user_values.size(), 4U);
    auto filter = engine->user_identity_filter(as("alice", "iss").principal, Value::string("alice"));
    EXPECT_EQ(*filter, "(Subject eq 'alice') and Issuer eq 'iss'");

    // Without a key over the subject, two records can answer one caller.
    UserWorld twice;
    // Matching on Name instead of the key lets the added third row share "Alice A" with the first,
    // so the lookup finds two rows and must answer with an error.
    twice.source->subject = "Name";
    twice.users.push_back({Value::string("carol"), Value::string("iss"), Value::string("Alice A"), Value::int64(9)});
    auto dup = engine_of(twice)->resolve_context(as("Alice A"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().status(), 500);
  });
}

// A subject read against a numeric subject property is cast to its type; one
// that does not cast is no subject at all, not a failed request.
TEST(RequestPrincipal, ASubjectIsCastToTheSubjectPropertysType) {
  testing::in_runtime([] {
    struct Case {
      std::string subject;
      bool required;
      int status;                       // of a read as that caller
      std::optional<std::string> name;  // the record found
    };
    // Badges 7 and 8 exist. "99" casts but matches no row, and "seven" does not cast; with a
    // required record both end in the same 403.
    const Case cases[] = {
        {"7", false, 200, "Alice A"},       {"8", true, 200, "Bob B"},       {"seven", false, 200, std::nullopt},
        {"seven", true, 403, std::nullopt}, {"99", true, 403, std::nullopt},
    };
    for (const Case& c : cases) {
      UserWorld by_badge;
      // Badge is an Int64 property, so the text subject has to be cast before it can match.
      by_badge.source->subject = "Badge";
      by_badge.source->required = c.required;
      const auto engine = engine_of(by_badge);
      const Response r = engine->handle(as(c.subject));
      EXPECT_EQ(r.status, c.status) << c.subject << ": " << r.body;
      if (c.status == 403) EXPECT_NE(r.body.find("the caller has no user record"), std::string::npos) << r.body;
      // The rest looks at the resolved facts, which a refused caller does not get, so the required
      // cases stop at the status.
      if (c.required) continue;
      auto resolved = engine->resolve_context(as(c.subject));
      ASSERT_TRUE(resolved) << c.subject << ": " << resolved.error().to_json();
      const auto name = resolved->facts.user_values.find(SharedStr("Name"));
      // "seven" expects no Name at all, which is why presence is compared before the value.
      EXPECT_EQ(name != resolved->facts.user_values.end(), c.name.has_value()) << c.subject;
      if (c.name && name != resolved->facts.user_values.end()) EXPECT_EQ(name->second, Value::string(*c.name));
    }
  });
}

TEST(RequestPrincipal, AuthorisingRulesAdmitOnlyContextTheCallerMayClaim) {
  testing::in_runtime([] {
    UserWorld s;
    // A tenant is admitted when Tenants has a row with that name and the caller as its member.
    s.context = {{"tenant", ir::types::ScalarType::of(ir::types::ScalarType::Kind::String),
                  cfg::Authorise{"Tenants", "Name eq context.tenant and Member eq $user"}, false}};
    const auto engine = engine_of(s);
    const auto with = [](Request r, std::string context) {
      r.context = std::move(context);
      return r;
    };
    EXPECT_EQ(engine->handle(with(as("alice"), "tenant=\"acme\"")).status, 200);
    // A percent sign in a value is that character, not the start of an escape.
    EXPECT_EQ(engine->handle(with(as("alice"), "tenant=\"50%\"")).status, 200);
    // Four ways to fail: bob is no member of acme, no tenant is called "other", a caller without a
    // subject matches no member, and "50%25" is taken literally, so it does not become "50%".
    for (const auto& refused : {with(as("bob"), "tenant=\"acme\""), with(as("alice"), "tenant=\"other\""),
                                with(as(std::nullopt), "tenant=\"acme\""), with(as("alice"), "tenant=\"50%25\"")}) {
      const Response r = engine->handle(refused);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_NE(r.body.find("the request context is not allowed for this caller"), std::string::npos) << r.body;
    }
    // A value the caller did not send is not checked.
    EXPECT_EQ(engine->handle(as("bob")).status, 200);
  });
}

// The checks are count checks planned for a group, one per guarded value the
// caller sent, in declaration order, each a read of its rule's set.
TEST(RequestPrincipal, AuthorisingChecksAreCountChecksOfTheRulesSets) {
  testing::in_runtime([] {
    UserWorld s;
    // Two values are guarded by rules over different sets; the third has no rule and should add no
    // check.
    s.context = {{"tenant", ir::types::ScalarType::of(ir::types::ScalarType::Kind::String),
                  cfg::Authorise{"Tenants", "Name eq context.tenant and Member eq $user"}, false},
                 {"badge", ir::types::ScalarType::of(ir::types::ScalarType::Kind::Int64),
                  cfg::Authorise{"Users", "Subject eq $user and Badge eq context.badge"}, false},
                 {"free", ir::types::ScalarType::of(ir::types::ScalarType::Kind::String), std::nullopt, false}};
    const auto engine = engine_of(s);
    struct Case {
      const char* context;
      std::vector<std::string> checks;
    };
    // The second case sends badge before tenant but expects tenant first, because the checks
    // follow the declarations and not the header.
    const Case cases[] = {
        {"tenant=\"acme\"", {"authorise_tenant"}},
        {"badge=7, tenant=\"acme\", free=\"x\"", {"authorise_tenant", "authorise_badge"}},
        {"free=\"x\"", {}},
    };
    for (const Case& c : cases) {
      Request r = as("alice");
      r.context = c.context;
      // Resolving comes first, since authorising_checks looks for the sent values in the facts.
      auto resolved = engine->resolve_context(r);
      ASSERT_TRUE(resolved) << c.context << ": " << resolved.error().to_json();
      auto checks = engine->authorising_checks(*resolved);
      ASSERT_TRUE(checks) << c.context << ": " << checks.error().to_json();
      std::vector<std::string> names;
      for (const auto& op : *checks) {
        // One fragment per check means that the read and its count run together on the one
        // backend.
        ASSERT_EQ(op.graph.fragments.size(), 1U) << c.context;
        const auto& fragment = op.graph.fragments.front();
        EXPECT_EQ(fragment.backend, ir::source::BackendId{"mem"});
        // The Check node is the root of the fragment's plan, and its single rule carries the
        // "authorise_" name compared at the end.
        const auto* check = fragment.plan.node(fragment.root).get<ir::plan::node::Check>();
        ASSERT_NE(check, nullptr) << c.context;
        ASSERT_EQ(check->rules.size(), 1U);
        EXPECT_EQ(check->rules.front().code.view(), "Forbidden");
        names.push_back(check->rules.front().name.str());
      }
      EXPECT_EQ(names, c.checks) << c.context;
    }
    // Both checks must pass: alice's badge is 7, not 8.
    Request both = as("alice");
    both.context = "badge=7, tenant=\"acme\"";
    EXPECT_EQ(engine->handle(both).status, 200);
    // The tenant rule still passes here, so the refusal comes from the badge rule alone.
    both.context = "badge=8, tenant=\"acme\"";
    const Response refused = engine->handle(both);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_NE(refused.body.find("the request context is not allowed for this caller"), std::string::npos)
        << refused.body;
  });
}

}  // namespace
}  // namespace velid_webdata_odata::engine
