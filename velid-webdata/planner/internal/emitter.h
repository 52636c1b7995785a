// The emitter shared by the planner's emission files: emit.cpp cuts a plan
// into fragments; emit_semi.cpp turns a cut expanded side or an EXISTS over
// another backend into a semi-join that restricts one fragment by batches of
// the keys another fragment returns.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/planner/analyze.h"
#include "velid-webdata/planner/caps.h"
#include "velid-webdata/planner/emit.h"
#include "velid-webdata/planner/engine_rule.h"
#include "velid-webdata/planner/error.h"
#include "velid-webdata/planner/summary.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_planner::emit::internal {

namespace ex = ir::expr;
namespace node = ir::plan::node;
using error::PlanError;
using error::Reason;
using ir::fragment::FragmentId;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::BackendId;
using summary::Placement;
using NK = ir::plan::PlanNode::Kind;
using Site = std::optional<BackendId>;

[[noreturn]] void fatal(const char* what);

// What a node may do when it stands where its parent's fragment could end.
struct Flags {
  bool plain_only = false;     // begin a fragment only as a Scan or Input (through Filters)
  bool remember_cut = false;   // with plain_only: note the fragment cut over the Scan or Input
  bool keyset_pinned = false;  // under a keyset Page: never begin a fragment
  bool guard_counts = false;   // begin a fragment only without exact expand counts
};

struct Builder {
  ir::plan::Plan plan;
  std::vector<ir::fragment::InputBinding> inputs;
  FragmentId id;
};

using ir::shared_str::SharedStr;

// One key pair of a semi-join: the key column as the key-supplying side's
// Input declares it, the comparison's collation, and the matching column of
// the restricted rows.
struct Pair {
  ir::source::ColumnDecl decl;
  std::optional<ir::collation::Collation> collation;
  SharedStr child;
};

// A per-parent page: literal bounds and the Page node they came from.
struct PageBounds {
  std::int64_t skip = 0;
  std::int64_t take = 0;
  PlanId node;
};

// What a restricted fragment does for each parent besides keeping its rows.
struct Extra {
  enum class Kind : std::uint8_t { Plain, Sorted, Paged, Counted };
  Kind kind = Kind::Plain;
  std::int64_t limit = 1;                                     // Paged: skip + take, at least 1
  std::optional<PageBounds> page;                             // Paged, when the page itself is pushed
  std::vector<std::pair<SharedStr, ir::plan::SortKey>> keys;  // Sorted, Paged: column and key
  std::vector<SharedStr> columns;                             // Sorted, Paged: the child Input's columns
  bool inexact_sort = false;
  PlanId sort_node;
  SharedStr name;  // Counted: the count's output name
};

// A child fragment into which a per-parent page was pushed, kept so that a
// later count of the same nested collection can read its total instead of
// running a second query.
struct TrimRec {
  struct Key {
    SharedStr child;
    SharedStr decl;
    std::optional<ir::collation::Collation> collation;
    friend bool operator==(const Key&, const Key&) = default;
  };
  std::vector<Key> keys;
  std::vector<ir::source::ColumnDecl> columns;
  FragmentId fragment;        // the fragment whose plan holds the Expand
  FragmentId child_fragment;  // the restricted child fragment
  PlanId base_root;
  PlanId window;
  PlanId projection;
  FragmentId parent_fragment;
  PlanId input;  // the child Input in the Expand's plan
};

struct Restricted {
  bool trimmed = false;
  PlanId base_root;
  PlanId window;
  PlanId root;
};

// The two sides of an expansion that can be semi-joined: the parent
// fragment supplying the keys, the cut child fragment and its leaf Input in
// the current plan, the key pairs, and whether the keys compare exactly.
struct SemiSides {
  FragmentId parent;
  FragmentId child;
  BackendId backend;  // the child fragment's
  PlanId leaf;
  std::vector<ir::source::ColumnDecl> columns;  // the leaf's
  std::vector<SharedStr> names;
  std::vector<Pair> pairs;
  bool exact = false;
  bool inexact = false;  // neither when the two sides run on different backends
};

