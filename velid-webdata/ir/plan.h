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

namespace velid_webdata_ir::plan {

// Describes a query or write as a tree whose nodes refer to each other by number: a PlanNode holds
// one record from namespace node, and that record names its child plans and expressions by id
// without owning them. Copying a PlanNode therefore copies one record, not the subtree under it.
// The walks defined here, const or mutable, go through PlanNode::visit_refs, which holds the one
// visiting order; for_each_child, for_each_ref and for_each_ref_mut only adapt its callbacks.
// Several small records carry a kind field that decides which of their other fields count, and the
// walk reads only those.
struct InputTag {};
struct ExpandTag {};
using InputId = id::Id<InputTag>;
using ExpandId = id::Id<ExpandTag>;
inline std::string to_string(InputId id) { return internal::cat({"input#", std::to_string(id.value)}); }
inline std::string to_string(ExpandId id) { return internal::cat({"expand#", std::to_string(id.value)}); }

// Who owns a plan node: a node listing it as a child, or an expression using it as a sub-plan.
struct PlanOwner {
  enum class Kind : std::uint8_t { Node, Expr };
  Kind kind = Kind::Node;
  id::PlanId node;
  id::ExprId expr;
  // The factories leave the unused id at its default, so the defaulted comparison finds two owners
  // equal exactly when the kind and the id that matters agree.
  static PlanOwner of_node(id::PlanId p) { return {Kind::Node, p, {}}; }
  static PlanOwner of_expr(id::ExprId e) { return {Kind::Expr, {}, e}; }
  friend bool operator==(const PlanOwner&, const PlanOwner&) = default;
};
std::string to_string(const PlanOwner& o);     // "plan#3" or "expression e5"
std::string debug_string(const PlanOwner& o);  // "Node(PlanId(3))"

// One reference met on a walk, passed by value. Only the id that kind names has meaning; for a
// Plan reference, expr is a default id and must not be looked up.
struct NodeRef {
  enum class Kind : std::uint8_t { Plan, Expr };
  Kind kind;
  id::PlanId plan;
  id::ExprId expr;
};

// Points into the node's own fields, so writing through the pointer changes which plan or
// expression the node refers to. The pointer that kind does not name is null. A pointer goes stale
// once the node moves or the list holding the field grows.
struct NodeRefMut {
  NodeRef::Kind kind;
  id::PlanId* plan;
  id::ExprId* expr;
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
  shared_str::SharedStr separator;  // Concat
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
  shared_str::SharedStr name;
  id::ExprId expr;
};
struct SortKey {
  id::ExprId expr;
  Direction direction = Direction::Asc;
  // Independent of direction: switching a key to Desc leaves nulls at First unless this is changed
  // too.
  NullsOrder nulls = NullsOrder::First;
  std::optional<collation::Collation> collation;
};
struct PartitionKey {
  id::ExprId expr;
  std::optional<collation::Collation> collation;
};
struct GroupKey {
  shared_str::SharedStr name;
  id::ExprId expr;
  std::optional<collation::Collation> collation;
};
struct KeyValue {
  shared_str::SharedStr name;
  id::ExprId expr;
  std::optional<collation::Collation> collation;
  // Works on its by-value parameter and returns it, so a key the caller passes as an lvalue stays
  // unchanged.
  static KeyValue with_collation(KeyValue k, collation::Collation c) {
    k.collation = std::move(c);
    return k;
  }
};
struct KeyField {
  shared_str::SharedStr name;
  std::optional<collation::Collation> collation;
};
struct Measure {
  shared_str::SharedStr name;
  AggFunc func;
  std::optional<id::ExprId> arg;
  std::optional<id::ExprId> filter;
  std::vector<SortKey> order;
  bool distinct = false;
  std::optional<collation::Collation> collation;
};
struct WindowFunction {
  shared_str::SharedStr name;
  WindowFunc func;
  std::optional<id::ExprId> arg;
};
struct AtomicIncrement {
  shared_str::SharedStr field;
  std::int64_t by = 0;
};
// The plan here is a child of the enclosing Insert and is visited after its input; parent_row is a
// plain number that no reference walk sees.
struct NestedInsert {
  source::NavRef nav;
  std::uint32_t parent_row = 0;
  id::PlanId plan;
};
struct CheckRule {
  shared_str::SharedStr name;
  shared_str::SharedStr code;
  CheckKind kind = CheckKind::Invalid;
  id::ExprId when;
  std::vector<NamedExpr> params;
  std::optional<shared_str::SharedStr> target;
  std::optional<shared_str::SharedStr> message;
};
struct Binding {
  shared_str::SharedStr field;
  id::ParamId param;
};
// op and after are plain numbers, not PlanIds, and bindings hold ParamIds. The reference walk
// reports none of them, so code that renumbers plans through the walk leaves them as they are.
struct Dependency {
  std::uint32_t op = 0;
  std::uint32_t after = 0;
  std::vector<Binding> bindings;
};
struct ActionRef {
  shared_str::SharedStr name;
  std::optional<source::SourceRef> target;
};
struct TraverseRank {
  TreeOrder order = TreeOrder::Pre;
  // These keys hold expressions, so a Traverse with a rank has expression references beyond its
  // optional root.
  std::vector<SortKey> siblings;
  shared_str::SharedStr name;
};
struct TraverseSpec {
  TraverseDirection direction = TraverseDirection::Down;
  shared_str::SharedStr key;
  std::optional<collation::Collation> collation;
  shared_str::SharedStr parent;
  shared_str::SharedStr start_key;
  shared_str::SharedStr output;
  std::optional<std::uint32_t> max_distance;
  bool keep_start = false;
  std::optional<TraverseRank> rank;
};

// kind decides which of keys and expr is read. The factories fill one and leave the other at its
// default, which must not be taken for a real reference.
struct Selector {
  enum class Kind : std::uint8_t { Keys, Expr };
  Kind kind = Kind::Keys;
  std::vector<KeyValue> keys;
  id::ExprId expr;
  static Selector of_keys(std::vector<KeyValue> k) { return {Kind::Keys, std::move(k), {}}; }
  static Selector of_expr(id::ExprId e) { return {Kind::Expr, {}, e}; }
};

struct EtagSet {
  enum class Kind : std::uint8_t { Any, Tags };
  Kind kind = Kind::Any;
  std::vector<shared_str::SharedStr> tags;
};

// Only the If kind refers to an expression. For the two etag kinds expr is a default id, and the
// walk tests kind before touching it.
struct Precondition {
  enum class Kind : std::uint8_t { If, IfMatch, IfNoneMatch };
  Kind kind = Kind::If;
  id::ExprId expr;  // If
  EtagSet etags;    // IfMatch, IfNoneMatch
};

struct PageWindow {
  enum class Kind : std::uint8_t { Offset, Keyset };
  Kind kind = Kind::Offset;
  id::ExprId skip;                               // Offset
  std::optional<id::ExprId> take;                // Offset (optional)
  id::ExprId keyset_take;                        // Keyset
  // Absent and present-but-empty are different states here, yet a reference walk reports nothing
  // for either, so code that must tell them apart has to look at this field.
  std::optional<std::vector<id::ExprId>> after;  // Keyset
  // The braces fill the fields by position: kind, skip, take, keyset_take, after. Reordering the
  // fields without changing both factories would put values in the wrong place.
  static PageWindow offset(id::ExprId skip, std::optional<id::ExprId> take) {
    return {Kind::Offset, skip, take, {}, {}};
  }
  // The take given here lands in keyset_take; the optional take field belongs to Offset and stays
  // empty.
  static PageWindow keyset(id::ExprId take, std::optional<std::vector<id::ExprId>> after) {
    return {Kind::Keyset, {}, {}, take, std::move(after)};
  }
};

// Holds literal values and no ExprId, which is why a Search node reports only its input on a walk.
struct SearchQuery {
  enum class Kind : std::uint8_t { Text, Vector };
  Kind kind = Kind::Text;
  SearchSyntax syntax = SearchSyntax::Plain;   // Text
  shared_str::SharedStr query;                 // Text
  std::vector<shared_str::SharedStr> fields;   // Text
  VectorMetric metric = VectorMetric::Cosine;  // Vector
  shared_str::SharedStr field;                 // Vector
  std::vector<float> vector;                   // Vector
};

// Deep-copying owner of one heap record, keeping PlanNode small.
template <class T>
class Box {
 public:
  // Even a default Box allocates a T, so dereferencing needs no null check unless the Box has been
  // moved from.
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  // Leaves the source without a record. A moved-from Box may only be destroyed or assigned to;
  // dereferencing or copying it would go through a null pointer.
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    // The new record is built before the old one is freed, so if copying T throws, this Box keeps
    // its former value.
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  // Passes constness on to the record, which a bare unique_ptr would not do. A walk over a const
  // PlanNode thus gets const ids even from inside a boxed spec.
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

namespace node {
struct Scan {
  source::SourceRef source;
};
struct Native {
  source::NativeRef native;
  std::vector<NamedExpr> params;
  std::vector<source::ColumnDecl> columns;
};
struct Values {
  std::vector<source::ColumnDecl> columns;
  std::vector<std::vector<id::ExprId>> rows;
};
struct Input {
  InputId id;
  std::vector<source::ColumnDecl> columns;
};
struct Filter {
  id::PlanId input;
  id::ExprId predicate;
};
struct Project {
  id::PlanId input;
  std::vector<NamedExpr> items;
};
struct Join {
  JoinKind kind;
  id::PlanId left, right;
  shared_str::SharedStr left_name, right_name;
  id::ExprId on;
};
struct Expand {
  ExpandId id;
  id::PlanId outer, inner;
  Box<source::NavRef> nav;
  shared_str::SharedStr name;
};
struct Aggregate {
  id::PlanId input;
  std::vector<GroupKey> keys;
  std::vector<Measure> measures;
};
struct Window {
  id::PlanId input;
  std::vector<PartitionKey> partition;
  std::vector<SortKey> order;
  std::vector<WindowFunction> functions;
};
// The list may be empty, and then first_child returns nothing although the kind can have children.
struct Union {
  std::vector<id::PlanId> inputs;
};
struct Search {
  id::PlanId input;
  Box<SearchQuery> query;
  shared_str::SharedStr score;
};
struct Sort {
  id::PlanId input;
  std::vector<SortKey> keys;
};
struct Page {
  id::PlanId input;
  PageWindow window;
};
struct Count {
  id::PlanId input;
  CountMode mode;
};
struct Traverse {
  id::PlanId hierarchy, start;
  std::optional<id::ExprId> root;
  Box<TraverseSpec> spec;
};
struct Insert {
  source::SourceRef target;
  id::PlanId input;
  std::vector<NestedInsert> nested;
  Returning returning;
};
// Has no child plan of its own; a plan can hang below it only as a sub-plan inside one of its
// expressions.
struct Update {
  source::SourceRef target;
  Selector selector;
  std::vector<NamedExpr> set;
  std::vector<AtomicIncrement> increments;
  std::optional<Precondition> precondition;
  Returning returning;
};
struct Delete {
  source::SourceRef target;
  Selector selector;
  std::optional<Precondition> precondition;
};
struct Upsert {
  source::SourceRef target;
  id::PlanId input;
  std::vector<KeyField> key;
  Returning returning;
};
// The one record whose walk reports expressions before its child plan: params first, then the
// optional input.
struct Invoke {
  ActionRef action;
  std::vector<NamedExpr> params;
  std::vector<source::ColumnDecl> columns;
  std::optional<id::PlanId> input;
};
struct Check {
  id::PlanId input;
  std::vector<CheckRule> rules;
  std::optional<id::ExprId> row;
};
struct Batch {
  std::vector<id::PlanId> ops;
  std::vector<Dependency> dependencies;
  // Plain numbers like those in dependencies; a Batch reports only ops as references.
  std::vector<std::vector<std::uint32_t>> atomic;
  OnError on_error = OnError::Stop;
};
}  // namespace node

// Visits the expressions of a selector in order.
template <class S, class F>
void selector_refs(S& selector, F&& f) {
  // S may be const or not, and f then receives a const or a mutable id, so reading and rewriting
  // share this code. In the Expr case any entries in keys are ignored.
  if (selector.kind == Selector::Kind::Expr) {
    f(selector.expr);
  } else {
    for (auto& k : selector.keys) f(k.expr);
  }
}

// Works for any list whose elements have an expr field, const or mutable, and calls f once per
// element in list order.
template <class Keys, class F>
void keys_refs(Keys& keys, F&& f) {
  for (auto& k : keys) f(k.expr);
}

struct PlanNode {
  // Must list the kinds in the same order as the variant below, because kind_of casts the variant
  // index straight to this enum. Filter, for example, is entry 4 in both; inserting a kind in only
  // one list would mislabel every later one.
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

