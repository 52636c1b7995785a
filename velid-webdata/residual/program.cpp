/*
 * Turns a plan into a Program by settling once what would otherwise be worked out for each row:
 * column positions, collations, compiled patterns, and join, correlation and probe keys. prepare
 * obtains validated row types, runs Prep::node on each reachable node, then moves the collected
 * tables into the Program and derives key probes from them. Inside Prep, node picks the row type
 * an expression sees, and expr walks the tree under that row, filling tables indexed by expression
 * or plan id. Constructs the residual executor has no meaning for are refused during this pass as
 * an ExecError. Order matters: find_join_keys and key_probe read the paths and collations that the
 * expression walk has stored.
 */
#include "velid-webdata/residual/program.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/validate/proof.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_residual::program {

namespace validate = velid_webdata_validate::validate;

namespace {

namespace node = ir::plan::node;
using error::ExecError;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::ColumnType;
using ir::source::RowType;
using Colls = std::vector<std::optional<collate::Coll>>;
template <class T>
using Result = std::expected<T, ExecError>;

// Two texts, so that a refusal shows whether the collation belonged to a comparison, sort key or
// measure, or to a grouping, correlation, selector or similar key.
constexpr const char* kUnresolved = "unresolved collation";
constexpr const char* kUnresolvedKey = "unresolved key collation";

// There are three outcomes: no collation is a success holding an empty optional, an Unresolved one
// is refused with the caller's text, and anything else goes through Coll::resolve, whose error is
// passed on unchanged.
Result<std::optional<collate::Coll>> coll_of(const std::optional<ir::collation::Collation>& c, const char* refusal) {
  if (!c) return std::optional<collate::Coll>();
  if (c->kind == ir::collation::Collation::Kind::Unresolved) return std::unexpected(ExecError::unsupported(refusal));
  auto r = collate::Coll::resolve(*c);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<collate::Coll>(*r);
}

// The first input of the nodes a correlation or count looks through.
std::optional<PlanId> first_input(const ir::plan::PlanNode& n, bool leaf_walk) {
  return std::visit(
      [&](const auto& x) -> std::optional<PlanId> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, node::Filter> || std::is_same_v<T, node::Project> ||
                      std::is_same_v<T, node::Aggregate> || std::is_same_v<T, node::Window> ||
                      std::is_same_v<T, node::Search> || std::is_same_v<T, node::Sort> ||
                      std::is_same_v<T, node::Page> || std::is_same_v<T, node::Count>) {
          return x.input;
        } else if constexpr (std::is_same_v<T, node::Join>) {
          // Only the leaf walk passes a Join, and it takes the left input. For the count walks a
          // Join ends the search.
          return leaf_walk ? std::optional(x.left) : std::nullopt;
        } else if constexpr (std::is_same_v<T, node::Expand>) {
          return x.outer;
        } else {
          // Every other node ends the walk, among them Scan, Values, Union and Input.
          return std::nullopt;
        }
      },
      n.node);
}

// A Count in any other mode does not match, and the count walks then stop at it.
bool is_exact_count(const ir::plan::PlanNode& n) {
  const auto* c = std::get_if<node::Count>(&n.node);
  return c != nullptr && c->mode == ir::plan::CountMode::Exact;
}

// Down through Filter, Project, Expand, Window, Search, Sort and Page to the
// exact Count the rows are counted by, if any.
std::optional<PlanId> counted_by(const ir::plan::Plan& plan, PlanId from) {
  PlanId at = from;
  // A walk that repeats no node takes at most plan.size() steps, so the bound changes nothing for
  // such a plan and still ends the loop if the inputs formed a cycle.
  for (std::size_t steps = 0; steps <= plan.size(); ++steps) {
    const ir::plan::PlanNode& n = plan.node(at);
    // This test has to come before the next one, which stops at a Count of any mode.
    if (is_exact_count(n)) return at;
    if (std::holds_alternative<node::Aggregate>(n.node) || std::holds_alternative<node::Count>(n.node)) {
      return std::nullopt;
    }
    const auto next = first_input(n, false);
    if (!next) return std::nullopt;
    at = *next;
  }
  return std::nullopt;
}

// Decides how two scalar types meet as keys; an empty result means the pair cannot be keyed. Int64
// with Decimal gives ExactNumber, Int64 with Double gives Double, and String with Guid gives
// nothing.
std::optional<KeyClass> key_class(const ir::types::ScalarType& a, const ir::types::ScalarType& b) {
  using K = ir::types::ScalarType::Kind;
  const auto exact = [](K k) { return k == K::Int64 || k == K::Decimal; };
  if (exact(a.kind) && exact(b.kind)) return KeyClass::ExactNumber;
  const auto number = [&](K k) { return exact(k) || k == K::Double; };
  // One Double side is enough to pull the pair into the Double class, provided the other side is a
  // number too.
  if ((a.kind == K::Double || b.kind == K::Double) && number(a.kind) && number(b.kind)) return KeyClass::Double;
  // Beyond the numeric mixes above, both sides must have the same kind.
  if (a.kind != b.kind) return std::nullopt;
  switch (a.kind) {
    case K::String: return KeyClass::String;
    case K::Boolean: return KeyClass::Boolean;
    case K::Date: return KeyClass::Date;
    case K::TimeOfDay: return KeyClass::TimeOfDay;
    case K::DateTimeOffset: return KeyClass::DateTimeOffset;
    case K::Duration: return KeyClass::Duration;
    case K::Guid: return KeyClass::Guid;
    case K::Binary: return KeyClass::Binary;
    default: return std::nullopt;
  }
}

