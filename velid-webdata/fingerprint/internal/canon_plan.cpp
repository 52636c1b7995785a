// The canonical forms of plan nodes and their sub-forms.
#include <string>
#include <utility>

#include "velid-webdata/fingerprint/internal/canon_walk.h"
#include "velid-webdata/fingerprint/internal/walk.h"
#include "velid-webdata/ir/source.h"

namespace velid_webdata_fingerprint::internal {

namespace {

namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;

// The numeric value of the metric is the index, so the names have to stand in the order of the
// enum, and a new metric needs its name added here.
std::string_view metric_name(ir::plan::VectorMetric m) {
  constexpr std::string_view kNames[] = {"Cosine", "DotProduct", "Euclidean"};
  return kNames[static_cast<int>(m)];
}

std::string window_func_text(const ir::plan::WindowFunc& f) {
  // An aggregate used as a window function gets the same text as it would in a measure, separator
  // included.
  if (f.kind == ir::plan::WindowFunc::Kind::Aggregate) return agg_text(f.aggregate);
  return f.debug_string();
}

// For op 2, after 0 and no bindings the text is dep2<0; each binding then adds a comma and its
// parameter=field pair.
std::string dependency_text(const ir::plan::Dependency& d) {
  std::string out = "dep" + std::to_string(d.op) + "<" + std::to_string(d.after);
  for (const auto& b : d.bindings) {
    out += ',';
    out += ir::id::to_string(b.param);
    out += '=';
    out += b.field.view();
  }
  return out;
}

// The group {0, 2} gives atomic[0,2]. The numbers keep their given order.
std::string atomic_text(const std::vector<std::uint32_t>& group) {
  std::string out = "atomic[";
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(group[i]);
  }
  out += ']';
  return out;
}

// The components in their shortest round-trip texts, joined by blanks.
std::string vector_text(const std::vector<float>& components) {
  std::vector<std::string> texts;
  texts.reserve(components.size());
  for (const float c : components) texts.push_back(float_text(c));
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += texts[i];
  }
  return out;
}

}  // namespace

// Writes a list of named expressions in the order given, so both a new name and a new order change
// the form. Nothing is returned: a failure stays in f and comes out when the caller finishes the
// form.
void CanonWalk::named(Form& f, const std::vector<ir::plan::NamedExpr>& items) {
  f.open_list();
  for (const auto& item : items) {
    f.item([&] {
      Form as("as");
      as.tok(item.name.view());
      as.item([&] { return expr(item.expr); });
      return std::move(as).done();
    });
  }
  f.close_list();
}

// The keys are not sorted, because an earlier key outranks a later one. Direction, placement of
// nulls and collation are written for each key, before its expression.
void CanonWalk::sort_keys(Form& f, const std::vector<ir::plan::SortKey>& keys) {
  f.open_list();
  for (const auto& k : keys) {
    f.item([&] {
      Form key("key");
      key.tok(ir::plan::debug_name(k.direction));
      key.tok(ir::plan::debug_name(k.nulls));
      key.tok(coll_text(k.collation));
      key.item([&] { return expr(k.expr); });
      return std::move(key).done();
    });
  }
  f.close_list();
}

// A sort-key list on its own, for the forms that build it before their other
// items.
EncResult CanonWalk::sort_key_list(const std::vector<ir::plan::SortKey>& keys) {
  // With an empty head, the text before the list is just a parenthesis and a blank. Trimming
  // touches the text alone; the parameters of the keys stay in the result.
  Form f("");
  sort_keys(f, keys);
  auto r = std::move(f).done();
  if (!r) return r;
  // Drop the "( " and ")" of the scratch form: what is left is "[ ... ]".
  r->text = r->text.substr(2, r->text.size() - 3);
  return r;
}

