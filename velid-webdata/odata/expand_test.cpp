/*
 * Parses query strings, resolves them against a small catalog and checks the shape of the
 * resulting expand tree. `resolved` does both steps for every test, and `chain` measures how deep
 * the copies made from $levels go. Refusals are compared down to their message and target.
 */
#include "velid-webdata/odata/expand.h"

#include <gtest/gtest.h>

#include <string>

namespace velid_webdata_odata::expand {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
using query::ExpandItem;
using query::Query;
using velid_webdata_catalog::service_catalog::ServiceCatalog;

// Nodes: A and B lead back to Nodes, C to Leaves.
ServiceCatalog test_catalog() {
  ServiceCatalog c;
  auto nodes = cat::EntitySet::make("Nodes", {"virtual"});
  // The order matters: a star adds navigations as they are listed here, and the tests index into
  // the result.
  nodes.navigations = {cat::Navigation{"A", "Nodes", {}, cat::kUnresolved, true, std::nullopt},
                       cat::Navigation{"B", "Nodes", {}, cat::kUnresolved, false, std::nullopt},
                       cat::Navigation{"C", "Leaves", {}, cat::kUnresolved, true, std::nullopt}};
  c.add(std::move(nodes));
  c.add(cat::EntitySet::make("Leaves", {"virtual"}));
  return c;
}

std::expected<Query, error::ODataError> resolved(std::string_view text, std::uint16_t limit = 8) {
  auto q = query::parse_query(text, limit);
  if (!q) return std::unexpected(q.error());
  // The temporary catalog lives until the end of this statement, so the pointers `resolve` takes
  // into it stay valid throughout the call. Depth 1 stands for the request's own $expand.
  auto r = resolve(test_catalog(), "Nodes", q->query, 1, limit);
  if (!r) return std::unexpected(r.error());
  return q->query;
}

// How many copies of `path` nest below the first item.
int chain(const Query& q, std::string_view path) {
  // The first item is not counted, so $levels=2 gives 1. Only the first item of each level is
  // followed.
  int n = 0;
  const Query* at = &q.expand.at(0).query;
  while (!at->expand.empty() && at->expand[0].path == path) {
    ++n;
    // Covers the queries that have a nested copy; the innermost one ends the loop before it is
    // looked at.
    EXPECT_FALSE(at->levels.has_value());
    at = &at->expand[0].query;
  }
  return n;
}

TEST(ExpandResolve, LevelsNestCopies) {
  const auto two = resolved("$expand=A($levels=2)");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(chain(*two, "A"), 1);
  // The innermost copy, which `chain` does not check.
  EXPECT_FALSE(two->expand[0].query.expand[0].query.levels.has_value());

  const auto max = resolved("$expand=A($levels=max)");
  ASSERT_TRUE(max);
  // `max` fills the budget: a limit of 8 allows 8 levels, the first item and 7 copies below it. A
  // limit of 3 leaves 2 copies.
  EXPECT_EQ(chain(*max, "A"), 7);
  EXPECT_EQ(chain(*resolved("$expand=A($levels=max)", 3), "A"), 2);

  const auto nine = resolved("$expand=A($levels=9)");
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().code(), "QueryTooExpensive");
  EXPECT_EQ(nine.error().message(), "$levels=9 on `A` is deeper than the $expand limit of 8 levels");
  EXPECT_EQ(nine.error().target(), "$levels");

  // An explicit nested expand of the same path is kept as written.
  const auto kept = resolved("$expand=A($levels=3;$expand=A($select=x))");
  ASSERT_TRUE(kept);
  // A single item shows that no copy was added beside the written one, although $levels=3 alone
  // would have nested one.
  EXPECT_EQ(kept->expand[0].query.expand.size(), 1U);
  EXPECT_EQ(kept->expand[0].query.expand[0].query.select, "x");
}

TEST(ExpandResolve, LevelsOnANavigationToAnotherSet) {
  const auto refused = resolved("$expand=C($levels=2)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "$levels on `C` is refused: it is not a recursive navigation (its target `Leaves` is not `Nodes`), so "
            "there is nothing to repeat");
  EXPECT_EQ(refused.error().target(), "$levels");
  // From a star the levels of C are dropped silently.
  const auto star = resolved("$expand=*($levels=2)");
  ASSERT_TRUE(star) << star.error().message();
  ASSERT_EQ(star->expand.size(), 3U);
  EXPECT_EQ(star->expand[2].path, "C");
  EXPECT_TRUE(star->expand[2].query.expand.empty());
  // The same star does repeat A, because A leads back to Nodes.
  EXPECT_EQ(star->expand[0].query.expand.at(0).path, "A");
}

TEST(ExpandResolve, StarKeepsExplicitItemsAndCatalogOrder) {
  const auto q = resolved("$expand=B($select=x),*");
  ASSERT_TRUE(q);
  std::vector<std::string> paths;
  for (const ExpandItem& i : q->expand) paths.push_back(i.path);
  // B keeps its place and its options, and the star adds only what is left, A before C.
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(q->expand[0].query.select, "x");
  // Unknown paths stay for the lowering to refuse.
  const auto unknown = resolved("$expand=Nope($levels=2)");
  // Succeeds even with $levels, because an unknown path is passed over before the test for
  // recursion.
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->expand[0].path, "Nope");
}

}  // namespace
}  // namespace velid_webdata_odata::expand
