// The last step of every read of entities: the columns the response needs,
// the projection onto them, one Expand per $expand item (and one more per
// count that the related rows cannot give), and the `Shape` describing it.
#include <algorithm>
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/rewrite/include.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::lower {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
namespace node = ir::plan::node;
namespace include = velid_webdata_rewrite::include;
using error::ODataError;

namespace {

// Names point into the set, the parsed $select, the token list or the
// cursor, all of which outlive the choice of columns.
using Names = std::vector<std::string_view>;

// Keeps the order of first appearance, so "id,name,id" gives id, name. The second list lets a name
// already visible stay out of the hidden ones.
void append_unique(Names& to, const Names& other, std::string_view name) {
  if (std::find(to.begin(), to.end(), name) != to.end()) return;
  if (std::find(other.begin(), other.end(), name) != other.end()) return;
  to.push_back(name);
}

// The description of a column: the set's own property, or what the catalog
// gives for a token column that is not one.
std::optional<Property> column_of(const EntitySet& set, std::string_view name) {
  if (const Property* p = set.prop(name)) return *p;
  return set.token_property(name);
}

// A $select of plain names ("kind,id,label") is its items as written: the
// parser would decode, trim and split it to the same names. Anything else
// (escapes, spaces, "*", paths, "$" names, empty items) is parsed.
bool plain_select(std::string_view text) {
  // An empty text or an empty item is left to the parser, so there is a single place that decides
  // what such a $select means.
  if (text.empty() || text.front() == ',' || text.back() == ',' || text.find(",,") != std::string_view::npos) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ',';
  });
}

// The pointers are borrowed from the query, the set and the catalog, so an item is good only while
// those stay in place.
struct Item {
  const query::ExpandItem* item;
  const cat::entity_set::Navigation* nav;
  const EntitySet* target;
};

struct Columns {
  // Visible columns come first, then auxiliary ones, then flags. The shape records some columns by
  // position here, so later additions must go at the end.
  std::vector<ShapeCol> cols;
  std::vector<Item> expands;
  Shape shape;
  // Set only by a $select without "*"; it calls for a projection.
  bool selected = false;
  // Also set for rows of an apply that have no $select: their columns are then listed by name
  // although no projection is needed.
  bool is_explicit = false;
};

// A secured read's flag column after the others for each visible field the
// row policy may hide, recorded with its position.
void add_hidden_flags(const Lowerer& l, const EntitySet& set, std::vector<ShapeCol>& cols, Shape& shape) {
  const auto hideable = velid_webdata_rewrite::policy::hideable(l.catalog, set.source_ref());
  // The count is fixed before the loop because the loop appends to the same vector; the flags it
  // adds must not be examined themselves.
  const std::size_t n = cols.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!cols[i].visible || std::find(hideable.begin(), hideable.end(), cols[i].prop.name) == hideable.end()) continue;
    // The size before the push is the position the flag will take. With three columns of which the
    // second may be hidden, its flag is recorded at 3.
    shape.hidden_flags.emplace_back(cols[i].prop.name, cols.size());
    cols.push_back({Property::make(velid_webdata_rewrite::policy::hidden_flag(cols[i].prop.name.view()),
                                   EdmType::of(EdmType::Kind::Boolean)),
                    false});
  }
}

