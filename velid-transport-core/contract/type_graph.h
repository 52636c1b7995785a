// Type graph resolution: payload types given with their references by full
// name are hashed in an order every producer reaches alike. A reference to a
// type already hashed (another component, or a tree edge of the component's
// depth-first search) is a REF carrying the target's hash; a reference along
// a back edge closes a cycle and is a SELF_REF carrying the target's name.
//
//   std::map<std::string, SymbolicTypeDef> in;
//   in["p.A"] = {.def = a, .value_refs = {"p.B"}};
//   in["p.B"] = {.def = b, .value_refs = {"p.A"}};
//   auto out = resolve_type_graph(in);   // B hashed first (SELF_REF "p.A"), then A (REF to B)
//
// Components come from Tarjan's algorithm (nodes and successors in byte
// order); inside a component the root is the first member in NFC order and
// successors are taken in NFC order. A cycle closed at a union variant, or at
// a map key, has no contract identity and is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velid-transport-core/contract/canonical.h"
#include "velid-transport-core/contract/model.h"
#include "velid-transport-core/error/error.h"

namespace velid_transport_core::contract {

struct SymbolicTypeDef {
  TypeDef def;                                           // primitive leaves filled in, reference leaves not yet
  std::vector<std::optional<std::string>> value_refs;    // per field
  std::vector<std::optional<std::string>> key_refs;      // per field
  std::vector<std::optional<std::string>> variant_refs;  // per variant
};

using TypeGraph = std::map<std::string, std::set<std::string>>;
using BackEdges = std::set<std::pair<std::string, std::string>>;
using ResolvedTypes = std::map<std::string, std::pair<TypeDef, TypeHash>>;

struct ResolvedLeaf {
  std::uint32_t kind = kLeafRef;
  std::string hash;      // lowercase hex when the kind is REF
  std::string self_ref;  // the target's full name when the kind is SELF_REF
};

std::expected<std::vector<std::vector<std::string>>, Error> tarjan_scc(const TypeGraph& graph);
BackEdges spanning_tree_back_edges(const std::vector<std::string>& members, const std::string& root,
                                   const TypeGraph& graph);
std::vector<std::string> scc_processing_order(const std::vector<std::string>& members, const std::string& root,
                                              const TypeGraph& graph, const BackEdges& back_edges);
std::expected<ResolvedLeaf, Error> resolve_leaf(const std::string& from, const std::string& target,
                                                const BackEdges& back_edges, const ResolvedTypes& done);

std::expected<ResolvedTypes, Error> resolve_type_graph(const std::map<std::string, SymbolicTypeDef>& types);

}  // namespace velid_transport_core::contract
