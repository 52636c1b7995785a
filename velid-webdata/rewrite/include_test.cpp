/*
 * Checks include_from by widening a scan in a small plan and reading back the nodes it built. The
 * fixture holds a count over a scan; a successful widening puts a projection under the scan's own
 * id, so the count above needs no change. Tests then walk from that projection through carrying
 * projections, joins and aggregates, compare rendered expressions, and expect testing::findings to
 * report nothing from the root. Requests that cannot be built are checked by message and must
 * leave the scan in place. The last tests compare shape ids of widened plans and run the policy
 * rewrite over them.
 */
#include "velid-webdata/rewrite/include.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velid-webdata/fingerprint/fingerprint.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/rewrite/testing/world.h"

namespace velid_webdata_rewrite::include {
namespace {

namespace node = ir::plan::node;
using ir::id::PlanId;
using ir::plan::JoinKind;
using ir::plan::Plan;
using testing::add;
using testing::show;

// Widening changes the plan in place, and googletest makes a new fixture for each test, so no test
// sees a plan that another has widened.
struct IncludeTest : ::testing::Test {
  testing::World w;
  Plan plan;
  PlanId root;  // a count over the widened scan, so the widened node has an owner
  PlanId scan;

  void SetUp() override {
    // The scan has to be added first, because the count takes its id as input.
    scan = add(plan, node::Scan{w.lines});
    root = add(plan, node::Count{scan, ir::plan::CountMode::Exact});
  }
  // No parent is set, so the key's first column, OrderId, is read from the scanned lines and its
  // second, Id, from the joined orders.
  static IncludeJoin join_orders(JoinKind kind = JoinKind::Inner) {
    IncludeJoin j;
    j.keys = {JoinKey{"OrderId", "Id", std::nullopt, std::nullopt, std::nullopt}};
    j.source = testing::set_ref("Orders");
    j.kind = kind;
    return j;
  }
  // The key pair names the parent's column first and the summarised set's column second. Tests
  // that hang this summary directly on the lines replace the pair with OrderId on both sides.
  static IncludeSummary count_lines() {
    IncludeSummary s;
    s.keys = {ir::expr::KeyPair{"Id", "OrderId", std::nullopt}};
    s.source = testing::set_ref("Lines");
    s.function.kind = ir::plan::AggFunc::Kind::Count;
    s.value_column = "LineId";
    return s;
  }
  // Success becomes the empty string, so a failed ASSERT_EQ against "" prints the fault's message
  // instead of a bare false.
  std::string widen(const Widening& wd) {
    const auto r = include_from(plan, scan, wd);
    return r ? "" : r.error().message();
  }
  // Needs a widening that succeeded: before that the node is still a scan, get gives a null
  // pointer, and this would dereference it.
  const node::Project& widened() { return *plan.node(scan).get<node::Project>(); }
};

TEST_F(IncludeTest, BaseColumnsOnly) {
  ASSERT_EQ(widen({{}, {}, {WideColumn::base("Amount"), WideColumn::base("LineId")}}), "");
  const auto& p = widened();
  ASSERT_EQ(p.items.size(), 2U);
  EXPECT_EQ(p.items[0].name.view(), "Amount");
  EXPECT_EQ(show(plan, p.items[0].expr), "$Amount");
  // The scan's old id now names the projection, so the scan itself is found under a different id,
  // through the projection's input.
  EXPECT_NE(plan.node(p.input).get<node::Scan>(), nullptr);
  EXPECT_EQ(testing::findings(plan, root, w.schema), "");
}

TEST_F(IncludeTest, JoinsCarryTheirColumns) {
  IncludeJoin customers;
  // Parent 0 is the position of the orders join in the same list. It must be lower than this
  // join's own position, 1.
  customers.parent = 0;
  customers.keys = {JoinKey{"CustomerId", "Id", std::nullopt, std::nullopt, std::nullopt}};
  customers.source = w.customers;
  customers.kind = JoinKind::Left;
  ASSERT_EQ(widen({{join_orders(), customers},
                   {},
                   {WideColumn::base("LineId"), WideColumn::joined(0, "Note", "Note"),
                    WideColumn::joined(1, "Customer", "Name")}}),
            "");
  const auto& p = widened();
  // A joined column is carried upward as $j, the join's position, a dot and the source column, so
  // Note of join 0 is $j0.Note and cannot collide with a base column called Note.
  EXPECT_EQ(show(plan, p.items[1].expr), "$\"$j0.Note\"");
  EXPECT_EQ(show(plan, p.items[2].expr), "$\"$j1.Name\"");
  // The last join lies nearest the top: the final projection reads a carrying projection, whose
  // input is join 1.
  const auto& second = *plan.node(p.input).get<node::Project>();
  const auto& j1 = *plan.node(second.input).get<node::Join>();
  EXPECT_EQ(j1.left_name.view(), "$l");
  EXPECT_EQ(j1.right_name.view(), "$r");
  EXPECT_EQ(j1.kind, JoinKind::Left);
  // CustomerId comes from the orders, not the lines, so the left side must use the name that join
  // 0's carrying projection gave it, while the right side still has its plain column name.
  EXPECT_EQ(show(plan, j1.on), "(eq $\"$l\"/\"$j0.CustomerId\" $\"$r\"/Id)");
  EXPECT_EQ(testing::findings(plan, root, w.schema), "");
}

TEST_F(IncludeTest, SummaryNamesAndShapes) {
  IncludeSummary s = count_lines();
  s.keys = {ir::expr::KeyPair{"OrderId", "OrderId", std::nullopt}};
  // With this flag a null summary reads as 0, which is the first case branch expected for $s0
  // below.
  s.zero_if_missing = true;
  IncludeSummary flag = count_lines();
  flag.keys = s.keys;
  // NonZero turns the number into a flag: a count of 3 gives true, 0 gives false, and a null gives
  // false through the isnull branch.
  flag.as = SummaryAs{SummaryAs::Kind::NonZero, {}, false};
  ASSERT_EQ(widen({{},
                   {s, flag},
                   {WideColumn::base("LineId"), WideColumn::summary(0, "Lines"), WideColumn::summary(1, "HasLines")}}),
            "");
  const auto& p = widened();
  EXPECT_EQ(show(plan, p.items[1].expr), "(case (when (isnull $\"$s0\") 0) (when true $\"$s0\"))");
  EXPECT_EQ(show(plan, p.items[2].expr), "(case (when (isnull $\"$s1\") false) (when true (ne $\"$s1\" 0)))");
  const auto& carry = *plan.node(p.input).get<node::Project>();
  const auto& j = *plan.node(carry.input).get<node::Join>();
  // The aggregate renames its group key to $k0, so the join condition compares the line's OrderId
  // with that name and not with OrderId on the right.
  EXPECT_EQ(show(plan, j.on), "(eq $\"$l\"/OrderId $\"$r\"/\"$k0\")");
  const auto& agg = *plan.node(j.right).get<node::Aggregate>();
  EXPECT_EQ(agg.keys[0].name.view(), "$k0");
  EXPECT_EQ(agg.measures[0].name.view(), "$v");
  EXPECT_EQ(show(plan, *agg.measures[0].arg), "$LineId");
  EXPECT_EQ(testing::findings(plan, root, w.schema), "");
}

TEST_F(IncludeTest, InconsistentInputIsRefused) {
  IncludeJoin self_parent = join_orders();
  // The join stands at position 0 and names parent 0, which is itself; a parent has to come
  // strictly earlier.
  self_parent.parent = 0;
  IncludeJoin full = join_orders(JoinKind::Full);
  IncludeJoin keyless = join_orders();
  keyless.keys.clear();
  IncludeSummary far = count_lines();
  // Position 5 is past both joins of its case. The summary stands second in its list, hence the 1
  // in the expected text.
  far.parent = 5;
  IncludeSummary no_keys = count_lines();
  no_keys.keys.clear();
  IncludeSummary filtered_join = count_lines();
  filtered_join.joins = {join_orders()};
  filtered_join.filter = testing::parse(plan, "true");
  IncludeSummary nested_join = count_lines();
  nested_join.joins = {join_orders()};
  nested_join.nested = std::make_shared<const IncludeSummary>(count_lines());
  // The text leaves out the prefix that all these messages share; the loop puts it in front before
  // comparing.
  struct Case {
    Widening w;
    const char* text;
  };
  // Faulty entries are placed at different positions to show that the message reports the real
  // one: the full join is third, so it is join 2. With three joins the valid positions are 0 to 2,
  // which makes 3 the first that does not exist.
  const std::vector<Case> cases = {
      {{{self_parent}, {}, {}}, "join 0 names a parent that does not come before it"},
      {{{join_orders(), join_orders(), full}, {}, {}}, "join 2 is neither inner nor left"},
      {{{keyless}, {}, {}}, "join 0 has no keys"},
      // A summary's parent fault names the summary's own position.
      {{{join_orders(), join_orders()}, {count_lines(), far}, {}},
       "join 1 names a parent that does not come before it"},
      {{{}, {no_keys}, {}}, "summary 0 has no keys"},
      {{{join_orders(), join_orders(), join_orders()}, {}, {WideColumn::joined(3, "X", "Note")}},
       "column X names a join or a summary that does not exist"},
      {{{}, {filtered_join}, {WideColumn::summary(0, "S")}}, "a summary with both joins and a filter"},
      {{{}, {nested_join}, {WideColumn::summary(0, "S")}}, "a summary of a summary with joins"},
  };
  // The cases share one plan and one scan. That works because a refused request leaves the scan
  // node as it was, which the last check confirms each time round.
  for (const Case& c : cases) {
    const auto r = include_from(plan, scan, c.w);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), std::string("rewrite input is inconsistent: ") + c.text);
    EXPECT_NE(plan.node(scan).get<node::Scan>(), nullptr) << c.text;
  }
  // The root is a count, so it serves as a node that exists but is not a scan.
  const auto not_scan = include_from(plan, root, {});
  EXPECT_EQ(not_scan.error().message(), "rewrite input is inconsistent: the node to widen is not a scan");
}