// Steps before anything is added to the plan: the visible and auxiliary
// columns, the flag columns of a secured read, and the expansion list.
Result<Columns> choose_columns(const Lowerer& l, const EntitySet& set, const query::Query& q, std::uint16_t depth,
                               bool apply_rows) {
  Names visible;
  visible.reserve(set.properties.size());
  Names hidden;
  bool is_explicit = false;
  bool selected = false;  // a $select other than "*"
  // Declared out here because the visible names are views into the parsed items, which have to
  // live until the columns are copied at the end.
  std::expected<std::vector<query::SelectItem>, ODataError> items;
  // An item must be a property (shown) or a navigation (accepted, no column).
  auto take = [&](std::string_view field) -> Result<void> {
    const bool named = !field.starts_with('$');
    if (named && set.prop(field) != nullptr) {
      append_unique(visible, {}, field);
    } else if (!named || set.nav(field) == nullptr) {
      return std::unexpected(ODataError::invalid_query("$select: `" + std::string(field) + "` is not a property of `" +
                                                       set.name.str() + "`")
                                 .with_target(std::string(field)));
    }
    return {};
  };
  if (q.select) {
    bool star = false;
    if (plain_select(*q.select)) {
      // Traced on "kind,id": the comma at 4 yields "kind" and five characters are dropped; the
      // rest has no comma, so "id" is taken whole and the loop ends.
      for (std::string_view rest = *q.select;;) {
        const std::size_t comma = rest.find(',');
        if (auto ok = take(rest.substr(0, comma)); !ok) return std::unexpected(std::move(ok.error()));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else {
      items = query::parse_select(*q.select);
      if (!items) return std::unexpected(std::move(items.error()));
      // One "*" makes the whole $select count as absent: the other items are not looked up, and
      // the set's columns are chosen as if none had been asked for.
      star = std::any_of(items->begin(), items->end(), [](const query::SelectItem& i) { return i.all; });
      for (std::size_t i = 0; !star && i < items->size(); ++i) {
        if (auto ok = take((*items)[i].field); !ok) return std::unexpected(std::move(ok.error()));
      }
    }
    if (!star) {
      // With this setting the key properties are shown even when not selected. Without it they are
      // still read below, but as auxiliary columns.
      if (l.config.select_keys) {
        for (const std::string& k : set.key) {
          if (!k.starts_with('$')) append_unique(visible, {}, k);
        }
      }
      is_explicit = true;
      selected = true;
    }
  }
  // Rows of an apply show every property except the "$" ones, which are added as hidden columns
  // further down.
  if (!is_explicit && apply_rows) {
    for (const Property& p : set.properties) {
      if (!p.name.view().starts_with('$')) visible.push_back(p.name.view());
    }
    is_explicit = true;
  }
  std::vector<Item> expands;
  for (const query::ExpandItem& i : q.expand) {
    const auto* nav = set.nav(i.path);
    if (nav == nullptr || i.path.starts_with('$')) {
      return std::unexpected(ODataError::invalid_query("$expand: `" + i.path + "` is not a navigation property of `" +
                                                       set.name.str() + "`")
                                 .with_target(i.path));
    }
    expands.push_back({&i, nav, &l.catalog.target(*nav)});
  }
  if (apply_rows) {
    for (const Property& p : set.properties) {
      if (p.name.view().starts_with('$')) append_unique(hidden, visible, p.name.view());
    }
  }
  // A narrowed row must still carry the parent's side of each expansion's pairs, or the Expand
  // above it would have nothing to match on. Through a link table that side comes from the link's
  // inward pairs. A full read has every property anyway.
  if (is_explicit) {
    for (const Item& e : expands) {
      const auto& pairs = e.nav->link ? e.nav->link->pairs_in : e.nav->pairs;
      for (const auto& [own, other] : pairs) append_unique(hidden, visible, own);
    }
  }
  std::vector<ShapeCol> cols;
  // Rows of an apply are given no token columns, and so no etag positions.
  const auto tokens = apply_rows ? std::nullopt : set.token_columns();
  if (!apply_rows && !is_explicit) {
    for (const Property& p : set.properties) cols.push_back({p, true});
    for (const std::string& t : tokens ? *tokens : std::vector<std::string>{}) {
      // Token columns that are properties are already in the list; only the others are added,
      // unseen by the client.
      if (set.prop(t) != nullptr) continue;
      if (auto p = set.token_property(t)) cols.push_back({std::move(*p), false});
    }
  } else {
    if (!apply_rows) {
      // These columns are not shown, but the token, the keyset, the key and the cursor depend on
      // them. Dropping one here would leave its consumer without a value whenever $select narrows
      // the row.
      if (tokens) {
        for (const std::string& t : *tokens) append_unique(hidden, visible, t);
      }
      if (set.reads.keyset) append_unique(hidden, visible, *set.reads.keyset);
      for (const std::string& k : set.key) {
        if (!k.starts_with('$')) append_unique(hidden, visible, k);
      }
      // Related reads are built with a greater depth, so the cursor's columns are added to the
      // outermost read alone.
      if (depth == 1 && l.cursor) {
        for (const SharedStr& c : *l.cursor) append_unique(hidden, visible, c.view());
      }
    }
    cols.reserve(visible.size() + hidden.size());
    for (const std::string_view n : visible) {
      // A name that neither the set nor the catalog can describe is left out silently.
      if (auto p = column_of(set, n)) cols.push_back({std::move(*p), true});
    }
    for (const std::string_view n : hidden) {
      if (auto p = column_of(set, n)) cols.push_back({std::move(*p), false});
    }
  }
  Shape shape;
  if (tokens) {
    std::vector<std::pair<SharedStr, std::size_t>> at;
    for (const std::string& t : *tokens) {
      // Positions are looked up in the finished list, after visible and hidden columns have been
      // merged. A token column that did not make it into the list gets no entry.
      auto c = std::find_if(cols.begin(), cols.end(), [&](const ShapeCol& sc) { return sc.prop.name.view() == t; });
      if (c != cols.end()) at.emplace_back(SharedStr(t), static_cast<std::size_t>(c - cols.begin()));
    }
    shape.etag_cols = std::move(at);
  }
  // Runs after the etag positions are taken, which is fine because flags only go at the end and
  // move nothing.
  if (l.secured && !apply_rows) add_hidden_flags(l, set, cols, shape);
  return Columns{std::move(cols), std::move(expands), std::move(shape), selected, is_explicit};
}

}  // namespace

// Chooses the columns, adds the projection if one is needed, then stacks the row expansions and
// after them the separate counts. Returns the topmost node with the shape that describes its
// output.
Result<std::pair<PlanId, Shape>> Lowerer::project_and_expand(const EntitySet& set, PlanId node, const query::Query& q,
                                                             std::uint16_t depth, bool apply_rows) {
  auto chosen = choose_columns(*this, set, q, depth, apply_rows);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  std::vector<ShapeCol>& cols = chosen->cols;
  const std::vector<Item>& expands = chosen->expands;
  Shape& shape = chosen->shape;
  const bool selected = chosen->selected;
  const bool is_explicit = chosen->is_explicit;
  PlanId at = node;
  // With no narrowing $select and no flags, the rows pass through as the read gives them and no
  // Project node is added.
  if (selected || !shape.hidden_flags.empty()) {
    std::vector<ir::plan::NamedExpr> items;
    for (const ShapeCol& c : cols) {
      auto f = shared_field(plan, c.prop.name);
      if (!f) return std::unexpected(std::move(f.error()));
      items.push_back({c.prop.name, *f});
    }
    auto p = add(node::Project{at, std::move(items)});
    if (!p) return std::unexpected(std::move(p.error()));
    at = *p;
  }
  // Holds indexes into the expansions. The loop below adds exactly one shape entry per item, so
  // the same index finds the entry in the shape.
  std::vector<std::size_t> counted;
  std::uint32_t ordinal = 0;
  for (std::size_t i = 0; i < expands.size(); ++i) {
    const Item& e = expands[i];
    const query::Query& nq = e.item->query;
    ShapeExpand se;
    se.name = e.nav->name;
    se.many = e.nav->many;
    if (e.item->count) {
      if (!e.nav->many) {
        return std::unexpected(
            ODataError::invalid_query("$expand=" + e.item->path + "/$count: `" + e.item->path + "` is single-valued")
                .with_target(e.item->path));
      }
      se.has_rows = false;
      // Provisional: no node has been added for this item yet, and the count loop overwrites the
      // number with the count's own.
      se.ordinal = ordinal;
      Shape empty;
      empty.set_name = e.target->name;
      se.shape.push_back(std::move(empty));
      se.count_mode = 1;
      counted.push_back(i);
      shape.expands.push_back(std::move(se));
      continue;
    }
    // Paging, ordering and counting have no meaning for at most one related row, so they are
    // refused before the related read is built.
    if (!e.nav->many && (nq.count || nq.orderby || nq.top || nq.skip)) {
      return std::unexpected(
          ODataError::invalid_query("`" + e.item->path +
                                    "` is single-valued: only $filter, $select and $expand apply to it")
              .with_target(e.item->path));
    }
    auto child = collection(*e.target, nq, static_cast<std::uint16_t>(depth + 1), std::nullopt, false);
    if (!child) return std::unexpected(std::move(child.error()));
    auto x = expand_node(at, set, *e.nav, *e.target, e.nav->many, child->first, e.nav->name);
    if (!x) return std::unexpected(std::move(x.error()));
    at = *x;
    // Taken only after the node has been added, so the numbers keep step with the nodes in the
    // plan.
    se.ordinal = ordinal++;
    if (nq.count.value_or(false)) {
      // Unpaged rows give the count themselves, which is mode 0. With $top=2 over five related
      // rows they would give 2 instead of 5, so mode 1 asks for a count of its own.
      se.count_mode = nq.top || nq.skip ? 1 : 0;
      if (se.count_mode == 1) counted.push_back(i);
    }
    se.shape.push_back(std::move(child->second));
    shape.expands.push_back(std::move(se));
  }
  // The counts come after all row expansions, so the rows keep the lower ordinals.
  for (const std::size_t i : counted) {
    const Item& e = expands[i];
    auto base = scan(*e.target);
    if (!base) return std::unexpected(std::move(base.error()));
    // The count's filter may follow navigations of the target, which must be joined into this scan
    // and not into the read around it. The enclosing scope is therefore set aside while the filter
    // is lowered.
    std::optional<NavScope> enclosing = std::exchange(nav, NavScope::make(*base, *e.target));
    Result<PlanId> rows = *base;
    // Only the item's $filter narrows the count; $top and $skip are left out on purpose, since the
    // count covers all matching rows.
    if (e.item->query.filter) rows = filter_with(*e.target, *base, *e.item->query.filter);
    // The joins go in once the filter has registered its paths, and before the rows are counted.
    Result<bool> joined = rows ? finish_navs() : Result<bool>(false);
    // Restored ahead of the error checks, so a failure does not leave the outer read without its
    // scope.
    nav = std::move(enclosing);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!joined) return std::unexpected(std::move(joined.error()));
    auto n = count_rows(*rows);
    if (!n) return std::unexpected(std::move(n.error()));
    // Each parent gets a single count, hence single-valued even though the navigation is not. The
    // suffix keeps it apart from the rows: Orders beside Orders@count.
    auto x = expand_node(at, set, *e.nav, *e.target, false, *n, SharedStr(e.nav->name.str() + "@count"));
    if (!x) return std::unexpected(std::move(x.error()));
    at = *x;
    auto& se = shape.expands[i];
    se.count_ordinal = ordinal++;
    if (!se.has_rows) se.ordinal = *se.count_ordinal;
  }
  shape.cols = std::move(cols);
  shape.set_name = set.name;
  shape.key_names.reserve(set.key.size());
  for (const std::string& k : set.key) {
    // Key columns with a "$" name are internal to the read and are not listed as key names in the
    // shape.
    if (k.starts_with('$')) continue;
    // The property's own name shares its text; a key is always a property.
    const Property* p = set.prop(k);
    shape.key_names.push_back(p != nullptr ? p->name : SharedStr(k));
  }
  if (!config.type_names.empty()) {
    if (auto t = config.type_names.find(set.name.str()); t != config.type_names.end()) shape.type_name = t->second;
  }
  shape.navigations.reserve(set.navigations.size());
  for (const auto& n : set.navigations) shape.navigations.push_back(n.name);
  // The ordinal has passed every node added, so it is now the number of Expand nodes at this
  // level.
  shape.expand_nodes = ordinal;
  shape.is_explicit = is_explicit;
  shape.apply_rows = apply_rows;
  return std::pair{at, std::move(shape)};
}

