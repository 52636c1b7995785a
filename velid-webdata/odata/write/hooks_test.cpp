/*
 * Installs a set of write hooks on an engine over an in-memory store and checks how their answers
 * shape a write. Locks, hidden fields and value checks refuse a request with details, while the
 * checks the hooks return as plans run as members of the write's own group, before or after the
 * write. Most tests send requests and compare the message and the stored tables. One calls
 * push_hook_checks directly, to see which submitted values become parameters, which become
 * bindings to an earlier member, and which stay literals in the check's plan.
 */
#include "velid-webdata/odata/write/hooks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace store = velid_webdata_residual::store;
namespace expr = velid_webdata_ir::expr;
using cat::Property;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using velid_webdata_catalog::refusal::Method;
using Operation = velid_webdata_rewrite::policy::Operation;

// Orders own Lines. The hooks lock Price and Secret (Code with a reason of
// their own), hide Secret, refuse a Qty over 100, keep every order's Qty at most 10
// once written, and refuse deleting line 12.
ServiceCatalog hooks_catalog() {
  const auto i64 = EdmType::int64();
  EntitySet orders = EntitySet::make("Orders", {"mem"});
  orders.properties = {Property::required("Id", i64), Property::make("Qty", i64), Property::make("Price", i64),
                       Property::make("Code", EdmType::string()), Property::make("Secret", EdmType::string())};
  orders.key = {"Id"};
  cat::Navigation lines;
  lines.name = "Lines";
  lines.target = "Lines";
  lines.pairs = {{"Id", "OrderId"}};
  orders.navigations = {lines};
  // Owning the lines makes deleting an order remove them too, so the hooks are also asked about
  // lines when an order goes.
  orders.writes.owned = {"Lines"};
  // Replaces the text of the hooks' Qty refusal: check_values says "too many", and the response
  // carries this message instead.
  orders.writes.messages = {{"Qty stays under 100", "Qty", "Validation.Maximum"}};
  EntitySet line_set = EntitySet::make("Lines", {"mem"});
  line_set.properties = {Property::required("LineId", i64), Property::make("OrderId", i64),
                         Property::make("Price", i64)};
  line_set.key = {"LineId"};
  // Tags keep Label unique; the hooks take no new tag and change none.
  EntitySet tags = EntitySet::make("Tags", {"mem"});
  tags.properties = {Property::required("Id", i64), Property::make("Label", EdmType::string())};
  tags.key = {"Id"};
  velid_webdata_catalog::facts::UniqueRule unique;
  unique.column = "Label";
  // Gives the engine a uniqueness probe of its own on Label, which the hooks' check on Tags has to
  // come before.
  tags.writes.unique = {unique};
  return ServiceCatalog{}.with(std::move(orders)).with(std::move(line_set)).with(std::move(tags));
}