TEST_F(IncludeTest, ConcatenationsRenderAndSort) {
  IncludeSummary s = count_lines();
  s.keys = {ir::expr::KeyPair{"OrderId", "OrderId", std::nullopt}};
  s.function = ir::plan::AggFunc{ir::plan::AggFunc::Kind::Concat, ","};
  s.value_column = "Amount";
  // The brackets go around each value before the aggregate joins them with the comma: an Amount
  // whose text is 5 becomes [5.0], while 5.25 becomes [5.25].
  s.concat = ConcatSpec{"[", "]", {}, false, true};
  ASSERT_EQ(widen({{}, {s}, {WideColumn::base("LineId"), WideColumn::summary(0, "Amounts")}}), "");
  const auto& carry = *plan.node(widened().input).get<node::Project>();
  const auto& agg = *plan.node(plan.node(carry.input).get<node::Join>()->right).get<node::Aggregate>();
  // Only a plain integer text gets ".0"; a text with a point, an exponent or NaN stays.
  EXPECT_EQ(show(plan, *agg.measures[0].arg),
            "(concat (concat '[' (case (when (regex ecmascript cs (cast string $Amount) '^[+-]?[0-9]+$') "
            "(concat (cast string $Amount) '.0')) (when true (cast string $Amount)))) ']')");
  ASSERT_EQ(agg.measures[0].order.size(), 1U);
  // The order uses the raw Amount and not its rendered text, so 9 sorts before 10; as text, 10
  // would come first.
  EXPECT_EQ(show(plan, agg.measures[0].order[0].expr), "$Amount");
}

