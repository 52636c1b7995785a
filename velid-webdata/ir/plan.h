// Plan nodes: the 23 kinds of node a query or write is planned as, the records
// they carry, and the uniform walks over the references a node holds (child
// nodes by PlanId, expressions by ExprId). The visiting order is a contract:
// validation, fingerprints, copying and the executor all pair references by it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/source.h"

namespace velid_webdata_ir {

struct InputTag {};
struct ExpandTag {};
using InputId = Id<InputTag>;
using ExpandId = Id<ExpandTag>;
inline std::string to_string(InputId id) { return internal::cat({"input#", std::to_string(id.value)}); }
inline std::string to_string(ExpandId id) { return internal::cat({"expand#", std::to_string(id.value)}); }

// Who owns a plan node: a node listing it as a child, or an expression using it as a sub-plan.
struct PlanOwner {
  enum class Kind : std::uint8_t { Node, Expr };
  Kind kind = Kind::Node;
  PlanId node;
  ExprId expr;
  static PlanOwner of_node(PlanId p) { return {Kind::Node, p, {}}; }
  static PlanOwner of_expr(ExprId e) { return {Kind::Expr, {}, e}; }
  friend bool operator==(const PlanOwner&, const PlanOwner&) = default;
};
std::string to_string(const PlanOwner& o);     // "plan#3" or "expression e5"
std::string debug_string(const PlanOwner& o);  // "Node(PlanId(3))"

struct NodeRef {
  enum class Kind : std::uint8_t { Plan, Expr };
  Kind kind;
  PlanId plan;
  ExprId expr;
};

struct NodeRefMut {
  NodeRef::Kind kind;
  PlanId* plan;
  ExprId* expr;
};

enum class JoinKind : std::uint8_t { Inner, Left, Full, Semi, Anti };
enum class Direction : std::uint8_t { Asc, Desc };
enum class NullsOrder : std::uint8_t { First, Last };
enum class SearchSyntax : std::uint8_t { Boolean, Plain };
enum class VectorMetric : std::uint8_t { Cosine, DotProduct, Euclidean };
enum class CountMode : std::uint8_t { Exact, None };
enum class TraverseDirection : std::uint8_t { Up, Down };
enum class TreeOrder : std::uint8_t { Pre, Post };
enum class Returning : std::uint8_t { Full, Keys, Nothing };
enum class CheckKind : std::uint8_t { Forbidden, Invalid };
enum class OnError : std::uint8_t { Stop, Continue };

struct AggFunc {
  enum class Kind : std::uint8_t { Count, Sum, Avg, Min, Max, Concat, First };
  Kind kind = Kind::Count;
  SharedStr separator;  // Concat
  std::string debug_string() const;
};

struct WindowFunc {
  enum class Kind : std::uint8_t { Aggregate, RowNumber, Rank, DenseRank, Lag, Lead };
  Kind kind = Kind::RowNumber;
  AggFunc aggregate;         // Aggregate
  std::uint32_t offset = 0;  // Lag, Lead
  std::string debug_string() const;
};

struct NamedExpr {
  SharedStr name;
  ExprId expr;
};
struct SortKey {
  ExprId expr;
  Direction direction = Direction::Asc;
  NullsOrder nulls = NullsOrder::First;
  std::optional<Collation> collation;
};
struct PartitionKey {
  ExprId expr;
  std::optional<Collation> collation;
};
struct GroupKey {
  SharedStr name;
  ExprId expr;
  std::optional<Collation> collation;
};
struct KeyValue {
  SharedStr name;
  ExprId expr;
  std::optional<Collation> collation;
  static KeyValue with_collation(KeyValue k, Collation c) {
    k.collation = std::move(c);
    return k;
  }
};
struct KeyField {
  SharedStr name;
  std::optional<Collation> collation;
};
struct Measure {
  SharedStr name;
  AggFunc func;
  std::optional<ExprId> arg;
  std::optional<ExprId> filter;
  std::vector<SortKey> order;
  bool distinct = false;
  std::optional<Collation> collation;
};
struct WindowFunction {
  SharedStr name;
  WindowFunc func;
  std::optional<ExprId> arg;
};
struct AtomicIncrement {
  SharedStr field;
  std::int64_t by = 0;
};
struct NestedInsert {
  NavRef nav;
  std::uint32_t parent_row = 0;
  PlanId plan;
};
struct CheckRule {
  SharedStr name;
  SharedStr code;
  CheckKind kind = CheckKind::Invalid;
  ExprId when;
  std::vector<NamedExpr> params;
  std::optional<SharedStr> target;
  std::optional<SharedStr> message;
};
struct Binding {
  SharedStr field;
  ParamId param;
};
struct Dependency {
  std::uint32_t op = 0;
  std::uint32_t after = 0;
  std::vector<Binding> bindings;
};
struct ActionRef {
  SharedStr name;
  std::optional<SourceRef> target;
};
struct TraverseRank {
  TreeOrder order = TreeOrder::Pre;
  std::vector<SortKey> siblings;
  SharedStr name;
};
struct TraverseSpec {
  TraverseDirection direction = TraverseDirection::Down;
  SharedStr key;
  std::optional<Collation> collation;
  SharedStr parent;
  SharedStr start_key;
  SharedStr output;
  std::optional<std::uint32_t> max_distance;
  bool keep_start = false;
  std::optional<TraverseRank> rank;
};

struct Selector {
  enum class Kind : std::uint8_t { Keys, Expr };
  Kind kind = Kind::Keys;
  std::vector<KeyValue> keys;
  ExprId expr;
  static Selector of_keys(std::vector<KeyValue> k) { return {Kind::Keys, std::move(k), {}}; }
  static Selector of_expr(ExprId e) { return {Kind::Expr, {}, e}; }
};

struct EtagSet {
  enum class Kind : std::uint8_t { Any, Tags };
  Kind kind = Kind::Any;
  std::vector<SharedStr> tags;
};

struct Precondition {
  enum class Kind : std::uint8_t { If, IfMatch, IfNoneMatch };
  Kind kind = Kind::If;
  ExprId expr;    // If
  EtagSet etags;  // IfMatch, IfNoneMatch
};

struct PageWindow {
  enum class Kind : std::uint8_t { Offset, Keyset };
  Kind kind = Kind::Offset;
  ExprId skip;                               // Offset
  std::optional<ExprId> take;                // Offset (optional)
  ExprId keyset_take;                        // Keyset
  std::optional<std::vector<ExprId>> after;  // Keyset
  static PageWindow offset(ExprId skip, std::optional<ExprId> take) { return {Kind::Offset, skip, take, {}, {}}; }
  static PageWindow keyset(ExprId take, std::optional<std::vector<ExprId>> after) {
    return {Kind::Keyset, {}, {}, take, std::move(after)};
  }
};

struct SearchQuery {
  enum class Kind : std::uint8_t { Text, Vector };
  Kind kind = Kind::Text;
  SearchSyntax syntax = SearchSyntax::Plain;   // Text
  SharedStr query;                             // Text
  std::vector<SharedStr> fields;               // Text
  VectorMetric metric = VectorMetric::Cosine;  // Vector
  SharedStr field;                             // Vector
  std::vector<float> vector;                   // Vector
};

// Deep-copying owner of one heap record, keeping PlanNode small.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

namespace node {
struct Scan {
  SourceRef source;
};
struct Native {
  NativeRef native;
  std::vector<NamedExpr> params;
  std::vector<ColumnDecl> columns;
};
struct Values {
  std::vector<ColumnDecl> columns;
  std::vector<std::vector<ExprId>> rows;
};
struct Input {
  InputId id;
  std::vector<ColumnDecl> columns;
};
struct Filter {
  PlanId input;
  ExprId predicate;
};
struct Project {
  PlanId input;
  std::vector<NamedExpr> items;
};
struct Join {
  JoinKind kind;
  PlanId left, right;
  SharedStr left_name, right_name;
  ExprId on;
};
struct Expand {
  ExpandId id;
  PlanId outer, inner;
  Box<NavRef> nav;
  SharedStr name;
};
struct Aggregate {
  PlanId input;
  std::vector<GroupKey> keys;
  std::vector<Measure> measures;
};
struct Window {
  PlanId input;
  std::vector<PartitionKey> partition;
  std::vector<SortKey> order;
  std::vector<WindowFunction> functions;
};
struct Union {
  std::vector<PlanId> inputs;
};
struct Search {
  PlanId input;
  Box<SearchQuery> query;
  SharedStr score;
};
struct Sort {
  PlanId input;
  std::vector<SortKey> keys;
};
struct Page {
  PlanId input;
  PageWindow window;
};
struct Count {
  PlanId input;
  CountMode mode;
};
struct Traverse {
  PlanId hierarchy, start;
  std::optional<ExprId> root;
  Box<TraverseSpec> spec;
};
struct Insert {
  SourceRef target;
  PlanId input;
  std::vector<NestedInsert> nested;
  Returning returning;
};
struct Update {
  SourceRef target;
  Selector selector;
  std::vector<NamedExpr> set;
  std::vector<AtomicIncrement> increments;
  std::optional<Precondition> precondition;
  Returning returning;
};
struct Delete {
  SourceRef target;
  Selector selector;
  std::optional<Precondition> precondition;
};
struct Upsert {
  SourceRef target;
  PlanId input;
  std::vector<KeyField> key;
  Returning returning;
};
struct Invoke {
  ActionRef action;
  std::vector<NamedExpr> params;
  std::vector<ColumnDecl> columns;
  std::optional<PlanId> input;
};
struct Check {
  PlanId input;
  std::vector<CheckRule> rules;
  std::optional<ExprId> row;
};
struct Batch {
  std::vector<PlanId> ops;
  std::vector<Dependency> dependencies;
  std::vector<std::vector<std::uint32_t>> atomic;
  OnError on_error = OnError::Stop;
};
}  // namespace node

// Visits the expressions of a selector in order.
template <class S, class F>
void selector_refs(S& selector, F&& f) {
  if (selector.kind == Selector::Kind::Expr) {
    f(selector.expr);
  } else {
    for (auto& k : selector.keys) f(k.expr);
  }
}

template <class Keys, class F>
void keys_refs(Keys& keys, F&& f) {
  for (auto& k : keys) f(k.expr);
}

struct PlanNode {
  enum class Kind : std::uint8_t {
    Scan,
    Native,
    Values,
    Input,
    Filter,
    Project,
    Join,
    Expand,
    Aggregate,
    Window,
    Union,
    Search,
    Sort,
    Page,
    Count,
    Traverse,
    Insert,
    Update,
    Delete,
    Upsert,
    Invoke,
    Check,
    Batch,
  };
  using Node = std::variant<node::Scan, node::Native, node::Values, node::Input, node::Filter, node::Project,
                            node::Join, node::Expand, node::Aggregate, node::Window, node::Union, node::Search,
                            node::Sort, node::Page, node::Count, node::Traverse, node::Insert, node::Update,
                            node::Delete, node::Upsert, node::Invoke, node::Check, node::Batch>;
  Node node;

