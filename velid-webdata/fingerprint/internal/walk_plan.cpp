// The encoding of each plan node kind.
#include <string>

#include "velid-webdata/fingerprint/internal/nb.h"
#include "velid-webdata/fingerprint/internal/walk.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_fingerprint::internal {

namespace {

namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;

// Fingerprint of the single token "none", folded in where an optional child is absent. The child's
// place is filled either way, so a measure with only an argument and one with only a filter keep
// their children in different positions and stay apart.
NodeFingerprint none() {
  Acc a;
  tok(a, "none");
  return finish(a);
}

}  // namespace

// Builds one fingerprint over the measures and one over the group keys, then folds both, and the
// input's, into the "aggregate" node. Measures and groups are each finished and checked before the
// next part starts, so the first failing part decides the error and nothing after it is visited.
Result Walk::aggregate(const node::Aggregate& n) {
  // Measures are visited first, then group keys, then the input; the stream
  // still writes groups before measures.
  Node measures("measures");
  for (const auto& m : n.measures) {
    measures.visit([&]() -> Result {
      // The ordering is encoded first but folded in last, after argument and filter. If it fails,
      // its error is returned before the "measure" node exists; otherwise the last visit below
      // only hands over the finished result.
      Node order("order");
      order.append([&] { return sort_keys(order.acc, m.order); });
      const Result ordered = order.done();
      if (!ordered) return ordered;
      Node measure("measure");
      tok(measure.acc, m.name.view());
      agg(measure.acc, m.func);
      tok(measure.acc, m.distinct ? "distinct" : "all");
      coll(measure.acc, m.collation);
      measure.visit([&] { return m.arg ? expr(*m.arg) : Result(none()); });
      measure.visit([&] { return m.filter ? expr(*m.filter) : Result(none()); });
      measure.visit([&] { return Result(*ordered); });
      return measure.done();
    });
  }
  const Result measured = measures.done();
  if (!measured) return measured;
  Node groups("groups");
  for (const auto& k : n.keys) {
    groups.visit([&] { return keyed(k.name.view(), k.collation, k.expr); });
  }
  const Result grouped = groups.done();
  if (!grouped) return grouped;
  Node out("aggregate");
  out.visit([&] { return Result(*grouped); });
  out.visit([&] { return Result(*measured); });
  out.visit([&] { return plan(n.input); });
  return out.done();
}

// Partition keys and functions are lists of varying length, so each list stands between `open` and
// `close`; without them the end of a list could read as the start of what follows. A partition key
// enters with its collation and expression only.
Result Walk::window(const node::Window& n) {
  Node out("window");
  open(out.acc);
  for (const auto& k : n.partition) {
    out.visit([&] {
      Node part("part");
      coll(part.acc, k.collation);
      part.visit([&] { return expr(k.expr); });
      return part.done();
    });
  }
  close(out.acc);
  // `sort_keys` writes straight into this node's accumulator instead of returning a fingerprint,
  // hence `append` and not `visit`. A failure halfway leaves a partial stream that is never
  // hashed, because `done` returns the stored error first.
  out.append([&] { return sort_keys(out.acc, n.order); });
  open(out.acc);
  for (const auto& f : n.functions) {
    out.visit([&] {
      Node fn("fn");
      tok(fn.acc, f.name.view());
      // An aggregate used as a window function goes through `agg`, the writer that measures use
      // too; the other kinds enter as their debug text.
      if (f.func.kind == ir::plan::WindowFunc::Kind::Aggregate) {
        agg(fn.acc, f.func.aggregate);
      } else {
        dbg(fn.acc, f.func.debug_string());
      }
      fn.visit([&] { return f.arg ? expr(*f.arg) : Result(none()); });
      return fn.done();
    });
  }
  close(out.acc);
  out.visit([&] { return plan(n.input); });
  return out.done();
}

