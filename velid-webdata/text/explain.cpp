/*
 * Renders a plan as indented text, two spaces per level, with a head line for each node. The walk
 * checks its limits, prints the head, lets the node's kind print its extra lines and children, and
 * then prints the subplans found in the node's expressions. Heads come from one overload per node
 * kind, built from small text helpers and the shared expression writer. All output gathers in a
 * single string that is moved out at the end, so a printer serves one rendering. The single-line
 * entry point uses the head alone and does no walk.
 */
#include "velid-webdata/text/explain.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_text::explain {

namespace {

namespace plan = ir::plan;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;

// An expression walk gives up after this many popped ids, so a damaged arena
// cannot stall the printer.
constexpr std::size_t kMaxSubplanWalk = 1000000;
// A valid plan is a forest, so each node is printed once. A node list that
// shares nodes prints them under every parent, and one that loops through a
// node with two children would double at each level down to the depth limit:
// past this many extra nodes the printing stops.
constexpr std::size_t kSharedNodeSlack = 10000;

// Puts the separator before each item but the first, so an empty list gives an empty string and
// two items a and b with ", " give "a, b". The callback must return something that can be appended
// to a string.
template <class List, class F>
std::string joined(const List& items, std::string_view sep, F&& item) {
  std::string out;
  bool first = true;
  for (const auto& i : items) {
    if (!first) out += sep;
    first = false;
    out += item(i);
  }
  return out;
}

// Brings its own leading space and is empty without a collation, so callers append it without a
// test.
std::string collated(const std::optional<ir::collation::Collation>& c) {
  return c ? " " + ir::collation::to_string(*c) : std::string();
}

// Goes through Value so that the text gets the form string values have when printed.
std::string string_text(const ir::shared_str::SharedStr& s) {
  return ir::value::to_string(ir::value::Value::string(s));
}

std::string cols(const std::vector<ir::source::ColumnDecl>& columns) {
  return "(" +
         joined(columns, ", ",
                [](const ir::source::ColumnDecl& c) { return c.name.str() + " " + ir::types::to_string(c.type); }) +
         ")";
}

// A list without tags prints as nothing, which stays distinct from the "*" of the Any kind.
std::string etags(const plan::EtagSet& set) {
  if (set.kind == plan::EtagSet::Kind::Any) return "*";
  return joined(set.tags, ",", [](const ir::shared_str::SharedStr& t) { return t.str(); });
}

std::string agg_name(const plan::AggFunc& f) {
  switch (f.kind) {
    case plan::AggFunc::Kind::Count: return "count";
    case plan::AggFunc::Kind::Sum: return "sum";
    case plan::AggFunc::Kind::Avg: return "avg";
    case plan::AggFunc::Kind::Min: return "min";
    case plan::AggFunc::Kind::Max: return "max";
    case plan::AggFunc::Kind::First: return "first";
    case plan::AggFunc::Kind::Concat: return "concat[" + string_text(f.separator) + "]";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // that check switches can report a kind that was added but not handled.
  return "count";
}

// Prints the outer field before the inner one: outer a and inner b give "a=b", followed by the
// pair's collation if it has one.
std::string navigation(const std::vector<ir::expr::KeyPair>& pairs) {
  return joined(pairs, ", ",
                [](const ir::expr::KeyPair& p) { return p.outer.str() + "=" + p.inner.str() + collated(p.collation); });
}

std::string_view returning(plan::Returning r) {
  switch (r) {
    case plan::Returning::Full: return "full";
    case plan::Returning::Keys: return "keys";
    case plan::Returning::Nothing: return "nothing";
  }
  return "full";
}

std::string_view join_kind(plan::JoinKind k) {
  switch (k) {
    case plan::JoinKind::Inner: return "inner";
    case plan::JoinKind::Left: return "left";
    case plan::JoinKind::Full: return "full";
    case plan::JoinKind::Semi: return "semi";
    case plan::JoinKind::Anti: return "anti";
  }
  return "inner";
}

std::string_view metric(plan::VectorMetric m) {
  switch (m) {
    case plan::VectorMetric::Cosine: return "cosine";
    case plan::VectorMetric::DotProduct: return "dotproduct";
    case plan::VectorMetric::Euclidean: return "euclidean";
  }
  return "cosine";
}

// Keeps a reference to the plan view, which must outlive the printer. The visit count and the cut
// flag are shared by the whole recursion, so a limit reached in one branch also stops the others.
class Printer {
 public:
  explicit Printer(const PlanView& plan) : plan_(plan) {}

  std::string take() { return std::move(out_); }

  // Prints one node and all below it. The label tells a parent's children apart, as in "left: Scan
  // ...", and the same prefix goes on the lines that report a limit or a missing node. The order
  // of the checks matters: the cut flag comes first so that nothing is counted or printed after a
  // cut, and the id check must come before the node is read.
  void node(PlanId id, std::size_t depth, const std::string& label) {
    if (cut_) return;
    const std::string prefix = label.empty() ? std::string() : label + ": ";
    // Counts each visit, including repeated nodes and missing ids. With 3 nodes the limit is
    // 10003, so visit 10004 prints the cut line and ends the walk.
    if (++visits_ > plan_.nodes.size() + kSharedNodeSlack) {
      line(depth, prefix + "… (cut: more nodes printed than any valid plan holds)");
      cut_ = true;
      return;
    }
    // Ends the recursion when a node is reachable from itself. A node exactly at the maximum depth
    // is still printed, and only this branch stops; siblings go on.
    if (depth > plan_.max_depth) {
      line(depth, prefix + "… (deeper than any valid plan)");
      return;
    }
    // Ids are plain indexes into the node list, so one past the end is reported as text instead of
    // being read.
    if (id.value >= plan_.nodes.size()) {
      line(depth, prefix + missing(id));
      return;
    }
    const plan::PlanNode& n = plan_.nodes[id.value];
    line(depth, prefix + head(n));
    below(n, depth + 1);
    std::vector<PlanId> subplans;
    // Subplans hang off expressions and not off the node's children, so the child walk does not
    // reach them. They are gathered from each expression reference first and printed after the
    // children, labelled with their own plan id. One that is referenced twice is printed twice.
    n.for_each_ref([&](const plan::NodeRef& r) {
      if (r.kind == plan::NodeRef::Kind::Expr) collect_subplans(r.expr, subplans);
    });
    for (PlanId sub : subplans) node(sub, depth + 1, ir::id::to_string(sub));
  }

  std::string head(const plan::PlanNode& n) const {
    // Overload resolution picks the head by node kind, so a kind added to the variant does not
    // compile here until it has an overload.
    return std::visit([&](const auto& k) { return head_of(k); }, n.node);
  }

  static std::string missing(PlanId id) { return "<missing " + ir::id::to_string(id) + ">"; }

 private:
  void line(std::size_t depth, std::string_view text) {
    out_.append(2 * depth, ' ');
    out_ += text;
    out_ += '\n';
  }

  // The kind's own lines and its children, at `depth`.
  void below(const plan::PlanNode& n, std::size_t depth) {
    if (const auto* v = n.get<node::Values>()) {
      values_rows(*v, depth);
    } else if (const auto* j = n.get<node::Join>()) {
      node(j->left, depth, "left");
      node(j->right, depth, "right");
    } else if (const auto* x = n.get<node::Expand>()) {
      node(x->outer, depth, "");
      node(x->inner, depth, "each");
    } else if (const auto* i = n.get<node::Insert>()) {
      node(i->input, depth, "");
      for (const auto& nested : i->nested) {
        // A nested insert is labelled with its parent's row number and the navigation's name:
        // parent row 0 and navigation items give "row 0 items: ".
        node(nested.plan, depth, "row " + std::to_string(nested.parent_row) + " " + nested.nav.name.str());
      }
    } else if (const auto* inv = n.get<node::Invoke>()) {
      // The input is optional, and without one the action's head line stands alone.
      if (inv->input) node(*inv->input, depth, "default");
    } else if (const auto* c = n.get<node::Check>()) {
      for (const auto& rule : c->rules) line(depth, check_rule(rule));
      node(c->input, depth, "");
    } else if (const auto* b = n.get<node::Batch>()) {
      batch_lines(*b, depth);
    } else {
      // Kinds without a branch above print their children unlabelled, in the order children()
      // gives. A kind with its own branch must print all its children there, because this loop is
      // then skipped.
      for (PlanId child : n.children()) node(child, depth, "");
    }
  }

  void values_rows(const node::Values& v, std::size_t depth) {
    const std::size_t shown = std::min(v.rows.size(), kValuesRowsShown);
    for (std::size_t r = 0; r < shown; ++r) {
      line(depth, "[" + joined(v.rows[r], ", ", [&](ExprId cell) { return e(cell); }) + "]");
    }
    // The test also keeps the unsigned subtraction from wrapping when there are fewer rows than
    // the limit.
    if (v.rows.size() > kValuesRowsShown)
      line(depth, "… " + std::to_string(v.rows.size() - kValuesRowsShown) + " more");
  }

  void batch_lines(const node::Batch& b, std::size_t depth) {
    // The labels are positions counted from 0, and the dependency and atomic lines below refer to
    // operations by such numbers.
    for (std::size_t i = 0; i < b.ops.size(); ++i) node(b.ops[i], depth, "op " + std::to_string(i));
    for (const auto& d : b.dependencies) {
      std::string text = "after: op " + std::to_string(d.op) + " after op " + std::to_string(d.after);
      // Each binding names the parameter that is filled and the field its value comes from. A
      // dependency of op 1 on op 0 reads "after: op 1 after op 0", with its bindings after that.
      for (const auto& bind : d.bindings) text += ", " + ir::id::to_string(bind.param) + " := " + bind.field.str();
      line(depth, text);
    }
    for (const auto& group : b.atomic) {
      line(depth, "atomic: [" + joined(group, " ", [](std::uint32_t op) { return std::to_string(op); }) + "]");
    }
  }

  std::string check_rule(const plan::CheckRule& r) const {
    std::string text = "rule " + r.name.str() + " code=" + r.code.str() +
                       (r.kind == plan::CheckKind::Forbidden ? " forbidden" : " invalid") + " when " + e(r.when);
    if (r.target) text += " target=" + r.target->str();
    if (!r.params.empty()) text += " params(" + named(r.params) + ")";
    return text;
  }

  // Walks an expression with its own stack, so a deep tree does not use up the call stack. Visited
  // ids are not remembered; a looping arena is stopped by the cap on popped ids. Plan ids are
  // appended in the order they are met, parents before children, and may repeat.
  void collect_subplans(ExprId root, std::vector<PlanId>& found) const {
    std::vector<ExprId> stack{root};
    std::size_t popped = 0;
    while (!stack.empty() && popped < kMaxSubplanWalk) {
      const ExprId id = stack.back();
      stack.pop_back();
      ++popped;
      // An id outside the arena is passed over silently here, since this walk prints nothing.
      if (!plan_.arena.contains(id)) continue;
      const ir::expr::Expr& x = plan_.arena.get(id);
      // Only the plan's id is noted. The nodes of the subplan are printed later by node(), which
      // then gathers the subplans nested in them.
      if (const ir::expr::SubPlan* sub = x.sub_plan()) found.push_back(sub->plan);
      // An index and not an iterator, because pushing the children may reallocate the stack.
      const std::size_t mark = stack.size();
      x.for_each_child([&](ExprId child) { stack.push_back(child); });
      // The stack pops from its end, so the children just pushed are reversed to come out first to
      // last. Children 7, 8, 9 are stored as 9, 8, 7, and 7 is popped next.
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    }
  }

  // Item texts.
  std::string e(ExprId id) const {
    // Covers the id passed in; ids nested below it are left to the expression writer.
    if (!plan_.arena.contains(id)) return "<missing " + ir::id::to_string(id) + ">";
    std::string out;
    text::write_expr(out, plan_.arena, id);
    return out;
  }
  std::string named(const std::vector<plan::NamedExpr>& items) const {
    return joined(items, ", ", [&](const plan::NamedExpr& i) { return i.name.str() + "=" + e(i.expr); });
  }
  std::string keys(const std::vector<plan::SortKey>& sort) const {
    return joined(sort, ", ", [&](const plan::SortKey& k) {
      // Direction and null placement are both spelled out, even when they are the usual pair: "a
      // asc nulls-first".
      return e(k.expr) + (k.direction == plan::Direction::Asc ? " asc" : " desc") +
             (k.nulls == plan::NullsOrder::First ? " nulls-first" : " nulls-last") + collated(k.collation);
    });
  }
  // Works for any type with a name, an expression and an optional collation; group keys and key
  // values both use it.
  template <class Keyed>
  std::string keyed(const Keyed& k) const {
    return k.name.str() + "=" + e(k.expr) + collated(k.collation);
  }
  std::string measure(const plan::Measure& m) const {
    // Without an argument the brackets stay empty, as in "n=count()". With distinct and a filter
    // it reads "n=sum(distinct a) filter ...", and the order and collation follow when present.
    std::string text = m.name.str() + "=" + agg_name(m.func) + "(" + (m.distinct ? "distinct " : "") +
                       (m.arg ? e(*m.arg) : std::string()) + ")";
    if (m.filter) text += " filter " + e(*m.filter);
    if (!m.order.empty()) text += " order [" + keys(m.order) + "]";
    return text + collated(m.collation);
  }
  std::string window_function(const plan::WindowFunction& w) const {
    std::string func;
    switch (w.func.kind) {
      case plan::WindowFunc::Kind::Aggregate: func = agg_name(w.func.aggregate); break;
      case plan::WindowFunc::Kind::RowNumber: func = "row_number"; break;
      case plan::WindowFunc::Kind::Rank: func = "rank"; break;
      case plan::WindowFunc::Kind::DenseRank: func = "dense_rank"; break;
      // Lag and Lead print their offset in square brackets, so an offset of 1 gives "lag[1]",
      // apart from the argument in round brackets.
      case plan::WindowFunc::Kind::Lag: func = "lag[" + std::to_string(w.func.offset) + "]"; break;
      case plan::WindowFunc::Kind::Lead: func = "lead[" + std::to_string(w.func.offset) + "]"; break;
    }
    return w.name.str() + "=" + func + "(" + (w.arg ? e(*w.arg) : std::string()) + ")";
  }
  std::string selector(const plan::Selector& s) const {
    if (s.kind == plan::Selector::Kind::Expr) return "where " + e(s.expr);
    return "by key(" + joined(s.keys, ", ", [&](const plan::KeyValue& k) { return keyed(k); }) + ")";
  }
  // Starts with a space and is empty when there is no precondition, so the head lines can append
  // it directly.
  std::string precondition(const std::optional<plan::Precondition>& p) const {
    if (!p) return {};
    switch (p->kind) {
      case plan::Precondition::Kind::If: return " if " + e(p->expr);
      case plan::Precondition::Kind::IfMatch: return " if-match " + etags(p->etags);
      case plan::Precondition::Kind::IfNoneMatch: return " if-none-match " + etags(p->etags);
    }
    return {};
  }

  // Node lines.
  static std::string head_of(const node::Scan& n) { return "Scan " + ir::source::to_string(n.source); }
  std::string head_of(const node::Native& n) const {
    return "Native " + ir::source::to_string(n.native) + " (" + named(n.params) + ") -> " + cols(n.columns);
  }
  static std::string head_of(const node::Values& n) {
    return "Values " + cols(n.columns) + " rows=" + std::to_string(n.rows.size());
  }
  static std::string head_of(const node::Input& n) { return "Input " + plan::to_string(n.id) + " " + cols(n.columns); }
  std::string head_of(const node::Filter& n) const { return "Filter " + e(n.predicate); }
  std::string head_of(const node::Project& n) const { return "Project " + named(n.items); }
  std::string head_of(const node::Join& n) const {
    return "Join " + std::string(join_kind(n.kind)) + " " + n.left_name.str() + ", " + n.right_name.str() + " on " +
           e(n.on);
  }
  // The navigation is read through a pointer, so it must be set before the node is printed.
  // Cardinality prints as one or many, followed by the key pairs that join the two sides.
  static std::string head_of(const node::Expand& n) {
    return "Expand " + n.name.str() + " via " + n.nav->name.str() + " -> " + ir::source::to_string(n.nav->target) +
           (n.nav->cardinality == ir::source::Cardinality::One ? " one" : " many") + " on (" + navigation(n.nav->keys) +
           ")";
  }
  std::string head_of(const node::Aggregate& n) const {
    return "Aggregate by [" + joined(n.keys, ", ", [&](const plan::GroupKey& k) { return keyed(k); }) + "] measures [" +
           joined(n.measures, ", ", [&](const plan::Measure& m) { return measure(m); }) + "]";
  }
  std::string head_of(const node::Window& n) const {
    return "Window partition [" +
           joined(n.partition, ", ", [&](const plan::PartitionKey& k) { return e(k.expr) + collated(k.collation); }) +
           "] order [" + keys(n.order) + "] [" +
           joined(n.functions, ", ", [&](const plan::WindowFunction& w) { return window_function(w); }) + "]";
  }
  static std::string head_of(const node::Union& n) { return "Union inputs=" + std::to_string(n.inputs.size()); }
  static std::string head_of(const node::Search& n) {
    const plan::SearchQuery& q = *n.query;
    if (q.kind == plan::SearchQuery::Kind::Vector) {
      // A vector shows only its length, which keeps the head to a readable size whatever the
      // dimension.
      return "Search vector " + q.field.str() + " dim=" + std::to_string(q.vector.size()) + " " +
             std::string(metric(q.metric)) + " score=" + n.score.str();
    }
    return "Search text " + std::string(q.syntax == plan::SearchSyntax::Boolean ? "boolean" : "plain") + " " +
           string_text(q.query) + " in [" +
           joined(q.fields, ", ", [](const ir::shared_str::SharedStr& f) { return f.str(); }) +
           "] score=" + n.score.str();
  }
  std::string head_of(const node::Sort& n) const { return "Sort " + keys(n.keys); }
  std::string head_of(const node::Page& n) const {
    const plan::PageWindow& w = n.window;
    // The two window kinds use different members: skip and an optional take for an offset, after
    // and keyset_take for a token.
    if (w.kind == plan::PageWindow::Kind::Offset) {
      return "Page offset skip=" + e(w.skip) + (w.take ? " take=" + e(*w.take) : std::string());
    }
    // An absent token prints as start, while a token that is present but has no values prints as
    // [].
    const std::string after =
        w.after ? "[" + joined(*w.after, " ", [&](ExprId a) { return e(a); }) + "]" : std::string("start");
    return "Page token after=" + after + " take=" + e(w.keyset_take);
  }
  static std::string head_of(const node::Count& n) {
    return std::string("Count ") + (n.mode == plan::CountMode::Exact ? "exact" : "none");
  }
  std::string head_of(const node::Traverse& n) const {
    const plan::TraverseSpec& s = *n.spec;
    std::string text = std::string("Traverse ") + (s.direction == plan::TraverseDirection::Up ? "up " : "down ") +
                       s.key.str() + collated(s.collation) + " from " + s.start_key.str() + " via " + s.parent.str() +
                       " -> " + s.output.str();
    if (s.max_distance) text += " max=" + std::to_string(*s.max_distance);
    if (s.keep_start) text += " keep-start";
    if (n.root) text += " root=" + e(*n.root);
    if (s.rank) {
      // The two pieces join into one word, giving " preorder -> name" or " postorder -> name".
      // Sibling keys are added only when there are any.
      text += std::string(s.rank->order == plan::TreeOrder::Pre ? " pre" : " post") + "order -> " + s.rank->name.str();
      if (!s.rank->siblings.empty()) text += " by " + keys(s.rank->siblings);
    }
    return text;
  }
  static std::string head_of(const node::Insert& n) {
    return "Insert " + ir::source::to_string(n.target) + " returning=" + std::string(returning(n.returning));
  }
  std::string head_of(const node::Update& n) const {
    // Left out when there are no increments, whereas "set(...)" is printed even when it is empty.
    // An increment of a by 1 reads "a+=1".
    std::string increments;
    if (!n.increments.empty()) {
      increments = " increment(" +
                   joined(n.increments, ", ",
                          [](const plan::AtomicIncrement& i) { return i.field.str() + "+=" + std::to_string(i.by); }) +
                   ")";
    }
    return "Update " + ir::source::to_string(n.target) + " " + selector(n.selector) + " set(" + named(n.set) + ")" +
           increments + precondition(n.precondition) + " returning=" + std::string(returning(n.returning));
  }
  std::string head_of(const node::Delete& n) const {
    return "Delete " + ir::source::to_string(n.target) + " " + selector(n.selector) + precondition(n.precondition);
  }
  static std::string head_of(const node::Upsert& n) {
    return "Upsert " + ir::source::to_string(n.target) + " key(" +
           joined(n.key, ", ", [](const plan::KeyField& k) { return k.name.str() + collated(k.collation); }) +
           ") returning=" + std::string(returning(n.returning));
  }
  std::string head_of(const node::Invoke& n) const {
    // The target is optional, and " on ..." appears only for an action that has one.
    return "Invoke " + n.action.name.str() +
           (n.action.target ? " on " + ir::source::to_string(*n.action.target) : std::string()) + " (" +
           named(n.params) + ") -> " + cols(n.columns);
  }
  std::string head_of(const node::Check& n) const {
    // Shows only the number of rules; below() prints each rule on its own line ahead of the input.
    std::string text = "Check rules=" + std::to_string(n.rules.size());
    if (n.row) text += " row=" + e(*n.row);
    return text;
  }
  static std::string head_of(const node::Batch& n) {
    return std::string("Batch on-error=") + (n.on_error == plan::OnError::Stop ? "stop" : "continue");
  }

  const PlanView& plan_;
  std::string out_;
  // Counts calls and not distinct nodes, which is how shared and looping nodes are noticed.
  std::size_t visits_ = 0;
  // Never cleared once set, so the recursion unwinds without printing another node.
  bool cut_ = false;
};

}  // namespace

std::string to_string(const PlanExplain& explain) {
  Printer p(explain.plan);
  // The root has no label, so its line starts directly with the node's name.
  p.node(explain.root, 0, "");
  return p.take();
}

std::string first_line(const PlanView& plan, ir::id::PlanId id) {
  // The check is needed here because head() takes a node and not an id. The walk's limits do not
  // apply, as no child or subplan is visited, and the text has no line break at its end.
  if (id.value >= plan.nodes.size()) return Printer::missing(id);
  return Printer(plan).head(plan.nodes[id.value]);
}

}  // namespace velid_webdata_text::explain
