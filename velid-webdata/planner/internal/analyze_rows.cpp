// The row-operator rules of the analysis: what Project, Join, Aggregate,
// Window, Expand, Traverse, Union, Search, Sort, Page and Count need of the
// backend that would run them.
#include <algorithm>
#include <string>

#include "velid-webdata/planner/internal/analyzer.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_planner::analyze::internal {

namespace {

// Tests one row operator against the capabilities of the sources it would run over, and stops at
// the first one that is missing, whose reason becomes the result; an empty Check means the
// operator passes. kind_checks picks the rule by node kind and hands the larger operators to
// aggregate, window, expand and traverse. Those share sort_keys for orderings, group_key for
// values compared for equality and agg_func for argument types. Expressions are rendered to text
// here so that aggregate can compare two of them by form rather than by id.
std::string text_of(const ir::arena::ExprArena& arena, ExprId e) {
  std::string out;
  velid_webdata_text::text::write_expr(out, arena, e);
  return out;
}

}  // namespace

// Each key is typed against the operator's row before the check, as the sort rule depends on the
// key's type. An empty key list passes.
Check Analyzer::sort_keys(const caps::Need& need, const ir::source::RowType& row,
                          const std::vector<ir::plan::SortKey>& keys) {
  for (const auto& key : keys) {
    const auto t = typing(row, key.expr, false);
    if (auto r = need.sort_key(plan_.arena(), t.types, key); !r) return r;
  }
  return {};
}

// The order inside each case fixes which reason is reported when several capabilities are missing:
// the operator's own capability comes before its expressions. nested matters to Page alone, and a
// kind without a case is fatal rather than passed.
Check Analyzer::kind_checks(const ir::plan::PlanNode& n, const caps::Need& need, const ir::source::RowType& row,
                            bool nested) {
  switch (n.kind_of()) {
    case NK::Project: {
      if (auto r = require(need, "query", has_query); !r) return r;
      for (const auto& item : n.get<node::Project>()->items) {
        // Plain columns need no more than a query. Projecting name and price * 2 asks for
        // computed_fields because of the second item, and then checks that expression.
        if (plain_column(plan_.arena().get(item.expr))) continue;
        if (auto r = require(need, "query.computed_fields", query_flag(&cap::QueryCapabilities::computed_fields)); !r) {
          return r;
        }
        if (auto r = expr(need, row, item.expr); !r) return r;
      }
      return {};
    }
    case NK::Join: {
      const auto* j = n.get<node::Join>();
      using JK = ir::plan::JoinKind;
      // Indexed by the integer value of JoinKind, so the entries must stay in the enum's order and
      // a new kind needs an entry here as well as a case in the switch below. The switch decides
      // support; the path names what is missing.
      static constexpr std::string_view paths[] = {"relationships.join.inner", "relationships.join.left",
                                                   "relationships.join.full", "relationships.join.semi",
                                                   "relationships.join.anti"};
      const JK kind = j->kind;
      if (auto r = require(need, paths[static_cast<int>(kind)],
                           [kind](const cap::Capabilities& c) {
                             if (!c.relationships) return false;
                             const auto& rel = *c.relationships;
                             switch (kind) {
                               case JK::Inner: return rel.join_inner;
                               case JK::Left: return rel.join_left;
                               case JK::Full: return rel.join_full;
                               case JK::Semi: return rel.join_semi;
                               case JK::Anti: return rel.join_anti;
                             }
                             return false;
                           });
          !r) {
        return r;
      }
      // The trailing true is passed for conditions, here and for measure filters, traverse roots
      // and Check rules; value expressions such as aggregate arguments leave it out.
      return expr(need, row, j->on, true);
    }
    case NK::Expand: return expand(*n.get<node::Expand>(), need);
    case NK::Aggregate: return aggregate(*n.get<node::Aggregate>(), need, row);
    case NK::Window: return window(*n.get<node::Window>(), need, row);
    case NK::Traverse: return traverse(*n.get<node::Traverse>(), need, row);
    case NK::Union: return require(need, "query.union", query_flag(&cap::QueryCapabilities::union_));
    case NK::Search: {
      const bool text = n.get<node::Search>()->query->kind == ir::plan::SearchQuery::Kind::Text;
      return require(need, text ? "query.search.text" : "query.search.vector", [text](const cap::Capabilities& c) {
        return c.query && c.query->search && (text ? c.query->search->text : c.query->search->vector);
      });
    }
    case NK::Sort: {
      if (auto r = require(need, "query.sort", [](const cap::Capabilities& c) { return c.query && c.query->sort; });
          !r) {
        return r;
      }
      return sort_keys(need, row, n.get<node::Sort>()->keys);
    }
    case NK::Page: {
      const bool offset = n.get<node::Page>()->window.kind == ir::plan::PageWindow::Kind::Offset;
      if (auto r = require(need, offset ? "query.page.offset" : "query.page.keyset",
                           [offset](const cap::Capabilities& c) {
                             return c.query && c.query->page &&
                                    (offset ? c.query->page->offset : c.query->page->keyset);
                           });
          !r) {
        return r;
      }
      // A nested page needs this on top of its offset or keyset capability, so a backend may page
      // at the top level and still be refused here.
      if (!nested) return {};
      return require(need, "query.page.nested",
                     [](const cap::Capabilities& c) { return c.query && c.query->page && c.query->page->nested; });
    }
    case NK::Count:
      if (n.get<node::Count>()->mode == ir::plan::CountMode::Exact) {
        return require(need, "query.count.exact", query_flag(&cap::QueryCapabilities::count_exact));
      }
      return require(need, "query", has_query);
    default: fatal("a row operator outside the analysis table");
  }
}