// The sort keys are built first but written last. If both a key and the argument fail, the error
// of the key is the one returned.
EncResult CanonWalk::measure(const ir::plan::Measure& m) {
  auto order = sort_key_list(m.order);
  if (!order) return order;
  Form f("measure");
  f.tok(m.name.view());
  f.tok(agg_text(m.func));
  f.tok(m.distinct ? "distinct" : "all");
  f.tok(coll_text(m.collation));
  // A missing argument or filter leaves a marker, so the item after it does not move up into its
  // place.
  f.item([&] { return opt(m.arg); });
  f.item([&] { return opt(m.filter); });
  f.item([&] { return std::move(order); });
  return std::move(f).done();
}

EncResult CanonWalk::selector(const ir::plan::Selector& s) {
  // A selector by expression and one by keys have different heads, so the two can never read
  // alike.
  if (s.kind == ir::plan::Selector::Kind::Expr) return unary("criteria", s.expr);
  Form f("key");
  f.open_list();
  // Each key carries its name and collation beside the expression, in the order given.
  for (const auto& k : s.keys) {
    f.item([&] {
      Form key("key");
      key.tok(k.name.view());
      key.tok(coll_text(k.collation));
      key.item([&] { return expr(k.expr); });
      return std::move(key).done();
    });
  }
  f.close_list();
  return std::move(f).done();
}

EncResult CanonWalk::precondition(const std::optional<ir::plan::Precondition>& p) {
  using K = ir::plan::Precondition::Kind;
  if (!p) return Enc{"(none)", {}};
  // An expected-value condition is an expression and may add parameters. The two tag conditions
  // below put their tags into the text instead, so other tags give another form.
  if (p->kind == K::If) return unary("expected", p->expr);
  Form f(p->kind == K::IfMatch ? "ifmatch" : "ifnonematch");
  f.tok(etag_text(p->etags));
  return std::move(f).done();
}

EncResult CanonWalk::rule(const ir::plan::CheckRule& r) {
  Form f("rule");
  f.tok(r.name.view());
  f.tok(r.code.view());
  f.tok(ir::plan::debug_name(r.kind));
  f.tok(r.target ? r.target->view() : std::string_view("-"));
  // The quote in front keeps a message apart from a missing one: the message "-" is written as
  // "'-", no message as "-".
  f.tok(r.message ? "'" + r.message->str() : std::string("-"));
  f.item([&] { return expr(r.when); });
  named(f, r.params);
  return std::move(f).done();
}

EncResult CanonWalk::aggregate(const node::Aggregate& n) {
  // The measures are built before the group keys, though written after them.
  std::vector<Enc> measures;
  measures.reserve(n.measures.size());
  // A measure that fails ends the method here, before any group key has been walked.
  for (const auto& m : n.measures) {
    auto e = measure(m);
    if (!e) return e;
    measures.push_back(std::move(*e));
  }
  Form f("aggregate");
  f.open_list();
  for (const auto& k : n.keys) {
    f.item([&] {
      Form key("key");
      key.tok(k.name.view());
      key.tok(coll_text(k.collation));
      key.item([&] { return expr(k.expr); });
      return std::move(key).done();
    });
  }
  f.close_list();
  // Measures get a list of their own after that of the keys. Both lists are written even when
  // empty, so a key can't be taken for a measure.
  f.children(std::move(measures));
  f.item([&] { return sub(n.input); });
  return std::move(f).done();
}

EncResult CanonWalk::window(const node::Window& n) {
  Form f("window");
  f.open_list();
  // A partition entry has only a collation and an expression, with no name, unlike the group keys
  // of an aggregate.
  for (const auto& k : n.partition) {
    f.item([&] {
      Form part("part");
      part.tok(coll_text(k.collation));
      part.item([&] { return expr(k.expr); });
      return std::move(part).done();
    });
  }
  f.close_list();
  // Partition, order and functions are three lists in a fixed sequence. An empty one is still
  // written, which keeps those after it in their places.
  sort_keys(f, n.order);
  f.open_list();
  for (const auto& w : n.functions) {
    f.item([&] {
      Form fn("fn");
      fn.tok(w.name.view());
      fn.tok(window_func_text(w.func));
      fn.item([&] { return opt(w.arg); });
      return std::move(fn).done();
    });
  }
  f.close_list();
  f.item([&] { return sub(n.input); });
  return std::move(f).done();
}

