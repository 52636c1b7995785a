/*
 * Checks how an engine over in-memory tables calls declared operations and reads fetch bindings. A
 * small catalog is built first, then a store filled with known rows for its sources, and both go
 * to `Engine::try_new`; the tests then call engine methods directly or send whole requests. A
 * recording handler plays the operation's code: it returns a canned result, so a test decides what
 * the engine must check and shape, and it keeps what the engine passed in. A stub view source does
 * the same for SQL clauses. Later tests compare reads with the same rows in SQLite, or inspect the
 * log through a global receiver that is reset after the request. Operations and requests run
 * inside `in_runtime`.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nlohmann/json.hpp"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/testing/in_runtime.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::engine {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace binding = velid_webdata_catalog::binding;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using binding::DeclaredReturn;
using ir::value::Value;

// Returns the result it was given and keeps the bound entity's key it was called with.
class Recording final : public ops::OperationHandler {
 public:
  explicit Recording(ops::OperationResult result) : result_(std::move(result)) {}
  std::expected<ops::OperationResult, error::ODataError> call(const ops::OperationCall& call) const override {
    // Only the first key pair is kept, which is enough for `Items` with its single key `Id`.
    // Without a bound entity `key_` stays as it was, so a test that reuses one handler reads it
    // right after the call it is about.
    if (call.entity != nullptr) key_ = call.entity->key.at(0).second;
    if (call.params != nullptr) params_ = *call.params;
    // Taken from the request as the handler sees it, so a test can tell whether the engine
    // replaced the text the caller sent.
    named_ = call.request.facts.request_text;
    return result_;
  }
  bool handles(const cat::EntitySet&, const ops::OperationBinding&) const override { return true; }
  // These are mutable because `call` is const and the tests hold their handlers as const objects.
  // A later call overwrites what an earlier one left.
  mutable Value key_;
  mutable ops::Fields params_;
  mutable std::optional<ir::shared_str::SharedStr> named_;

 private:
  ops::OperationResult result_;
};

// Builds an object shape whose members are matched by position with the values of a row: with the
// single field N, the row (2) is written as {"N":2}. An empty list is valid and describes an
// object without members.
ir::operation::OperationType object_of(std::vector<ir::operation::OperationField> fields) {
  ir::operation::OperationType t;
  t.kind = ir::operation::OperationType::Kind::Object;
  t.fields = std::make_shared<const std::vector<ir::operation::OperationField>>(std::move(fields));
  return t;
}

// Items (key Id, rows 1 to 3) with the operation F, declared as given;
// when `owned`, each row belongs to the caller named in its Name ("n1" ...).
std::shared_ptr<const Engine> engine_with(binding::DeclaredOp op, bool owned = false) {
  // `Name` may be null while `Id` is required, which is why an entity returned without a `Name`
  // can still be written, with null in its place.
  cat::EntitySet items = cat::EntitySet::make("Items", {"mem"});
  items.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                      cat::Property::make("Name", cat::EdmType::string())};
  items.key = {"Id"};
  ops::OperationBinding f;
  f.name = "F";
  // The kind is derived from the declaration, so it has to be read before the declaration is moved
  // on the next line. `custom` takes the opposite of `function`: true stands for an action.
  f.kind = binding::BindingKind::custom(!op.function);
  f.declaration = std::move(op);
  items.bindings = {f};
  ServiceCatalog catalog = ServiceCatalog{}.with(std::move(items));
  if (owned) {
    velid_webdata_rewrite::policy::EntityPolicy policy;
    // Ownership goes by the `Name` column, so a caller whose subject is "n1" owns row 1 and
    // neither row 2 nor row 3.
    policy.owners = {velid_webdata_rewrite::policy::Ownership{"Name", std::nullopt, {}, false, false}};
    catalog = std::move(catalog).with_policy("Items", std::move(policy));
  }
  // The name and backend here must match those of the set above, since the same reference looks up
  // the source in the catalog and keys the table in the snapshot.
  const ir::source::SourceRef ref{"Items", {"mem"}};
  std::vector<store::Row> rows;
  for (std::int64_t i = 1; i <= 3; ++i) rows.push_back({Value::int64(i), Value::string("n" + std::to_string(i))});
  velid_webdata_exec::BackendMap backends;
  // The table takes its columns from the catalog's source, so this has to run before the catalog
  // is moved into the engine. Row values follow the order of the set's properties: Id, then Name.
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                           ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows))))));
  auto e = Engine::try_new(ServiceConfig::make("tavric"), std::move(catalog), std::move(backends));
  EXPECT_TRUE(e) << e.error().to_string();
  return *e;
}

// Wraps an element shape in a collection. The element is held by shared pointer, so shapes nest: a
// list of the record {N} turns the rows ((4)) into [{"N":4}].
ir::operation::OperationType list_of(ir::operation::OperationType element) {
  ir::operation::OperationType t;
  t.kind = ir::operation::OperationType::Kind::Collection;
  t.element = std::make_shared<const ir::operation::OperationType>(std::move(element));
  return t;
}

// Declares a function that any caller may run, signed in or not: the one default `Access` in
// `requires_` admits requests without a principal. Clearing that list does not open the operation
// but closes it to everyone without a matching rule. Tests that need an action set `function` to
// false afterwards.
binding::DeclaredOp open_op(DeclaredReturn returns, bool entity = false) {
  binding::DeclaredOp op;
  op.requires_ = {velid_webdata_rewrite::policy::Access{}};
  op.returns = std::move(returns);
  op.entity = entity;
  op.function = true;
  return op;
}

TEST(DeclaredOperations, ParametersAreBoundByDeclaredName) {
  binding::DeclaredOp op = open_op(DeclaredReturn::of(DeclaredReturn::Kind::Nothing));
  // `a` has no default and is therefore required; `b` falls back to "d" when it is not supplied.
  op.params = {{binding::DeclaredType::of(cat::EdmType::int32()), std::nullopt, "a", false},
               {binding::DeclaredType::of(cat::EdmType::string()), Value::string("d"), "b", false}};
  const auto engine = engine_with(op);
  using Supplied = std::vector<std::pair<std::string, ops::Json>>;
  const auto bound = engine->declared_params(
      "F", op.params, Supplied{{"a", ops::Json::number("1")}, {"a@odata.type", ops::Json::string("x")}});
  ASSERT_TRUE(bound) << bound.error().to_json();
  // Bound values come back in the order of the declaration, with defaults filled in, so `b` is at
  // index 1 though the caller did not send it. An Edm.Int32 parameter is still carried as a 64-bit
  // value, but its range is checked: 3000000000 is above 2147483647 and is refused.
  EXPECT_EQ(bound->at(0).second, Value::int64(1));
  EXPECT_EQ(bound->at(1).second, Value::string("d"));
  struct Case {
    std::vector<binding::DeclaredParam> params;
    Supplied supplied;
    std::string message;
    std::string target;
  };
  // The refusals cover an unknown name with and without declared parameters, a number out of range
  // and a required value left out. The target names the offending parameter, so a client can point
  // at it without parsing the message.
  const std::vector<Case> cases = {
      {op.params,
       {{"a", ops::Json::number("1")}, {"c", ops::Json::number("2")}},
       "`c` is not a parameter of `F`; it takes a, b",
       "c"},
      {{}, {{"c", ops::Json::number("2")}}, "`c` is not a parameter of `F`; it takes none", "c"},
      {op.params,
       {{"a", ops::Json::number("3000000000")}},
       "parameter of `F`: a: 3000000000 is out of the range of Edm.Int32",
       "a"},
      {op.params, {}, "parameter of `F`: a: a required value is null or missing", "a"},
  };
  for (const auto& c : cases) {
    const auto refused = engine->declared_params("F", c.params, c.supplied);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().status(), 400);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(refused.error().target(), c.target);
  }
}

// Access is decided by `requires_`: an empty list admits nobody, and a rule that asks for a
// signed-in caller refuses a request without a principal. Both give the same 403 and message, so
// the answer does not tell the caller which rule was missing.
TEST(DeclaredOperations, OnlyCallersTheRulesAllowMayCall) {
  testing::in_runtime([] {
    binding::DeclaredOp none = open_op(DeclaredReturn::of(DeclaredReturn::Kind::Nothing));
    none.requires_.clear();
    binding::DeclaredOp signed_in = none;
    // The last flag limits the rule to callers with a principal: the anonymous request below is
    // refused under it, and the one from "alice" is allowed.
    signed_in.requires_ = {velid_webdata_rewrite::policy::Access{{}, false, true}};
    const Recording handler(ops::OperationResult::nothing());
    for (const auto& op : {none, signed_in}) {
      const auto refused =
          engine_with(op)->run_declared(handler, "Items", 0, std::nullopt, {}, Request::get("/"), 1, false);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().status(), 403);
      EXPECT_EQ(refused.error().message(), "the caller may not call `F`");
    }
    Request caller = Request::get("/");
    caller.principal.emplace();
    caller.principal->subject = ir::shared_str::SharedStr("alice");
    const auto allowed = engine_with(signed_in)->run_declared(handler, "Items", 0, std::nullopt, {}, caller, 1, false);
    ASSERT_TRUE(allowed) << allowed.error().to_json();
    // A result of nothing becomes 204 with one header, `OData-Version`; there is no content header
    // because there is no body.
    EXPECT_EQ(allowed->status, 204);
    ASSERT_EQ(allowed->headers.size(), 1U);
    EXPECT_EQ(allowed->headers[0].first, "OData-Version");
  });
}

TEST(DeclaredOperations, TheBoundEntityIsFetchedByItsKey) {
  testing::in_runtime([] {
    // The second argument declares that the operation is bound to an entity, so the engine has to
    // find that entity before it calls the handler.
    const auto engine = engine_with(open_op(DeclaredReturn::of(DeclaredReturn::Kind::Nothing), true));
    const Recording handler(ops::OperationResult::nothing());
    // The entity is chosen by a percent-encoded filter, here `Id eq 3`. The handler sees key 3
    // only if the engine decoded the text, read the row and passed it on.
    const auto called = engine->run_declared(handler, "Items", 0, "Id%20eq%203", {}, Request::get("/"), 1, false);
    ASSERT_TRUE(called) << called.error().to_json();
    EXPECT_EQ(handler.key_, Value::int64(3));
    // The rows stop at 3, so key 99 finds nothing. The call then ends in 404 even though the
    // handler itself would have returned a result.
    const auto missing = engine->run_declared(handler, "Items", 0, "Id%20eq%2099", {}, Request::get("/"), 1, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status(), 404);
    EXPECT_EQ(missing.error().message(), "no entity of `Items` has the requested key");
    const auto unknown = engine->run_declared(handler, "Nope", 0, std::nullopt, {}, Request::get("/"), 1, false);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "`Nope` is not an entity set of this service");
  });
}

// A handler can return rows the caller could not have read, so the engine tests what it returns
// against the set's row policy. One row outside the restriction refuses the whole result, the
// caller's own rows included, instead of dropping that row quietly.
TEST(DeclaredOperations, EntitiesOfARestrictedSetAreReadAsTheCallersRead) {
  using ir::shared_str::SharedStr;
  const auto row = [](std::int64_t id, const char* name) {
    return ops::Fields{{SharedStr("Id"), Value::int64(id)}, {SharedStr("Name"), Value::string(name)}};
  };
  Request caller = Request::get("/");
  ir::exec::Principal p;
  p.subject = "n1";
  caller.principal = p;
  testing::in_runtime([&] {
    const auto engine = engine_with(open_op(DeclaredReturn::of(DeclaredReturn::Kind::Entities)), true);
    // Row 4 is not in the store, yet it is accepted: the check goes by the owner in the returned
    // row, not by whether the row is stored.
    const Recording own(ops::OperationResult::entities({row(1, "n1"), row(4, "n1")}));
    const auto mine = engine->run_declared(own, "Items", 0, std::nullopt, {}, caller, 1, false);
    ASSERT_TRUE(mine) << mine.error().to_json();
    EXPECT_EQ(mine->body, R"({"@odata.context":"tavric/$metadata#Items","value":[{"Id":1,"Name":"n1"},)"
                          R"({"Id":4,"Name":"n1"}]})");
    struct Case {
      std::vector<ops::Fields> rows;
      const char* message;
    };
    // The message counts the rows outside the restriction, not the rows returned. In the second
    // case three rows come back and two belong to others, so it says 2; the caller's own row at
    // the end does not change that.
    const Case cases[] = {
        {{row(1, "n1"), row(2, "n2")},
         "`F` returned a row of `Items` outside the caller's row restriction; its result "
         "is refused"},
        {{row(2, "n2"), row(3, "n3"), row(1, "n1")},
         "`F` returned 2 rows of `Items` outside the caller's row restriction; its result is refused"},
    };
    for (const Case& c : cases) {
      const Recording other(ops::OperationResult::entities(c.rows));
      const auto r = engine->run_declared(other, "Items", 0, std::nullopt, {}, caller, 1, false);
      ASSERT_FALSE(r);
      // The status is 500 and not 403, because the caller was allowed to call; it is the
      // operation's result that breaks the policy.
      EXPECT_EQ(r.error().status(), 500);
      EXPECT_EQ(r.error().message(), c.message);
    }
    // One entity outside the restriction is refused alike.
    const auto single = engine_with(open_op(DeclaredReturn::of(DeclaredReturn::Kind::Entity)), true);
    const Recording one(ops::OperationResult::entity(row(2, "n2")));
    const auto r = single->run_declared(one, "Items", 0, std::nullopt, {}, caller, 1, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "`F` returned a row of `Items` outside the caller's row restriction; its result is refused");
  });
}

TEST(DeclaredOperations, AFetchBindingIsReadAsItsSet) {
  const auto engine = engine_with(open_op(DeclaredReturn::of(DeclaredReturn::Kind::Nothing)));
  // The reference points into the engine's own catalog, so `engine` has to stay alive for as long
  // as `items` is used.
  const cat::EntitySet& items = *engine->catalog().set("Items");
  ops::OperationBinding fetch;
  // The kind is left at its default, which is a fetch; the custom copy at the end of the test
  // shows that another kind is refused.
  fetch.name = "Recent";
  fetch.portable = true;
  fetch.filter = "Id gt 1";
  fetch.columns = {"Name"};
  fetch.select = {"Id", "Name"};
  query::Query q;
  // Parameter text of blanks alone counts as no parameters, while "x=1" is refused below. The
  // binding's settings are written into `q`: its criteria go to a field of their own, its columns
  // to `exempt`, and its select list is joined with commas.
  auto target = engine->fetch_binding_target(items, fetch, std::string(" "), q);
  ASSERT_TRUE(target) << target.error().to_json();
  EXPECT_TRUE(std::holds_alternative<path::Collection>(target->form));
  EXPECT_EQ(q.binding_filter, "Id gt 1");
  EXPECT_EQ(q.exempt, std::vector<std::string>{"Name"});
  EXPECT_EQ(q.select, "Id,Name");
  // A read that names its own columns keeps them.
  query::Query own;
  own.select = "Id";
  ASSERT_TRUE(engine->fetch_binding_target(items, fetch, std::nullopt, own));
  EXPECT_EQ(own.select, "Id");

  ops::OperationBinding grouped = fetch;
  // The copy still has the select list from `fetch`, but a grouping takes precedence: it becomes
  // the query's `apply` and `select` stays unset, since `Id` no longer exists once rows are
  // grouped by `Name`.
  grouped.grouping = "groupby((Name))";
  query::Query g;
  ASSERT_TRUE(engine->fetch_binding_target(items, grouped, std::nullopt, g));
  EXPECT_EQ(g.apply, "groupby((Name))");
  EXPECT_FALSE(g.select);

  struct Refusal {
    ops::OperationBinding binding;
    std::optional<std::string> params;
    query::Query q;
    std::uint16_t status;
    std::string message;
    std::optional<std::string> target;
  };
  ops::OperationBinding clauses = fetch;
  // Nothing is installed in this engine that can apply SQL clauses, so the binding is refused with
  // 501. Reading the set without them would return rows in the wrong selection.
  clauses.clauses = {"WHERE"};
  query::Query applied;
  applied.apply = "aggregate($count as n)";
  query::Query expanded;
  // One default element is enough, because it is the presence of an expand that a grouped binding
  // refuses.
  expanded.expand.emplace_back();
  const std::vector<Refusal> refusals = {
      {fetch, "x=1", {}, 400, "`Recent` takes no parameters", "Recent"},
      {clauses,
       std::nullopt,
       {},
       501,
       "the fetch binding `Recent` of `Items` has SQL clauses (WHERE) that only the server's definitions can apply, "
       "and none are installed",
       std::nullopt},
      {grouped, std::nullopt, applied, 400,
       "`Recent` of `Items` returns rows grouped by the binding itself, so a request cannot send its own `$apply`; "
       "send the $apply to the set's own collection instead",
       "$apply"},
      {grouped, std::nullopt, expanded, 400,
       "`Recent` of `Items` returns rows grouped by the binding itself, so a request cannot send `$expand`; send the "
       "$expand to the set's own collection instead",
       "$expand"},
  };
  // Each case is copied because `fetch_binding_target` takes the query by non-const reference and
  // may write to it, while the table itself is const.
  for (auto r : refusals) {
    auto e = engine->fetch_binding_target(items, r.binding, r.params, r.q);
    ASSERT_FALSE(e) << r.message;
    EXPECT_EQ(e.error().status(), r.status);
    EXPECT_EQ(e.error().message(), r.message);
    EXPECT_EQ(e.error().target(), r.target);
  }
  // Only a portable fetch binding is read this way.
  ops::OperationBinding custom = fetch;
  // `portable` is still true in this copy, so the 500 comes from the kind alone. Asking for the
  // fetch target of a custom operation is an error of the caller inside the server, not of the
  // request.
  custom.kind = binding::BindingKind::custom(false);
  query::Query c;
  auto e = engine->fetch_binding_target(items, custom, std::nullopt, c);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().status(), 500);
}

// A view source that applies the clauses of fetch bindings, refuses those of
// "Blocked" and fails on the others; it keeps what it was asked.
class Views final : public velid_webdata_rewrite::view::SourceViews {
 public:
  // No set is a view here, and `expand` leaves the plan untouched, so reads through this source
  // return the stored rows as they are. Only the answers about clauses matter to the tests.
  bool is_view(const ir::source::SourceRef& /*set*/) const override { return false; }
  std::expected<void, velid_webdata_rewrite::view::ViewError> expand(
      ir::plan::Plan& /*plan*/, ir::id::PlanId /*root*/, ir::id::PlanId /*scan*/,
      const std::vector<ir::source::ColumnDecl>& /*columns*/,
      const velid_webdata_rewrite::view::ViewContext& /*context*/) const override {
    return {};
  }
  velid_webdata_rewrite::view::ClauseAnswer apply_clauses(
      const ir::source::SourceRef& set, ClauseKind kind,
      std::optional<ir::shared_str::SharedStr> operation) const override {
    using A = velid_webdata_rewrite::view::ClauseAnswer;
    // Recorded before any answer is chosen, so refused and failed questions can be checked too. A
    // missing operation name is written as "-": the set `Items` without one gives "Items -".
    asked_ = set.name.str() + " " + (operation ? operation->str() : "-");
    // The name is tested before the kind, so "Blocked" is refused for every kind. The text given
    // here is expected to reach the client unchanged as the error message.
    if (operation && operation->view() == "Blocked") return {A::Kind::Refused, "the clauses of Blocked are not kept"};
    return kind == ClauseKind::Fetch ? A{A::Kind::Applied, ""} : A{A::Kind::Failed, "no such clause"};
  }
  mutable std::string asked_;
};