bool is_double(const ColumnType& t) {
  return t.kind == ColumnType::Kind::Scalar && t.type.scalar.kind == ir::types::ScalarType::Kind::Double;
}

// Collects the per-plan tables while prepare feeds it one node at a time. The public members are
// results that prepare moves out at the end; the private ones are the inputs and the lambda
// variables bound so far.
class Prep {
 public:
  Prep(const ir::plan::Plan& plan, validate::RowTypes rows, const ir::source::SchemaCatalog& catalog)
      : plan_(plan), rows_(std::move(rows)), catalog_(catalog) {
    // Both tables have one slot for each expression in the arena, so an ExprId's value is a direct
    // index. An empty slot means no resolved path or no collation for that expression.
    paths.resize(plan.arena().size());
    colls.resize(plan.arena().size());
  }

  Result<void> node(PlanId id);

  std::vector<std::optional<FieldPath>> paths;
  Colls colls;
  // Keyed by the root of the inner plan, not by the node or expression that holds it.
  std::map<PlanId, Correlation> correlations;
  std::map<PlanId, JoinKeys> join_keys;
  std::map<PlanId, Colls> key_colls;
  // Holds the outcome of compiling, so an entry may be an error instead of a usable pattern.
  std::map<ExprId, std::expected<regex_tr::CompiledRegex, ExecError>> regexes;
  // Gives the row types away, so call it only after the last node(): row_of depends on them.
  validate::RowTypes take_rows() { return std::move(rows_); }

 private:
  // A node without a recorded type yields an empty row, in which resolving any named column fails.
  RowType row_of(PlanId id) const {
    const auto it = rows_.find(id);
    return it == rows_.end() ? RowType() : it->second;
  }
  Result<void> expr(ExprId id, const RowType& row);
  Result<void> exprs(const std::vector<ExprId>& ids, const RowType& row) {
    for (const ExprId e : ids) {
      if (auto r = expr(e, row); !r) return r;
    }
    return {};
  }
  Result<void> named(const std::vector<ir::plan::NamedExpr>& items, const RowType& row) {
    for (const auto& item : items) {
      if (auto r = expr(item.expr, row); !r) return r;
    }
    return {};
  }
  // With no collation the slot is left untouched, so the reader sees an empty optional.
  Result<void> set_coll(ExprId id, const std::optional<ir::collation::Collation>& c) {
    auto coll = coll_of(c, kUnresolved);
    if (!coll) return std::unexpected(std::move(coll.error()));
    if (*coll) colls[id.value] = *coll;
    return {};
  }
  // A sort key's collation is stored under the id of the key expression itself, not under the node
  // that sorts.
  Result<void> sort_keys(const std::vector<ir::plan::SortKey>& keys, const RowType& row) {
    for (const auto& k : keys) {
      if (auto r = set_coll(k.expr, k.collation); !r) return r;
      if (auto r = expr(k.expr, row); !r) return r;
    }
    return {};
  }
  // Appends an entry even when the key has no collation, so that position i in the list stays the
  // collation of key i, as Program::key_coll expects.
  Result<void> key_coll_into(Colls& out, const std::optional<ir::collation::Collation>& c) {
    auto coll = coll_of(c, kUnresolvedKey);
    if (!coll) return std::unexpected(std::move(coll.error()));
    out.push_back(*coll);
    return {};
  }
  Result<void> field(ExprId id, const ir::expr::Field& f, const RowType& row);
  Result<std::optional<RowType>> elem_of(ExprId collection, const RowType& row);
  Result<void> subplan(const ir::expr::SubPlan& s, const RowType& outer);
  Result<void> correlation(PlanId root, PlanId leaf, const RowType& outer, const RowType& inner,
                           const std::vector<ir::expr::KeyPair>& pairs);
  // Follows first inputs to the node that has none, going left at a Join and to the outer side at
  // an Expand. Correlation keys are looked up in that leaf's row.
  PlanId leaf_of(PlanId root) const {
    PlanId at = root;
    for (std::size_t steps = 0; steps <= plan_.size(); ++steps) {
      const auto next = first_input(plan_.node(at), true);
      if (!next) return at;
      at = *next;
    }
    return at;
  }
  Result<void> literal_pattern(ExprId id, const ir::expr::Regex& x) {
    // Only a pattern written as a string literal can be compiled ahead. For any other pattern no
    // entry is made in regexes.
    const auto* lit = plan_.arena().get(x.pattern).get<ir::expr::Literal>();
    if (lit == nullptr || lit->value.kind() != ir::value::Value::Kind::String) return {};
    auto compiled = regex_tr::compile(lit->value.as_string().view(), x.syntax, x.case_mode);
    // An unsupported pattern ends preparation, while any other compile error is kept in regexes as
    // this expression's result. Such a pattern therefore does not make prepare fail.
    if (!compiled && compiled.error().kind() == ExecError::Kind::Unsupported) {
      return std::unexpected(std::move(compiled.error()));
    }
    regexes.insert_or_assign(id, std::move(compiled));
    return {};
  }
  Result<void> selector(PlanId id, const ir::plan::Selector& s, const RowType& row);
  Result<void> precondition(const std::optional<ir::plan::Precondition>& p, const RowType& row);
  void find_join_keys(PlanId id, const node::Join& j);

