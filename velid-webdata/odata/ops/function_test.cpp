/*
 * Runs operation calls through a whole engine over an in-memory set of three rows and checks what
 * the client sees and what the handler was given. `items_engine` builds the catalog, the rows and
 * the engine around a handler, or around none, and `run` sends one request and waits for the
 * response. Two handlers stand in for the server's own code: one records its parameters and
 * refuses the first attempt at Ship, the other counts calls made within a group. The last test
 * skips the request path and drives one action member directly to control the attempt number.
 */
#include "velid-webdata/odata/ops/function.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nlohmann/json.hpp"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/testing/in_runtime.h"
#include "velid-webdata/odata/unit.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::ops::function_test {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace binding = velid_webdata_catalog::binding;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using engine::Engine;
using engine::request::Method;
using engine::request::Request;
using engine::request::Response;
using ir::value::Value;

// Answers a plain binding with an untyped "done", a declared one with nothing, and keeps the parameters it was given.
class Keeping final : public OperationHandler {
 public:
  std::expected<OperationResult, error::ODataError> call(const OperationCall& call) const override {
    // Only the first attempt at Ship fails, so a test can tell a single run from a retried one.
    // The return comes before the recording below, which leaves the values of an earlier call in
    // place.
    if (call.binding.name.view() == "Ship" && call.attempt == 1) {
      return std::unexpected(error::ODataError::make(409, "Busy", "try again"));
    }
    // The parameters are copied so that a test can read them once the call is over. A declared
    // call sets `params_` and a plain one clears it, so the two kinds can be told apart
    // afterwards.
    params_ = call.params != nullptr ? std::optional<Fields>(*call.params) : std::nullopt;
    param_text_ = call.param_text ? std::optional<std::string>(*call.param_text) : std::nullopt;
    // Declared operations answer nothing (204); plain bindings an untyped value.
    if (call.params != nullptr) return OperationResult::nothing();
    return OperationResult::of_json(Json::string("done"));
  }
  bool handles(const cat::EntitySet&, const OperationBinding&) const override { return true; }
  // Mutable because `call` is const; the tests read these fields through the handler they share
  // with the engine.
  mutable std::optional<Fields> params_;
  mutable std::optional<std::string> param_text_;
};

// Items (key Id, rows 1 to 3) with the declared entity-bound function
// Price(Qty), the plain function Lookup, the plain action Tidy, the declared
// action Ship, and the fetch bindings Recent (portable: rows after 1) and Raw
// (which only the server's own code can run).
std::shared_ptr<const Engine> items_engine(std::shared_ptr<const OperationHandler> handler) {
  // The catalog is built first because the stored table takes its shape from it, and both are then
  // moved into the engine. A null `handler` gives an engine without one, which the 501 tests rely
  // on.
  cat::EntitySet items = cat::EntitySet::make("Items", {"mem"});
  items.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                      cat::Property::make("Name", cat::EdmType::string())};
  items.key = {"Id"};
  binding::DeclaredOp price;
  price.requires_ = {velid_webdata_rewrite::policy::Access{}};
  price.returns = binding::DeclaredReturn::of(binding::DeclaredReturn::Kind::Nothing);
  price.entity = true;
  price.function = true;
  // Qty is declared as a string, so the tests can pass quotes, commas and percent signs through it
  // and see exactly how the text was decoded.
  price.params = {{binding::DeclaredType::of(cat::EdmType::string()), std::nullopt, "Qty", false}};
  OperationBinding p;
  p.name = "Price";
  p.kind = binding::BindingKind::custom(false);
  p.declaration = std::move(price);
  OperationBinding lookup;
  lookup.name = "Lookup";
  lookup.kind = binding::BindingKind::custom(false);
  OperationBinding tidy;
  tidy.name = "Tidy";
  tidy.kind = binding::BindingKind::custom(true);
  binding::DeclaredOp ship;
  ship.requires_ = {velid_webdata_rewrite::policy::Access{}};
  ship.returns = binding::DeclaredReturn::of(binding::DeclaredReturn::Kind::Nothing);
  OperationBinding s;
  s.name = "Ship";
  s.kind = binding::BindingKind::custom(true);
  s.declaration = std::move(ship);
  OperationBinding recent;
  recent.name = "Recent";
  recent.portable = true;
  recent.filter = "Id gt 1";
  recent.select = {"Id", "Name"};
  // Copied from Recent, so that the two differ only in name and in `portable`; a different answer
  // can then come only from that flag.
  OperationBinding raw = recent;
  raw.name = "Raw";
  raw.portable = false;
  // The order matters: `ActionCall` picks its binding by position, and Ship has to stay at index
  // 3.
  items.bindings = {p, lookup, tidy, s, recent, raw};
  velid_webdata_catalog::service_catalog::ServiceCatalog catalog =
      velid_webdata_catalog::service_catalog::ServiceCatalog{}.with(std::move(items));
  // The reference has to match the set's own name and backend, as the catalog is asked for the
  // source under it and the result is dereferenced.
  const ir::source::SourceRef ref{"Items", {"mem"}};
  std::vector<store::Row> rows;
  // Values follow the order of the properties, Id then Name, so the first row is 1 and "n1".
  for (std::int64_t i = 1; i <= 3; ++i) rows.push_back({Value::int64(i), Value::string("n" + std::to_string(i))});
  velid_webdata_exec::BackendMap backends;
  // This reads the catalog, so it has to come before the catalog is moved into the engine.
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                           ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows))))));
  engine::Installed installed;
  installed.handler = std::move(handler);
  auto e = Engine::try_new(velid_webdata_catalog::config::ServiceConfig::make("tavric"), std::move(catalog),
                           std::move(backends), std::move(installed));
  EXPECT_TRUE(e) << e.error().to_string();
  return *e;
}