// Answers by set name and operation and keeps no state. It leaves requires_read_first at its
// default of false, so the reads the locks need do not come from that hook.
class Hooks final : public WriteHooks {
 public:
  // Gives the same locks for whatever set is asked about. Lines has a Price as well, so that
  // column is locked there too.
  std::vector<LockedField> locked_fields(const EntitySet& /*set*/, const Row& /*stored*/,
                                         const Context& /*ctx*/) const override {
    return {{"Price", std::nullopt}, {"Code", "codes are issued once"}, {"Secret", std::nullopt}};
  }
  std::vector<std::string> hidden_fields(const EntitySet& /*set*/, const Row& /*stored*/,
                                         const Context& /*ctx*/) const override {
    return {"Secret"};
  }
  // Looks at the merged row, so a stored Qty counts even when the request does not write it. A
  // missing or null Qty passes, 100 passes and 101 is refused.
  std::vector<error::ErrorDetail> check_values(const EntitySet& /*set*/, Operation /*op*/, const Row* /*stored*/,
                                               const Row& merged, const Context& /*ctx*/) const override {
    const auto qty = merged.find(SharedStr("Qty"));
    // The test for a missing column has to come first, because the other two read through the
    // iterator.
    if (qty == merged.end() || qty->second.is_null() || qty->second.as_int64() <= 100) return {};
    return {error::ErrorDetail::make("Range", "too many", "Qty")};
  }
  // True only for deleting lines; push_hook_checks then marks the whole group serializable,
  // including the group of an order delete that cascades to lines.
  bool has_rule_checks(const EntitySet& set, Operation op) const override {
    return set.name.view() == "Lines" && op == Operation::Remove;
  }
  // Returns no check for most combinations. Each check is built afresh, because the planner
  // rewrites its plan and moves it into the group.
  std::expected<std::vector<WriteCheck>, error::ODataError> write_checks(const ServiceCatalog& /*catalog*/,
                                                                         const WriteModel& write,
                                                                         const Context& /*ctx*/) const override {
    std::vector<WriteCheck> out;
    if (write.source.name.view() == "Orders" && write.operation == Operation::Update) {
      // Runs after the update, so it sees the new Qty. Run before, it would test the old value and
      // let 11 through.
      out.push_back(check("Qty", 10, "SmallOrder", "an order holds at most 10", true));
    }
    if (write.source.name.view() == "Lines" && write.operation == Operation::Remove) {
      // For a delete, the row holds the key, and LineId is the only key column, so the first value
      // of the first row is the id. This relies on at least one row with at least one value.
      const Value& id = write.rows.front().front().second;
      // Asks for LineId to be at most 0 across Lines, which the stored ids 11 and 12 break, so
      // adding this check is the same as refusing the delete.
      if (id.as_int64() == 12) out.push_back(check("LineId", 0, "KeptLine", "line 12 is kept", false));
    }
    if (write.source.name.view() == "Lines" && write.operation == Operation::Add) out.push_back(order_below(write));
    if (write.source.name.view() == "Tags" && write.operation != Operation::Remove) {
      // The check reads Lines, not Tags, and fails for the same reason: the stored lines have ids
      // above 0. It runs before the write and before the uniqueness probes.
      out.push_back(check("LineId", 0, "TagsClosed", "tags are closed", false));
    }
    return out;
  }

 private:
  // A new line's order is below 100: the check reads each submitted OrderId
  // from a Values column "s.OrderId" (null while planning a nested line,
  // whose order the group creates first).
  static WriteCheck order_below(const WriteModel& write) {
    WriteCheck c;
    ir::plan::node::Values rows;
    // The "s." prefix is what ties the cell to the submitted column: the binding code looks for
    // "s.OrderId" when it swaps a value for a slot.
    rows.columns.push_back(
        ir::source::ColumnDecl::make(SharedStr("s.OrderId"), ir::types::Type::of(ir::types::ScalarType::Kind::Int64)));
    for (const auto& row : write.rows) {
      // A row that submits no OrderId still gets a cell, holding null, so the input has one row
      // for each row written.
      Value order = Value::null();
      for (const auto& [name, v] : row) {
        if (name.view() == "OrderId") order = v;
      }
      // The literal is only a placeholder when the value is linked or can be a parameter; rows
      // with differing orders keep it.
      rows.rows.push_back({*c.plan.expr(expr::Literal{order})});
    }
    const auto input = *c.plan.add(std::move(rows));
    // Makes a new field expression on each call, one for the null test and one for the comparison.
    const auto f = [&] { return *c.plan.expr(expr::Field{std::nullopt, {SharedStr("s.OrderId")}}); };
    const auto known = *c.plan.expr(expr::Not{*c.plan.expr(expr::IsNull{f()})});
    const auto below = *c.plan.expr(
        expr::Compare{expr::CompareOp::Lt, std::nullopt, f(), *c.plan.expr(expr::Literal{Value::int64(100)})});
    ir::plan::CheckRule rule;
    rule.name = SharedStr("SmallOrderNo");
    rule.code = SharedStr("SmallOrderNo");
    rule.message = SharedStr("lines belong to orders below 100");
    // The rule states what must hold, not what is refused. Order 7 meets both terms, 150 fails the
    // comparison, and an order still null when the group runs fails the first term.
    rule.when = *c.plan.expr(expr::And{{known, below}});
    // The check's `after` stays false. It has to, because bind_links rejects a check that runs
    // after the write and also takes a value from an earlier member.
    c.root = *c.plan.add(ir::plan::node::Check{input, {std::move(rule)}, std::nullopt});
    return c;
  }