TEST_F(IncludeTest, WidenedPlansValidateWithStableShapes) {
  // Adds a scan and a count of its own to the given plan, widens that scan, validates from the new
  // count and returns the shape id computed from it.
  const auto build = [&](Plan& p, JoinKind kind) {
    const PlanId s = add(p, node::Scan{w.lines});
    const PlanId r = add(p, node::Count{s, ir::plan::CountMode::Exact});
    Widening wd{{join_orders(kind)},
                {count_lines()},
                {WideColumn::base("LineId"), WideColumn::joined(0, "Note", "Note"), WideColumn::summary(0, "N")}};
    wd.summaries[0].keys = {ir::expr::KeyPair{"OrderId", "OrderId", std::nullopt}};
    EXPECT_TRUE(include_from(p, s, wd));
    EXPECT_EQ(testing::findings(p, r, w.schema), "");
    return *velid_webdata_fingerprint::fingerprint::shape_id(p, r);
  };
  Plan a;
  Plan b;
  Plan c;
  EXPECT_EQ(build(a, JoinKind::Inner), build(b, JoinKind::Inner));
  // Plan a already holds one widened tree by now; build adds another beside it and returns the id
  // for the new root. Inner and left joins must give different ids.
  EXPECT_NE(build(a, JoinKind::Inner), build(c, JoinKind::Left));
}

// An include plan is secured like any other: the joined orders keep only the
// caller's, and their hidden cost cannot be joined in.
TEST_F(IncludeTest, IncludesAreSecured) {
  ASSERT_EQ(widen({{join_orders()}, {}, {WideColumn::base("LineId"), WideColumn::joined(0, "Note", "Note")}}), "");
  const auto s = w.secure(plan, root);
  ASSERT_TRUE(s) << s.error().text();
  // The plan reads both lines and orders, but just one read is expected to be restricted.
  EXPECT_EQ(s->restricted, 1U);
  EXPECT_EQ(testing::findings(plan, root, w.schema), "");
  bool guarded = false;
  // The id of the filter that securing adds is not known here, so the reachable nodes are searched
  // for its rendered predicate.
  for (PlanId id : ir::plan::reachable(plan, root)) {
    const auto* f = plan.node(id).get<node::Filter>();
    if (f != nullptr && show(plan, f->predicate) == "(eq {codepoint} $OwnerId 'u1')") guarded = true;
  }
  EXPECT_TRUE(guarded);

  // A new plan is needed because the fixture's has been widened and secured by now.
  Plan p2;
  const PlanId s2 = add(p2, node::Scan{w.lines});
  IncludeJoin by_cost = join_orders();
  by_cost.keys = {JoinKey{"Amount", "Cost", std::nullopt, std::nullopt, std::nullopt}};
  // Cost appears only as a join key and is not among the output columns; using it to match rows
  // must be enough for a refusal.
  ASSERT_TRUE(include_from(p2, s2, {{by_cost}, {}, {WideColumn::base("LineId")}}));
  const auto refused = policy::refs::secure_with(p2, s2, w.schema, w.catalog, w.context, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "the field `Cost` of `Orders` may not be read by this caller, so it cannot be used in a join condition");
}

}  // namespace
}  // namespace velid_webdata_rewrite::include
