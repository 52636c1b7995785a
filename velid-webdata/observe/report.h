// Explain reports: for one planned read or one planned write-group member,
// the plan tree (one record a node, depth first, with where each node runs),
// the fragments sent to backends and how their inputs are bound. A request
// that carries an ExplainSink collects one report per plan its planning made;
// reports are plain data, for tests and diagnostics to read.
//
//   auto sink = std::make_shared<report::ExplainSink>();
//   request.explain = sink;                  // the engine pushes while planning
//   for (const auto& r : sink->reports()) ... r.nodes[0].text == "Scan Orders@sql"
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/ir/group.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/observe/metrics.h"
#include "velid-webdata/planner/planner.h"

namespace velid_webdata_observe::report {

namespace ir = velid_webdata_ir;

// Why a node is not pushed to a backend.
struct ReasonReport {
  std::string code;                    // "no_backend", "mixed_backends", "missing:query.filter.like", ...
  std::string message;                 // the reason's display text
  std::optional<std::string> subject;  // the name the reason carries
  std::optional<std::string> source;   // the source it carries, "Orders@sql"
  friend bool operator==(const ReasonReport&, const ReasonReport&) = default;
};

struct PlacementReport {
  std::string mode;                       // "push", "residual" or "split"
  std::optional<std::string> backend;     // push, split
  std::optional<std::uint32_t> fragment;  // push, residual
  std::optional<ReasonReport> reason;     // residual, split
  // Split only, as the planner gave them.
  std::optional<std::uint64_t> pushed_conjuncts;
  std::optional<std::uint64_t> residual_conjuncts;
  std::optional<std::uint32_t> residual_fragment;
  friend bool operator==(const PlacementReport&, const PlacementReport&) = default;
};

struct NodeReport {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> parent;  // none for the root
  std::uint32_t depth = 0;
  bool subplan = false;  // reached through an expression of its parent, not as a child
  std::string kind;      // "Scan" ... "Batch"
  std::string text;      // the node's explain line
  std::optional<PlacementReport> placement;
};

struct InputReport {
  std::string input;  // "input#0"
  std::string mode;   // "whole", or "semijoin keys=(a, b) batch=500"
  std::uint32_t from = 0;
};

struct FragmentReport {
  std::uint32_t index = 0;
  std::string backend;
  std::optional<std::string> isolation;  // "ReadCommitted", ...; none when the fragment sets none
  std::vector<InputReport> inputs;
  std::string plan;  // the fragment plan's whole explain text
  bool residual = false;
  bool root = false;  // this fragment gives the result
};

struct ExplainReport {
  std::vector<NodeReport> nodes;
  std::vector<FragmentReport> fragments;
  std::optional<std::string> member;  // write reports: "keyed" or "read-first"
  std::optional<metrics::PushdownMetrics> pushdown;

  // A planned read: nodes with placements, fragments and pushdown figures.
  static ExplainReport read(const ir::plan::Plan& plan, ir::id::PlanId root,
                            const velid_webdata_planner::Planned& planned);
  // A read whose planning failed: the nodes only.
  static ExplainReport logical(const ir::plan::Plan& plan, ir::id::PlanId root);
  // One write-group member: its own fragment's nodes, its fragments and a name.
  static ExplainReport write_member(const ir::group::GroupMember& member, std::string name);
};

// The plan tree below the root, depth first: each node's children in order,
// then the sub-plans its expressions hold by ascending id.
std::vector<NodeReport> nodes(const ir::plan::Plan& plan, ir::id::PlanId root,
                              const velid_webdata_planner::summary::PushdownSummary* summary);
PlacementReport placement(const velid_webdata_planner::summary::Placement& p);
std::vector<FragmentReport> fragments(const ir::fragment::FragmentGraph& graph);
// "whole", or "semijoin keys=(a, b) batch=500".
std::string input_mode(const ir::fragment::InputBinding& binding);

// Where a request's reports go; shared by the copies of a request, pushed to
// from the planning thread.
class ExplainSink {
 public:
  void push(ExplainReport report);
  std::vector<ExplainReport> reports() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ExplainReport> reports_;
};

}  // namespace velid_webdata_observe::report