// A key must be computable, its type must support equality, and its collation must be available. A
// given collation is checked whatever the type; without one, a string key is checked under
// codepoint and an integer key needs nothing more.
Check Analyzer::group_key(const caps::Need& need, const ir::source::RowType& row, ExprId e,
                          const std::optional<ir::collation::Collation>& collation) {
  const auto t = typing(row, e, false);
  if (auto r = caps::ExprCheck(plan_.arena(), t.types, need, &decorrelations_).check(e); !r) return r;
  const auto ty = t.types.get(e);
  if (auto r = need.ty(ty, cap::TypeUse::Equality); !r) return r;
  if (collation) return need.collation(*collation, cap::ComparisonKind::Equality);
  if (ty && ty->kind == ir::types::Type::Kind::Scalar && ty->scalar.kind == ir::types::ScalarType::Kind::String) {
    return need.collation(ir::collation::Collation::codepoint(), cap::ComparisonKind::Equality);
  }
  return {};
}

// Tests the argument's type, not whether the argument can be computed; aggregate and window check
// that separately with expr. A function without an argument, such as a count of rows, passes at
// once.
Check Analyzer::agg_func(const caps::Need& need, const ir::source::RowType& row, const ir::plan::AggFunc& f,
                         std::optional<ExprId> arg, const std::optional<ir::collation::Collation>& collation) {
  if (!arg) return {};
  using AK = ir::plan::AggFunc::Kind;
  const auto ty = typing(row, *arg, false).types.get(*arg);
  switch (f.kind) {
    case AK::Sum: return need.ty(ty, cap::TypeUse::Sum);
    case AK::Avg: return need.ty(ty, cap::TypeUse::Average);
    case AK::Min:
    case AK::Max:
      if (auto r = need.ty(ty, cap::TypeUse::Ordering); !r) return r;
      if (collation) return need.collation(*collation, cap::ComparisonKind::Ordering);
      return {};
    default: return {};
  }
}

Check Analyzer::aggregate(const node::Aggregate& a, const caps::Need& need, const ir::source::RowType& row) {
  using AK = ir::plan::AggFunc::Kind;
  if (auto r = require(need, "query.aggregate", has_aggregate); !r) return r;
  // Without keys the whole input forms one group, so group_by is not asked for.
  if (!a.keys.empty()) {
    if (auto r = require(need, "query.aggregate.group_by", aggregate_flag(&cap::AggregateCapabilities::group_by)); !r) {
      return r;
    }
    for (const auto& k : a.keys) {
      if (auto r = group_key(need, row, k.expr, k.collation); !r) return r;
    }
  }
  for (const auto& m : a.measures) {
    if (m.distinct) {
      if (auto r = require(need, "query.aggregate.distinct", aggregate_flag(&cap::AggregateCapabilities::distinct));
          !r) {
        return r;
      }
      // Removing duplicates compares values, so the argument's type must support equality, and a
      // given collation must support it too.
      if (m.arg) {
        if (auto r = need.ty(typing(row, *m.arg, false).types.get(*m.arg), cap::TypeUse::Equality); !r) return r;
      }
      if (m.collation) {
        if (auto r = need.collation(*m.collation, cap::ComparisonKind::Equality); !r) return r;
      }
    }
    if (m.filter) {
      if (auto r = require(need, "query.aggregate.filter", aggregate_flag(&cap::AggregateCapabilities::filter)); !r) {
        return r;
      }
      if (auto r = expr(need, row, *m.filter, true); !r) return r;
    }
    if (m.func.kind == AK::Concat) {
      if (auto r = require(need, "query.aggregate.ordered_concat",
                           aggregate_flag(&cap::AggregateCapabilities::ordered_concat));
          !r) {
        return r;
      }
      // Once duplicates are merged, one value can stand for several rows, so ordering by anything
      // else has no single answer. A distinct concat of name ordered by name passes; ordered by
      // id, or by name under a different collation, it is refused.
      if (m.distinct && !m.order.empty()) {
        const std::string arg = m.arg ? text_of(plan_.arena(), *m.arg) : std::string();
        for (const auto& k : m.order) {
          if (!m.arg || text_of(plan_.arena(), k.expr) != arg || !(k.collation == m.collation)) {
            // The reason names the first source, and with an empty need there is no first pair to
            // read, so the check ends here as passed.
            if (need.empty()) return {};
            return missing("query.aggregate.ordered_concat (distinct, ordered beyond its argument)",
                           *need.pairs().front().first);
          }
        }
      }
      if (auto r = sort_keys(need, row, m.order); !r) return r;
    } else if (m.func.kind == AK::First) {
      if (auto r = require(need, "query.aggregate.ordered_first",
                           aggregate_flag(&cap::AggregateCapabilities::ordered_first));
          !r) {
        return r;
      }
      if (auto r = sort_keys(need, row, m.order); !r) return r;
    }
    if (auto r = agg_func(need, row, m.func, m.arg, m.collation); !r) return r;
    if (m.arg) {
      if (auto r = expr(need, row, *m.arg); !r) return r;
    }
  }
  return {};
}

