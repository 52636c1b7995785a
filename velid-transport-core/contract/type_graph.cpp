/*
 * Replaces references by type name with references by content hash, so that each type gets a hash
 * of its own. resolve_type_graph builds the graph of names, tarjan_scc groups it into cycles and
 * single types, referenced groups first, and within a cycle the back edges are cut and written as
 * names. finish_def then fills in one definition at a time, and resolve_leaf looks up the hashes
 * of earlier ones in the growing result. That lookup is why the processing order matters.
 */
#include "velid-transport-core/contract/type_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <unordered_map>

#include "platform/crypto/hex.h"
#include "velid-transport-core/contract/nfc.h"

namespace velid_transport_core::contract {

namespace {

// Names in NFC order, stably (ties keep their byte order).
std::vector<std::string> nfc_ordered(std::vector<std::string> names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // nfc_key returns its own string before the pair's constructor moves n, so the key is built from
  // the intact name.
  for (auto& n : names) keyed.emplace_back(nfc_key(n), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

// The state of one pass of Tarjan's algorithm; a name is in index once it has been visited. The
// graph is held by reference and must outlive the pass.
struct Tarjan {
  const TypeGraph& graph;
  std::unordered_map<std::string, std::size_t> index;
  std::unordered_map<std::string, std::size_t> lowlink;
  std::unordered_map<std::string, bool> on_stack;
  std::vector<std::string> stack;
  std::vector<std::vector<std::string>> components;
  std::size_t next = 0;

  // Visits v and what it reaches, and emits a component once its first visited member is finished.
  // With a->b, b->a and b->c, the indexes are a=0, b=1, c=2: c closes alone, b's lowlink drops to
  // 0, and a then pops {b, a}. v refers to a string in the graph, so popping the stack doesn't
  // disturb it.
  std::expected<void, Error> strongconnect(const std::string& v) {
    index[v] = lowlink[v] = next++;
    stack.push_back(v);
    on_stack[v] = true;
    if (auto it = graph.find(v); it != graph.end()) {
      for (const auto& w : it->second) {  // std::set: ascending byte order
        if (!index.contains(w)) {
          if (auto st = strongconnect(w); !st) return st;
          // Whatever w can reach, v can reach through it.
          lowlink[v] = std::min(lowlink[v], lowlink[w]);
        } else if (on_stack[w]) {
          // A visited name that is off the stack belongs to a finished component and must not
          // lower the lowlink, or separate components would merge.
          lowlink[v] = std::min(lowlink[v], index[w]);
        }
      }
    }
    if (lowlink[v] == index[v]) {
      std::vector<std::string> component;
      for (;;) {
        if (stack.empty()) {
          return std::unexpected(Error("Tarjan SCC invariant: stack must be non-empty when lowlink == index"));
        }
        std::string w = std::move(stack.back());
        stack.pop_back();
        on_stack[w] = false;
        // Compared before w is moved away on the next line.
        const bool done = w == v;
        component.push_back(std::move(w));
        if (done) break;
      }
      components.push_back(std::move(component));
    }
    return {};
  }
};

// Keeps only edges inside the component, since targets outside it were hashed earlier. The NFC
// order fixes the traversal, and with it which edges get cut.
std::vector<std::string> members_successors(const std::string& u, const std::set<std::string>& members,
                                            const TypeGraph& graph) {
  std::vector<std::string> out;
  if (auto it = graph.find(u); it != graph.end()) {
    for (const auto& w : it->second) {
      if (members.contains(w)) out.push_back(w);
    }
  }
  return nfc_ordered(std::move(out));
}

void dfs(const std::string& u, const std::set<std::string>& members, const TypeGraph& graph,
         std::set<std::string>& visited, BackEdges& back) {
  visited.insert(u);
  for (const auto& w : members_successors(u, members, graph)) {
    // visited is never cleared on return, so this also cuts edges to names that aren't ancestors.
    // With a->b, a->c, b->a and c->b, the edge c->b is cut because b was seen under a. What
    // remains is a tree.
    if (visited.contains(w)) {
      back.emplace(u, w);
    } else {
      dfs(w, members, graph, visited, back);
    }
  }
}

void dfs_post(const std::string& u, const std::map<std::string, std::vector<std::string>>& tree,
              std::set<std::string>& visited, std::vector<std::string>& order) {
  visited.insert(u);
  if (auto it = tree.find(u); it != tree.end()) {
    for (const auto& w : it->second) {
      if (!visited.contains(w)) dfs_post(w, tree, visited, order);
    }
  }
  // Appended after its children, so a type comes later than those it refers to by hash.
  order.push_back(u);
}

// Collects the names that sym refers to and fails on one that isn't in types. A set keeps repeated
// references as a single edge, and a type may refer to itself.
std::expected<void, Error> collect_edges(const std::string& name, const SymbolicTypeDef& sym,
                                         const std::map<std::string, SymbolicTypeDef>& types,
                                         std::set<std::string>& edges) {
  auto add = [&](const std::vector<std::optional<std::string>>& refs) -> std::expected<void, Error> {
    for (const auto& r : refs) {
      if (!r) continue;
      if (!types.contains(*r)) {
        return std::unexpected(Error(fmt::format("type {} references {}, which is not in the type graph", name, *r)));
      }
      edges.insert(*r);
    }
    return {};
  };
  if (auto st = add(sym.value_refs); !st) return st;
  if (auto st = add(sym.key_refs); !st) return st;
  return add(sym.variant_refs);
}

// Returns null both for an empty entry and for an index past the end, so a reference list may be
// shorter than the fields it describes.
const std::optional<std::string>* ref_at(const std::vector<std::optional<std::string>>& refs, std::size_t i) {
  return i < refs.size() && refs[i] ? &refs[i] : nullptr;
}

// Fills a copy of the definition, leaving the symbolic one unchanged. Each referenced type must be
// in done already unless the edge to it is in back.
std::expected<TypeDef, Error> finish_def(const std::string& name, const SymbolicTypeDef& sym, const BackEdges& back,
                                         const ResolvedTypes& done) {
  TypeDef def = sym.def;
  for (std::size_t i = 0; i < def.fields.size(); ++i) {
    FieldDef& f = def.fields[i];
    if (const auto* r = ref_at(sym.value_refs, i)) {
      auto leaf = resolve_leaf(name, **r, back, done);
      if (!leaf) return std::unexpected(leaf.error());
      // The leaf carries either a hash or a name, and the primitive is cleared, so the field
      // describes one kind of value only.
      f.value_kind = leaf->kind;
      f.value_ref = std::move(leaf->hash);
      f.value_self_ref = std::move(leaf->self_ref);
      f.value_primitive.clear();
    }
    if (const auto* r = ref_at(sym.key_refs, i)) {
      auto leaf = resolve_leaf(name, **r, back, done);
      if (!leaf) return std::unexpected(leaf.error());
      // A key has no name form, so a key closing a cycle would be written
      // without naming its target and two different graphs would share one
      // identity: refused like a variant on a back edge.
      if (leaf->kind == kLeafSelfRef) {
        return std::unexpected(Error(fmt::format(
            "type {}: key of field `{}` closes a reference cycle through {}, and a map key has no SELF_REF form, so "
            "the cycle has no contract identity. Close the cycle at a message field's value instead",
            name, f.name, **r)));
      }
      f.key_kind = leaf->kind;
      f.key_ref = std::move(leaf->hash);
      f.key_primitive.clear();
    }
  }
  for (std::size_t i = 0; i < def.variants.size(); ++i) {
    UnionVariantDef& v = def.variants[i];
    const auto* r = ref_at(sym.variant_refs, i);
    // A variant without a symbolic reference keeps the type_hash its definition came with.
    if (r == nullptr) continue;
    auto leaf = resolve_leaf(name, **r, back, done);
    if (!leaf) return std::unexpected(leaf.error());
    if (leaf->kind == kLeafSelfRef) {
      return std::unexpected(Error(fmt::format(
          "union {}: variant `{}` closes a reference cycle through {}, and a union variant has no SELF_REF form, so "
          "the cycle has no contract identity. Close the cycle at a message field instead",
          name, v.name, **r)));
    }
    v.type_hash = std::move(leaf->hash);
  }
  return def;
}

}  // namespace

// Components come out with the referenced ones first, which lets the caller hash them in the order
// returned.
std::expected<std::vector<std::vector<std::string>>, Error> tarjan_scc(const TypeGraph& graph) {
  Tarjan t{.graph = graph};
  for (const auto& [v, edges] : graph) {  // std::map: ascending byte order
    // Already reached from an earlier name, so its component is done.
    if (t.index.contains(v)) continue;
    if (auto st = t.strongconnect(v); !st) return std::unexpected(st.error());
  }
  return std::move(t.components);
}

// The cut depends on root, which has to be one of members; a different root cuts different edges
// and changes the hashes.
BackEdges spanning_tree_back_edges(const std::vector<std::string>& members, const std::string& root,
                                   const TypeGraph& graph) {
  const std::set<std::string> member_set(members.begin(), members.end());
  std::set<std::string> visited;
  BackEdges back;
  dfs(root, member_set, graph, visited, back);
  return back;
}

// Lists the members with root last. For a->b and b->a with root a, the cut edge is b->a and the
// order is b, a: b is hashed with a as a name, then a with b's hash.
std::vector<std::string> scc_processing_order(const std::vector<std::string>& members, const std::string& root,
                                              const TypeGraph& graph, const BackEdges& back_edges) {
  const std::set<std::string> member_set(members.begin(), members.end());
  std::map<std::string, std::vector<std::string>> tree;
  for (const auto& u : members) {
    std::vector<std::string> targets;
    for (const auto& w : members_successors(u, member_set, graph)) {
      if (!back_edges.contains({u, w})) targets.push_back(w);
    }
    tree[u] = std::move(targets);  // already in NFC order
  }
  std::set<std::string> visited;
  std::vector<std::string> order;
  // The members are strongly connected, so the tree edges lead from root to every one of them.
  dfs_post(root, tree, visited, order);
  return order;
}

std::expected<ResolvedLeaf, Error> resolve_leaf(const std::string& from, const std::string& target,
                                                const BackEdges& back_edges, const ResolvedTypes& done) {
  // Tested before the lookup, because the target of a cut edge may already be hashed and must
  // still be written as a name.
  if (back_edges.contains({from, target})) return ResolvedLeaf{.kind = kLeafSelfRef, .hash = {}, .self_ref = target};
  if (auto it = done.find(target); it != done.end()) {
    return ResolvedLeaf{.kind = kLeafRef, .hash = platform::crypto::hex_encode(it->second.second), .self_ref = {}};
  }
  return std::unexpected(
      Error(fmt::format("type {}: {} was not hashed before it (cycle resolution bug)", from, target)));
}

std::expected<ResolvedTypes, Error> resolve_type_graph(const std::map<std::string, SymbolicTypeDef>& types) {
  TypeGraph graph;
  for (const auto& [name, sym] : types) {
    // Creates the node even when the type refers to nothing, so that it still gets a component and
    // a hash.
    auto& edges = graph[name];
    if (auto st = collect_edges(name, sym, types, edges); !st) return std::unexpected(st.error());
  }
  auto components = tarjan_scc(graph);
  if (!components) return std::unexpected(components.error());

  ResolvedTypes done;
  for (const auto& component : *components) {
    BackEdges back;
    std::vector<std::string> order;
    if (component.size() == 1) {
      const auto& m = component.front();
      // A component of one doesn't show whether the type refers to itself. Without this edge, the
      // lookup of its own hash would fail.
      if (graph[m].contains(m)) back.emplace(m, m);
      order = component;
    } else {
      // The root is the first name in NFC order, so it doesn't depend on where Tarjan's pass
      // entered the cycle.
      const auto sorted = nfc_ordered(component);
      const std::string& root = sorted.front();
      back = spanning_tree_back_edges(component, root, graph);
      order = scc_processing_order(component, root, graph, back);
    }
    for (const auto& member : order) {
      auto def = finish_def(member, types.at(member), back, done);
      if (!def) return std::unexpected(def.error());
      // The hash has to be computed before the definition is moved into done, where later types
      // look it up.
      const auto hash = compute_type_hash(canonical_xlang_bytes_type_def(*def));
      done.emplace(member, std::make_pair(std::move(*def), hash));
    }
  }
  return done;
}

}  // namespace velid_transport_core::contract