EncResult CanonWalk::expand(const node::Expand& n) {
  // The node must carry a navigation, as the pointer is followed without a test.
  const ir::source::NavRef& nav = *n.nav;
  Form f("expand");
  f.tok(n.name.view());
  f.tok(nav.name.view());
  f.tok(ir::source::to_string(nav.target));
  f.tok(ir::source::debug_name(nav.cardinality));
  // The key pairs are joined into one token, so their number and order are part of the text.
  // Swapping two pairs changes the form.
  std::string keys;
  for (std::size_t i = 0; i < nav.keys.size(); ++i) {
    if (i > 0) keys += ',';
    keys += key_pair_text(nav.keys[i]);
  }
  f.tok(keys);
  f.item([&] { return sub(n.inner); });
  f.item([&] { return sub(n.outer); });
  return std::move(f).done();
}

EncResult CanonWalk::search(const node::Search& n) {
  const ir::plan::SearchQuery& q = *n.query;
  Form f("search");
  f.tok(n.score.view());
  if (q.kind == ir::plan::SearchQuery::Kind::Vector) {
    f.tok("vector");
    f.tok(q.field.view());
    f.tok(metric_name(q.metric));
    // The vector becomes a string parameter, so searches that differ only in its components share
    // a text. It has no site, because the value sits in the query and not in a literal expression.
    f.param(ir::value::Value::string(vector_text(q.vector)), std::nullopt);
  } else {
    f.tok("text");
    f.tok(q.syntax == ir::plan::SearchSyntax::Boolean ? "Boolean" : "Plain");
    std::string fields;
    // The fields searched stay in the text, in their given order, while the words searched for
    // become a parameter below.
    for (std::size_t i = 0; i < q.fields.size(); ++i) {
      if (i > 0) fields += ',';
      fields += q.fields[i].view();
    }
    f.tok(fields);
    f.param(ir::value::Value::string(q.query), std::nullopt);
  }
  f.item([&] { return sub(n.input); });
  return std::move(f).done();
}

EncResult CanonWalk::page(const node::Page& n) {
  const ir::plan::PageWindow& w = n.window;
  Form f("page");
  if (w.kind == ir::plan::PageWindow::Kind::Offset) {
    f.tok("offset");
    f.item([&] { return expr(w.skip); });
    // Without a limit the word "all" takes the place of the expression, so a missing take differs
    // from any take that is given.
    if (w.take) {
      f.item([&] { return expr(*w.take); });
    } else {
      f.tok("all");
    }
  } else {
    f.tok("token");
    // A key list that is present but empty is written as an empty list, which is not the same as
    // "start", the mark for no list at all.
    if (w.after) {
      f.open_list();
      for (const ExprId v : *w.after) f.item([&] { return expr(v); });
      f.close_list();
    } else {
      f.tok("start");
    }
    f.item([&] { return expr(w.keyset_take); });
  }
  // Both kinds of window end with the input, after their own items.
  f.item([&] { return sub(n.input); });
  return std::move(f).done();
}

EncResult CanonWalk::traverse(const node::Traverse& n) {
  const ir::plan::TraverseSpec& spec = *n.spec;
  Form f("traverse");
  f.tok(spec.direction == ir::plan::TraverseDirection::Up ? "Up" : "Down");
  f.tok(spec.start_key.view());
  f.tok(spec.key.view());
  f.tok(spec.parent.view());
  f.tok(coll_text(spec.collation));
  // The options have fixed places, and "-" fills the place of one that is not set. Without it, the
  // tokens after a missing limit would move up by one.
  f.tok(spec.max_distance ? std::to_string(*spec.max_distance) : std::string("-"));
  f.tok(spec.keep_start ? "keep" : "-");
  f.tok(spec.output.view());
  f.item([&] { return opt(n.root); });
  // The return type is spelled out because the two returns differ in type: a plain encoding for no
  // rank, and the result of a finished form otherwise.
  f.item([&]() -> EncResult {
    if (!spec.rank) return Enc{"(none)", {}};
    Form rank("rank");
    rank.tok(spec.rank->order == ir::plan::TreeOrder::Pre ? "Pre" : "Post");
    rank.tok(spec.rank->name.view());
    sort_keys(rank, spec.rank->siblings);
    return std::move(rank).done();
  });
  // Hierarchy and start are both plans, told apart only by their order here.
  f.item([&] { return sub(n.hierarchy); });
  f.item([&] { return sub(n.start); });
  return std::move(f).done();
}