namespace {

// The first node under `at` that is not a row-preserving step of a read: the
// scan a related read starts from.
PlanId read_leaf(const ir::plan::Plan& plan, PlanId at) {
  // Follows the side that supplies the read's own rows: left for a join, outer for an expansion. A
  // Page over a Sort over a Filter over a Scan ends at the Scan.
  while (true) {
    const ir::plan::PlanNode& n = plan.node(at);
    if (const auto* x = n.get<node::Filter>())
      at = x->input;
    else if (const auto* x = n.get<node::Project>())
      at = x->input;
    else if (const auto* x = n.get<node::Join>())
      at = x->left;
    else if (const auto* x = n.get<node::Expand>())
      at = x->outer;
    else if (const auto* x = n.get<node::Aggregate>())
      at = x->input;
    else if (const auto* x = n.get<node::Window>())
      at = x->input;
    else if (const auto* x = n.get<node::Search>())
      at = x->input;
    else if (const auto* x = n.get<node::Sort>())
      at = x->input;
    else if (const auto* x = n.get<node::Page>())
      at = x->input;
    else if (const auto* x = n.get<node::Count>())
      at = x->input;
    else
      return at;
  }
}

}  // namespace

// A related read through a link table scans the link table, joins the
// target's rows to it (Inner) under their own names, and is correlated with
// the parent on the link table's columns.
Result<std::vector<ir::expr::KeyPair>> Lowerer::through_link(const EntitySet& set,
                                                             const cat::entity_set::Navigation& navigation,
                                                             const EntitySet& target, PlanId child) {
  // The navigation must have a link; expand_node checks this before it calls.
  const cat::entity_set::LinkVia& link = *navigation.link;
  const PlanId leaf = read_leaf(plan, child);
  const auto* scanned = plan.node(leaf).get<node::Scan>();
  // The swap below is valid only if the related read starts at a scan of the target itself. Any
  // other leaf is refused rather than replaced.
  if (scanned == nullptr || scanned->source != target.source_ref()) {
    return std::unexpected(
        ODataError::not_implemented("`" + target.name.str() + "` cannot be read through a link table"));
  }
  const EntitySet& table = catalog.link_table(link);
  // The scan is replaced under its own id, so the filters, sorts and pages above keep their input.
  // The join added below then gives them the target's columns under the names they already use.
  if (auto ok = plan.replace(leaf, node::Scan{table.source_ref()}); !ok) {
    return std::unexpected(error::from_plan_build_error(ok.error()));
  }
  include::Widening w;
  include::IncludeJoin j;
  for (const auto& [own, other] : link.pairs_out) {
    // The first name is the link table's column and the second the target's. Text is compared
    // under the target's collation.
    j.keys.push_back(
        {SharedStr(own), SharedStr(other), target.text_collation(other, config.collation), std::nullopt, std::nullopt});
  }
  j.source = target.source_ref();
  // A link row whose target is gone must not count as related. A Left join would turn it into a
  // related row of nulls.
  j.kind = ir::plan::JoinKind::Inner;
  w.joins.push_back(std::move(j));
  // The 0 is the index of the only join in this widening.
  for (const Property& p : target.properties) w.columns.push_back(include::WideColumn::joined(0, p.name, p.name));
  // The related read may already select flag columns by name, so they have to come through the
  // join as well.
  if (secured) {
    for (const SharedStr& h : velid_webdata_rewrite::policy::hideable(catalog, target.source_ref())) {
      const SharedStr flag = velid_webdata_rewrite::policy::hidden_flag(h.view());
      w.columns.push_back(include::WideColumn::joined(0, flag, flag));
    }
  }
  if (auto ok = include::include_from(plan, leaf, w); !ok) {
    return std::unexpected(ODataError::bug("link table join: " + ok.error().message()));
  }
  // The pairs lead from the parent to the link table, not to the target, because the related read
  // now starts at the link table.
  return link_pairs(set, table, link.pairs_in, false);
}