  template <class T>
  PlanNode(T n) : node(std::move(n)) {}  // node records convert

  Kind kind_of() const { return static_cast<Kind>(node.index()); }
  // The kind's name, "Scan" ... "Batch".
  std::string_view kind() const;
  template <class T>
  const T* get() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&node);
  }

  std::vector<PlanId> children() const;
  std::vector<ExprId> exprs() const;
  template <class F>
  void for_each_ref(F&& f) const {
    visit_refs(
        *this,
        [&](const PlanId& p) {
          f(NodeRef{NodeRef::Kind::Plan, p, {}});
        },
        [&](const ExprId& e) {
          f(NodeRef{NodeRef::Kind::Expr, {}, e});
        });
  }
  template <class F>
  void for_each_ref_mut(F&& f) {
    visit_refs(
        *this,
        [&](PlanId& p) {
          f(NodeRefMut{NodeRef::Kind::Plan, &p, nullptr});
        },
        [&](ExprId& e) {
          f(NodeRefMut{NodeRef::Kind::Expr, nullptr, &e});
        });
  }

  template <class Self, class FP, class FE>
  static void visit_refs(Self& self, FP&& fp, FE&& fe);
};

template <class Self, class FP, class FE>
void PlanNode::visit_refs(Self& self, FP&& fp, FE&& fe) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, node::Native>) {
          for (auto& p : n.params) fe(p.expr);
        } else if constexpr (std::is_same_v<T, node::Values>) {
          for (auto& row : n.rows) {
            for (auto& cell : row) fe(cell);
          }
        } else if constexpr (std::is_same_v<T, node::Filter>) {
          fp(n.input);
          fe(n.predicate);
        } else if constexpr (std::is_same_v<T, node::Project>) {
          fp(n.input);
          for (auto& i : n.items) fe(i.expr);
        } else if constexpr (std::is_same_v<T, node::Join>) {
          fp(n.left);
          fp(n.right);
          fe(n.on);
        } else if constexpr (std::is_same_v<T, node::Expand>) {
          fp(n.outer);
          fp(n.inner);
        } else if constexpr (std::is_same_v<T, node::Aggregate>) {
          fp(n.input);
          for (auto& k : n.keys) fe(k.expr);
          for (auto& m : n.measures) {
            if (m.arg) fe(*m.arg);
            if (m.filter) fe(*m.filter);
            keys_refs(m.order, fe);
          }
        } else if constexpr (std::is_same_v<T, node::Window>) {
          fp(n.input);
          for (auto& p : n.partition) fe(p.expr);
          keys_refs(n.order, fe);
          for (auto& w : n.functions) {
            if (w.arg) fe(*w.arg);
          }
        } else if constexpr (std::is_same_v<T, node::Union>) {
          for (auto& i : n.inputs) fp(i);
          // The same text visits a different node type in each branch.
          // NOLINTNEXTLINE(bugprone-branch-clone)
        } else if constexpr (std::is_same_v<T, node::Search> || std::is_same_v<T, node::Count>) {
          fp(n.input);
        } else if constexpr (std::is_same_v<T, node::Sort>) {
          fp(n.input);
          keys_refs(n.keys, fe);
        } else if constexpr (std::is_same_v<T, node::Page>) {
          fp(n.input);
          if (n.window.kind == PageWindow::Kind::Offset) {
            fe(n.window.skip);
            if (n.window.take) fe(*n.window.take);
          } else {
            if (n.window.after) {
              for (auto& a : *n.window.after) fe(a);
            }
            fe(n.window.keyset_take);
          }
        } else if constexpr (std::is_same_v<T, node::Traverse>) {
          fp(n.hierarchy);
          fp(n.start);
          if (n.root) fe(*n.root);
          if (n.spec->rank) keys_refs(n.spec->rank->siblings, fe);
        } else if constexpr (std::is_same_v<T, node::Insert>) {
          fp(n.input);
          for (auto& ni : n.nested) fp(ni.plan);
        } else if constexpr (std::is_same_v<T, node::Update>) {
          selector_refs(n.selector, fe);
          for (auto& s : n.set) fe(s.expr);
          if (n.precondition && n.precondition->kind == Precondition::Kind::If) fe(n.precondition->expr);
        } else if constexpr (std::is_same_v<T, node::Delete>) {
          selector_refs(n.selector, fe);
          if (n.precondition && n.precondition->kind == Precondition::Kind::If) fe(n.precondition->expr);
        } else if constexpr (std::is_same_v<T, node::Upsert>) {
          fp(n.input);
        } else if constexpr (std::is_same_v<T, node::Invoke>) {
          for (auto& p : n.params) fe(p.expr);
          if (n.input) fp(*n.input);
        } else if constexpr (std::is_same_v<T, node::Check>) {
          fp(n.input);
          for (auto& r : n.rules) {
            fe(r.when);
            for (auto& p : r.params) fe(p.expr);
          }
          if (n.row) fe(*n.row);
        } else if constexpr (std::is_same_v<T, node::Batch>) {
          for (auto& o : n.ops) fp(o);
        }
        // Scan and Input hold no references.
      },
      self.node);
}

std::string_view debug_name(JoinKind k);
std::string_view debug_name(Direction d);
std::string_view debug_name(NullsOrder n);
std::string_view debug_name(CountMode m);
std::string_view debug_name(Returning r);
std::string_view debug_name(CheckKind k);
std::string_view debug_name(OnError e);

}  // namespace velid_webdata_ir