  const ir::plan::Plan& plan_;
  validate::RowTypes rows_;
  const ir::source::SchemaCatalog& catalog_;
  // Maps a lambda variable to the row type of its elements. An entry without a row type is a bound
  // variable with no known columns; a missing entry is a variable that was never bound.
  std::unordered_map<std::uint32_t, std::optional<RowType>> elems_;
};

// Records where a field is read from: a path without a variable starts at the current row, a path
// with one starts at the element bound by the enclosing Lambda.
Result<void> Prep::field(ExprId id, const ir::expr::Field& f, const RowType& row) {
  if (!f.var) {
    auto r = resolve_path(row, f.path);
    if (!r) return std::unexpected(std::move(r.error()));
    // An empty path names the row itself, and resolve_path returns no positions for it, so the
    // kind is what tells the two cases apart.
    paths[id.value] = FieldPath{f.path.empty() ? FieldPath::Kind::WholeRow : FieldPath::Kind::RowPath, std::nullopt,
                                std::move(r->first)};
    return {};
  }
  const auto it = elems_.find(f.var->value);
  const bool rows = it != elems_.end() && it->second.has_value();
  // A bare variable is valid even if its elements have no columns, so this comes before the check
  // for properties. Over a collection of strings, x alone gets a VarPath with no positions, while
  // x with a property name is refused below.
  if (f.path.empty() && it != elems_.end()) {
    paths[id.value] = FieldPath{FieldPath::Kind::VarPath, f.var, {}};
    return {};
  }
  if (!rows) {
    return std::unexpected(ExecError::eval("lambda variable " + ir::id::to_string(*f.var) + " has no properties"));
  }
  auto r = resolve_path(*it->second, f.path);
  if (!r) return std::unexpected(std::move(r.error()));
  paths[id.value] = FieldPath{FieldPath::Kind::VarPath, f.var, std::move(r->first)};
  return {};
}

// Finds the row type that a lambda variable ranges over. An empty result is no error: it means the
// elements have no named columns that can be resolved, as with scalars or a collection that is not
// a plain field.
Result<std::optional<RowType>> Prep::elem_of(ExprId collection, const RowType& row) {
  const auto* f = plan_.arena().get(collection).get<ir::expr::Field>();
  if (f == nullptr) return std::optional<RowType>();
  RowType base = row;
  // In a nested lambda the collection may hang off an outer variable, so its path is resolved in
  // that variable's element row and not in the current row.
  if (f->var) {
    const auto it = elems_.find(f->var->value);
    if (it == elems_.end() || !it->second) return std::optional<RowType>();
    base = *it->second;
  }
  auto r = resolve_path(base, f->path);
  if (!r) return std::unexpected(std::move(r.error()));
  const ColumnType& t = r->second;
  if (t.kind == ColumnType::Kind::Rows) return std::optional<RowType>(t.row);
  if (t.kind == ColumnType::Kind::Collection && t.type.element.kind == ir::types::ElementType::Kind::Struct) {
    return std::unexpected(ExecError::unsupported("lambda over a collection of structured type " +
                                                  t.type.element.name.str() +
                                                  ": the IR does not say how such a column's value is laid out"));
  }
  return std::optional<RowType>();
}

// Turns key pairs given by name into column positions, with outer names looked up in the outer row
// and inner names in the leaf's row. The vectors colls, outer, inner and as_double stay parallel:
// entry i of each describes pair i.
Result<void> Prep::correlation(PlanId root, PlanId leaf, const RowType& outer, const RowType& inner,
                               const std::vector<ir::expr::KeyPair>& pairs) {
  Correlation c;
  c.leaf = leaf;
  const auto position = [](const RowType& r, const ir::shared_str::SharedStr& name) -> std::optional<std::size_t> {
    const auto& cols = r.columns();
    const auto it = std::find_if(cols.begin(), cols.end(), [&](const auto& col) { return col.name == name; });
    if (it == cols.end()) return std::nullopt;
    return static_cast<std::size_t>(it - cols.begin());
  };
  for (const auto& pair : pairs) {
    if (auto r = key_coll_into(c.colls, pair.collation); !r) return r;
    const auto o = position(outer, pair.outer);
    // A missing key column is reported as an internal error on the inner plan's root, unlike the
    // eval error resolve_path gives for an unknown field.
    if (!o) return std::unexpected(ExecError::internal(root, "unknown outer key `" + pair.outer.str() + "`"));
    const auto i = position(inner, pair.inner);
    if (!i) return std::unexpected(ExecError::internal(root, "unknown inner key `" + pair.inner.str() + "`"));
    c.outer.push_back(*o);
    c.inner.push_back(*i);
    // One Double side makes the pair compare as Double: Int64 against Double sets the flag, Int64
    // against Decimal does not.
    c.as_double.push_back(is_double(outer.columns()[*o].type) || is_double(inner.columns()[*i].type));
  }
  correlations.insert_or_assign(root, std::move(c));
  return {};
}

Result<void> Prep::subplan(const ir::expr::SubPlan& s, const RowType& outer) {
  // A subplan with no correlation gets no entry in correlations, so a lookup by its root finds
  // nothing.
  if (s.correlation.empty()) return {};
  const PlanId leaf = leaf_of(s.plan);
  return correlation(s.plan, leaf, outer, row_of(leaf), s.correlation);
}