  // Deliberately implicit, so a record can be passed where a PlanNode is expected, as in
  // add(node::Filter{...}).
  template <class T>
  PlanNode(T n) : node(std::move(n)) {}  // node records convert

  Kind kind_of() const { return static_cast<Kind>(node.index()); }
  // The kind's name, "Scan" ... "Batch".
  std::string_view kind() const;
  // Returns null when the node holds a different record, so the result doubles as a kind test. The
  // pointer is valid only while the node stays in place and keeps the same record.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&node);
  }

  std::vector<id::PlanId> children() const;
  std::vector<id::ExprId> exprs() const;
  // The children in the order `children` lists them, without the list.
  template <class F>
  void for_each_child(F&& f) const {
    visit_refs(
        *this, [&](const id::PlanId& p) { f(p); }, [](const id::ExprId&) {});
  }
  // The first of `children`, if any.
  std::optional<id::PlanId> first_child() const {
    std::optional<id::PlanId> first;
    // The walk cannot stop early, so the remaining children are still visited and simply ignored.
    // For a Join this yields left.
    for_each_child([&](id::PlanId p) {
      if (!first) first = p;
    });
    return first;
  }
  template <class F>
  void for_each_ref(F&& f) const {
    visit_refs(
        *this,
        [&](const id::PlanId& p) {
          f(NodeRef{NodeRef::Kind::Plan, p, {}});
        },
        [&](const id::ExprId& e) {
          f(NodeRef{NodeRef::Kind::Expr, {}, e});
        });
  }
  // Lets the caller rewrite ids in place, for example to renumber a copied node. The callback must
  // not resize the node's lists, since the walk is iterating over them.
  template <class F>
  void for_each_ref_mut(F&& f) {
    visit_refs(
        *this,
        [&](id::PlanId& p) {
          f(NodeRefMut{NodeRef::Kind::Plan, &p, nullptr});
        },
        [&](id::ExprId& e) {
          f(NodeRefMut{NodeRef::Kind::Expr, nullptr, &e});
        });
  }