// Sends one request and returns the whole response. Requests other than GET carry an empty JSON
// object, so an action without parameters has a well-formed body to read.
Response run(const Engine& engine, Method method, const std::string& target) {
  Request r = Request::get(target);
  r.method = method;
  if (method != Method::Get) {
    r.body = "{}";
    r.content_type = "application/json";
  }
  Response out;
  testing::in_runtime([&] { out = engine.handle(r); });
  return out;
}

// An absent header reads as empty text, which lets a test table state "no Allow header" as an
// empty string.
std::string header(const Response& r, std::string_view name) {
  const auto h = r.header(name);
  return h ? std::string(*h) : std::string();
}

// Wrong methods are refused in both directions, for the engine's own operations as well as the
// set's, and the Allow header names the method to use. The argument errors name the parameter as
// their target, even when the fault lies with an alias: "Qty=@p" with only "@q" given blames Qty.
TEST(FunctionCalls, RefusalsNameTheMethodTheAliasAndTheRepeatedName) {
  const auto engine = items_engine(std::make_shared<Keeping>());
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    Method method;
    std::string target;
    int status;
    std::string message;
    std::string target_member;  // the error's target; empty: none expected
    std::string allow;
  };
  const Case cases[] = {
      {Method::Post, "/Items(1)/Shop.Price(Qty=1)", 405, "`Price` is a function: call it with GET", "Price",
       "GET, OPTIONS"},
      {Method::Patch, "/Items(1)/Velid.Data.V1.DeletePreview()", 405, "`DeletePreview` is a function: call it with GET",
       "DeletePreview", "GET, OPTIONS"},
      {Method::Get, "/Items/VelidData.Validate", 405, "`Validate` is an action: call it with POST", "Validate",
       "POST, OPTIONS"},
      {Method::Get, "/Items/Shop.Tidy", 405, "`Tidy` is an action: call it with POST", "Tidy", "POST, OPTIONS"},
      {Method::Get, "/Items(1)/Shop.Price(Qty=@p)", 400, "the parameter alias `@p` has no value", "Qty", ""},
      {Method::Get, "/Items(1)/Shop.Price(Qty=@p)?@q=1", 400, "the parameter alias `@p` has no value", "Qty", ""},
      {Method::Get, "/Items(1)/Shop.Price(Qty=1,Qty=2)", 400, "`Qty` is given more than once", "Qty", ""},
      {Method::Get, "/Items(1)/Shop.Price(Qty=@a,Qty=2)?@a='x'", 400, "`Qty` is given more than once", "Qty", ""},
      {Method::Get, "/Items(1)/Shop.Price(Nope=1)", 400, "`Nope` is not a parameter of `Price`; it takes Qty", "Nope",
       ""},
  };
  for (const Case& c : cases) {
    const Response r = run(*engine, c.method, c.target);
    // The status is asserted before the body is parsed, so an unexpected answer stops the test and
    // shows its text.
    ASSERT_EQ(r.status, c.status) << c.target << ": " << r.body;
    const auto error = nlohmann::json::parse(r.body)["error"];
    EXPECT_EQ(error["message"], c.message) << c.target;
    if (!c.target_member.empty()) EXPECT_EQ(error["target"], c.target_member) << c.target;
    // For the 400 cases the expected value is empty, so this also checks that an argument error
    // does not offer other methods.
    EXPECT_EQ(header(r, "Allow"), c.allow) << c.target;
  }
}