// What is searched for stays out of the token stream, where "?string" marks its place, and becomes
// the node's word instead. Two text searches that differ only in the query text therefore write
// the same tokens, while the syntax, the fields and their order do count.
Result Walk::search(const node::Search& n) {
  Node out("search");
  tok(out.acc, n.score.view());
  const ir::plan::SearchQuery& q = *n.query;
  if (q.kind == ir::plan::SearchQuery::Kind::Text) {
    tok(out.acc, "text");
    dbg(out.acc, q.syntax == ir::plan::SearchSyntax::Boolean ? "Boolean" : "Plain");
    open(out.acc);
    for (const auto& f : q.fields) tok(out.acc, f.view());
    close(out.acc);
    tok(out.acc, "?string");
    // This assigns the word and does not fold into it, so it has to come before the input is
    // visited: done later, it would overwrite what the input contributed.
    out.acc.word = XXH3_64bits(q.query.view().data(), q.query.view().size());
  } else {
    // Indexed by the numeric value of the metric, so the names must stand in the order of the
    // enumerators, and a new metric needs its entry at the matching position.
    constexpr std::string_view metrics[] = {"Cosine", "DotProduct", "Euclidean"};
    tok(out.acc, "vector");
    tok(out.acc, q.field.view());
    dbg(out.acc, metrics[static_cast<int>(q.metric)]);
    tok(out.acc, "?string");
    // The vector is hashed as text in an accumulator of its own, each component followed by a
    // space: 1.0 and 0.5 are written as "1.0", space, "0.5", space. The spaces keep neighbouring
    // numbers from running together. Only the digest of this text leaves the block.
    Acc components;
    for (const float c : q.vector) {
      components.write_str(float_text(c));
      components.write_char(U' ');
    }
    out.acc.word = components.digest();
  }
  out.visit([&] { return plan(n.input); });
  return out.done();
}

// Optional parts leave a mark when absent: "-" for the distance and the start flag, the `none`
// fingerprint for root and rank. Later parts thus keep their positions whichever options are set.
// The hierarchy is visited before the start plan, so its error wins when both fail.
Result Walk::traverse(const node::Traverse& n) {
  const ir::plan::TraverseSpec& spec = *n.spec;
  Node out("traverse");
  dbg(out.acc, spec.direction == ir::plan::TraverseDirection::Up ? "Up" : "Down");
  tok(out.acc, spec.start_key.view());
  tok(out.acc, spec.key.view());
  tok(out.acc, spec.parent.view());
  coll(out.acc, spec.collation);
  if (spec.max_distance) {
    num(out.acc, *spec.max_distance);
  } else {
    tok(out.acc, "-");
  }
  tok(out.acc, spec.keep_start ? "keep" : "-");
  tok(out.acc, spec.output.view());
  out.visit([&] { return n.root ? expr(*n.root) : Result(none()); });
  // The return type is spelled out because the two returns differ: `none` gives a bare fingerprint
  // and `done` a Result, from which the compiler could not deduce one type.
  out.visit([&]() -> Result {
    if (!spec.rank) return none();
    Node rank("rank");
    dbg(rank.acc, spec.rank->order == ir::plan::TreeOrder::Pre ? "Pre" : "Post");
    tok(rank.acc, spec.rank->name.view());
    rank.append([&] { return sort_keys(rank.acc, spec.rank->siblings); });
    return rank.done();
  });
  out.visit([&] { return plan(n.hierarchy); });
  out.visit([&] { return plan(n.start); });
  return out.done();
}

// Each rule becomes a child node of its own, so its parameters, which vary in number, cannot run
// into the next rule. Rules count in the order given.
Result Walk::check(const node::Check& n) {
  Node out("check");
  for (const auto& rule : n.rules) {
    out.visit([&] {
      Node r("rule");
      tok(r.acc, rule.name.view());
      tok(r.acc, rule.code.view());
      dbg(r.acc, ir::plan::debug_name(rule.kind));
      tok(r.acc, rule.target ? rule.target->view() : "-");
      // The quote token tells a message from its absence: the message "-" is written as "'" then
      // "-", no message as "-" alone.
      if (rule.message) {
        tok(r.acc, "'");
        tok(r.acc, rule.message->view());
      } else {
        tok(r.acc, "-");
      }
      r.visit([&] { return expr(rule.when); });
      r.append([&] { return named(r.acc, rule.params); });
      return r.done();
    });
  }
  if (n.row) {
    out.visit([&] { return expr(*n.row); });
  } else {
    tok(out.acc, "-");
  }
  out.visit([&] { return plan(n.input); });
  return out.done();
}

// The operations are bracketed, while dependencies and atomic groups need no brackets since each
// opens with a word of its own. A dependency with op 2 and after 0 is written as "dep", 2, 0 and
// then its bindings in pairs of parameter and field.
Result Walk::batch(const node::Batch& n) {
  Node out("batch");
  dbg(out.acc, ir::plan::debug_name(n.on_error));
  open(out.acc);
  for (const PlanId op : n.ops) out.visit([&] { return plan(op); });
  close(out.acc);
  for (const auto& d : n.dependencies) {
    tok(out.acc, "dep");
    num(out.acc, d.op);
    num(out.acc, d.after);
    for (const auto& b : d.bindings) {
      disp(out.acc, ir::id::to_string(b.param));
      disp(out.acc, b.field.view());
    }
  }
  for (const auto& group : n.atomic) {
    tok(out.acc, "atomic");
    for (const std::uint32_t i : group) num(out.acc, i);
  }
  return out.done();
}

