// Fragments: the part of a plan one backend runs, and the graph that feeds the
// rows of one fragment into the Input nodes of another. Also the records a run
// reports back (row stream items, trailers, input batches).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velid-webdata/ir/capabilities.h"
#include "velid-webdata/ir/effects.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_ir {

struct FragmentTag {};
using FragmentId = Id<FragmentTag>;
inline std::string to_string(FragmentId id) { return internal::cat({"fragment#", std::to_string(id.value)}); }

using Row = std::vector<Value>;

struct Semijoin {
  std::vector<SharedStr> keys;
  std::uint32_t batch = 0;  // 0 counts as 1
};

struct InputBinding {
  std::optional<Semijoin> semijoin;
  InputId input;
  FragmentId from;
};

struct Fragment {
  Plan plan;
  BackendId backend;
  std::vector<InputBinding> inputs;
  PlanId root;
  std::optional<IsolationLevel> isolation;
};

struct FragmentGraphError {
  enum class Kind : std::uint8_t { NotInGraph, InputWithoutBinding, BindingNotUsed, RootNotANode, Cycle };
  Kind kind = Kind::NotInGraph;
  FragmentId fragment;
  InputId input;
  PlanId root;
  std::string to_string() const;
  friend bool operator==(const FragmentGraphError&, const FragmentGraphError&) = default;
};

struct FragmentGraph {
  std::vector<Fragment> fragments;
  FragmentId output;
  // The first problem, in the order: output, then per fragment its root, unbound
  // and unused inputs, binding sources, then cycles.
  std::optional<FragmentGraphError> check() const;
};

// The distinct key tuples of the producer's rows, in order of first appearance,
// without tuples holding a null or a NaN double, cut into batches of at most
// `batch` tuples (0 counts as 1). key_positions are the key columns' places.
std::vector<std::vector<Row>> semijoin_batches(const Semijoin& s, const std::vector<std::size_t>& key_positions,
                                               const std::vector<Row>& rows);

struct ExpandCount {
  std::vector<std::uint64_t> path;  // the parent row
  std::uint64_t count = 0;
  ExpandId expand;
};

struct Trailer {
  std::optional<std::uint64_t> count;
  std::vector<ExpandCount> expand_counts;
  WriteEffects effects;
};

using StreamItem = std::variant<Row, Trailer>;

struct InputBatch {
  Trailer trailer;  // empty when the rows are semijoin key tuples
  std::vector<Row> rows;
  InputId input;
};

struct MemberRun {
  Trailer trailer;
  std::vector<Row> rows;
};

}  // namespace velid_webdata_ir