// Handles the expression's own needs first and then its children, all under the same row. The
// first error stops the walk, so a refused expression's children are not visited.
Result<void> Prep::expr(ExprId id, const RowType& row) {
  const ir::expr::Expr& e = plan_.arena().get(id);
  namespace ex = ir::expr;
  Result<void> step = std::visit(
      [&](const auto& x) -> Result<void> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ex::Field>) {
          return field(id, x, row);
        } else if constexpr (std::is_same_v<T, ex::Compare> || std::is_same_v<T, ex::Call> ||
                             std::is_same_v<T, ex::Like>) {
          return set_coll(id, x.collation);
        } else if constexpr (std::is_same_v<T, ex::In>) {
          // In may need both: a collation for comparing elements and, when its set is a subplan, a
          // correlation for that plan.
          if (auto r = set_coll(id, x.collation); !r) return r;
          if (x.set.kind == ex::InSet::Kind::SubPlan) return subplan(x.set.sub, row);
          return {};
        } else if constexpr (std::is_same_v<T, ex::Exists> || std::is_same_v<T, ex::Subquery>) {
          return subplan(x.sub, row);
        } else if constexpr (std::is_same_v<T, ex::Regex>) {
          return literal_pattern(id, x);
        } else if constexpr (std::is_same_v<T, ex::EnumMember>) {
          return std::unexpected(
              ExecError::unsupported("an unresolved enum literal reached the executor (run typing::resolve first)"));
        } else if constexpr (std::is_same_v<T, ex::Db>) {
          return std::unexpected(database_semantics(x.op));
        } else {
          return {};
        }
      },
      e.node);
  if (!step) return step;
  if (const auto* l = e.get<ex::Lambda>()) {
    // The body is prepared with the variable bound, not as a plain child.
    if (auto r = expr(l->collection, row); !r) return r;
    if (!l->binding) return {};
    auto elem = elem_of(l->collection, row);
    if (!elem) return std::unexpected(std::move(elem.error()));
    // The binding must be stored before the predicate is walked, since field looks the variable up
    // here. The predicate still receives the enclosing row, so it can also read that row's
    // columns.
    elems_.insert_or_assign(l->binding->var.value, std::move(*elem));
    return expr(l->binding->predicate, row);
  }
  for (const ExprId child : e.children()) {
    if (auto r = expr(child, row); !r) return r;
  }
  return {};
}

// A selector by expression leaves no key_colls entry. A selector by keys stores one collation slot
// per key under the node's id.
Result<void> Prep::selector(PlanId id, const ir::plan::Selector& s, const RowType& row) {
  if (s.kind == ir::plan::Selector::Kind::Expr) return expr(s.expr, row);
  Colls keys;
  for (const auto& k : s.keys) {
    if (auto r = expr(k.expr, row); !r) return r;
    if (auto r = key_coll_into(keys, k.collation); !r) return r;
  }
  key_colls.insert_or_assign(id, std::move(keys));
  return {};
}

// An absent precondition succeeds, and an If is prepared like any other expression over the target
// row. The remaining kinds are refused.
Result<void> Prep::precondition(const std::optional<ir::plan::Precondition>& p, const RowType& row) {
  if (!p) return {};
  if (p->kind == ir::plan::Precondition::Kind::If) return expr(p->expr, row);
  return std::unexpected(ExecError::unsupported("ETag preconditions: the in-memory tables have no entity tags"));
}

// Looks for equalities between a left and a right column that can serve as hash keys. It reads
// paths and colls, so expr must already have run over j.on. If it returns early or finds no pair,
// the join gets no join_keys entry.
void Prep::find_join_keys(PlanId id, const node::Join& j) {
  const ir::arena::ExprArena& arena = plan_.arena();
  std::vector<ExprId> conjuncts;
  if (const auto* a = arena.get(j.on).get<ir::expr::And>()) {
    // Only the top-level And is split. An And nested in one of its operands counts as a single
    // conjunct without a key and must pass cannot_fail.
    conjuncts = a->operands;
  } else {
    conjuncts.push_back(j.on);
  }
  const RowType sides[2] = {row_of(j.left), row_of(j.right)};
  // The column of one side an operand names, when it is a scalar.
  const auto side_column = [&](ExprId operand,
                               std::size_t side) -> std::optional<std::pair<std::size_t, ir::types::ScalarType>> {
    const auto& p = paths[operand.value];
    // The joined row has two nested columns, left at 0 and right at 1, so a usable path is exactly
    // side then column. The third column of the right input is {1, 2}; a path of any other length
    // or side is no key.
    if (!p || p->kind != FieldPath::Kind::RowPath || p->positions.size() != 2 || p->positions[0] != side) {
      return std::nullopt;
    }
    const auto& cols = sides[side].columns();
    if (p->positions[1] >= cols.size()) return std::nullopt;
    const ColumnType& t = cols[p->positions[1]].type;
    if (t.kind != ColumnType::Kind::Scalar) return std::nullopt;
    return std::pair{p->positions[1], t.type.scalar};
  };
  JoinKeys keys;
  for (const ExprId c : conjuncts) {
    const auto* cmp = arena.get(c).get<ir::expr::Compare>();
    bool keyed = false;
    if (cmp != nullptr && cmp->op == ir::expr::CompareOp::Eq) {
      // Tries both orientations, so an equality written with the right input's column first gives
      // the same key as one written the other way round.
      for (const auto& [l, r] : {std::pair{cmp->lhs, cmp->rhs}, std::pair{cmp->rhs, cmp->lhs}}) {
        const auto left = side_column(l, 0);
        const auto right = side_column(r, 1);
        if (!left || !right) continue;
        const auto cls = key_class(left->second, right->second);
        // A pair of types without a key class is not an error: the conjunct stays unkeyed and is
        // judged by cannot_fail below.
        if (!cls) continue;
        std::optional<collate::Coll> coll;
        // A string equality without a collation gives up the keys for the whole join, including
        // pairs already gathered, and not just this conjunct.
        if (*cls == KeyClass::String) {
          // Strings meet only under the comparison's collation.
          if (!colls[c.value]) return;
          coll = colls[c.value];
        }
        // These four vectors grow together, so index i describes one key pair. For a class other
        // than String the collation entry is empty.
        keys.left.push_back(left->first);
        keys.right.push_back(right->first);
        keys.classes.push_back(*cls);
        keys.colls.push_back(coll);
        keyed = true;
        break;
      }
    }
    // A hash join never evaluates the other conjuncts for unmatched pairs,
    // so none of them may be able to fail.
    if (!keyed && !cannot_fail(arena, c)) return;
  }
  // With no key pair there is no entry, even if every conjunct passed the check above.
  if (!keys.left.empty()) join_keys.insert_or_assign(id, std::move(keys));
}