  // A check over every row of the set: `column` at most `most`.
  static WriteCheck check(const char* column, std::int64_t most, const char* code, const char* message, bool after) {
    WriteCheck c;
    // The table follows from `after`: Orders for a check after the write, Lines for one before it.
    // The column passed in has to belong to that table.
    const auto scan = *c.plan.add(ir::plan::node::Scan{{after ? "Orders" : "Lines", {"mem"}}});
    const auto field = *c.plan.expr(expr::Field{std::nullopt, {SharedStr(column)}});
    const auto limit = *c.plan.expr(expr::Literal{Value::int64(most)});
    ir::plan::CheckRule rule;
    rule.name = SharedStr(code);
    rule.code = SharedStr(code);
    rule.message = SharedStr(message);
    // At most, so the limit itself passes: with 10, a Qty of 10 is accepted and 11 is not.
    rule.when = *c.plan.expr(expr::Compare{expr::CompareOp::Le, std::nullopt, field, limit});
    c.root = *c.plan.add(ir::plan::node::Check{scan, {std::move(rule)}, std::nullopt});
    c.after = after;
    return c;
  }
};

// Builds a new store and engine with the hooks installed for each test, and keeps the store so
// that tests can read it directly.
class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ServiceCatalog catalog = hooks_catalog();
    const auto n = [](std::int64_t v) { return Value::int64(v); };
    const ir::source::SourceRef orders{"Orders", {"mem"}};
    const ir::source::SourceRef lines{"Lines", {"mem"}};
    const ir::source::SourceRef tags{"Tags", {"mem"}};
    store::Snapshot snap =
        store::Snapshot()
            .with_table(orders, store::Table::make(*catalog.source(orders))
                                    .with_rows({{n(1), n(2), n(5), Value::string("A"), Value::null()},
                                                {n(2), n(3), n(5), Value::string("B"), Value::string("s")}}))
            .with_table(lines, store::Table::make(*catalog.source(lines))
                                   .with_rows({{n(11), n(1), Value::null()}, {n(12), n(2), Value::null()}}))
            .with_table(tags, store::Table::make(*catalog.source(tags))
                                  .with_rows({{n(1), Value::string("T")}, {n(2), Value::string("U")}}));
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    engine::Installed installed;
    // Without this entry the engine has no hooks, and push_hook_checks returns before adding a
    // check.
    installed.write_hooks = std::make_shared<const Hooks>();
    auto e = Engine::try_new(ServiceConfig::make("tavric"), hooks_catalog(), std::move(backends), std::move(installed));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  Response send(Method method, std::string_view target, std::optional<std::string> body = std::nullopt) const {
    return testing::send_minimal(*engine_, method, target, std::move(body));
  }

  // Orders first, then Lines, parted by a space. Tags is left out, so tests that write tags read
  // that table themselves.
  std::string tables() const {
    return testing::table_text(*mem_, "Orders") + " " + testing::table_text(*mem_, "Lines");
  }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

// One request breaks all three locks and the Qty limit, and the answer has to list four details,
// not stop at the first.
TEST_F(HooksTest, LockedHiddenAndCheckedValuesAreRefusedTogether) {
  const std::string before = tables();
  // Secret is sent with the value order 2 already stores. An unchanged locked value normally
  // passes, but for a hidden field that would tell the caller the guess was right.
  const Response r = send(Method::Patch, "/Orders(2)", R"j({"Price":6,"Code":"C","Secret":"s","Qty":101})j");
  ASSERT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(tables(), before);
  const auto details = nlohmann::json::parse(r.body)["error"]["details"];
  ASSERT_EQ(details.size(), 4U) << r.body;
  // The locked fields are listed as Code, Price, Secret, although the body sends Price first.
  EXPECT_EQ(details[0]["message"], "Code cannot be written: codes are issued once");
  EXPECT_EQ(details[1]["message"], "Price cannot be written: it is locked");
  // The stored value of a hidden field is refused all the same: no guess is confirmed.
  EXPECT_EQ(details[2]["message"], "Secret cannot be written: it is locked");
  // The hooks' detail, its message the set's own for the term.
  EXPECT_EQ(details[3]["code"], "Range");
  EXPECT_EQ(details[3]["message"], "Qty stays under 100");
  EXPECT_EQ(details[3]["target"], "Qty");
  // A lock holds where no check of the hooks asks for the row: it is read first.
  const Response alone = send(Method::Patch, "/Lines(11)", R"j({"Price":6})j");
  EXPECT_EQ(alone.status, 400) << alone.body;
  EXPECT_EQ(tables(), before);
  // Locked values sent back unchanged pass; a hidden null only over null.
  EXPECT_EQ(send(Method::Patch, "/Orders(1)", R"j({"Price":5,"Code":"A","Secret":null,"Qty":4})j").status, 204);
}

