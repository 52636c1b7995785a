/*
 * Gives names and debug texts to plan parts and lists the nodes and expressions a plan node refers
 * to. Many names come from tables indexed by the enum value or the variant index, so each table
 * must keep the order of its declaration.
 */
#include "velid-webdata/ir/plan.h"

#include "velid-webdata/ir/internal/cat.h"

namespace velid_webdata_ir::plan {

std::string to_string(const PlanOwner& o) {
  // The inner to_string calls take ids and are found in the id namespace, giving texts such as
  // "plan#3" or "expression e7".
  return o.kind == PlanOwner::Kind::Node ? to_string(o.node) : internal::cat({"expression ", to_string(o.expr)});
}

std::string debug_string(const PlanOwner& o) {
  return o.kind == PlanOwner::Kind::Node ? "Node(" + debug_string(o.node) + ")" : "Expr(" + debug_string(o.expr) + ")";
}

std::string AggFunc::debug_string() const {
  static constexpr std::string_view n[] = {"Count", "Sum", "Avg", "Min", "Max", "Concat", "First"};
  // Concat is handled before the table lookup because it alone shows a separator.
  if (kind == Kind::Concat) return "Concat { separator: \"" + separator.str() + "\" }";
  return std::string(n[static_cast<int>(kind)]);
}

// Aggregate, Lag and Lead carry data that belongs in the text; the ranking functions are just
// their names.
std::string WindowFunc::debug_string() const {
  switch (kind) {
    case Kind::Aggregate: return "Aggregate(" + aggregate.debug_string() + ")";
    case Kind::RowNumber: return "RowNumber";
    case Kind::Rank: return "Rank";
    case Kind::DenseRank: return "DenseRank";
    case Kind::Lag: return "Lag { offset: " + std::to_string(offset) + " }";
    case Kind::Lead: return "Lead { offset: " + std::to_string(offset) + " }";
  }
  return {};
}

std::string_view PlanNode::kind() const {
  static constexpr std::string_view n[] = {"Scan",   "Native", "Values",    "Input",    "Filter", "Project",
                                           "Join",   "Expand", "Aggregate", "Window",   "Union",  "Search",
                                           "Sort",   "Page",   "Count",     "Traverse", "Insert", "Update",
                                           "Delete", "Upsert", "Invoke",    "Check",    "Batch"};
  // The lookup has no range check, so a new node alternative needs its name added at the same
  // position.
  return n[node.index()];
}

// Keeps the plan references and ignores the expressions, in the order visit_refs reports them. A
// child reported twice is listed twice.
std::vector<id::PlanId> PlanNode::children() const {
  std::vector<id::PlanId> out;
  visit_refs(
      *this, [&](const id::PlanId& p) { out.push_back(p); }, [](const id::ExprId&) {});
  return out;
}

// The mirror image of children(): the same walk, with the plan references ignored.
std::vector<id::ExprId> PlanNode::exprs() const {
  std::vector<id::ExprId> out;
  visit_refs(
      *this, [](const id::PlanId&) {}, [&](const id::ExprId& e) { out.push_back(e); });
  return out;
}

std::string_view debug_name(JoinKind k) {
  // Indexed by the enum value, so reordering JoinKind without this table would silently swap
  // names.
  static constexpr std::string_view n[] = {"Inner", "Left", "Full", "Semi", "Anti"};
  return n[static_cast<int>(k)];
}
std::string_view debug_name(Direction d) { return d == Direction::Asc ? "Asc" : "Desc"; }
std::string_view debug_name(NullsOrder n) { return n == NullsOrder::First ? "First" : "Last"; }
std::string_view debug_name(CountMode m) { return m == CountMode::Exact ? "Exact" : "None"; }
std::string_view debug_name(Returning r) {
  static constexpr std::string_view n[] = {"Full", "Keys", "Nothing"};
  return n[static_cast<int>(r)];
}
std::string_view debug_name(CheckKind k) { return k == CheckKind::Forbidden ? "Forbidden" : "Invalid"; }
std::string_view debug_name(OnError e) { return e == OnError::Stop ? "Stop" : "Continue"; }

}  // namespace velid_webdata_ir::plan