EncResult CanonWalk::insert(const node::Insert& n) {
  Form f("insert");
  f.tok(ir::source::to_string(n.target));
  f.tok(ir::plan::debug_name(n.returning));
  f.item([&] { return sub(n.input); });
  f.open_list();
  // Each nested insert is written with the number of its parent row and the name of its
  // navigation, so moving it to another row changes the form. The list keeps the given order.
  for (const auto& nested : n.nested) {
    f.item([&] {
      Form ni("nested");
      ni.tok(std::to_string(nested.parent_row));
      ni.tok(nested.nav.name.view());
      ni.item([&] { return sub(nested.plan); });
      return std::move(ni).done();
    });
  }
  f.close_list();
  return std::move(f).done();
}

EncResult CanonWalk::update(const node::Update& n) {
  Form f("update");
  f.tok(ir::source::to_string(n.target));
  f.tok(ir::plan::debug_name(n.returning));
  f.item([&] { return selector(n.selector); });
  // Assignments and increments go into separate lists, so setting a field to 1 and raising it by 1
  // differ.
  named(f, n.set);
  f.open_list();
  for (const auto& inc : n.increments) {
    Form i("increment");
    i.tok(inc.field.view());
    // The amount is written into the text and not as a parameter: raising a field by 1 and raising
    // it by 2 are different forms.
    i.tok(std::to_string(inc.by));
    f.item([&] { return std::move(i).done(); });
  }
  f.close_list();
  f.item([&] { return precondition(n.precondition); });
  return std::move(f).done();
}

EncResult CanonWalk::invoke(const node::Invoke& n) {
  // The input is built first, though written last.
  EncResult input = n.input ? sub(*n.input) : EncResult(Enc{"(none)", {}});
  // A failing input returns here, so its error comes before any from the parameters.
  if (!input) return input;
  Form f("invoke");
  f.tok(n.action.name.view());
  f.tok(n.action.target ? ir::source::to_string(*n.action.target) : std::string("-"));
  f.tok(cols_text(n.columns));
  named(f, n.params);
  // Only hands over the input built at the top, so that it stands after the parameters.
  f.item([&] { return std::move(input); });
  return std::move(f).done();
}

EncResult CanonWalk::check(const node::Check& n) {
  Form f("check");
  // The rules keep their order and stand directly in the form, without a list around them. Each
  // one has its own "rule" head, which shows where the rules end.
  for (const auto& r : n.rules) f.item([&] { return rule(r); });
  if (n.row) {
    f.item([&] { return expr(*n.row); });
  } else {
    // The mark keeps the input in its place when there is no row expression.
    f.tok("-");
  }
  f.item([&] { return sub(n.input); });
  return std::move(f).done();
}

EncResult CanonWalk::batch(const node::Batch& n) {
  Form f("batch");
  f.tok(ir::plan::debug_name(n.on_error));
  f.open_list();
  // The member plans are written in full and in the given order, with no sorting and no removal of
  // repeats.
  for (const PlanId member : n.ops) f.item([&] { return sub(member); });
  f.close_list();
  // Dependencies and atomic groups follow the closed list as tokens. Their opening words, dep and
  // atomic, tell them apart.
  for (const auto& d : n.dependencies) f.tok(dependency_text(d));
  for (const auto& group : n.atomic) f.tok(atomic_text(group));
  return std::move(f).done();
}