// One parameter is sent in four spellings, and the handler must receive the decoded value each
// time. In the last one, %27x%25y%27 decodes to 'x%y' with the path; decoding it again would trip
// over the bare "%", so the value shows that it happens once.
TEST(FunctionCalls, ArgumentsReachTheHandlerFromTheUrlAndFromAliases) {
  const auto handler = std::make_shared<Keeping>();
  const auto engine = items_engine(handler);
  struct Case {
    std::string target;
    Value qty;
  };
  const Case cases[] = {
      {"/Items(1)/Shop.Price(Qty='O''Neil')", Value::string("O'Neil")},
      {"/Items(1)/Shop.Price(Qty=@p)?@p=%22a%2Cb%22", Value::string("a,b")},  // JSON text
      {"/Items(1)/Shop.Price(Qty=@p)?@p='it''s'", Value::string("it's")},     // a URL literal
      {"/Items(2)/Other.Price(Qty=%27x%25y%27)", Value::string("x%y")},       // decoded once, with the path
  };
  for (const Case& c : cases) {
    // Cleared for each case; otherwise a call that never reached the handler could pass on the
    // parameters of the one before.
    handler->params_.reset();
    const Response r = run(*engine, Method::Get, c.target);
    // The recording handler answers declared operations with nothing, so success is a 204 here and
    // not a 200.
    ASSERT_EQ(r.status, 204) << c.target << ": " << r.body;
    ASSERT_TRUE(handler->params_) << c.target;
    ASSERT_EQ(handler->params_->size(), 1U) << c.target;
    EXPECT_EQ(handler->params_->at(0).second, c.qty) << c.target;
  }
  // A plain function binding is handed its argument text as written.
  const Response plain = run(*engine, Method::Get, "/Items/Shop.Lookup(k=1)");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(nlohmann::json::parse(plain.body)["value"], "done");
  EXPECT_EQ(handler->param_text_, "k=1");
}

// The argument is a valid one on purpose: arguments are checked before the handler is looked for,
// and a bad one would give a 400 instead.
TEST(FunctionCalls, WithoutAHandlerADeclaredFunctionAnswers501) {
  const auto engine = items_engine(nullptr);
  const Response r = run(*engine, Method::Get, "/Items(1)/Shop.Price(Qty='a')");
  ASSERT_EQ(r.status, 501) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"],
            "`Price` of `Items` is defined by the server's own configuration, and no handler for it is installed");
  // A plain function takes another route through the engine but must end in the same status.
  EXPECT_EQ(run(*engine, Method::Get, "/Items/Shop.Lookup()").status, 501);
}

// With no handler installed, Recent can be answered only by reading the set. Its filter "Id gt 1"
// drops row 1 and leaves 2 and 3; the query options of the request then apply on top, so
// descending order with a top of 1 gives 3.
TEST(FunctionCalls, APortableFetchBindingIsReadAsItsSet) {
  const auto engine = items_engine(nullptr);
  struct Case {
    std::string target;
    std::vector<int> ids;
  };
  const Case cases[] = {{"/Items/Shop.Recent()", {2, 3}},
                        {"/Items/Shop.Recent", {2, 3}},
                        {"/Items/Shop.Recent()?$orderby=Id%20desc&$top=1", {3}}};
  // The ids are compared as an ordered list, so the sort order is checked as well as the choice of
  // rows.
  for (const Case& c : cases) {
    const Response r = run(*engine, Method::Get, c.target);
    ASSERT_EQ(r.status, 200) << c.target << ": " << r.body;
    std::vector<int> ids;
    const auto body = nlohmann::json::parse(r.body);
    for (const auto& v : body["value"]) ids.push_back(v["Id"]);
    EXPECT_EQ(ids, c.ids) << c.target;
  }
  // Another one is the handler's, and there is none.
  EXPECT_EQ(run(*engine, Method::Get, "/Items/Shop.Raw()").status, 501);
}

// Answers every call with nothing and counts the calls run inside a group.
class Done final : public OperationHandler {
 public:
  std::expected<OperationResult, error::ODataError> call(const OperationCall& call) const override {
    // Counting only grouped calls shows both that the action ran and that it ran as part of a
    // group.
    if (call.in_group) ++in_group_;
    return OperationResult::nothing();
  }
  bool handles(const cat::EntitySet&, const OperationBinding&) const override { return true; }
  mutable int in_group_ = 0;
};