// Partition keys follow the same rules as group keys. An aggregate used as a window function needs
// the aggregate capability as well, and is checked without a collation.
Check Analyzer::window(const node::Window& w, const caps::Need& need, const ir::source::RowType& row) {
  if (auto r = require(need, "query.window", query_flag(&cap::QueryCapabilities::window)); !r) return r;
  for (const auto& k : w.partition) {
    if (auto r = group_key(need, row, k.expr, k.collation); !r) return r;
  }
  if (auto r = sort_keys(need, row, w.order); !r) return r;
  for (const auto& f : w.functions) {
    if (f.func.kind == ir::plan::WindowFunc::Kind::Aggregate) {
      if (auto r = require(need, "query.aggregate", has_aggregate); !r) return r;
      if (auto r = agg_func(need, row, f.func.aggregate, f.arg, std::nullopt); !r) return r;
    }
    if (f.arg) {
      if (auto r = expr(need, row, *f.arg); !r) return r;
    }
  }
  return {};
}

namespace {

// The expanded side read in one statement with its parents: from the top an
// optional count-only Aggregate or Page, then Sort, then Count, then any
// Filters, Projects and Expands down to a Scan.
bool correlated_shape_ok(const ir::plan::Plan& plan, PlanId child, bool nested_pages) {
  // Records how far down the allowed order the walk has come: 2 after a Page, 3 after a Sort, 4
  // after a Filter, Count or Aggregate. Page, Sort, Filter, Scan goes 2, 3, 4 and passes. Sort,
  // Page, Scan reaches 3 and fails at the Page, which needs 0. Project and Expand leave the stage
  // alone.
  int stage = 0;
  bool passed_expand = false;
  PlanId id = child;
  for (;;) {
    const ir::plan::PlanNode& n = plan.node(id);
    switch (n.kind_of()) {
      case NK::Filter: stage = 4; break;
      case NK::Project: break;
      case NK::Expand: passed_expand = true; break;
      case NK::Page:
        // A keyset page is refused at any depth. Below an Expand, an offset page also needs
        // nested_pages.
        if (n.get<node::Page>()->window.kind != ir::plan::PageWindow::Kind::Offset || stage != 0 ||
            (passed_expand && !nested_pages)) {
          return false;
        }
        stage = 2;
        break;
      case NK::Sort:
        if (stage >= 3) return false;
        stage = 3;
        break;
      case NK::Count:
        if (stage >= 4) return false;
        stage = 4;
        break;
      case NK::Aggregate: {
        const auto* a = n.get<node::Aggregate>();
        // Accepted as the topmost node alone, without keys and with bare counts. Stage 4 then
        // rules out a Page, Sort or Count beneath it.
        if (id != child || !a->keys.empty()) return false;
        for (const auto& m : a->measures) {
          if (m.func.kind != ir::plan::AggFunc::Kind::Count || m.arg || m.filter || m.distinct) return false;
        }
        stage = 4;
        break;
      }
      case NK::Scan: return true;
      default: return false;
    }
    // Follows the first child, so a kind added to the switch above must have one or end the walk
    // itself.
    id = n.children().front();
  }
}

// The expanded side read laterally with its parents: any chain of Filters,
// Projects, Expands, Aggregates, Windows, Sorts, Pages and Counts down to a Scan.
bool expand_shape_ok(const ir::plan::Plan& plan, PlanId child) {
  // Order and repetition are free here: Sort, Page, Scan passes although correlated_shape_ok
  // refuses it. A Join or Union anywhere in the chain fails.
  for (PlanId id = child;;) {
    const ir::plan::PlanNode& n = plan.node(id);
    switch (n.kind_of()) {
      case NK::Scan: return true;
      case NK::Filter:
      case NK::Project:
      case NK::Expand:
      case NK::Aggregate:
      case NK::Window:
      case NK::Sort:
      case NK::Page:
      case NK::Count: id = n.children().front(); break;
      default: return false;
    }
  }
}

}  // namespace

