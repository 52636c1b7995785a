/*
 * Computes which hidden fields reach each column and turns any computation on them into an error.
 * Decisions are made once per source and operation, and their hidden fields seed the taint of a
 * source's columns. Expression checks resolve field paths against such a scope, gather the taint
 * of what they touch, sub-plans included, and refuse if the set is not empty.
 */
#include <utility>

#include "velid-webdata/rewrite/internal/try.h"
#include "velid-webdata/rewrite/policy/refs_walk.h"

namespace velid_webdata_rewrite::policy::refs {

namespace {

namespace expr = ir::expr;
using ir::id::ExprId;

void add_all(TaintSet& into, const Col& col) {
  TaintSet a = col.all();
  into.merge(a);
}

}  // namespace

// Walks nested scopes with an explicit stack, so deep nesting does not grow the call stack. The
// raw pointers stay valid because this column's `members` keeps the whole tree alive.
TaintSet Col::all() const {
  TaintSet out = taint;
  std::vector<const Scope*> stack;
  if (members) stack.push_back(members.get());
  while (!stack.empty()) {
    const Scope* s = stack.back();
    stack.pop_back();
    for (const auto& [name, col] : *s) {
      out.insert(col.taint.begin(), col.taint.end());
      if (col.members) stack.push_back(col.members.get());
    }
  }
  return out;
}

// An unknown name gives an untainted column, not an error. For path {a, b}: if `a` has members,
// `b` is looked up among them; if `a` is plain, the result carries the taint of `a`.
Col resolve(const Scope& scope, const std::vector<SharedStr>& path) {
  if (path.empty()) {
    Col whole;
    for (const auto& [name, col] : scope) add_all(whole.taint, col);
    return whole;
  }
  const Scope* current = &scope;
  for (std::size_t i = 0;; ++i) {
    const auto it = current->find(path[i]);
    if (it == current->end()) return Col{};
    const Col& found = it->second;
    if (i + 1 == path.size()) return found;
    if (!found.members) return Col{nullptr, found.taint};
    current = found.members.get();
  }
}

Result<void> refuse_if(const TaintSet& taint, std::string_view usage) {
  if (taint.empty()) return {};
  // The set is ordered, so the same taint names the same field each time.
  const TaintPair& first = *taint.begin();
  return std::unexpected(PolicyError::not_readable(first.first, first.second, SharedStr(usage)));
}

std::vector<ExprId> window_exprs(const ir::plan::PageWindow& w) {
  std::vector<ExprId> out;
  if (w.kind == ir::plan::PageWindow::Kind::Keyset) {
    if (w.after) out = *w.after;
    out.push_back(w.keyset_take);
  } else {
    out.push_back(w.skip);
    if (w.take) out.push_back(*w.take);
  }
  return out;
}

// The pointer refers into `decisions`, a std::map, so later insertions leave it valid.
Result<const Decision*> Walk::decision(const SourceRef& set, Operation op) {
  if (op == Operation::Fetch && gated.insert(set).second) REWRITE_CHECK(check_read_gates(catalog_, set, context_));
  const auto key = std::make_pair(set, op);
  if (const auto it = decisions.find(key); it != decisions.end()) return &it->second;
  std::optional<Decision> made;
  if (op == Operation::Fetch) {
    REWRITE_TRY(d, decide_read(catalog_, set, context_, schema_));
    made = std::move(d);
  } else if (const EntityPolicy* p = catalog_.policy(set)) {
    REWRITE_TRY(d, decide(*p, set, op, context_, schema_));
    made = std::move(d);
  }
  if (!made) return nullptr;
  return &decisions.emplace(key, std::move(*made)).first->second;
}

Result<Scope> Walk::source_cols(const SourceRef& set, Operation op) {
  REWRITE_TRY(d, decision(set, op));
  Scope scope;
  const auto info = schema_.source(set);
  if (!info) return scope;
  for (const auto& c : info->columns) {
    Col col;
    // Only marks the column; the refusal comes when an expression uses it.
    if (d != nullptr && d->hidden.contains(c.name)) col.taint.insert({set.name, c.name});
    scope.insert_or_assign(c.name, std::move(col));
  }
  return scope;
}

Result<void> Walk::used(ExprId e, const Scope& scope, std::string_view usage) {
  TaintSet taint;
  std::vector<ExprId> stack{e};
  while (!stack.empty()) {
    const ExprId id = stack.back();
    stack.pop_back();
    const expr::Expr& x = plan_.arena().get(id);
    // A field with `var` set is not looked up in this scope, though its children are still
    // visited.
    if (const auto* f = x.get<expr::Field>(); f != nullptr && !f->var) {
      add_all(taint, resolve(scope, f->path));
    } else if (const expr::SubPlan* sub = x.sub_plan()) {
      // Adds the taint of the outer correlation keys, so a hidden key is refused even under
      // Exists.
      REWRITE_TRY(s, subplan(*sub, scope, taint));
      // Exists reads only whether rows exist; a value or an in-set reads them.
      if (x.kind() != expr::Expr::Kind::Exists) {
        for (const auto& [name, col] : s) add_all(taint, col);
      }
    }
    x.for_each_child([&](ExprId c) { stack.push_back(c); });
  }
  return refuse_if(taint, usage);
}

Result<Scope> Walk::subplan(const expr::SubPlan& sub, const Scope& scope, TaintSet& taint) {
  REWRITE_TRY(s, node(sub.plan));
  for (const expr::KeyPair& k : sub.correlation) add_all(taint, resolve(scope, {k.outer}));
  return s;
}

Result<void> Walk::selector(const ir::plan::Selector& sel, const Scope& target) {
  if (sel.kind == ir::plan::Selector::Kind::Expr) return used(sel.expr, target, "a write's selector");
  for (const ir::plan::KeyValue& k : sel.keys) {
    if (const auto it = target.find(k.name); it != target.end()) REWRITE_CHECK(refuse_if(it->second.all(), "a key"));
    // The empty scope lets no field path add taint here; sub-plans inside the key's value are
    // still walked.
    REWRITE_CHECK(used(k.expr, Scope{}, "a key"));
  }
  return {};
}

Result<void> Walk::check_written(const SourceRef& set, Operation op, const std::vector<SharedStr>& fields) {
  REWRITE_TRY(d, decision(set, op));
  // A null decision means no policy, so there is nothing to check.
  if (d != nullptr) REWRITE_CHECK(check_write(set, *d, fields, false));
  return {};
}

Result<void> Walk::all_used(const std::vector<ExprId>& exprs, const Scope& scope, std::string_view usage) {
  for (ExprId e : exprs) REWRITE_CHECK(used(e, scope, usage));
  return {};
}

}  // namespace velid_webdata_rewrite::policy::refs
