// The frame of a rule check and the parent-exists check built on it.
#include "velid-webdata/rewrite/bind.h"

namespace velid_webdata_rewrite::bind {
namespace {

namespace node = ir::plan::node;
namespace ex = ir::expr;
using ir::shared_str::SharedStr;
using ir::source::ColumnDecl;
using ir::value::Value;

// Returns the first entry when a name occurs twice. The pointer refers into `values`, and nullptr
// means the name is absent, which differs from an entry that is present and holds null.
const Value* lookup(const model::NamedValues& values, std::string_view name) {
  for (const auto& [n, v] : values) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Keeps the column's type but makes it nullable, since a value that was not submitted becomes a
// null cell.
ColumnDecl prefixed(const ColumnDecl& c, std::string_view prefix, bool with_collation) {
  ColumnDecl out = c;
  out.name = SharedStr(std::string(prefix) + c.name.str());
  out.nullable = true;
  if (!with_collation) out.collation.reset();
  return out;
}

const ColumnDecl* declared(const ir::source::SourceInfo& info, std::string_view name) {
  for (const ColumnDecl& c : info.columns) {
    if (c.name.view() == name) return &c;
  }
  return nullptr;
}

}  // namespace

// Builds one literal row per written row and, when reads_stored holds, left joins the visible
// stored rows to it. The column list is settled first, and the cells of each row must then follow
// it position by position.
Result<Frame> Builder::base0() {
  const bool stored = reads_stored();
  const bool insert = write_.operation == model::Write::Insert;
  std::vector<const ColumnDecl*> keys;
  for (const SharedStr& k : info_.keys) {
    if (const ColumnDecl* c = declared(info_, k.view())) keys.push_back(c);
  }

  std::vector<ColumnDecl> decls;
  decls.push_back(ColumnDecl::required(SharedStr("__row"), ir::types::Type::of(ir::types::ScalarType::Kind::Int64)));
  decls.push_back(ColumnDecl::make(SharedStr("__user"), ir::types::Type::of(ir::types::ScalarType::Kind::String)));
  decls.push_back(
      ColumnDecl::required(SharedStr("__operation"), ir::types::Type::of(ir::types::ScalarType::Kind::String)));
  for (const ColumnDecl& c : info_.columns) {
    decls.push_back(prefixed(c, "s.", true));
    decls.push_back(ColumnDecl::required(SharedStr("w." + c.name.str()),
                                         ir::types::Type::of(ir::types::ScalarType::Kind::Boolean)));
    decls.push_back(prefixed(c, "d.", true));
    // An insert has no join to supply the "st." columns, so they are declared here and filled with
    // nulls; rules can then name them for inserts too.
    if (insert) decls.push_back(prefixed(c, "st.", true));
  }
  if (stored) {
    // The collation is dropped from the "k." columns because key_cmp sets one explicitly from the
    // key's own declaration.
    for (const ColumnDecl* k : keys) decls.push_back(prefixed(*k, "k.", false));
  }

  std::vector<std::vector<ExprId>> rows;
  rows.reserve(write_.rows.size());
  // Cells are pushed in the order of decls. For an update of columns Id (key) and Name, with key
  // Id 7 and submitted Name "A", row 0 is: 0, the user, "update", then null, false, null for Id,
  // then "A", true, null for Name, then 7 for k.Id. That makes 3 + 2 * 3 + 1 = 10 cells for 10
  // columns.
  for (std::size_t r = 0; r < write_.rows.size(); ++r) {
    const model::WrittenRow& row = write_.rows[r];
    std::vector<ExprId> cells;
    cells.reserve(decls.size());
    auto push = [&](Result<ExprId> id) -> Result<void> {
      if (!id) return std::unexpected(id.error());
      cells.push_back(*id);
      return {};
    };
    auto cell_or_null = [&](const Value* v, const ColumnDecl& c) { return v ? cell(*v, c) : lit(Value::null()); };
    // From here `ok` holds the first failure; each later push is skipped once it is set, and the
    // error is returned after the loops.
    Result<void> ok = push(lit(Value::int64(static_cast<std::int64_t>(r))));
    if (ok) ok = push(lit(principal_.subject ? Value::string(*principal_.subject) : Value::null()));
    if (ok) ok = push(lit(Value::string(SharedStr(model::operation_name(write_.operation)))));
    for (std::size_t i = 0; ok && i < info_.columns.size(); ++i) {
      const ColumnDecl& c = info_.columns[i];
      const Value* submitted = lookup(row.values, c.name.view());
      ok = push(cell_or_null(submitted, c));
      // Tests presence, not content: a column submitted as null gives "s." null with "w." true,
      // while an omitted one gives null with false.
      if (ok) ok = push(lit(Value::boolean(submitted != nullptr)));
      if (ok) ok = push(cell_or_null(lookup(row.extra_values, c.name.view()), c));
      if (ok && insert) ok = push(lit(Value::null()));
    }
    for (std::size_t i = 0; ok && stored && i < keys.size(); ++i) {
      const Value* v = lookup(row.key_values, keys[i]->name.view());
      // A missing key is an error rather than a null cell, because the join below needs a value
      // for each of these keys.
      if (v == nullptr) {
        return std::unexpected(BindError::written_value("row " + std::to_string(r) + " has no key value for `" +
                                                        keys[i]->name.str() + "`"));
      }
      ok = push(cell(*v, *keys[i]));
    }
    if (!ok) return std::unexpected(ok.error());
    rows.push_back(std::move(cells));
  }

  Frame frame;
  // The names must be copied before decls is moved into the Values node.
  for (const ColumnDecl& d : decls) frame.columns.push_back(d.name.str());
  frame.row_key = {"__row"};
  auto values = add(node::Values{std::move(decls), std::move(rows)});
  if (!values) return std::unexpected(values.error());
  frame.node = *values;
  if (!stored) return frame;

  auto right = restricted_scan(write_.source);
  if (!right) return std::unexpected(right.error());
  std::vector<ExprId> comparisons;
  // One equality per key column, combined by and_of, so a composite key matches only when all its
  // parts do.
  for (const ColumnDecl* k : keys) {
    auto l = field_raw({"l", "k." + k->name.str()});
    if (!l) return std::unexpected(l.error());
    auto rr = field_raw({"r", k->name.str()});
    if (!rr) return std::unexpected(rr.error());
    const bool text =
        k->type.kind == ir::types::Type::Kind::Scalar && k->type.scalar.kind == ir::types::ScalarType::Kind::String;
    auto cmp = key_cmp(*l, *rr, text, k->collation);
    if (!cmp) return std::unexpected(cmp.error());
    comparisons.push_back(*cmp);
  }
  auto on = and_of(std::move(comparisons));
  if (!on) return std::unexpected(on.error());
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(info_.columns.size());
  for (const ColumnDecl& c : info_.columns) pairs.emplace_back("st." + c.name.str(), c.name.str());
  // A left join keeps a written row that has no visible stored row, with its "st." columns null;
  // an inner join would drop the row and leave the check nothing to judge.
  return join(frame, *right, pairs, *on, ir::plan::JoinKind::Left);
}

// Poses the question as a delete of one row that carries only key values, which makes base0 join
// the visible parent row. For key Id 7, a visible parent gives st.Id 7 and the condition is true;
// a missing or hidden one gives null and the condition is false.
Result<std::pair<ir::plan::Plan, PlanId>> parent_exists(const ir::source::SourceRef& parent,
                                                        const model::NamedValues& key, const std::string& rule,
                                                        const std::string& code, ir::plan::CheckKind kind,
                                                        const ir::source::SchemaCatalog& catalog,
                                                        const model::RowRestrictions& restrictions) {
  model::Write write;
  write.rows.push_back(model::WrittenRow{key, {}, {}});
  write.source = parent;
  // Delete makes reads_stored true; with the default Read there would be no "st." columns to test.
  write.operation = model::Write::Delete;
  // Declared before the builder, which keeps a pointer to it.
  const model::Navigations none;
  auto builder =
      Builder::make(ir::arena::ExprArena{}, std::move(write), ir::exec::Principal{}, catalog, none, restrictions);
  if (!builder) return std::unexpected(builder.error());
  auto frame = builder->base0();
  if (!frame) return std::unexpected(frame.error());
  if (key.empty()) return std::unexpected(BindError::written_value("an empty key"));
  // One key column is enough to tell a match from none, because the join fills or nulls the "st."
  // columns together.
  auto stored = builder->field("st." + key.front().first);
  if (!stored) return std::unexpected(stored.error());
  ir::plan::Plan& plan = builder->plan();
  auto missing = plan.expr(ex::IsNull{*stored});
  if (!missing) return std::unexpected(BindError::building(missing.error().message()));
  auto found = plan.expr(ex::Not{*missing});
  if (!found) return std::unexpected(BindError::building(found.error().message()));
  ir::plan::CheckRule check;
  check.name = SharedStr(rule);
  check.code = SharedStr(code);
  check.kind = kind;
  // `when` holds the condition for passing, hence the Not around IsNull.
  check.when = *found;
  auto row = builder->field("__row");
  if (!row) return std::unexpected(row.error());
  // The __row expression ties a result to the written row's number, which is 0 here as there is a
  // single row.
  auto id = plan.add(node::Check{frame->node, {std::move(check)}, *row});
  if (!id) return std::unexpected(BindError::building(id.error().message()));
  // The plan is moved out of the builder last, after the final node is added; the id belongs to
  // the plan returned beside it.
  return std::pair{std::move(*builder).take_plan(), *id};
}

}  // namespace velid_webdata_rewrite::bind