// The expanded input to use, and the navigation when it had to change.
struct SemiExpand {
  PlanId inner;
  std::optional<ir::source::NavRef> nav;
};

// Names the planner makes up begin with U+0000, so no column of a source can meet them.
SharedStr aux(std::string_view name);
// U+0000 "k" and the key's index: a key column carried beside the child rows.
SharedStr key_name(std::size_t i);

// Small builders for the plan surgery; their failures become plan errors.
std::expected<ExprId, PlanError> field(ir::plan::Plan& plan, std::vector<SharedStr> path);
std::expected<ExprId, PlanError> literal(ir::plan::Plan& plan, ir::value::Value v);
std::expected<PlanId, PlanError> add_node(ir::plan::Plan& plan, ir::plan::PlanNode n);
std::expected<void, PlanError> replace_node(ir::plan::Plan& plan, PlanId id, ir::plan::PlanNode n);
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
// The one name of a plain field of the current row; null for anything else.
const SharedStr* plain_name(const ir::plan::Plan& plan, ExprId e);
// A key pair's own collation, else code point for a String key, else none.
std::optional<ir::collation::Collation> pair_collation(const std::optional<ir::collation::Collation>& own,
                                                       const ir::source::ColumnDecl& decl);
const ir::source::ColumnDecl* column(const std::vector<ir::source::ColumnDecl>& columns, const SharedStr& name);
std::optional<std::int64_t> nonnegative_literal(const ir::plan::Plan& plan, ExprId e);

// The source node each fragment node was emitted for, by fragment and node
// number: a flat table, as one entry is written for every node emitted.
class Origins {
 public:
  void set(std::uint32_t fragment, PlanId node, PlanId source) {
    if (fragment >= table_.size()) table_.resize(fragment + 1);
    auto& row = table_[fragment];
    if (node.value >= row.size()) row.resize(node.value + 1, kNone);
    row[node.value] = source.value;
  }
  std::optional<PlanId> find(std::uint32_t fragment, PlanId node) const {
    if (fragment >= table_.size() || node.value >= table_[fragment].size()) return std::nullopt;
    const std::uint32_t v = table_[fragment][node.value];
    if (v == kNone) return std::nullopt;
    return PlanId{v};
  }
  // Room for a fragment's first `nodes` nodes.
  void reserve(std::uint32_t fragment, std::size_t nodes) {
    if (fragment >= table_.size()) table_.resize(fragment + 1);
    table_[fragment].reserve(nodes);
  }
  void forget(std::uint32_t fragment) {
    if (fragment < table_.size()) table_[fragment].clear();
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::vector<std::uint32_t>> table_;
};

class Emitter {
 public:
  Emitter(const ir::plan::Plan& plan, const velid_webdata_validate::validate::Validated& validated,
          const analyze::Analysis& analysis, const caps::CapsCache& cache, const ir::source::SchemaCatalog& schema,
          std::uint32_t batch_rows)
      : plan_(plan),
        validated_(validated),
        analysis_(analysis),
        cache_(cache),
        schema_(schema),
        batch_rows_(batch_rows) {}

  std::expected<Emitted, PlanError> run(PlanId root);

