/*
 * Tests how expand_views replaces the scans of views with the plans an expander builds, and how
 * the reads it brings in are then secured. The fixture holds one plan, a schema, a policy catalog
 * and a fake expander whose build callback adds nodes to that plan. Tests that check policies go
 * through read(), which runs the steps in their required order; the others call expand_views
 * directly and look at the expander's record or at the error. The last test covers two small plan
 * queries without the fixture.
 */
#include "velid-webdata/rewrite/view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velid-webdata/rewrite/policy_views.h"
#include "velid-webdata/rewrite/testing/world.h"

namespace velid_webdata_rewrite::view {
namespace {

namespace node = ir::plan::node;
using ir::id::PlanId;
using ir::plan::Plan;
using ir::source::SourceRef;
using ir::value::Value;
using testing::add;
using ::testing::ElementsAre;
using testing::parse;
using testing::set_ref;

// The three extra sets copy the declaration of orders, so a plan over any of them has the same
// columns. Only OpenOrders is listed as a view, and only Archive is given a policy here.
struct ViewTest : ::testing::Test {
  testing::World w;
  testing::FakeExpander expander;
  Plan plan;
  SourceRef v = set_ref("OpenOrders");
  SourceRef archive = set_ref("Archive");
  SourceRef plain = set_ref("Plain");

  ViewTest() {
    const auto& orders = w.schema.sets.at(w.orders);
    w.schema.sets[v] = orders;
    w.schema.sets[archive] = orders;
    w.schema.sets[plain] = orders;
    // The archived row carries 'u1' just like the orders row expected below, so its absence from a
    // result comes from the role requirement and not from whose row it is.
    w.rows[archive] = {
        {Value::int64(9), Value::string("u1"), Value::int64(10), Value::int64(900), Value::string("old")}};
    policy::EntityPolicy closed;
    closed.fetch.roles = {"archivist"};
    w.catalog.policies[archive] = closed;
    expander.views = {v};
    // The view reads the orders and their archive.
    expander.build = [this](Plan& p, const SourceRef&) -> std::expected<PlanId, ViewError> {
      // The callback adds its nodes to the plan being expanded and returns the id of the new
      // subtree's root.
      const PlanId a = add(p, node::Scan{w.orders});
      const PlanId b = add(p, node::Scan{archive});
      return add(p, node::Union{{a, b}});
    };
  }

  // The read pipeline's order: secure, record the scans, expand, secure what the views brought.
  policy::Result<std::uint32_t> read(PlanId root, const ViewContext& ctx = {}) {
    if (auto s = w.secure(plan, root); !s) return std::unexpected(s.error());
    // Must be taken after securing and before expansion: secure_view_reads is given this list to
    // tell the plan's own scans from those the views brought.
    const auto before = policy::scans(plan, root);
    if (auto e = expand_views(plan, root, expander, w.schema, ctx); !e) {
      return std::unexpected(policy::PolicyError::internal(e.error().message));
    }
    return policy::secure_view_reads(plan, root, before, w.schema, w.catalog, w.context);
  }
};

TEST_F(ViewTest, ViewReadsAreSecuredLikeThePlansOwn) {
  const PlanId root = add(plan, node::Scan{v});
  const auto count = read(root);
  ASSERT_TRUE(count) << count.error().text();
  // Two scans came in through the view, orders and archive, and both are counted as secured.
  EXPECT_EQ(*count, 2U);
  EXPECT_EQ(testing::findings(plan, root, w.schema), "");
  // The archive is emptied, the orders keep only the caller's rows, their cost masked.
  EXPECT_THAT(w.run(plan, root), ElementsAre("1 'u1' 10 null 'mine'"));
  EXPECT_EQ(expander.expanded.size(), 1U);
}

// The fixture sets no policy on plain, so the scan the view brings in has nothing to secure and
// the count is 0.
TEST_F(ViewTest, ViewOverOpenSetsIsLeftAlone) {
  expander.build = [this](Plan& p, const SourceRef&) -> std::expected<PlanId, ViewError> {
    return add(p, node::Scan{plain});
  };
  const PlanId root = add(plan, node::Scan{v});
  const auto count = read(root);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0U);
}

// plain is not among the expander's views, so naming it as root_scan changes nothing by itself.
// With expand_root set it is expanded all the same, and the expander records the id of the
// original scan.
TEST_F(ViewTest, RootScanIsExpandedOnlyWhenAsked) {
  const PlanId root = add(plan, node::Scan{plain});
  ViewContext ctx;
  ctx.root_scan = root;
  ASSERT_TRUE(expand_views(plan, root, expander, w.schema, ctx));
  EXPECT_TRUE(expander.expanded.empty());
  ctx.expand_root = true;
  ASSERT_TRUE(expand_views(plan, root, expander, w.schema, ctx));
  EXPECT_THAT(expander.expanded, ElementsAre(root));
}

TEST_F(ViewTest, WritesAndViews) {
  // A write that reads no view is left as it is.
  const PlanId src = add(plan, node::Scan{plain});
  const PlanId ins = add(plan, node::Insert{plain, src, {}, ir::plan::Returning::Nothing});
  ASSERT_TRUE(expand_views(plan, ins, expander, w.schema, {}));
  EXPECT_TRUE(expander.expanded.empty());
  // One that reads a view is refused: its raw scan would read the wrong source.
  Plan p2;
  const PlanId vs = add(p2, node::Scan{v});
  const PlanId ins2 = add(p2, node::Insert{plain, vs, {}, ir::plan::Returning::Nothing});
  const auto r = expand_views(p2, ins2, expander, w.schema, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ViewError::unsupported("OpenOrders@db is a view, which a write cannot read"));
}

TEST_F(ViewTest, ViewMissingFromTheCatalog) {
  // The expander still lists the set as a view, so expansion gets as far as looking it up in the
  // schema and fails there.
  w.schema.sets.erase(v);
  const PlanId root = add(plan, node::Scan{v});
  const auto r = expand_views(plan, root, expander, w.schema, {});
  ASSERT_FALSE(r);
  // The plan names a source its catalog lacks: a fault, not a request to refuse.
  EXPECT_EQ(r.error(), ViewError::internal("OpenOrders@db is not in the catalog"));
}

TEST(ViewQueries, LeafScanAndDatabaseMarker) {
  Plan plan;
  const PlanId scan = add(plan, node::Scan{set_ref("T")});
  const PlanId sort =
      add(plan,
          node::Sort{scan, {{parse(plan, "$a"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt}}});
  const PlanId f = add(plan, node::Filter{sort, parse(plan, "true")});
  // The search goes down through the filter and the sort to the scan; a Values leaf has no scan to
  // give.
  EXPECT_EQ(leaf_scan(plan, f), scan);
  const PlanId values = add(plan, node::Values{{}, {}});
  EXPECT_EQ(leaf_scan(plan, values), std::nullopt);

  const auto deep = parse(plan, "(and (gt $a 1) (not (eq (db add $a 1) 3)))");
  // The marker sits below an and, a not and an eq, so looking at the top node alone would miss it.
  EXPECT_TRUE(holds_database_marker(plan.arena(), deep));
  EXPECT_FALSE(holds_database_marker(plan.arena(), parse(plan, "(gt $a 1)")));
}

}  // namespace
}  // namespace velid_webdata_rewrite::view