// A nested line has no OrderId in the request. At planning time the check's cell is null, and
// bind_links points it at the Id of the order created earlier in the group.
TEST_F(HooksTest, ChecksOfNestedRowsSeeTheValuesTheirParentCreates) {
  // The lines' OrderId comes from the order the same group inserts.
  const Response small = send(Method::Post, "/Orders", R"j({"Id":7,"Lines":[{"LineId":70},{"LineId":71}]})j");
  ASSERT_EQ(small.status, 204) << small.body;
  // Taken after the first insert, so it already holds order 7 and its two lines.
  const std::string before = tables();
  const Response big = send(Method::Post, "/Orders", R"j({"Id":150,"Lines":[{"LineId":80},{"LineId":81}]})j");
  // The new order's 150 reaches the lines' check through the link and breaks the limit of 100. The
  // order was to be created in the same group, so it must not remain either.
  ASSERT_EQ(big.status, 400) << big.body;
  EXPECT_EQ(nlohmann::json::parse(big.body)["error"]["message"], "lines belong to orders below 100");
  // Here the order number is in the body, so it travels as a parameter and not as a link; the rule
  // refuses 120 just the same.
  EXPECT_EQ(send(Method::Post, "/Lines", R"j({"LineId":90,"OrderId":120})j").status, 400);
  EXPECT_EQ(tables(), before);
  // Shows that the accepted lines were stored with the 7 taken from their order.
  EXPECT_NE(before.find("70,7,null,;71,7,null,;"), std::string::npos) << before;
}

// Covers both positions: the Qty check runs on the rows as updated, the line check before the
// cascade removes anything.
TEST_F(HooksTest, TheHooksChecksRunAroundTheWriteInItsGroup) {
  // After the update, every order must hold at most 10.
  const Response big = send(Method::Patch, "/Orders(1)", R"j({"Qty":11})j");
  // 11 passes check_values, whose limit is 100, so this refusal comes from the check after the
  // update, and the update is undone with it.
  ASSERT_EQ(big.status, 400) << big.body;
  EXPECT_EQ(nlohmann::json::parse(big.body)["error"]["message"], "an order holds at most 10");
  EXPECT_EQ(send(Method::Patch, "/Orders(1)", R"j({"Qty":10})j").status, 204);
  // A cascade checks every line it reaches before anything goes.
  const std::string before = tables();
  const Response kept = send(Method::Delete, "/Orders(2)");
  ASSERT_EQ(kept.status, 400) << kept.body;
  EXPECT_EQ(nlohmann::json::parse(kept.body)["error"]["message"], "line 12 is kept");
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(send(Method::Delete, "/Orders(1)").status, 204);
  EXPECT_EQ(tables(), "2,3,5,'B','s',; 12,2,null,;");
}

// The hooks' checks run before the uniqueness probes: a write that both
// refuse is answered by the hooks.
TEST_F(HooksTest, TheHooksChecksComeBeforeTheUniquenessProbes) {
  const std::string before = testing::table_text(*mem_, "Tags");
  // Both writes use the label "T", which tag 1 already holds, so the uniqueness rule would refuse
  // them as well. The message shows which refusal came first.
  const struct {
    Method method;
    const char* target;
    const char* body;
  } cases[] = {
      {Method::Post, "/Tags", R"j({"Id":3,"Label":"T"})j"},
      {Method::Patch, "/Tags(2)", R"j({"Label":"T"})j"},
  };
  for (const auto& c : cases) {
    const Response r = send(c.method, c.target, c.body);
    ASSERT_EQ(r.status, 400) << c.target << ": " << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], "tags are closed") << c.target << ": " << r.body;
  }
  EXPECT_EQ(testing::table_text(*mem_, "Tags"), before);
}