TEST(DeclaredOperations, AViewSourceAppliesBindingClauses) {
  const auto plain = engine_with(open_op(DeclaredReturn::of(DeclaredReturn::Kind::Nothing)));
  auto views = std::make_shared<Views>();
  Installed installed;
  // The test keeps its own pointer to the view source, because `installed` is moved into the
  // engine and `asked_` is read afterwards.
  installed.views = views;
  // The plain engine serves only as a source for a ready catalog and its filled backends; the
  // second engine differs from it in having a view source.
  auto e = Engine::try_new(ServiceConfig::make("tavric"), plain->catalog(), plain->backends(), std::move(installed));
  ASSERT_TRUE(e) << e.error().to_string();
  const auto& engine = *e;
  ops::OperationBinding b;
  b.name = "Recent";
  b.clauses = {"WHERE"};
  // The name passed as the last argument is what the view source is asked about, not the binding's
  // own name. That is how "Blocked" can be tried below with a binding still called "Recent".
  EXPECT_TRUE(engine->binding_clauses("Items", b, binding::BindingKind{}, "Recent"));
  EXPECT_EQ(views->asked_, "Items Recent");
  const auto refused = engine->binding_clauses("Items", b, binding::BindingKind{}, "Blocked");
  ASSERT_FALSE(refused);
  // The two bad answers stay distinct: a refusal becomes 501 with the view source's own words,
  // while a failure, here for the kind Add, becomes 500.
  EXPECT_EQ(refused.error().status(), 501);
  EXPECT_EQ(refused.error().message(), "the clauses of Blocked are not kept");
  const auto failed =
      engine->binding_clauses("Items", b, binding::BindingKind{binding::BindingKind::Kind::Add}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status(), 500);
  EXPECT_EQ(views->asked_, "Items -");
  EXPECT_EQ(engine->binding_clauses("Nope", b, binding::BindingKind{}, std::nullopt).error().status(), 500);
  // A custom binding's clauses are asked as a fetch's.
  EXPECT_TRUE(engine->binding_clauses("Items", b, binding::BindingKind::custom(true), std::nullopt));
}