// The node's ExpandId is not written, so two expands that differ only in it encode alike. The
// navigation enters with target, cardinality and key pairs besides its name.
Result Walk::expand(const node::Expand& x) {
  const ir::source::NavRef& nav = *x.nav;
  Node out("expand");
  tok(out.acc, x.name.view());
  tok(out.acc, nav.name.view());
  disp(out.acc, ir::source::to_string(nav.target));
  dbg(out.acc, ir::source::debug_name(nav.cardinality));
  open(out.acc);
  for (const auto& pair : nav.keys) key_pair(out.acc, pair);
  close(out.acc);
  out.visit([&] { return plan(x.inner); });
  out.visit([&] { return plan(x.outer); });
  return out.done();
}

// The first token names the kind of window, as the two kinds write different parts.
Result Walk::page(const node::Page& x) {
  const ir::plan::PageWindow& w = x.window;
  Node out("page");
  if (w.kind == ir::plan::PageWindow::Kind::Offset) {
    tok(out.acc, "offset");
    out.visit([&] { return expr(w.skip); });
    // Having no limit is part of the shape: "all" takes the place of the limit's expression.
    if (w.take) {
      out.visit([&] { return expr(*w.take); });
    } else {
      tok(out.acc, "all");
    }
  } else {
    tok(out.acc, "token");
    // An empty `after` list still writes its two brackets and so differs from "start", which
    // stands for no list.
    if (w.after) {
      open(out.acc);
      for (const ExprId v : *w.after) out.visit([&] { return expr(v); });
      close(out.acc);
    } else {
      tok(out.acc, "start");
    }
    out.visit([&] { return expr(w.keyset_take); });
  }
  out.visit([&] { return plan(x.input); });
  return out.done();
}

Result Walk::insert(const node::Insert& x) {
  Node out("insert");
  disp(out.acc, ir::source::to_string(x.target));
  dbg(out.acc, ir::plan::debug_name(x.returning));
  out.visit([&] { return plan(x.input); });
  open(out.acc);
  // A nested insert enters with the row it belongs to, the navigation's name alone and its plan.
  // The same nested plan under another parent row encodes differently.
  for (const auto& nested : x.nested) {
    out.visit([&] {
      Node ni("nested");
      disp(ni.acc, std::to_string(nested.parent_row));
      tok(ni.acc, nested.nav.name.view());
      ni.visit([&] { return plan(nested.plan); });
      return ni.done();
    });
  }
  close(out.acc);
  return out.done();
}

Result Walk::update(const node::Update& x) {
  Node out("update");
  disp(out.acc, ir::source::to_string(x.target));
  dbg(out.acc, ir::plan::debug_name(x.returning));
  out.visit([&] { return selector(x.selector); });
  out.append([&] { return named(out.acc, x.set); });
  open(out.acc);
  // The amount is written as text among the tokens, unlike a literal in an expression, whose value
  // is left out: adding 1 and adding 2 give different encodings. The node has no children and so
  // no error of its own; `visit` merely skips it after an earlier one.
  for (const auto& inc : x.increments) {
    Node i("increment");
    tok(i.acc, inc.field.view());
    disp(i.acc, std::to_string(inc.by));
    out.visit([&] { return i.done(); });
  }
  close(out.acc);
  out.visit([&] { return precondition(x.precondition); });
  return out.done();
}

Result Walk::invoke(const node::Invoke& x) {
  Node out("invoke");
  tok(out.acc, x.action.name.view());
  if (x.action.target) {
    disp(out.acc, ir::source::to_string(*x.action.target));
  } else {
    tok(out.acc, "-");
  }
  cols(out.acc, x.columns);
  out.append([&] { return named(out.acc, x.params); });
  out.visit([&] { return x.input ? plan(*x.input) : Result(none()); });
  return out.done();
}