Check Analyzer::expand(const node::Expand& e, const caps::Need& need) {
  if (auto r = require(need, "relationships.expand",
                       [](const cap::Capabilities& c) { return c.relationships && c.relationships->expand; });
      !r) {
    return r;
  }
  // all_of is true for an empty list, so the test for an empty need below is required; it also
  // protects the read of the first pair. If one source lacks the single-statement read, the shape
  // of the sub-plan is not tested at all.
  const bool one_statement = std::all_of(need.pairs().begin(), need.pairs().end(), [](const caps::Need::Pair& p) {
    return p.second->statement && p.second->statement->nested_read_in_one_statement;
  });
  if (one_statement && !need.empty()) {
    const auto every = [&](auto&& declares) {
      return std::all_of(need.pairs().begin(), need.pairs().end(),
                         [&](const caps::Need::Pair& p) { return declares(*p.second); });
    };
    const bool lateral = every([](const cap::Capabilities& c) { return c.relationships && c.relationships->lateral; });
    const bool nested_pages =
        every([](const cap::Capabilities& c) { return c.statement && c.statement->nested_pages; });
    // Lateral support must come from each source, as one statement spans them; if one lacks it,
    // the stricter shape applies to the whole sub-plan.
    const bool ok = lateral ? expand_shape_ok(plan_, e.inner) : correlated_shape_ok(plan_, e.inner, nested_pages);
    if (!ok) return missing("statement.nested_read_in_one_statement (sub-plan shape)", *need.pairs().front().first);
  }
  // The target can be absent from the need, and it may declare no nested_lookup; in both cases
  // there is no limit on keys. When declared, the lookup must serve the navigation's keys.
  const auto* target = need.of(e.nav->target);
  if (target != nullptr && target->statement && target->statement->nested_lookup &&
      !target->statement->nested_lookup->serves(e.nav->keys)) {
    return missing("statement.nested_lookup (the navigation's keys are not indexed)", e.nav->target);
  }
  return {};
}

Check Analyzer::traverse(const node::Traverse& t, const caps::Need& need, const ir::source::RowType& row) {
  if (auto r = require(need, "query.traverse", query_flag(&cap::QueryCapabilities::traverse)); !r) return r;
  const ir::source::Column* key = row.get(t.spec->key.view());
  // Stays empty when the key column is not found, has no ordinary type or is of kind Null. The
  // string-only collation checks are then skipped.
  std::optional<ir::types::Type> key_type;
  if (key != nullptr && key->type.is_type() && key->type.kind != ir::source::ColumnType::Kind::Null) {
    key_type = key->type.type;
  }
  const bool string_key = key_type && key_type->kind == ir::types::Type::Kind::Scalar &&
                          key_type->scalar.kind == ir::types::ScalarType::Kind::String;
  const auto collation = t.spec->collation.value_or(ir::collation::Collation::codepoint());
  if (auto r = need.ty(key_type, cap::TypeUse::Equality); !r) return r;
  if (string_key) {
    if (auto r = need.collation(collation, cap::ComparisonKind::Equality); !r) return r;
  }
  if (t.root) {
    if (auto r = expr(need, row, *t.root, true); !r) return r;
  }
  // A rank asks for more than the walk itself: siblings must be sortable by their own keys, and
  // the traversal key must be ordered too, not just compared for equality. A string key therefore
  // passes two collation checks, Equality above and Sort here.
  if (t.spec->rank) {
    if (auto r = require(need, "query.traverse_order", query_flag(&cap::QueryCapabilities::traverse_order)); !r) {
      return r;
    }
    if (auto r = require(need, "query.sort", [](const cap::Capabilities& c) { return c.query && c.query->sort; }); !r) {
      return r;
    }
    if (auto r = sort_keys(need, row, t.spec->rank->siblings); !r) return r;
    if (auto r = need.ty(key_type, cap::TypeUse::Ordering); !r) return r;
    if (string_key) return need.collation(collation, cap::ComparisonKind::Sort);
  }
  return {};
}

}  // namespace velid_webdata_planner::analyze::internal
