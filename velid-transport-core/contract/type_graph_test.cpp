// Type graph resolution: hashing order, REF and SELF_REF leaves, back edges
// and the refusals.
#include "velid-transport-core/contract/type_graph.h"

#include <gtest/gtest.h>

#include "platform/crypto/hex.h"

namespace velid_transport_core::contract {
namespace {

// Fills fields and value_refs in step, because the resolver pairs them by index: message("A",
// {"B"}) gives field to_B at index 0 and the reference p.B at index 0. The field's kind and hash
// are left for the resolver to fill in.
SymbolicTypeDef message(std::string name, const std::vector<std::string>& refs) {
  SymbolicTypeDef s{.def = {.package = "p", .name = std::move(name)}};
  for (const auto& r : refs) {
    s.def.fields.push_back({.name = "to_" + r});
    s.value_refs.emplace_back("p." + r);
  }
  return s;
}

std::string hex_of(const TypeHash& h) { return platform::crypto::hex_encode(h); }

TEST(TypeGraph, TwoCycleHashesBFirstWithSelfRefToA) {
  std::map<std::string, SymbolicTypeDef> in = {{"p.A", message("A", {"B"})}, {"p.B", message("B", {"A"})}};
  // A is the root, so the search walks A to B as a tree edge and meets A again from B as a back
  // edge. B therefore needs no hash of A and can go first, which breaks the circular dependency.
  auto out = resolve_type_graph(in);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& b = out->at("p.B").first;
  EXPECT_EQ(b.fields[0].value_kind, kLeafSelfRef);
  EXPECT_EQ(b.fields[0].value_self_ref, "p.A");
  EXPECT_EQ(b.fields[0].value_ref, "");
  const auto& a = out->at("p.A").first;
  EXPECT_EQ(a.fields[0].value_kind, kLeafRef);
  EXPECT_EQ(a.fields[0].value_ref, hex_of(out->at("p.B").second));
  // Recomputing from the resolved definition pins that the stored hash covers the leaves once they
  // are filled in, B's hash included.
  EXPECT_EQ(out->at("p.A").second, compute_type_hash(canonical_xlang_bytes_type_def(a)));
}

TEST(TypeGraph, ThreeCycleOrderAndExtraBackEdge) {
  const TypeGraph graph = {{"A", {"B"}}, {"B", {"C"}}, {"C", {"A"}}};
  const std::vector<std::string> members = {"C", "B", "A"};
  auto back = spanning_tree_back_edges(members, "A", graph);
  // The walk goes A, B, C, and only the edge from C returns to a visited node. Without that edge C
  // depends on nothing, so the order is C, B, A.
  EXPECT_EQ(back, (BackEdges{{"C", "A"}}));
  EXPECT_EQ(scc_processing_order(members, "A", graph, back), (std::vector<std::string>{"C", "B", "A"}));

  // A tries B first and C is reached through B, so by the time A tries C itself the edge leads to
  // a visited node and joins the back edges.
  const TypeGraph extra = {{"A", {"B", "C"}}, {"B", {"C"}}, {"C", {"A"}}};
  back = spanning_tree_back_edges(members, "A", extra);
  EXPECT_EQ(back, (BackEdges{{"A", "C"}, {"C", "A"}}));
  EXPECT_EQ(scc_processing_order(members, "A", extra, back), (std::vector<std::string>{"C", "B", "A"}));

  std::map<std::string, SymbolicTypeDef> in = {
      {"p.A", message("A", {"B", "C"})}, {"p.B", message("B", {"C"})}, {"p.C", message("C", {"A"})}};
  auto out = resolve_type_graph(in);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& a = out->at("p.A").first;
  EXPECT_EQ(a.fields[0].value_kind, kLeafRef);      // to_B: tree edge
  // C is hashed before A, so its hash was available here; the leaf's form follows the class of the
  // edge, not whether a hash exists.
  EXPECT_EQ(a.fields[1].value_kind, kLeafSelfRef);  // to_C: back edge though C is no ancestor
  EXPECT_EQ(a.fields[1].value_self_ref, "p.C");
  EXPECT_EQ(out->at("p.C").first.fields[0].value_self_ref, "p.A");
}

TEST(TypeGraph, ComponentsSelfReferenceAndDeterminism) {
  auto sccs = tarjan_scc({{"a", {"b"}}, {"b", {}}, {"c", {"c"}}});
  ASSERT_TRUE(sccs.has_value());
  // A component comes after those it refers to: a points at b, so b is first. The self-loop on c
  // still makes a component of one.
  EXPECT_EQ(*sccs, (std::vector<std::vector<std::string>>{{"b"}, {"a"}, {"c"}}));

  std::map<std::string, SymbolicTypeDef> in = {{"p.Node", message("Node", {"Node"})},
                                               {"p.Leaf", {.def = {.package = "p", .name = "Leaf"}}}};
  auto out = resolve_type_graph(in);
  ASSERT_TRUE(out.has_value());
  const auto& node = out->at("p.Node").first.fields[0];
  EXPECT_EQ(node.value_kind, kLeafSelfRef);
  EXPECT_EQ(node.value_self_ref, "p.Node");
  EXPECT_EQ(out->at("p.Leaf").second,
            compute_type_hash(canonical_xlang_bytes_type_def({.package = "p", .name = "Leaf"})));
  EXPECT_EQ(resolve_type_graph(in)->at("p.Node").second, out->at("p.Node").second);
}

TEST(TypeGraph, Refusals) {
  struct Case {
    const char* what;
    std::map<std::string, SymbolicTypeDef> in;
    std::string error;
  };
  SymbolicTypeDef u{.def = {.package = "p", .name = "U", .variants = {{"back", "", 1}}, .kind = kKindUnion},
                    .variant_refs = {"p.M"}};
  SymbolicTypeDef tree_union = u;
  SymbolicTypeDef keyed = message("K", {});
  // This is field 0 of K, matching key_refs index 0. value_refs stays empty, so the case relies on
  // a short vector meaning no reference.
  keyed.def.fields.push_back({.name = "by", .container = kContainerMap, .key_kind = kLeafRef});
  keyed.key_refs = {"p.K"};
  std::vector<Case> cases;
  cases.push_back({"outside reference",
                   {{"p.A", message("A", {"Gone"})}},
                   "type p.A references p.Gone, which is not in the type graph"});
  // M is the root (NFC order); M->U is the tree edge, U->M the back edge on a variant.
  cases.push_back({"variant on a back edge",
                   {{"p.M", message("M", {"U"})}, {"p.U", u}},
                   "union p.U: variant `back` closes a reference cycle through p.M, and a union variant has no "
                   "SELF_REF form, so the cycle has no contract identity. Close the cycle at a message field instead"});
  cases.push_back({"key closing a cycle",
                   {{"p.K", keyed}},
                   "type p.K: key of field `by` closes a reference cycle through p.K, and a map key has no SELF_REF "
                   "form, so the cycle has no contract identity. Close the cycle at a message field's value instead"});
  for (auto& c : cases) {
    auto out = resolve_type_graph(c.in);
    // Stops the test here on an unexpected success, since error() is undefined on an expected that
    // holds a value.
    ASSERT_FALSE(out.has_value()) << c.what;
    EXPECT_EQ(out.error().message(), c.error) << c.what;
  }

  // A union on a tree edge of its cycle resolves: Z is hashed first, SELF_REF to the union's root.
  tree_union.variant_refs = {"p.Z"};
  tree_union.def.name = "U";
  // U sorts before Z and becomes the root, so its variant lies on the tree edge. In the refused
  // case M sorted before U, which put the variant on the back edge.
  std::map<std::string, SymbolicTypeDef> ok = {{"p.U", tree_union}, {"p.Z", message("Z", {"U"})}};
  auto out = resolve_type_graph(ok);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->at("p.U").first.variants[0].type_hash, hex_of(out->at("p.Z").second));

  // With no back edges and nothing hashed, neither leaf form can be built. The function is called
  // directly because the resolver's own order hashes a tree edge's target first.
  auto leaf = resolve_leaf("p.A", "p.B", {}, {});
  ASSERT_FALSE(leaf.has_value());
  EXPECT_EQ(leaf.error().message(), "type p.A: p.B was not hashed before it (cycle resolution bug)");
}

}  // namespace
}  // namespace velid_transport_core::contract
