/*
 * Plans the read that builds the answer to a write, once the write itself is in the group. The
 * query comes from the request's own select and expand or, failing those, from the navigations in
 * the body; it becomes an entity read by key, and that read is then either answered from the
 * columns the write member already returns or pushed as a further member of the group. The outcome
 * lands in `planning.planned`, whose `representation` must be set beforehand because it helps
 * decide whether there is a read at all. The shape is cleared first, so a write that needs no read
 * ends with none.
 */
#include "velid-webdata/odata/write/reread.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/expand.h"
#include "velid-webdata/odata/percent.h"

namespace velid_webdata_odata::write {

namespace {

namespace node = ir::plan::node;
namespace policy = velid_webdata_rewrite::policy;

// The request's query options, parsed again: planning refused the request
// before this point when they do not parse.
std::expected<query::Query, ODataError> request_query(const Engine& engine, const Request& request) {
  std::string_view text = request.target;
  // The fragment is cut before the `?` is looked for, so a `?` inside a fragment does not start
  // the options.
  text = text.substr(0, text.find('#'));
  const std::size_t q = text.find('?');
  const std::string_view options = q == std::string_view::npos ? std::string_view() : text.substr(q + 1);
  // A reference's `$id` names the entity the write addresses, not what it shows.
  std::string kept;
  // `<=` lets the last part through and `end + 1` then ends the loop. For `$id=a&$select=Id` (16
  // characters) the first part ends at 5, the second starts at 6 and ends at 16, and start becomes
  // 17. Empty options make one pass over an empty part, which is skipped.
  for (std::size_t start = 0; start <= options.size();) {
    const std::size_t end = std::min(options.find('&', start), options.size());
    const std::string_view part = options.substr(start, end - start);
    start = end + 1;
    // The name is compared decoded, so `%24id=...` is dropped too, while kept parts are passed on
    // as they were written. A name that does not decode is kept and left to the parser.
    const auto name = percent::decode(part.substr(0, part.find('=')));
    if (part.empty() || (name && (*name == "$id" || *name == "id"))) continue;
    if (!kept.empty()) kept += '&';
    kept += part;
  }
  auto parsed = query::parse_query(kept, engine.config().limits.expand_nesting);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->query);
}

// True for a bare one-segment field with no variable; `name` is written only then, so callers must
// not read it after a false result.
bool current_column(const ir::expr::Expr& e, SharedStr* name = nullptr) {
  const auto* f = e.get<ir::expr::Field>();
  if (f == nullptr || f->var || f->path.size() != 1) return false;
  if (name != nullptr) *name = f->path.front();
  return true;
}

// `a eq <literal or parameter>` with `a` a key property of the set, once each.
bool key_term(const ir::plan::Plan& plan, ir::id::ExprId id, const EntitySet& set, std::set<SharedStr>& seen) {
  const auto* c = plan.arena().get(id).get<ir::expr::Compare>();
  if (c == nullptr || c->op != ir::expr::CompareOp::Eq) return false;
  SharedStr column;
  // The column has to stand on the left; a comparison written the other way round does not count,
  // which only costs the shortcut and leads to a separate read.
  if (!current_column(plan.arena().get(c->lhs), &column) || !set.is_key(column.view())) return false;
  const auto& rhs = plan.arena().get(c->rhs);
  if (rhs.get<ir::expr::Literal>() == nullptr && rhs.get<ir::expr::Param>() == nullptr) return false;
  // A repeated column fails here. That lets `key_condition` rely on the number of terms alone: as
  // many distinct key columns as the key has means the whole key is fixed.
  return seen.insert(column).second;
}

// A single-column key is expected as a bare comparison, a longer one as one flat `And`. For a key
// of `A` and `B`, `A eq 1 and B eq 2` passes, while `A eq 1 and A eq 2` or a third term does not.
bool key_condition(const ir::plan::Plan& plan, ir::id::ExprId id, const EntitySet& set) {
  std::set<SharedStr> seen;
  if (set.key.size() == 1) return key_term(plan, id, set, seen);
  const auto* all = plan.arena().get(id).get<ir::expr::And>();
  if (all == nullptr || all->operands.size() != set.key.size()) return false;
  return std::all_of(all->operands.begin(), all->operands.end(),
                     [&](ir::id::ExprId term) { return key_term(plan, term, set, seen); });
}

}  // namespace