 private:
  std::expected<FragmentId, PlanError> fragment(const Site& site, PlanId node, Flags flags,
                                                const std::vector<ExprId>* extra);
  std::expected<PlanId, PlanError> emit(Builder& b, const Site& site, PlanId node, Flags flags);
  std::expected<PlanId, PlanError> child(Builder& b, const Site& site, PlanId node, Flags flags);
  Site site_of(PlanId node, const Site& parent, Flags flags) const;
  std::expected<PlanId, PlanError> cut(Builder& b, const Site& site, PlanId node, Flags flags);
  std::expected<PlanId, PlanError> input_leaf(Builder& b, FragmentId from, PlanId node);
  void place(PlanId node, FragmentId f, const Site& site, Flags flags);
  std::expected<ExprId, PlanError> copy_expr(Builder& b, const Site& site, ExprId e, ir::plan::VarMap& vars);
  std::expected<ExprId, PlanError> decorrelate(Builder& b, const Site& site, const ex::Exists& exists,
                                               const std::optional<ir::collation::Collation>& collation,
                                               ex::Origin origin);
  std::expected<ExprId, PlanError> conjunction(Builder& b, const Site& site, const std::vector<ExprId>& conjuncts);
  std::expected<std::optional<PlanId>, PlanError> emit_split(Builder& b, const Site& site, PlanId node, Flags flags);
  std::expected<PlanId, PlanError> emit_expand(Builder& b, const Site& site, PlanId node, Flags flags);
  std::expected<PlanId, PlanError> add(Builder& b, PlanId source, ir::plan::PlanNode n);
  std::expected<void, PlanError> refuse_database(PlanId node, const std::vector<ExprId>& exprs, Reason reason) const;
  std::expected<void, PlanError> residual_placements() const;
  std::expected<void, PlanError> engine_rules() const;
  void reads_below(FragmentId f, PlanId node, engine_rule::Reads& reads) const;
  bool plain_leaf(PlanId node) const;
  bool carries_counts(PlanId node) const;
  static Flags child_flags(const ir::plan::PlanNode& parent, PlanId child, Flags f);

  // Semi-joins: a cut expanded side restricted to the parents read, and an
  // EXISTS over another backend restricting the rows it filters.
  std::expected<SemiExpand, PlanError> semi_expand(Builder& b, PlanId source, PlanId parent, PlanId child, bool cut,
                                                   std::optional<FragmentId> cut_id);
  std::optional<SemiSides> semi_sides(const Builder& b, const node::Expand& expand, PlanId parent, PlanId child,
                                      FragmentId cut) const;
  std::expected<SemiExpand, PlanError> semi_residual(Builder& b, const node::Expand& expand, PlanId child,
                                                     const SemiSides& sides, const Extra& extra,
                                                     std::optional<PlanId> count_input);
  std::expected<void, PlanError> semi_exists(Builder& b, PlanId source, PlanId copy);
  std::expected<Restricted, PlanError> restrict(FragmentId target, FragmentId keys_from, const std::vector<Pair>& pairs,
                                                const std::vector<SharedStr>& names, const Extra& extra, bool inexact);
  bool can_restrict(const BackendId& backend, FragmentId f, bool paging, bool counting) const;
  bool pages_per_parent(FragmentId f) const;
  bool exact_on(FragmentId f, const std::optional<ir::collation::Collation>& c,
                ir::capabilities::ComparisonKind kind) const;
  std::expected<PlanId, PlanError> count_from_groups(Builder& b, PlanId count, PlanId input,
                                                     const std::vector<Pair>& pairs, const SharedStr& name);
  std::expected<PlanId, PlanError> count_over(Builder& b, PlanId count, PlanId input, ir::plan::AggFunc func,
                                              const SharedStr& column, const SharedStr& name);
  Extra per_parent(const Builder& b, PlanId child, FragmentId cut, std::optional<PlanId>& count_input) const;
  Extra per_parent_order(const Builder& b, PlanId sort, FragmentId cut, std::optional<PageBounds> page,
                         std::int64_t limit) const;
  std::optional<FragmentId> bound(const Builder& b, PlanId node) const;
  std::expected<std::optional<PlanId>, PlanError> share_trim(Builder& b, PlanId source, FragmentId cut,
                                                             FragmentId parent, const std::vector<Pair>& pairs,
                                                             PlanId count, PlanId count_input, const SharedStr& name);
  const ir::fragment::Fragment& built(FragmentId f, const char* invariant) const;

  const ir::plan::Plan& plan_;
  const velid_webdata_validate::validate::Validated& validated_;
  const analyze::Analysis& analysis_;
  const caps::CapsCache& cache_;
  const ir::source::SchemaCatalog& schema_;
  std::uint32_t batch_rows_;
  std::vector<std::optional<ir::fragment::Fragment>> fragments_;
  Origins origins_;
  summary::PushdownSummary summary_;
  std::optional<FragmentId> last_cut_;
  std::set<PlanId> semi_joined_;
  std::vector<TrimRec> trims_;
};

}  // namespace velid_webdata_planner::emit::internal