// Prepares one node's own expressions under the row they are evaluated against; it does not
// descend into input nodes, as prepare calls it for each reachable node.
Result<void> Prep::node(PlanId id) {
  const ir::plan::PlanNode& pn = plan_.node(id);
  // Parameters, Values rows and Page bounds are prepared against this empty row, so naming a
  // column in them fails as an unknown field.
  const RowType empty;
  return std::visit(
      [&](const auto& x) -> Result<void> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, node::Native> || std::is_same_v<T, node::Invoke>) {
          return named(x.params, empty);
        } else if constexpr (std::is_same_v<T, node::Values>) {
          for (const auto& r : x.rows) {
            if (auto e = exprs(r, empty); !e) return e;
          }
          return {};
        } else if constexpr (std::is_same_v<T, node::Filter>) {
          return expr(x.predicate, row_of(x.input));
        } else if constexpr (std::is_same_v<T, node::Project>) {
          return named(x.items, row_of(x.input));
        } else if constexpr (std::is_same_v<T, node::Join>) {
          // The left row must be column 0 and the right row column 1, because find_join_keys tells
          // the sides apart by that first position.
          const RowType joined = RowType::make({{ColumnType::nested_row(row_of(x.left)), x.left_name, true},
                                                {ColumnType::nested_row(row_of(x.right)), x.right_name, true}});
          // This fills the paths and collations that find_join_keys reads next, so the two calls
          // cannot be swapped.
          if (auto e = expr(x.on, joined); !e) return e;
          find_join_keys(id, x);
          return {};
        } else if constexpr (std::is_same_v<T, node::Expand>) {
          // The navigation's keys tie the outer row to the leaf of the inner plan. The result is
          // stored under x.inner, just as for a correlated subquery.
          const PlanId leaf = leaf_of(x.inner);
          return correlation(x.inner, leaf, row_of(x.outer), row_of(leaf), x.nav->keys);
        } else if constexpr (std::is_same_v<T, node::Aggregate>) {
          const RowType in = row_of(x.input);
          // Grouping collations go into key_colls in key order; collations of measures and of
          // their sort keys go into colls by expression id instead.
          Colls keys;
          for (const auto& k : x.keys) {
            if (auto e = expr(k.expr, in); !e) return e;
            if (auto e = key_coll_into(keys, k.collation); !e) return e;
          }
          key_colls.insert_or_assign(id, std::move(keys));
          for (const auto& m : x.measures) {
            if (m.arg) {
              if (auto e = set_coll(*m.arg, m.collation); !e) return e;
              if (auto e = expr(*m.arg, in); !e) return e;
            }
            if (m.filter) {
              if (auto e = expr(*m.filter, in); !e) return e;
            }
            if (auto e = sort_keys(m.order, in); !e) return e;
          }
          return {};
        } else if constexpr (std::is_same_v<T, node::Window>) {
          const RowType in = row_of(x.input);
          Colls keys;
          for (const auto& k : x.partition) {
            if (auto e = expr(k.expr, in); !e) return e;
            if (auto e = key_coll_into(keys, k.collation); !e) return e;
          }
          key_colls.insert_or_assign(id, std::move(keys));
          if (auto e = sort_keys(x.order, in); !e) return e;
          for (const auto& f : x.functions) {
            if (f.arg) {
              if (auto e = expr(*f.arg, in); !e) return e;
            }
          }
          return {};
        } else if constexpr (std::is_same_v<T, node::Search>) {
          // A vector query passes with nothing to prepare here, while the other kind of query ends
          // preparation.
          if (x.query->kind == ir::plan::SearchQuery::Kind::Vector) return {};
          return std::unexpected(ExecError::unsupported(
              "text search: the IR defines no matching or scoring semantics for `SearchQuery::Text`, so it has no "
              "residual implementation; keep it in a backend that declares `search.text`"));
        } else if constexpr (std::is_same_v<T, node::Sort>) {
          return sort_keys(x.keys, row_of(x.input));
        } else if constexpr (std::is_same_v<T, node::Page>) {
          const ir::plan::PageWindow& w = x.window;
          if (w.kind == ir::plan::PageWindow::Kind::Keyset) {
            // A keyset page has a take and perhaps the key values to continue after. The other
            // windows have a skip and an optional take.
            if (auto e = expr(w.keyset_take, empty); !e) return e;
            if (w.after) return exprs(*w.after, empty);
            return {};
          }
          if (auto e = expr(w.skip, empty); !e) return e;
          if (w.take) return expr(*w.take, empty);
          return {};
        } else if constexpr (std::is_same_v<T, node::Traverse>) {
          if (x.root) {
            if (auto e = expr(*x.root, empty); !e) return e;
          }
          if (x.spec->rank) {
            // Siblings are ranked by columns of the hierarchy's rows, so that node's row type
            // applies here and not the empty row used for the root.
            if (auto e = sort_keys(x.spec->rank->siblings, row_of(x.hierarchy)); !e) return e;
          }
          // Traverse has a single key, so its collation is found at position 0 of this node's
          // key_colls entry.
          Colls key;
          if (auto e = key_coll_into(key, x.spec->collation); !e) return e;
          key_colls.insert_or_assign(id, std::move(key));
          return {};
        } else if constexpr (std::is_same_v<T, node::Update> || std::is_same_v<T, node::Delete>) {
          const auto info = catalog_.source(x.target);
          // A target the catalog does not know gives an empty row, so the first named column in
          // the selector, the set items or the precondition fails as an unknown field.
          const RowType target = info ? RowType::from_decls(info->columns) : RowType();
          if (auto e = selector(id, x.selector, target); !e) return e;
          if constexpr (std::is_same_v<T, node::Update>) {
            if (auto e = named(x.set, target); !e) return e;
          }
          return precondition(x.precondition, target);
        } else if constexpr (std::is_same_v<T, node::Upsert>) {
          Colls keys;
          for (const auto& k : x.key) {
            auto c = key_coll(k.collation);
            if (!c) return std::unexpected(std::move(c.error()));
            keys.push_back(*c);
          }
          // One slot per key column, in the order of x.key, so Program::key_coll can be asked by
          // position.
          key_colls.insert_or_assign(id, std::move(keys));
          return {};
        } else if constexpr (std::is_same_v<T, node::Check>) {
          const RowType in = row_of(x.input);
          for (const auto& rule : x.rules) {
            if (auto e = expr(rule.when, in); !e) return e;
            if (auto e = named(rule.params, in); !e) return e;
          }
          if (x.row) return expr(*x.row, in);
          return {};
        } else {
          return {};  // Scan, Input, Union, Count, Insert, Batch
        }
      },
      pn.node);
}