// Names the set's column behind each output of the read, or gives nothing when the read is more
// than a key lookup of plain columns. The plan is walked from the root down through projections
// and exactly one key filter to the scan. Any other node, a computed column or an additional
// filter could make the result differ from the row the write returns, so each of them ends the
// walk with nothing.
std::optional<std::vector<SharedStr>> plain_fields(const ir::group::BatchOp& op, const EntitySet& set) {
  if (op.graph.fragments.size() != 1) return std::nullopt;
  const ir::fragment::Fragment& fragment = op.graph.fragments.front();
  const ir::plan::Plan& plan = fragment.plan;
  std::optional<std::vector<SharedStr>> carried;
  bool filtered = false;
  ir::id::PlanId at = fragment.root;
  while (plan.contains(at)) {
    const ir::plan::PlanNode& n = plan.node(at);
    if (const auto* p = n.get<node::Project>()) {
      std::vector<SharedStr> names;
      if (!carried) {
        for (const auto& item : p->items) {
          SharedStr column;
          if (!current_column(plan.arena().get(item.expr), &column)) return std::nullopt;
          names.push_back(column);
        }
      } else {
        // A lower projection may rename, so each name carried so far is replaced by the column it
        // stands for here. With `x` carried and an item `x` that reads `Id`, the list goes on with
        // `Id`; the order stays that of the outermost projection.
        for (const SharedStr& outer : *carried) {
          const auto inner = std::find_if(p->items.begin(), p->items.end(),
                                          [&](const ir::plan::NamedExpr& item) { return item.name == outer; });
          SharedStr column;
          if (inner == p->items.end() || !current_column(plan.arena().get(inner->expr), &column)) return std::nullopt;
          names.push_back(column);
        }
      }
      carried = std::move(names);
      at = p->input;
    } else if (const auto* f = n.get<node::Filter>()) {
      if (filtered || !key_condition(plan, f->predicate, set)) return std::nullopt;
      filtered = true;
      at = f->input;
    } else if (const auto* s = n.get<node::Scan>()) {
      // A scan reached without a key filter would not be limited to the written entity, and one
      // over another source would not match the write's columns.
      if (!filtered || s->source != set.source_ref()) return std::nullopt;
      // With no projection on the way, the operation's own output names serve as the column names.
      return carried ? carried : std::optional<std::vector<SharedStr>>(op.names);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Turns the navigations written inline in a body into expand items, so the answer shows what was
// sent. Navigations holding only references are left out.
void owned_expand::items(const body::EntityBody& body, std::vector<query::ExpandItem>& items) {
  for (const auto& [name, payload] : body.navs) {
    if (std::holds_alternative<body::Refs>(payload)) continue;
    // Several nested entities feed the same list, so a navigation already in it is not added
    // twice: two lines that each carry a `Product` give one `Product` item under `Lines`.
    if (std::any_of(items.begin(), items.end(),
                    [&](const query::ExpandItem& item) { return item.path == name.view(); })) {
      continue;
    }
    query::ExpandItem item;
    item.path = name.str();
    if (const auto* entities = std::get_if<body::Entities>(&payload)) {
      for (const auto& nested : entities->items) owned_expand::items(nested, item.query.expand);
    } else if (const auto* delta = std::get_if<body::Delta>(&payload)) {
      for (const auto& entry : delta->entries) {
        // An entry without a body adds nothing nested, but the navigation itself is still
        // expanded.
        for (const auto& nested : entry.body) owned_expand::items(nested, item.query.expand);
      }
    }
    items.push_back(std::move(item));
  }
}

std::expected<query::Query, ODataError> showing(const Engine& engine, const Request& request, const EntitySet& set,
                                                const body::EntityBody& body) {
  auto asked = request_query(engine, request);
  if (!asked) return std::unexpected(std::move(asked.error()));
  query::Query out;
  // Either option replaces the body's expansions altogether: with `$select=Id` and inline lines in
  // the body, the lines are not shown. Only select and expand are taken over from the request.
  if (asked->select || !asked->expand.empty()) {
    out.select = std::move(asked->select);
    out.expand = std::move(asked->expand);
    if (auto ok = expand::resolve(engine.catalog(), set.name.view(), out, 1, engine.config().limits.expand_nesting);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // The answer is read as a GET of the entity would be: its read
    // restrictions (what may be expanded or selected) hold here too.
    if (auto ok = engine.check_options_of(set, out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  }
  owned_expand::items(body, out.expand);
  return out;
}

std::expected<std::optional<PlannedRead>, ODataError> plan_reread(const Engine& engine, const policy::Context& context,
                                                                  bool representation, const EntitySet& set,
                                                                  const query::Query& query,
                                                                  const std::vector<lower::KeyValue>& key) {
  // Even when no representation is wanted, a set with token columns still needs the read.
  if (!representation && !set.token_columns()) return std::nullopt;
  // Any refusal of the read, a locked set or a read gate, leaves the bare read.
  const bool readable = read_decision(engine, set, context).has_value();
  const query::Query bare;
  auto read = lower::entity_read_with(engine.config(), engine.catalog(), set, readable ? query : bare, key, readable);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto* entity = std::get_if<lower::Entity>(&read->kind);
  if (entity == nullptr) return std::unexpected(ODataError::bug("the representation read is not an entity read"));
  PlannedRead out;
  out.shape = entity->shape;
  // The caller's read shows what a GET of the entity would; the bare read
  // serves only the answer's headers.
  auto op = plan_member_with(engine, std::move(read->plan), read->root, readable ? &context : nullptr, readable);
  if (!op) return std::unexpected(std::move(op.error()));
  out.member.op = std::move(*op);
  if (readable) {
    // Filled in for a readable set only, so the bare read is never answered from the write's
    // columns and always becomes a member of its own.
    out.plain_fields = plain_fields(out.member.op, set);
  } else {
    out.write_only = true;
  }
  return out;
}

// Answers from the write member's returned columns when they hold every field the read would give;
// otherwise the read joins the group. The field count must equal the shape's column count, since
// the positions are matched to the shape one by one.
std::expected<void, ODataError> push_planned_reread(WriteGroup& group, PlannedWrite& planned, PlannedRead read,
                                                    std::vector<ir::group::MemberBinding> bindings,
                                                    std::optional<std::uint32_t> write_member) {
  if (write_member && read.plain_fields && *write_member < group.columns.size() &&
      read.plain_fields->size() == read.shape.cols.size()) {
    const auto& names = group.columns[*write_member];
    std::vector<std::size_t> at;
    for (const SharedStr& field : *read.plain_fields) {
      // With returned columns `Id, Name, Total` and fields `Total, Id` the positions are 2 and 0.
      // One missing field leaves the list short, and the size check below then falls through to
      // the separate read.
      const auto found = std::find(names.begin(), names.end(), field);
      if (found == names.end()) break;
      at.push_back(static_cast<std::size_t>(found - names.begin()));
    }
    if (at.size() == read.plain_fields->size()) {
      planned.shape = std::move(read.shape);
      planned.shape_member = *write_member;
      planned.columns = std::move(at);
      planned.whole_row = false;
      planned.write_only = false;
      // The bindings are dropped here, as no member is left that would read their slots.
      return {};
    }
  }
  for (auto& b : bindings) read.member.bindings.push_back(std::move(b));
  auto index = group.push(std::move(read.member), "", std::nullopt);
  if (!index) return std::unexpected(std::move(index.error()));
  planned.shape = std::move(read.shape);
  planned.shape_member = *index;
  planned.columns.reset();
  planned.whole_row = true;
  planned.write_only = read.write_only;
  return {};
}

// Reads back a created entity whose key may be known only once the insert has run, so the key is
// passed through slots and not as values.
std::expected<void, ODataError> push_created_reread(const Engine& engine, Planning& planning, const EntitySet& set,
                                                    const body::EntityBody& body, std::uint32_t insert) {
  PlannedWrite& planned = planning.planned;
  planned.created = true;
  planned.reread = insert;
  planned.shape.reset();
  auto query = showing(engine, planning.request, set, body);
  if (!query) return std::unexpected(std::move(query.error()));
  std::vector<lower::KeyValue> key;
  std::vector<ir::group::MemberBinding> bindings;
  for (const auto* prop : set.key_properties()) {
    // Each key property takes a slot of its own from the group's counter, which keeps it apart
    // from slots taken earlier: with the counter at 3, a two-part key gets `kSlotBase + 3` and
    // `kSlotBase + 4`. The key condition and the binding must name the same slot.
    const std::uint32_t slot = kSlotBase + planning.group.next_slot++;
    key.push_back({prop->name, slot});
    bindings.push_back({prop->name, slot, insert});
  }
  auto read = plan_reread(engine, planning.context, planned.representation, set, *query, key);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return {};
  return push_planned_reread(planning.group, planned, std::move(**read), std::move(bindings), insert);
}

std::expected<void, ODataError> push_reread(const Engine& engine, Planning& planning, const EntitySet& set,
                                            const query::Query& query, const std::vector<lower::KeyValue>& key,
                                            std::vector<ir::group::MemberBinding> bindings) {
  PlannedWrite& planned = planning.planned;
  planned.shape.reset();
  auto read = plan_reread(engine, planning.context, planned.representation, set, query, key);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return {};
  // No write member is named, so this read is always pushed as its own member, with the caller's
  // bindings.
  return push_planned_reread(planning.group, planned, std::move(**read), std::move(bindings), std::nullopt);
}

// The key values are already known here, so they go into the read directly and no bindings are
// needed. Without an `update_member` the read is always a separate member.
std::expected<void, ODataError> push_updated_reread(const Engine& engine, Planning& planning, const EntitySet& set,
                                                    const body::EntityBody& body, const ValueList& key,
                                                    std::optional<std::uint32_t> update_member) {
  PlannedWrite& planned = planning.planned;
  planned.shape.reset();
  auto query = showing(engine, planning.request, set, body);
  if (!query) return std::unexpected(std::move(query.error()));
  std::vector<lower::KeyValue> args;
  for (const auto& [name, value] : key) args.push_back({name, value});
  auto read = plan_reread(engine, planning.context, planned.representation, set, *query, args);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return {};
  return push_planned_reread(planning.group, planned, std::move(**read), {}, update_member);
}

}  // namespace velid_webdata_odata::write