// Follows actions through POST: a plain one, a declared one that the handler refuses, one that
// succeeds, one with a bad body, and both kinds without a handler.
TEST(ActionCalls, ASetsOwnActionsReachTheHandler) {
  // A plain action runs at once, handed the body; its answer is the request's.
  const auto keeping = std::make_shared<Keeping>();
  const auto engine = items_engine(keeping);
  const Response tidy = run(*engine, Method::Post, "/Items/Shop.Tidy");
  ASSERT_EQ(tidy.status, 200) << tidy.body;
  EXPECT_EQ(nlohmann::json::parse(tidy.body)["value"], "done");

  // A declared action runs as a member of the request's group and answers
  // from what it left: the handler's own refusal when it refused.
  const Response refused = run(*engine, Method::Post, "/Items/Shop.Ship");
  ASSERT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"]["message"], "try again");

  const auto done = std::make_shared<Done>();
  // The temporary engine lives until the end of this full expression, so it outlasts the request
  // it serves.
  const Response shipped = run(*items_engine(done), Method::Post, "/Items/Shop.Ship");
  ASSERT_EQ(shipped.status, 204) << shipped.body;
  EXPECT_EQ(done->in_group_, 1);

  // Its parameters are held to the declaration before anything runs.
  Request extra = Request::get("/Items/Shop.Ship");
  extra.method = Method::Post;
  // The body holds an undeclared parameter beside an annotation; the error expected below names
  // only `Qty`.
  extra.body = R"({"Qty":1,"@odata.type":"#x"})";
  extra.content_type = "application/json";
  Response odd;
  testing::in_runtime([&] { odd = items_engine(done)->handle(extra); });
  ASSERT_EQ(odd.status, 400) << odd.body;
  EXPECT_EQ(nlohmann::json::parse(odd.body)["error"]["message"], "`Qty` is not a parameter of `Ship`; it takes none");
  // The count is still 1 from the earlier success, so the refused request did not reach the
  // handler within a group.
  EXPECT_EQ(done->in_group_, 1);

  // Without a handler neither kind runs.
  const auto bare = items_engine(nullptr);
  const Response unhandled = run(*bare, Method::Post, "/Items/Shop.Ship");
  ASSERT_EQ(unhandled.status, 501) << unhandled.body;
  const auto error = nlohmann::json::parse(unhandled.body)["error"];
  EXPECT_EQ(error["message"],
            "`Ship` of `Items` is defined by the server's own configuration, and no handler for it is installed");
  EXPECT_EQ(error["target"], "Ship");
  EXPECT_EQ(run(*bare, Method::Post, "/Items/Shop.Tidy").status, 501);
}

// Runs the same member twice, as a retry would, and checks that the second outcome replaces the
// first. The attempt number is passed by hand because the handler refuses Ship on attempt 1 and
// accepts it on attempt 2.
TEST(ActionCall, ARetriedMemberLeavesOnlyItsLastOutcome) {
  const auto handler = std::make_shared<Keeping>();
  const auto engine = items_engine(handler);
  unit::ActionCall call;
  call.request = Request::get("/Items/Shop.Ship");
  call.engine = engine;
  call.handler = handler;
  call.set = "Items";
  call.backend_id = ir::source::BackendId{"mem"};
  // The position of Ship in the binding list built by `items_engine`; reordering that list would
  // make this run another operation.
  call.index = 3;
  const ir::exec::ExecContext ctx;
  // A failed ASSERT inside the lambda leaves only the lambda, which is enough here because nothing
  // follows it in the test.
  testing::in_runtime([&] {
    const auto first = call.run(ctx, 1);
    ASSERT_FALSE(first);
    // The backend error says only that the member failed; the handler's full refusal, with its
    // 409, is kept in `answer`.
    EXPECT_EQ(first.error().kind(), ir::fragment::BackendError::Kind::Other);
    auto held = call.answer->last();
    // Two levels are checked: `held` says that an outcome was recorded, `*held` whether it was a
    // success. The first attempt must leave a recorded failure, not an empty slot.
    ASSERT_TRUE(held && !*held);
    EXPECT_EQ(held->error().status(), 409);
    // The same `call` object is used again, so its `answer` still holds the 409 when this attempt
    // starts.
    ASSERT_TRUE(call.run(ctx, 2));
    held = call.answer->last();
    ASSERT_TRUE(held && *held) << (held && !*held ? held->error().to_json() : "");
    EXPECT_EQ((*held)->status, 204);
  });
}

}  // namespace
}  // namespace velid_webdata_odata::ops::function_test
