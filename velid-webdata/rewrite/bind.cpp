/*
 * Assembles the pieces of a rule check inside a Builder that owns one growing plan. Builder::make
 * comes first and resolves the written set in the catalog; the later steps add nodes to that same
 * plan and hand back ids, which are to be used with that plan. Literals and field references feed
 * comparisons, and comparisons and scans feed the join, whose projection yields the next frame. A
 * failure travels back as a BindError inside the Result, so a caller tests each step before using
 * its id.
 */
#include "velid-webdata/rewrite/bind.h"

#include <algorithm>

namespace velid_webdata_rewrite::model {

std::string_view operation_name(std::uint8_t operation) {
  switch (operation) {
    case Write::Insert: return "insert";
    case Write::Update: return "update";
    case Write::Delete: return "delete";
    // Read (0) lands here, and so does a number outside the enum, because the operation is held as
    // a plain byte.
    default: return "read";
  }
}

std::optional<ir::source::NavRef> Navigations::navigation(const ir::source::SourceRef& source,
                                                          std::string_view name) const {
  const auto it = entries.find({source, std::string(name)});
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace velid_webdata_rewrite::model

namespace velid_webdata_rewrite::bind {
namespace {

namespace node = ir::plan::node;
namespace ex = ir::expr;
using ir::shared_str::SharedStr;
using ir::source::ColumnDecl;
using ir::value::Value;

}  // namespace

std::string BindError::message() const {
  switch (kind) {
    case Kind::RuleFailed: return "rule `" + rule + "`: " + text;
    case Kind::NotInCatalog: return "`" + text + "` is not in the catalog";
    case Kind::WrittenValue: return "a written value: " + text;
    case Kind::Building: return "building the check: " + text;
  }
  return text;
}

// The catalog, relations and restrictions are kept as pointers, so the caller's objects must
// outlive the Builder; the other arguments are moved in and owned.
Builder::Builder(ir::arena::ExprArena arena, model::Write write, ir::exec::Principal principal,
                 ir::source::SourceInfo info, const ir::source::SchemaCatalog& catalog,
                 const model::Relations& relations, const model::RowRestrictions& restrictions)
    : arena_(std::move(arena)),
      write_(std::move(write)),
      principal_(std::move(principal)),
      info_(std::move(info)),
      catalog_(&catalog),
      relations_(&relations),
      restrictions_(&restrictions) {}

Result<Builder> Builder::make(ir::arena::ExprArena arena, model::Write write, ir::exec::Principal principal,
                              const ir::source::SchemaCatalog& catalog, const model::Relations& relations,
                              const model::RowRestrictions& restrictions) {
  // Looked up before `write` is moved below, since both the lookup and the error text read
  // write.source.
  auto info = catalog.source(write.source);
  if (!info) return std::unexpected(BindError{BindError::Kind::NotInCatalog, {}, ir::source::to_string(write.source)});
  return Builder(std::move(arena), std::move(write), std::move(principal), std::move(*info), catalog, relations,
                 restrictions);
}

// Gives a plan failure the Building kind, so callers handle a single error type; expr does the
// same for expressions.
Result<PlanId> Builder::add(ir::plan::PlanNode n) {
  auto id = plan_.add(std::move(n));
  if (!id) return std::unexpected(BindError::building(id.error().message()));
  return *id;
}

Result<ExprId> Builder::expr(ex::Expr e) {
  auto id = plan_.expr(std::move(e));
  if (!id) return std::unexpected(BindError::building(id.error().message()));
  return *id;
}

Result<ExprId> Builder::lit(Value v) { return expr(ex::Literal{std::move(v)}); }

// Each segment is one step of the path and is not split at dots: {"l", "k.Id"} is column "k.Id" of
// side "l", two segments rather than three.
Result<ExprId> Builder::field_raw(std::vector<std::string> segments) {
  std::vector<SharedStr> path;
  path.reserve(segments.size());
  for (auto& s : segments) path.emplace_back(std::move(s));
  return expr(ex::Field{std::nullopt, std::move(path)});
}

Result<ExprId> Builder::and_of(std::vector<ExprId> ids) {
  if (ids.size() == 1) return ids.front();
  if (ids.empty()) return lit(Value::boolean(true));
  return expr(ex::And{std::move(ids)});
}

Result<ExprId> Builder::key_cmp(ExprId lhs, ExprId rhs, bool is_text,
                                std::optional<ir::collation::Collation> collation) {
  std::optional<ir::collation::Collation> c;
  // The collation stays unset for other types, even when the caller passes one.
  if (is_text) c = collation ? std::move(*collation) : ir::collation::Collation::codepoint();
  return expr(ex::Compare{ex::CompareOp::Eq, std::move(c), lhs, rhs});
}

Result<ExprId> Builder::cell(const Value& v, const ColumnDecl& column) {
  // Null is settled before the type comparison, so it fits a column of any type and never reaches
  // the cast.
  if (v.is_null()) return lit(Value::null());
  const auto type = ir::value::type_of(v);
  if (type == column.type) return lit(v);
  auto cast = ir::value::cast(v, column.type);
  if (!cast) {
    return std::unexpected(BindError::written_value("`" + column.name.str() + "` is " + ir::types::to_string(type) +
                                                    ", not a " + ir::types::to_string(column.type)));
  }
  return lit(std::move(*cast));
}

// Adds the scan first and then narrows it by the caller's visibility, so whatever is built on the
// returned id sees the narrowed rows.
Result<PlanId> Builder::restricted_scan(const ir::source::SourceRef& source) {
  auto scan = add(node::Scan{source});
  if (!scan) return scan;
  const model::RowVisibility seen = restrictions_->visible(source);
  switch (seen.kind) {
    case model::RowVisibility::Kind::All: return scan;
    case model::RowVisibility::Kind::Restricted: {
      auto restricted = secure::restrict_rows(plan_, *scan, seen.restrictions);
      if (!restricted) return std::unexpected(BindError::building(restricted.error().message()));
      return *restricted;
    }
    // A false filter over the scan yields no rows yet keeps the scan's columns, so a join above
    // can still name them.
    case model::RowVisibility::Kind::Nothing: {
      auto never = lit(Value::boolean(false));
      if (!never) return std::unexpected(never.error());
      return add(node::Filter{*scan, *never});
    }
  }
  return scan;
}

// Joins under the aliases "l" and "r", then projects back to flat names. With frame columns
// {"__row"} and the pair {"st.Id", "Id"}, the output is "__row" from l and "st.Id" from r, in that
// order.
Result<Frame> Builder::join(const Frame& frame, PlanId right,
                            const std::vector<std::pair<std::string, std::string>>& pairs, ExprId on,
                            ir::plan::JoinKind kind) {
  auto joined = add(node::Join{kind, frame.node, right, SharedStr("l"), SharedStr("r"), on});
  if (!joined) return std::unexpected(joined.error());
  std::vector<ir::plan::NamedExpr> items;
  items.reserve(frame.columns.size() + pairs.size());
  for (const std::string& n : frame.columns) {
    auto f = field_raw({"l", n});
    if (!f) return std::unexpected(f.error());
    items.push_back({SharedStr(n), *f});
  }
  for (const auto& [name, column] : pairs) {
    auto f = field_raw({"r", column});
    if (!f) return std::unexpected(f.error());
    items.push_back({SharedStr(name), *f});
  }
  auto projected = add(node::Project{*joined, std::move(items)});
  if (!projected) return std::unexpected(projected.error());
  // The copy keeps row_key; columns must grow in the same order as the projected items above.
  Frame out = frame;
  for (const auto& pair : pairs) out.columns.push_back(pair.first);
  out.node = *projected;
  return out;
}

// Decides whether base0 adds the "k." columns and joins the stored row. An insert has no stored
// row, and with stored_supplied the caller brings the values.
bool Builder::reads_stored() const {
  return (write_.operation == model::Write::Update || write_.operation == model::Write::Delete) &&
         !write_.stored_supplied;
}

}  // namespace velid_webdata_rewrite::bind