// Finds where the plan's count comes from by walking down from the root as counted_by does, except
// that an Input node is an answer too. A default CountSource is returned when the walk meets a
// Join, an Aggregate, a Count that is not exact, or a node with no input to follow.
CountSource count_source(const ir::plan::Plan& plan, PlanId root) {
  PlanId at = root;
  for (std::size_t steps = 0; steps <= plan.size(); ++steps) {
    const ir::plan::PlanNode& n = plan.node(at);
    if (const auto* in = std::get_if<node::Input>(&n.node)) return {CountSource::Kind::Input, {}, in->id};
    if (is_exact_count(n)) return {CountSource::Kind::Count, at, {}};
    if (std::holds_alternative<node::Aggregate>(n.node) || std::holds_alternative<node::Count>(n.node)) break;
    const auto next = first_input(n, false);
    if (!next) break;
    at = *next;
  }
  return {};
}

}  // namespace

// An empty result covers three cases alike: the node has no key list, the position is past its
// end, or that key has no collation.
std::optional<collate::Coll> Program::key_coll(PlanId node, std::size_t position) const {
  const auto it = key_colls.find(node);
  if (it == key_colls.end() || position >= it->second.size()) return std::nullopt;
  return it->second[position];
}

std::expected<std::optional<collate::Coll>, ExecError> key_coll(const std::optional<ir::collation::Collation>& c) {
  return coll_of(c, kUnresolvedKey);
}

// Walks the names through nested rows, giving one position per name and the type of the last
// column. If a is column 0 and holds a row whose third column is b, the path a, b gives {0, 2} and
// b's type. When a row repeats a name, the first match wins.
std::expected<std::pair<std::vector<std::size_t>, ColumnType>, ExecError> resolve_path(
    const RowType& row, const std::vector<ir::shared_str::SharedStr>& names) {
  std::vector<std::size_t> positions;
  positions.reserve(names.size());
  // No names means the row itself: no positions, and a nested row type built from it.
  if (names.empty()) return std::pair{std::move(positions), ColumnType::nested_row(row)};
  RowType current = row;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& cols = current.columns();
    const auto it = std::find_if(cols.begin(), cols.end(), [&](const auto& c) { return c.name == names[i]; });
    if (it == cols.end()) return std::unexpected(ExecError::eval("unknown field `" + names[i].str() + "`"));
    positions.push_back(static_cast<std::size_t>(it - cols.begin()));
    // The last column may have any type. Only a column that the path continues through must be a
    // single nested row, so a Rows column can end a path but cannot be stepped through.
    if (i + 1 == names.size()) return std::pair{std::move(positions), it->type};
    if (it->type.kind == ColumnType::Kind::Row) {
      current = it->type.row;
    } else if (it->type.kind == ColumnType::Kind::Struct) {
      return std::unexpected(ExecError::unsupported(
          "path through `" + it->name.str() + "` (structured type " + it->type.type.name.str() +
          "): the IR does not say how a structured column's value is laid out, so the residual executor cannot read "
          "inside it"));
    } else {
      return std::unexpected(ExecError::eval("`" + it->name.str() + "` has no properties"));
    }
  }
  return std::pair{std::move(positions), ColumnType::nested_row(row)};
}