  // Self is deduced as const or non-const PlanNode, so one body serves both kinds of walk and
  // their orders cannot drift apart.
  template <class Self, class FP, class FE>
  static void visit_refs(Self& self, FP&& fp, FE&& fe);
};

template <class Self, class FP, class FE>
void PlanNode::visit_refs(Self& self, FP&& fp, FE&& fe) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        // Each branch fixes the order for one record. A record without a branch compiles and
        // counts as having no references, so a new record with ids needs its own branch here, or
        // its children and expressions would go unchecked. fp and fe are called many times and are
        // therefore never forwarded as rvalues.
        if constexpr (std::is_same_v<T, node::Native>) {
          for (auto& p : n.params) fe(p.expr);
        } else if constexpr (std::is_same_v<T, node::Values>) {
          // Row by row: two rows of two cells give the first row's cells, then the second's.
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
          // Finishes one measure before starting the next. With argument e4, filter e5 and one
          // order key e6 it reports e4, e5, e6; a measure with neither argument nor filter reports
          // just its order keys.
          for (auto& m : n.measures) {
            if (m.arg) fe(*m.arg);
            if (m.filter) fe(*m.filter);
            keys_refs(m.order, fe);
          }
        } else if constexpr (std::is_same_v<T, node::Window>) {
          fp(n.input);
          for (auto& p : n.partition) fe(p.expr);
          keys_refs(n.order, fe);
          // A function without an argument is skipped, so the number of expressions reported can
          // be smaller than the number of functions.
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
            // Keyset reports the after values before the page size: after [e7, e8] with take e9
            // gives e7, e8, e9. Offset goes the other way round and puts its mandatory skip ahead
            // of take.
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
          // Without the kind test an etag precondition would report its default expr as if the
          // node used it.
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
          // Each rule reports its condition and then its params before the next rule begins; the
          // optional row expression follows after all rules.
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

}  // namespace velid_webdata_ir::plan