// Dispatches on the node kind, with the longer encodings in methods of their own. `id` must belong
// to the plan, as nothing here checks it; input plans are visited through `plan`, which applies
// its checks to them.
Result Walk::plan_inner(PlanId id) {
  const ir::plan::PlanNode& pn = plan_.node(id);
  return std::visit(
      [&](const auto& x) -> Result {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, node::Scan>) {
          Node out("scan");
          disp(out.acc, ir::source::to_string(x.source));
          return out.done();
        } else if constexpr (std::is_same_v<T, node::Native>) {
          Node out("native");
          disp(out.acc, ir::source::to_string(x.native));
          cols(out.acc, x.columns);
          out.append([&] { return named(out.acc, x.params); });
          return out.done();
        } else if constexpr (std::is_same_v<T, node::Values>) {
          Node out("values");
          cols(out.acc, x.columns);
          // Brackets around each row keep the row boundaries: two rows of one cell and one row of
          // two cells give different streams.
          for (const auto& row : x.rows) {
            open(out.acc);
            for (const ExprId cell : row) out.visit([&] { return expr(cell); });
            close(out.acc);
          }
          return out.done();
        } else if constexpr (std::is_same_v<T, node::Input>) {
          Node out("input");
          disp(out.acc, ir::plan::to_string(x.id));
          cols(out.acc, x.columns);
          return out.done();
        } else if constexpr (std::is_same_v<T, node::Filter>) {
          Node out("filter");
          // The predicate is visited before the input, so its error is the one returned if both
          // would fail.
          out.visit([&] { return expr(x.predicate); });
          out.visit([&] { return plan(x.input); });
          return out.done();
        } else if constexpr (std::is_same_v<T, node::Project>) {
          Node out("project");
          out.append([&] { return named(out.acc, x.items); });
          out.visit([&] { return plan(x.input); });
          return out.done();
        } else if constexpr (std::is_same_v<T, node::Join>) {
          Node out("join");
          dbg(out.acc, ir::plan::debug_name(x.kind));
          tok(out.acc, x.left_name.view());
          tok(out.acc, x.right_name.view());
          out.visit([&] { return expr(x.on); });
          out.visit([&] { return plan(x.left); });
          out.visit([&] { return plan(x.right); });
          return out.done();
        } else if constexpr (std::is_same_v<T, node::Expand>) {
          return expand(x);
        } else if constexpr (std::is_same_v<T, node::Aggregate>) {
          return aggregate(x);
        } else if constexpr (std::is_same_v<T, node::Window>) {
          return window(x);
        } else if constexpr (std::is_same_v<T, node::Union>) {
          Node out("union");
          // Inputs are written in plan order and not sorted: swapping them changes the
          // fingerprint.
          open(out.acc);
          for (const PlanId input : x.inputs) out.visit([&] { return plan(input); });
          close(out.acc);
          return out.done();
        } else if constexpr (std::is_same_v<T, node::Search>) {
          return search(x);
        } else if constexpr (std::is_same_v<T, node::Sort>) {
          Node out("sort");
          out.append([&] { return sort_keys(out.acc, x.keys); });
          out.visit([&] { return plan(x.input); });
          return out.done();
        } else if constexpr (std::is_same_v<T, node::Page>) {
          return page(x);
        } else if constexpr (std::is_same_v<T, node::Count>) {
          Node out("count");
          dbg(out.acc, ir::plan::debug_name(x.mode));
          out.visit([&] { return plan(x.input); });
          return out.done();
        } else if constexpr (std::is_same_v<T, node::Traverse>) {
          return traverse(x);
        } else if constexpr (std::is_same_v<T, node::Insert>) {
          return insert(x);
        } else if constexpr (std::is_same_v<T, node::Update>) {
          return update(x);
        } else if constexpr (std::is_same_v<T, node::Delete>) {
          Node out("delete");
          disp(out.acc, ir::source::to_string(x.target));
          out.visit([&] { return selector(x.selector); });
          out.visit([&] { return precondition(x.precondition); });
          return out.done();
        } else if constexpr (std::is_same_v<T, node::Upsert>) {
          Node out("upsert");
          disp(out.acc, ir::source::to_string(x.target));
          open(out.acc);
          // Upsert keys carry no expression, so name and collation go straight into the stream and
          // nothing here can fail.
          for (const auto& k : x.key) {
            tok(out.acc, k.name.view());
            coll(out.acc, k.collation);
          }
          close(out.acc);
          dbg(out.acc, ir::plan::debug_name(x.returning));
          out.visit([&] { return plan(x.input); });
          return out.done();
        } else if constexpr (std::is_same_v<T, node::Invoke>) {
          return invoke(x);
        } else if constexpr (std::is_same_v<T, node::Check>) {
          return check(x);
        } else {
          // Makes a newly added node kind a compile error here instead of letting it be encoded as
          // a batch.
          static_assert(std::is_same_v<T, node::Batch>);
          return batch(x);
        }
      },
      pn.node);
}

}  // namespace velid_webdata_fingerprint::internal