ExecError database_semantics(ir::expr::DbOp op) {
  return ExecError::unsupported("db." + std::string(ir::expr::keyword(op)) +
                                " has database semantics: it runs only in the database that holds the rows");
}

// Answers true only for expressions built wholly from the kinds listed here. Everything else
// counts as able to fail, including Param, In, Like and Call. In a join, a = b and a call thus
// gets no hash keys, because the call is unkeyed and gives false.
bool cannot_fail(const ir::arena::ExprArena& arena, ExprId id) {
  namespace ex = ir::expr;
  const ex::Expr& e = arena.get(id);
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ex::Literal> || std::is_same_v<T, ex::Field>) {
          return true;
        } else if constexpr (std::is_same_v<T, ex::Not> || std::is_same_v<T, ex::IsNull> ||
                             std::is_same_v<T, ex::IsTrue>) {
          return cannot_fail(arena, x.operand);
        } else if constexpr (std::is_same_v<T, ex::Compare>) {
          return cannot_fail(arena, x.lhs) && cannot_fail(arena, x.rhs);
        } else if constexpr (std::is_same_v<T, ex::And> || std::is_same_v<T, ex::Or>) {
          return std::all_of(x.operands.begin(), x.operands.end(), [&](ExprId o) { return cannot_fail(arena, o); });
        } else {
          return false;
        }
      },
      e.node);
}

// The two optional layers mean different things. An empty outer one says that this pair of types
// cannot be probed; an empty inner one says that it can and that no case mode applies. Int64
// against Decimal gives the second, and a String key without a collation gives the first.
std::optional<std::optional<ir::collation::CaseMode>> probe_mode(
    const ir::types::ScalarType& column, const ir::types::ScalarType& value,
    const std::optional<ir::collation::CaseMode>& collation) {
  const auto cls = key_class(column, value);
  // Double is a valid class for join keys, but it is ruled out for probes.
  if (!cls || *cls == KeyClass::Double) return std::nullopt;
  if (*cls != KeyClass::String) return std::optional<ir::collation::CaseMode>();
  if (!collation) return std::nullopt;
  return std::optional<ir::collation::CaseMode>(*collation);
}

namespace {

// The key probe of a Filter over a Scan, when its predicate holds an
// equality for every key column.
std::optional<KeyProbe> key_probe(const ir::plan::Plan& plan, const node::Filter& f,
                                  const ir::source::SchemaCatalog& catalog, const Program& p) {
  // Only a Filter directly over a Scan qualifies; any node between the two means no probe.
  const auto* scan = plan.node(f.input).get<node::Scan>();
  if (scan == nullptr) return std::nullopt;
  const auto info = catalog.source(scan->source);
  const auto row = p.row_types.find(f.input);
  // A probe needs a known source that declares keys, and a row type for the scan in which to find
  // them.
  if (!info || info->keys.empty() || row == p.row_types.end()) return std::nullopt;
  const auto& columns = row->second.columns();
  KeyProbe probe;
  // Positions and types follow the order in which the source declares its keys, not the order of
  // the columns in the row.
  for (const auto& key : info->keys) {
    const auto at = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.name == key; });
    if (at == columns.end() || at->type.kind != ColumnType::Kind::Scalar) return std::nullopt;
    probe.positions.push_back(static_cast<std::size_t>(at - columns.begin()));
    probe.types.push_back(at->type.type.scalar);
  }
  // Sized up front because conjuncts may come in any order: the equality on key i fills slot i,
  // and found records which slots are filled.
  probe.values.assign(probe.positions.size(), ExprId{});
  probe.modes.assign(probe.positions.size(), std::nullopt);
  std::vector<bool> found(probe.positions.size(), false);
  const ir::arena::ExprArena& arena = plan.arena();
  std::vector<ExprId> conjuncts{f.predicate};
  // Without a top-level And the whole predicate is the one conjunct. An Or is no Compare, so it
  // fills no slot and yields no probe.
  if (const auto* a = arena.get(f.predicate).get<ir::expr::And>()) conjuncts = a->operands;
  for (const ExprId c : conjuncts) {
    const auto* cmp = arena.get(c).get<ir::expr::Compare>();
    if (cmp == nullptr || cmp->op != ir::expr::CompareOp::Eq) continue;
    for (const auto& [field, other] : {std::pair{cmp->lhs, cmp->rhs}, std::pair{cmp->rhs, cmp->lhs}}) {
      const auto& path = p.paths[field.value];
      // A single position means a column of the scanned row itself; longer paths reach inside a
      // column and cannot be a key.
      if (!path || path->kind != FieldPath::Kind::RowPath || path->positions.size() != 1) continue;
      const auto k = std::find(probe.positions.begin(), probe.positions.end(), path->positions[0]);
      // The first usable equality on a key column takes the slot, and a later one on the same
      // column is passed over.
      if (k == probe.positions.end() || found[k - probe.positions.begin()]) continue;
      const auto i = static_cast<std::size_t>(k - probe.positions.begin());
      const ir::expr::Expr& e = arena.get(other);
      ir::types::Type type;
      // The other side must be a Literal or a Param, whose value does not depend on the row being
      // filtered. A second column or a computed value is skipped.
      if (const auto* lit = e.get<ir::expr::Literal>()) {
        type = ir::value::type_of(lit->value);
      } else if (const auto* param = e.get<ir::expr::Param>()) {
        type = param->type;
      } else {
        continue;
      }
      if (type.kind != ir::types::Type::Kind::Scalar) continue;
      // The collation sits under the Compare's id, where set_coll stored it, and not under either
      // operand.
      const auto& coll = p.colls[c.value];
      const auto mode = probe_mode(probe.types[i], type.scalar,
                                   coll ? std::optional(coll->mode()) : std::optional<ir::collation::CaseMode>());
      if (!mode) continue;
      probe.values[i] = other;
      probe.modes[i] = *mode;
      found[i] = true;
      break;
    }
  }
  // All key columns must be fixed. With keys tenant and id, the filter tenant = 1 and id = 2 gives
  // a probe, but id = 2 alone gives none.
  if (std::find(found.begin(), found.end(), false) != found.end()) return std::nullopt;
  return probe;
}

}  // namespace