// A value the write submits reaches its check as a parameter the check's
// member carries, in a slot of the group's own; a value one parameter cannot
// stand for (rows written together that differ, a link's) keeps its cells.
TEST_F(HooksTest, SubmittedValuesReachTheChecksAsParameters) {
  const auto n = [](std::int64_t v) { return Value::int64(v); };
  const auto row = [&](std::int64_t line, Value order) {
    // LineId is submitted too, but the check has no "s.LineId" cell, so it takes no slot and the
    // expected counts come from OrderId alone.
    return ValueList{{SharedStr("LineId"), n(line)}, {SharedStr("OrderId"), std::move(order)}};
  };
  const struct {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in field order
    const char* name;
    std::vector<ValueList> rows;
    bool linked;
    // What the check's member should carry: values known at planning time go in `parameters`,
    // values from an earlier member in `bindings`, and `slots` is how many slot numbers the group
    // has handed out. Two rows with 5 share one parameter; rows with 5 and 6 have no single value,
    // so one_cell returns none before a slot is taken.
    std::vector<std::pair<ir::id::ParamId, Value>> parameters;
    std::size_t bindings;
    std::uint32_t slots;
  } cases[] = {
      {"one row", {row(90, n(120))}, false, {{ir::id::ParamId{kSlotBase}, n(120)}}, 0, 1},
      {"a null", {row(90, Value::null())}, false, {{ir::id::ParamId{kSlotBase}, Value::null()}}, 0, 1},
      {"rows that agree", {row(90, n(5)), row(91, n(5))}, false, {{ir::id::ParamId{kSlotBase}, n(5)}}, 0, 1},
      {"rows that differ", {row(90, n(5)), row(91, n(6))}, false, {}, 0, 0},
      {"a link", {row(90, Value::null())}, true, {}, 1, 1},
  };
  const EntitySet& lines = *engine_->catalog().set("Lines");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = Request::get("/Lines");
    request.method = Method::Post;
    // A new group for each case, so slot numbering starts again and the first parameter is
    // expected at kSlotBase.
    WriteGroup group;
    PlannedWrite planned;
    Planning planning{{},      request, engine::context_of(request), group,
                      planned, false,   request_instant(request),    std::nullopt};
    Links linked;
    // Marks OrderId as coming from the Id of a row the group creates. Once bind_links has replaced
    // the cell, it is no longer a literal, so bind_values passes over it and the value is not
    // bound twice.
    if (c.linked) linked.emplace_back(SharedStr("OrderId"), Created{0, SharedStr("Id"), std::nullopt});
    const WriteModel write{lines.source_ref(), Operation::Add, c.rows, false};
    // Only plans the check; nothing runs, so neither the linked row nor the order numbers need to
    // exist in the store.
    auto after = push_hook_checks(*engine_, planning, lines, write, "", linked);
    ASSERT_TRUE(after) << after.error().message();
    // The check runs before the write, so it is pushed into the group at once and not handed back
    // in the result. The size is asserted before the member is indexed.
    ASSERT_EQ(group.members.size(), 1U);
    EXPECT_EQ(group.members[0].parameters, c.parameters);
    EXPECT_EQ(group.members[0].bindings.size(), c.bindings);
    EXPECT_EQ(group.next_slot, c.slots);
  }
  // The check reads the value from its parameter when the group runs.
  const std::string before = tables();
  const Response big = send(Method::Post, "/Lines", R"j({"LineId":90,"OrderId":120})j");
  ASSERT_EQ(big.status, 400) << big.body;
  EXPECT_EQ(nlohmann::json::parse(big.body)["error"]["message"], "lines belong to orders below 100");
  EXPECT_EQ(tables(), before);
  // The store holds no order 50, and the line is accepted all the same: the check compares the
  // number with 100 and does not look the order up.
  EXPECT_EQ(send(Method::Post, "/Lines", R"j({"LineId":91,"OrderId":50})j").status, 204);
  EXPECT_EQ(testing::table_text(*mem_, "Lines"), "11,1,null,;12,2,null,;91,50,null,;");
}

}  // namespace
}  // namespace velid_webdata_odata::write