// Adds one Expand over the parent for rows or for a count. For a linked navigation it first
// changes the child's plan in place, so the child passed in must not be shared with another read.
Result<PlanId> Lowerer::expand_node(PlanId parent, const EntitySet& set, const cat::entity_set::Navigation& navigation,
                                    const EntitySet& target, bool many, PlanId child, SharedStr name) {
  auto pairs =
      navigation.link ? through_link(set, navigation, target, child) : key_pairs(set, navigation, target, false);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  // Without a constraint every related row would belong to every parent.
  if (pairs->empty()) {
    return std::unexpected(
        ODataError::not_implemented("the navigation property `" + navigation.name.str() +
                                    "` declares no referential constraints, so it cannot be expanded")
            .with_target(navigation.name.str()));
  }
  // Names the source that the second half of each pair belongs to: the link table when there is
  // one, otherwise the target.
  const ir::source::SourceRef via =
      navigation.link ? catalog.link_table(*navigation.link).source_ref() : target.source_ref();
  ir::source::NavRef ref{navigation.name, via, std::move(*pairs),
                         many ? ir::source::Cardinality::Many : ir::source::Cardinality::One};
  return add(node::Expand{plan.fresh_expand_id(), parent, child, ir::plan::Box<ir::source::NavRef>(std::move(ref)),
                          std::move(name)});
}

}  // namespace velid_webdata_odata::lower
