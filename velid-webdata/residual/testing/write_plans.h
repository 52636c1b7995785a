// Write plans for tests and benchmarks: tables of int64 and string columns,
// Values sources written in the IR text form, and the store run as a backend
// with every item of the stream turned into text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/text/testing/parse_into.h"

namespace velid_webdata_residual::testing {

namespace ir = velid_webdata_ir;

inline ir::source::SourceRef ref(std::string_view name) { return {std::string(name), ir::source::BackendId{"mem"}}; }

inline ir::types::Type int64_type() { return ir::types::Type::of(ir::types::ScalarType::Kind::Int64); }
inline ir::types::Type string_type() { return ir::types::Type::of(ir::types::ScalarType::Kind::String); }

// "Id!" is a required int64 column, "Name:s" a nullable string, "Tag:s!~ci" a
// required case-insensitive string; keys are listed apart.
inline ir::source::ColumnDecl column(std::string_view spec) {
  std::string name(spec);
  bool required = false;
  bool text = false;
  bool ci = false;
  if (const auto at = name.find("~ci"); at != std::string::npos) {
    ci = true;
    name.erase(at, 3);
  }
  if (!name.empty() && name.back() == '!') {
    required = true;
    name.pop_back();
  }
  if (name.size() > 2 && name.ends_with(":s")) {
    text = true;
    name.resize(name.size() - 2);
  }
  auto decl = required ? ir::source::ColumnDecl::required(name, text ? string_type() : int64_type())
                       : ir::source::ColumnDecl::make(name, text ? string_type() : int64_type());
  if (ci) decl.collation = ir::collation::Collation::codepoint(ir::collation::CaseMode::Insensitive);
  return decl;
}

inline ir::source::SourceInfo info(const std::vector<std::string_view>& columns,
                                   const std::vector<std::string_view>& keys) {
  ir::source::SourceInfo out;
  for (const auto c : columns) out.columns.push_back(column(c));
  for (const auto k : keys) out.keys.emplace_back(std::string(k));
  return out;
}

// A plan under construction.
class PlanMaker {
 public:
  ir::plan::Plan plan;

  ir::id::ExprId expr(std::string_view text) {
    auto added = velid_webdata_text::testing::parse_into(plan, text);
    if (!added) {
      std::fprintf(stderr, "bad expression %s: %s\n", std::string(text).c_str(), added.error().c_str());
      std::abort();
    }
    return *added;
  }
  ir::id::PlanId add(ir::plan::PlanNode n) {
    auto id = plan.add(std::move(n));
    if (!id) {
      std::fprintf(stderr, "bad node: %s\n", id.error().message().c_str());
      std::abort();
    }
    return *id;
  }
  // Rows of expressions under the columns `specs` ("a", "b:s").
  ir::id::PlanId values(const std::vector<std::string_view>& specs, const std::vector<std::vector<std::string>>& rows) {
    ir::plan::node::Values v;
    v.columns.reserve(specs.size());
    for (const auto s : specs) v.columns.push_back(column(s));
    v.rows.reserve(rows.size());
    for (const auto& r : rows) {
      std::vector<ir::id::ExprId> cells;
      cells.reserve(r.size());
      for (const auto& c : r) cells.push_back(expr(c));
      v.rows.push_back(std::move(cells));
    }
    return add(std::move(v));
  }
  ir::plan::Selector keys(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<ir::plan::KeyValue> out;
    out.reserve(entries.size());
    for (const auto& [name, text] : entries) out.push_back({name, expr(text), std::nullopt});
    return ir::plan::Selector::of_keys(std::move(out));
  }
  ir::plan::Selector where(std::string_view text) { return ir::plan::Selector::of_expr(expr(text)); }
};

// A value as SQL prints it: null, 12, 'text'.
inline std::string show(const ir::value::Value& v) {
  if (v.is_null()) return "null";
  if (v.kind() == ir::value::Value::Kind::Int64) return std::to_string(v.as_int64());
  if (v.kind() == ir::value::Value::Kind::String) return "'" + std::string(v.as_string().view()) + "'";
  return ir::value::to_string(v);
}

inline std::string show_row(const std::vector<ir::value::Value>& row) {
  std::string out = "(";
  for (const auto& v : row) out += (out.size() > 1 ? "," : "") + show(v);
  return out + ")";
}

inline std::string show_rows(const store::Rows& rows) {
  std::string out;
  for (const auto& r : rows) out += show_row(r);
  return out;
}

// "t: +(1) ~(2) (1)>(3) -(4)" per source with effects.
inline std::string show_effects(const ir::exec::WriteEffects& effects) {
  std::string out;
  for (const auto& e : effects.entries()) {
    if (!out.empty()) out += "; ";
    out += e.source.name.str() + ":";
    for (const auto& k : e.inserted) out += " +" + show_row(k);
    for (const auto& k : e.updated) out += " ~" + show_row(k);
    for (const auto& [a, b] : e.rekeyed) out += " " + show_row(a) + ">" + show_row(b);
    for (const auto& k : e.deleted) out += " -" + show_row(k);
  }
  return out;
}

// What one statement gave back through the store's stream: its rows and the
// trailer's effects, or its error text.
struct Ran {
  std::string error;
  std::string rows;
  std::string effects;
};

inline Ran drain(std::expected<std::unique_ptr<ir::fragment::RowStream>, ir::fragment::BackendError> s) {
  Ran out;
  if (!s) {
    out.error = s.error().to_string();
    return out;
  }
  while (auto item = (*s)->next()) {
    if (!*item) {
      out.error = item->error().to_string();
      return out;
    }
    if (const auto* row = std::get_if<ir::fragment::Row>(&**item)) {
      out.rows += show_row(*row);
    } else {
      out.effects = show_effects(std::get<ir::fragment::Trailer>(**item).effects);
    }
  }
  return out;
}

// Runs a statement on the store, autocommit or inside `tx`.
inline Ran execute(const store::MemStore& store, const ir::plan::Plan& plan, ir::id::PlanId root,
                   const ir::exec::ExecContext& context = {}, ir::fragment::Transaction* tx = nullptr) {
  const ir::fragment::Fragment fragment{plan, ir::source::BackendId{"residual"}, {}, root, std::nullopt};
  const ir::fragment::Backend& backend = store;
  return drain(backend.execute(fragment, {}, context, tx));
}

}  // namespace velid_webdata_residual::testing