TEST(DeclaredOperations, CallKeysAreWrittenByTheKeysTypes) {
  using ir::shared_str::SharedStr;
  const auto engine = engine_with(open_op(DeclaredReturn::of(DeclaredReturn::Kind::Nothing)));
  const cat::EntitySet& items = *engine->catalog().set("Items");
  // A single key value is written without its name, after the service's name and the set's: 7
  // becomes tavric/Items(7).
  const auto one = engine->call_key(items, {{SharedStr("Id"), Value::int64(7)}});
  ASSERT_TRUE(one) << one.error().to_json();
  EXPECT_EQ(*one, "tavric/Items(7)");
  // Several key values name each one; text is quoted, its quotes doubled.
  const auto two =
      engine->call_key(items, {{SharedStr("Name"), Value::string("it's")}, {SharedStr("Id"), Value::int64(2)}});
  ASSERT_TRUE(two) << two.error().to_json();
  EXPECT_EQ(*two, "tavric/Items(Name='it''s',Id=2)");
}

TEST(DeclaredOperations, AnActionInAGroupIsNamedInItsRequest) {
  testing::in_runtime([] {
    auto action = open_op(DeclaredReturn::of(DeclaredReturn::Kind::Nothing));
    action.function = false;
    auto function = open_op(DeclaredReturn::of(DeclaredReturn::Kind::Nothing));
    struct Case {
      binding::DeclaredOp op;
      bool in_group;
      bool named;
    };
    // Only an action inside a group has its request text replaced by the operation's name. An
    // action on its own and a function inside a group both leave "Earlier" in place, so each of
    // the two conditions is shown to be needed.
    const Case cases[] = {{action, true, true}, {action, false, false}, {function, true, false}};
    for (const Case& c : cases) {
      Request request = Request::get("/");
      request.facts.request_text = ir::shared_str::SharedStr("Earlier");
      // A fresh handler for each case keeps `named_` from holding the text of the case before.
      const Recording handler(ops::OperationResult::nothing());
      const auto r = engine_with(c.op)->run_declared(handler, "Items", 0, std::nullopt, {}, request, 1, c.in_group);
      ASSERT_TRUE(r) << r.error().to_json();
      ASSERT_TRUE(handler.named_);
      EXPECT_EQ(handler.named_->view(), c.named ? "F" : "Earlier") << c.in_group;
    }
  });
}