// Takes the plan by value and puts it under shared ownership, so the Program can keep it alive
// without the caller's help.
std::expected<Program, ExecError> prepare(ir::plan::Plan plan, PlanId root, const ir::source::SchemaCatalog& catalog,
                                          const ir::exec::CostLimits& limits) {
  return prepare(std::make_shared<const ir::plan::Plan>(std::move(plan)), root, catalog, limits);
}

std::expected<Program, ExecError> prepare(std::shared_ptr<const ir::plan::Plan> shared, PlanId root,
                                          const ir::source::SchemaCatalog& catalog,
                                          const ir::exec::CostLimits& limits) {
  const ir::plan::Plan& plan = *shared;
  // A plan the validator proved valid for this catalog and these limits is
  // not validated again; any other plan is.
  const validate::RowTypes* rows = validate::proven(plan, root, catalog, limits);
  // Declared outside the branch because rows may point into it, and rows is still read after the
  // branch ends.
  std::optional<validate::Validated> validated;
  if (rows == nullptr) {
    auto v = validate::validate(plan, root, catalog, limits);
    if (!v) return std::unexpected(ExecError::invalid_plan(std::move(v.error())));
    validated = std::move(*v);
    rows = &validated->row_types();
  }
  // Only nodes reached from root are prepared, so an unsupported construct elsewhere in the plan
  // does not cause a refusal.
  const std::vector<PlanId> reachable = ir::plan::reachable(plan, root);
  // Prep gets its own copy of the row types, since the proven ones are only borrowed through a
  // const pointer. That copy is what take_rows later hands to the Program.
  Prep prep(plan, *rows, catalog);
  for (const PlanId id : reachable) {
    if (auto r = prep.node(id); !r) return std::unexpected(std::move(r.error()));
  }
  Program p;
  p.count_source = count_source(plan, root);
  for (const PlanId id : reachable) {
    const ir::plan::PlanNode& n = plan.node(id);
    if (const auto* x = std::get_if<node::Expand>(&n.node)) {
      // Keyed by the root of the expanded plan. An entry exists only if an exact Count is reached
      // from there without crossing a Join, an Aggregate or another kind of Count.
      if (const auto c = counted_by(plan, x->inner)) p.expand_counts.emplace(x->inner, *c);
    } else if (const auto* page = std::get_if<node::Page>(&n.node)) {
      if (counted_by(plan, page->input)) p.counted_pages.insert(id);
      if (page->window.kind != ir::plan::PageWindow::Kind::Keyset) continue;
      PlanId at = page->input;
      // A keyset page needs the Sort that defines its order. Filter, Project and Count may stand
      // between them; each has an input, so first_input is not empty here. Any other node reached
      // before a Sort makes the plan invalid.
      while (std::holds_alternative<node::Filter>(plan.node(at).node) ||
             std::holds_alternative<node::Project>(plan.node(at).node) ||
             std::holds_alternative<node::Count>(plan.node(at).node)) {
        at = *first_input(plan.node(at), false);
      }
      if (!std::holds_alternative<node::Sort>(plan.node(at).node)) {
        return std::unexpected(ExecError::invalid_plan(
            {{id, velid_webdata_validate::validate::ValidationErrorKind::keyset_needs_sort()}}));
      }
      // The same link is kept in two forms: from the page to its Sort, and as a set that tells
      // whether a given Sort serves a keyset page.
      p.keyset_sorts.emplace(id, at);
      p.keyset_sorted.insert(at);
    }
  }
  p.paths = std::move(prep.paths);
  p.colls = std::move(prep.colls);
  p.correlations = std::move(prep.correlations);
  p.join_keys = std::move(prep.join_keys);
  p.key_colls = std::move(prep.key_colls);
  p.regexes = std::move(prep.regexes);
  p.row_types = prep.take_rows();
  // This needs a second pass after the moves above, because key_probe reads paths, colls and
  // row_types from the Program and no longer from Prep.
  for (const PlanId id : reachable) {
    const auto* f = plan.node(id).get<node::Filter>();
    if (f == nullptr) continue;
    if (auto probe = key_probe(plan, *f, catalog, p)) p.key_probes.emplace(id, std::move(*probe));
  }
  p.root = root;
  // Moving the pointer leaves the plan object where it is, and the Program now shares its
  // ownership, so the plan stays alive as long as the Program does.
  p.plan = std::move(shared);
  return p;
}

}  // namespace velid_webdata_residual::program