EncResult CanonWalk::plan_inner(PlanId id) {
  const ir::plan::PlanNode& pn = plan().node(id);
  // Short forms are built in place, longer ones in a method of their own. Input plans go through
  // sub. The assertion in the last branch makes a new node kind fail to build until it is handled.
  return std::visit(
      [&](const auto& x) -> EncResult {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, node::Scan>) {
          Form f("scan");
          f.tok(ir::source::to_string(x.source));
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, node::Native>) {
          Form f("native");
          f.tok(ir::source::to_string(x.native));
          f.tok(cols_text(x.columns));
          // Columns are one token and parameters a list of named expressions, so values inside the
          // parameters can still become parameters of the form.
          named(f, x.params);
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, node::Values>) {
          Form f("values");
          f.tok(cols_text(x.columns));
          for (const auto& row : x.rows) {
            // Each row is a list of its own, so two rows of one cell differ from one row of two
            // cells.
            f.open_list();
            for (const ExprId cell : row) f.item([&] { return expr(cell); });
            f.close_list();
          }
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, node::Input>) {
          Form f("input");
          f.tok(ir::plan::to_string(x.id));
          f.tok(cols_text(x.columns));
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, node::Filter>) {
          Form f("filter");
          f.item([&] { return expr(x.predicate); });
          f.item([&] { return sub(x.input); });
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, node::Project>) {
          Form f("project");
          named(f, x.items);
          f.item([&] { return sub(x.input); });
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, node::Join>) {
          Form f("join");
          f.tok(ir::plan::debug_name(x.kind));
          f.tok(x.left_name.view());
          f.tok(x.right_name.view());
          // The two sides are never swapped, whatever the kind of join, so exchanging left and
          // right gives another form.
          f.item([&] { return expr(x.on); });
          f.item([&] { return sub(x.left); });
          f.item([&] { return sub(x.right); });
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, node::Expand>) {
          return expand(x);
        } else if constexpr (std::is_same_v<T, node::Aggregate>) {
          return aggregate(x);
        } else if constexpr (std::is_same_v<T, node::Window>) {
          return window(x);
        } else if constexpr (std::is_same_v<T, node::Union>) {
          Form f("union");
          f.open_list();
          // Inputs keep their order and their repeats, unlike the operands of "and" and "or", so a
          // union of A and B differs from one of B and A.
          for (const PlanId input : x.inputs) f.item([&] { return sub(input); });
          f.close_list();
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, node::Search>) {
          return search(x);
        } else if constexpr (std::is_same_v<T, node::Sort>) {
          Form f("sort");
          // The keys stand before the input. The same order of keys over another plan therefore
          // shares the start of the text.
          sort_keys(f, x.keys);
          f.item([&] { return sub(x.input); });
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, node::Page>) {
          return page(x);
        } else if constexpr (std::is_same_v<T, node::Count>) {
          Form f("count");
          f.tok(ir::plan::debug_name(x.mode));
          f.item([&] { return sub(x.input); });
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, node::Traverse>) {
          return traverse(x);
        } else if constexpr (std::is_same_v<T, node::Insert>) {
          return insert(x);
        } else if constexpr (std::is_same_v<T, node::Update>) {
          return update(x);
        } else if constexpr (std::is_same_v<T, node::Delete>) {
          Form f("delete");
          f.tok(ir::source::to_string(x.target));
          // The selector comes before the precondition, as in an update, and a missing
          // precondition still leaves its marker.
          f.item([&] { return selector(x.selector); });
          f.item([&] { return precondition(x.precondition); });
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, node::Upsert>) {
          Form f("upsert");
          f.tok(ir::source::to_string(x.target));
          std::string keys;
          // The key columns become one token in their given order, each with its collation right
          // after the name when it has one.
          for (std::size_t i = 0; i < x.key.size(); ++i) {
            if (i > 0) keys += ',';
            keys += x.key[i].name.view();
            if (x.key[i].collation) keys += ir::collation::to_string(*x.key[i].collation);
          }
          f.tok(keys);
          f.tok(ir::plan::debug_name(x.returning));
          f.item([&] { return sub(x.input); });
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, node::Invoke>) {
          return invoke(x);
        } else if constexpr (std::is_same_v<T, node::Check>) {
          return check(x);
        } else {
          // A batch is the only kind left at this point.
          static_assert(std::is_same_v<T, node::Batch>);
          return batch(x);
        }
      },
      pn.node);
}

}  // namespace velid_webdata_fingerprint::internal