// The declaration decides what a result may be and how it is written. A result that does not match
// it ends in 500 and is not sent to the client in part, because the handler and not the request is
// wrong.
TEST(DeclaredOperations, ResultsAreShapedByTheDeclaration) {
  using K = ir::types::ScalarType::Kind;
  ir::operation::OperationType scalar;
  scalar.scalar = ir::types::ScalarType::of(K::Int64);
  // N is a required member, so a null for it is refused further down. The label "R" is what
  // appears after `$metadata#` in the context of the response.
  const auto record = object_of({{"N", scalar, false, std::nullopt}});
  const auto typed = DeclaredReturn::typed(record, "R");
  const auto empty = DeclaredReturn::typed(object_of({}), "E");
  struct Case {
    DeclaredReturn declared;
    ops::OperationResult result;
    std::uint16_t status;
    std::string body_or_message;
  };
  // Nothing is acceptable where one entity is declared, and gives 204, but not where a shape is
  // supplied. Typed rows are matched by position and count: the row (2) fits {N}, the row (1, 2)
  // does not. A list needs rows, so a single row is refused even though it would fit the element.
  const std::vector<Case> cases = {
      {DeclaredReturn::of_scalar(cat::EdmType::int32()), ops::OperationResult::of_value(Value::int64(7)), 200,
       R"({"@odata.context":"tavric/$metadata#Edm.Int32","value":7})"},
      {typed, ops::OperationResult::of_value(Value::row({Value::int64(2)})), 200,
       R"({"@odata.context":"tavric/$metadata#R","N":2})"},
      {empty, ops::OperationResult::of_value(Value::row({})), 200, R"({"@odata.context":"tavric/$metadata#E"})"},
      {DeclaredReturn::of(DeclaredReturn::Kind::Entity), ops::OperationResult::nothing(), 204, ""},
      {typed, ops::OperationResult::nothing(), 500, "the operation returned no value for a supplied result shape"},
      {typed, ops::OperationResult::of_json(ops::Json::null()), 500,
       "an untyped result cannot satisfy a supplied result declaration"},
      {typed, ops::OperationResult::of_value(Value::null()), 500, "a supplied operation result cannot be null"},
      {DeclaredReturn::of(DeclaredReturn::Kind::Entities),
       ops::OperationResult::entity({{ir::shared_str::SharedStr("Id"), Value::int64(1)}}), 500,
       "the handler returned an entity where the operation declares Entities"},
      {DeclaredReturn::of(DeclaredReturn::Kind::Entity),
       ops::OperationResult::entity({{ir::shared_str::SharedStr("Id"), Value::int64(1)}}), 200,
       R"({"@odata.context":"tavric/$metadata#Items/$entity","Id":1,"Name":null})"},
      // Typed values that do not fit their declaration.
      {typed, ops::OperationResult::of_value(Value::row({Value::null()})), 500, "a required result member is null"},
      {typed, ops::OperationResult::of_value(Value::row({Value::int64(1), Value::int64(2)})), 500,
       "the result does not fit its supplied shape"},
      {typed, ops::OperationResult::of_value(Value::int64(1)), 500, "the result does not fit its supplied shape"},
      {DeclaredReturn::typed(list_of(record), "L"), ops::OperationResult::of_value(Value::rows({{Value::int64(4)}})),
       200, R"({"@odata.context":"tavric/$metadata#L","value":[{"N":4}]})"},
      {DeclaredReturn::typed(list_of(record), "L"), ops::OperationResult::of_value(Value::row({Value::int64(4)})), 500,
       "the result does not fit its supplied shape"},
      {DeclaredReturn::typed(list_of(record), "L"), ops::OperationResult::of_value(Value::rows({{Value::null()}})), 500,
       "a required result member is null"},
  };
  testing::in_runtime([&] {
    for (const auto& c : cases) {
      const auto engine = engine_with(open_op(c.declared));
      const Recording handler(c.result);
      const auto r = engine->run_declared(handler, "Items", 0, std::nullopt, {}, Request::get("/"), 1, false);
      // The last column has two meanings: from 400 up it is the error's message, below that the
      // exact body, which is empty for 204.
      if (c.status >= 400) {
        ASSERT_FALSE(r) << c.body_or_message;
        EXPECT_EQ(r.error().status(), c.status);
        EXPECT_EQ(r.error().message(), c.body_or_message);
      } else {
        ASSERT_TRUE(r) << r.error().to_json();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body_or_message);
      }
    }
  });
}

// Rows (Id 1..30; Tenant a, b or c; Owner u0 .. u3, none for every fifth)
// read through a default fetch binding with the given criteria, beside the
// same rows in SQLite's in-memory engine.
class DefaultFetchCriteria : public ::testing::Test {
 protected:
  // Row 1 belongs to u1, row 4 to u0 and row 5 to nobody. For u1 that leaves rows 1, 9, 13, 17, 21
  // and 29, since 5 and 25 are among those without an owner.
  static std::optional<std::string> owner_of(std::int64_t i) {
    return i % 5 == 0 ? std::nullopt : std::optional<std::string>("u" + std::to_string(i % 4));
  }
  // The remainder by 3 picks the letter: row 1 is in b, row 2 in c and row 3 in a, which gives
  // each tenant ten of the thirty rows.
  static std::string tenant_of(std::int64_t i) { return std::string(1, static_cast<char>('a' + i % 3)); }

  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db_, "CREATE TABLE rows (id INTEGER PRIMARY KEY, tenant TEXT, owner TEXT)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    for (std::int64_t i = 1; i <= 30; ++i) {
      const auto owner = owner_of(i);
      // A missing owner is written as NULL without quotes, to match the null value in the engine's
      // rows; in quotes it would be a text that can be compared.
      const std::string insert = "INSERT INTO rows VALUES (" + std::to_string(i) + ", '" + tenant_of(i) + "', " +
                                 (owner ? "'" + *owner + "'" : std::string("NULL")) + ")";
      ASSERT_EQ(sqlite3_exec(db_, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
  }
  // GoogleTest runs this even after a failed assertion in `SetUp`; closing a null handle does
  // nothing in SQLite.
  void TearDown() override { sqlite3_close(db_); }

  // Within the fixture this hides the function of the same name above, so these tests pass
  // criteria and not a declared operation.
  static std::shared_ptr<const Engine> engine_with(std::string criteria) {
    ops::OperationBinding fetch;
    fetch.portable = true;
    fetch.filter = std::move(criteria);
    return engine_of(std::move(fetch), nullptr);
  }
  static std::shared_ptr<const Engine> engine_of(
      ops::OperationBinding fetch, std::shared_ptr<const velid_webdata_rewrite::view::SourceViews> views) {
    cat::EntitySet rows = cat::EntitySet::make("Rows", {"mem"});
    rows.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                       cat::Property::make("Tenant", cat::EdmType::string()),
                       cat::Property::make("Owner", cat::EdmType::string())};
    rows.key = {"Id"};
    // The binding under test has no name and is the set's default, so it applies to a plain read
    // such as /Rows. The two named ones are reached by their own path, /Rows/Ns.Mine() for
    // example.
    rows.default_bindings = {std::move(fetch)};
    ops::OperationBinding mine;
    mine.name = "Mine";
    mine.portable = true;
    mine.filter = "Owner eq $user";
    ops::OperationBinding by_tenant;
    by_tenant.name = "ByTenant";
    by_tenant.portable = true;
    by_tenant.grouping = "groupby((Tenant))";
    rows.bindings = {mine, by_tenant};
    ServiceCatalog catalog = ServiceCatalog{}.with(std::move(rows));
    const ir::source::SourceRef ref{"Rows", {"mem"}};
    std::vector<store::Row> data;
    for (std::int64_t i = 1; i <= 30; ++i) {
      const auto owner = owner_of(i);
      // Built from the same two functions that fill the SQLite table, so both sides hold equal
      // rows and a difference in the ids comes from how the criteria are applied.
      data.push_back({Value::int64(i), Value::string(tenant_of(i)), owner ? Value::string(*owner) : Value::null()});
    }
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"},
                         std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                             ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(data))))));
    ServiceConfig config = ServiceConfig::make("tavric");
    // Declares `tenant` as a text value of the request context, which is the name that the
    // criteria `Tenant eq context.tenant` refer to. The value itself comes with each request.
    config.context.values = {{ir::shared_str::SharedStr("tenant"),
                              ir::types::ScalarType::of(ir::types::ScalarType::Kind::String), std::nullopt, false}};
    Installed installed;
    installed.views = std::move(views);
    auto e = Engine::try_new(std::move(config), std::move(catalog), std::move(backends), std::move(installed));
    EXPECT_TRUE(e) << e.error().to_string();
    return *e;
  }

  // The body must hold a `value` list: it is parsed into a const object, where reading a member
  // that is not there is undefined. Callers therefore assert status 200 first. The ids keep the
  // order of the response, so comparing them checks the order as well.
  static std::vector<std::int64_t> ids_of(const Response& r) {
    std::vector<std::int64_t> out;
    const auto body = nlohmann::json::parse(r.body);
    for (const auto& row : body["value"]) out.push_back(row["Id"].get<std::int64_t>());
    return out;
  }
  // Gives the expected ids. A column name cannot be a bound parameter in SQL, so it is joined into
  // the text, while the value is bound and compared as plain characters. Ordering by id matches
  // the `$orderby=Id` of the requests.
  std::vector<std::int64_t> sqlite_ids(const char* column, const std::string& value) {
    const std::string sql = std::string("SELECT id FROM rows WHERE ") + column + " = ? ORDER BY id";
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    // `SQLITE_TRANSIENT` makes SQLite take its own copy of the text, so the binding does not
    // depend on the lifetime of `value`.
    sqlite3_bind_text(stmt, 1, value.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::int64_t> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
    // An unfinished statement would keep `sqlite3_close` in `TearDown` from closing the
    // connection.
    sqlite3_finalize(stmt);
    return out;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(DefaultFetchCriteria, AContextValueNarrowsTheReadToItsRows) {
  const auto engine = engine_with("Tenant eq context.tenant");
  testing::in_runtime([&] {
    // A percent sign in the value is that character: "%61" is not the tenant a.
    for (const std::string tenant : {"a", "b", "c", "zz", "%61", "100%"}) {
      // The limit of 50 is above the thirty rows, so it cannot cut the result short and hide a row
      // that should not be there.
      Request r = Request::get("/Rows?$select=Id&$orderby=Id&$top=50");
      r.context = "tenant=\"" + tenant + "\"";
      const Response got = engine->handle(r);
      ASSERT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(ids_of(got), sqlite_ids("tenant", tenant)) << tenant;
    }
    // Without the value the criteria admit nothing, rather than rows whose tenant is null.
    const Response none = engine->handle(Request::get("/Rows?$select=Id"));
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_TRUE(ids_of(none).empty()) << none.body;
  });
}

TEST_F(DefaultFetchCriteria, TheCallersSubjectNarrowsTheReadAndAnonymousSeesNothing) {
  const auto engine = engine_with("Owner eq $user");
  testing::in_runtime([&] {
    // Without a subject the criteria match no row at all. In particular the rows without an owner,
    // such as 5 and 10, are not taken as equal to a missing user.
    const Response anonymous = engine->handle(Request::get("/Rows?$select=Id"));
    ASSERT_EQ(anonymous.status, 200) << anonymous.body;
    EXPECT_TRUE(ids_of(anonymous).empty()) << anonymous.body;
    for (const std::string user : {"u1", "u3"}) {
      Request r = Request::get("/Rows?$select=Id&$orderby=Id");
      r.principal.emplace();
      r.principal->subject = ir::shared_str::SharedStr(user);
      const Response got = engine->handle(r);
      ASSERT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(ids_of(got), sqlite_ids("owner", user)) << user;
    }
    // A named fetch binding's criteria are bound for the caller as well.
    Request named = Request::get("/Rows/Ns.Mine()?$select=Id&$orderby=Id");
    named.principal.emplace();
    named.principal->subject = ir::shared_str::SharedStr("u1");
    const Response got = engine->handle(named);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(ids_of(got), sqlite_ids("owner", "u1"));
    // Criteria on a grouped binding's rows can name only what the grouping keeps.
    const Response grouped = engine->handle(Request::get("/Rows/Ns.ByTenant()?$filter=Owner%20eq%20'u1'"));
    EXPECT_EQ(grouped.status, 400) << grouped.body;
    EXPECT_EQ(nlohmann::json::parse(grouped.body)["error"]["message"],
              "$filter: unknown field `Owner` at lhs (0..5); the binding returns rows grouped by itself, so only its "
              "group keys and summaries are there, and a request cannot place criteria before the grouping");
    // A single entity outside the criteria is not found.
    Request other = Request::get("/Rows(2)");
    other.principal.emplace();
    other.principal->subject = ir::shared_str::SharedStr("u1");
    EXPECT_EQ(engine->handle(other).status, 404);
  });
}

// A default fetch binding the engine cannot apply refuses every plain read
// of its set; one it can apply is logged as applied at warn level, with its
// criteria, values or clauses.
TEST_F(DefaultFetchCriteria, ABindingTheEngineCannotApplyRefusesThePlainRead) {
  // The first three bindings need something this engine lacks by itself: SQL clauses, server code
  // or fixed values. Each refusal is a 501 that names what is needed. The portable criteria need
  // no help, and the clauses pass once a view source answers that it applied them.
  ops::OperationBinding clauses;
  clauses.portable = true;
  clauses.clauses = {"WHERE", "ORDER BY"};
  ops::OperationBinding server;
  server.server_code = "tenantFilter";
  ops::OperationBinding values;
  values.fixed_values = {{"Tenant", Value::string("a")}};
  ops::OperationBinding criteria;
  criteria.portable = true;
  criteria.filter = "Id le 2";
  struct Case {
    std::string_view what;
    ops::OperationBinding binding;
    // Whether the engine is given the stub view source. The same clauses appear with false and
    // with true, so the change from 501 to 200 is due to it alone.
    bool views;
    int status;
    std::string_view message;  // the refusal, or a field of the warning
  };
  const Case cases[] = {
      {"clauses, no view source", clauses, false, 501,
       "the fetch binding `` of `Rows` has SQL clauses (WHERE, ORDER BY) that only the server's definitions can "
       "apply, and none are installed"},
      {"server code", server, false, 501,
       "the fetch operation binding (no operationId) of DataSource `Rows` sets `tenantFilter`, which names server "
       "code the OData server does not run; the request is refused rather than run without it"},
      {"fixed values", values, false, 501,
       "the fetch operation binding (no operationId) of DataSource `Rows` has criteria or values only the server's "
       "own configuration can apply; the request is refused rather than run without it"},
      {"clauses a view source applies", clauses, true, 200, "clauses=\"WHERE, ORDER BY\""},
      {"portable criteria", criteria, false, 200, "criteria=\"Id le 2\""},
  };
  for (const Case& c : cases) {
    const auto engine = engine_of(c.binding, c.views ? std::make_shared<Views>() : nullptr);
    auto recorder = std::make_shared<platform::log::testing::RecordingReceiver>();
    // Installed after the engine is built, so the events recorded are those of the request and not
    // of the start.
    platform::log::testing::replace_global(recorder, platform::log::Filter(platform::log::Level::warn));
    Response r;
    testing::in_runtime([&] { r = engine->handle(Request::get("/Rows?$select=Id&$orderby=Id")); });
    // Put back before the first assertion, because a failed `ASSERT_EQ` leaves the test at once
    // and would otherwise leave the recorder in place for the tests that follow.
    platform::log::testing::reset_global();
    ASSERT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], c.message) << c.what;
      continue;
    }
    const auto events = recorder->events();
    // Other events may be recorded too, so one match is enough, but it has to have the target, the
    // level and the text together.
    const bool logged = std::any_of(events.begin(), events.end(), [&](const auto& e) {
      return e.target == "velid_webdata_odata::ops" && e.level == platform::log::Level::warn &&
             e.payload.find(c.message) != std::string::npos;
    });
    EXPECT_TRUE(logged) << c.what;
  }
}

// Docs keeps versions of files named by Name and Type; Flat lists its files
// but names no version property, which listing needs.
TEST(ListFiles, ListsTheNewestVersionOfEachFile) {
  // Both sets have the same columns and the same key, with `Version` in it, so several versions of
  // one file can be stored. They differ only in whether the file source says which property is the
  // version.
  const auto file_set = [](const char* name, bool versioned) {
    cat::EntitySet s = cat::EntitySet::make(name, {"mem"});
    s.properties = {cat::Property::required("Name", cat::EdmType::string()),
                    cat::Property::required("Type", cat::EdmType::string()),
                    cat::Property::required("Version", cat::EdmType::int64()),
                    cat::Property::make("Contents", cat::EdmType::string())};
    s.key = {"Name", "Type", "Version"};
    velid_webdata_catalog::facts::FileSourceSpec files;
    files.type_property = "Type";
    if (versioned) files.version_property = "Version";
    files.listing = true;
    s.file_source = files;
    return s;
  };
  const ServiceCatalog catalog = ServiceCatalog{}.with(file_set("Docs", true)).with(file_set("Flat", false));
  const auto row = [](const char* name, const char* type, std::int64_t version) {
    // The contents are the name followed by the version, "a3" for version 3 of a, so rows of
    // different versions differ beyond their key.
    return store::Row{Value::string(name), Value::string(type), Value::int64(version),
                      Value::string(std::string(name) + std::to_string(version))};
  };
  store::Snapshot snap;
  for (const char* name : {"Docs", "Flat"}) {
    const ir::source::SourceRef ref{name, {"mem"}};
    // The versions of a.txt are stored as 1, 3, 2, so the newest is neither the first nor the last
    // row, and a listing that relied on storage order would fail. a.md is a separate file because
    // the type is part of what names it.
    snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref))
                                               .with_rows({row("a", "txt", 1), row("a", "txt", 3), row("a", "txt", 2),
                                                           row("b", "txt", 1), row("b", "txt", 2), row("a", "md", 1)}));
  }
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap))));
  auto engine = Engine::try_new(ServiceConfig::make("tavric"), catalog, std::move(backends));
  ASSERT_TRUE(engine) << engine.error().to_string();
  testing::in_runtime([&] {
    const Response listed = (*engine)->get("/Docs/Files.listFiles()?$select=Name,Type,Version&$orderby=Name,Type");
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::vector<std::string> files;
    const auto body = nlohmann::json::parse(listed.body);
    for (const auto& r : body["value"]) {
      files.push_back(r["Name"].get<std::string>() + "." + r["Type"].get<std::string>() + "@" +
                      std::to_string(r["Version"].get<std::int64_t>()));
    }
    // Six rows shrink to three files: a.txt keeps version 3 of its three, b.txt version 2 of its
    // two, and a.md its only one. Sorting by name and then type puts md before txt.
    EXPECT_EQ(files, (std::vector<std::string>{"a.md@1", "a.txt@3", "b.txt@2"})) << listed.body;

    auto recorder = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(recorder, platform::log::Filter(platform::log::Level::trace));
    const Response flat = (*engine)->get("/Flat/Files.listFiles()");
    platform::log::testing::reset_global();
    // The client gets a 500, and the reason is looked for in the log, which is why the recorder
    // accepts everything from trace level up.
    EXPECT_EQ(flat.status, 500) << flat.body;
    const auto events = recorder->events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.payload.find("listFiles on a set with no version") != std::string::npos;
    })) << flat.body;
  });
}

}  // namespace
}  // namespace velid_webdata_odata::engine
