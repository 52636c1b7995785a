// Rule checks of a write, as IR plans run beside it. The base of every check
// is a frame: one row per written row with its number ("__row"), the caller
// ("__user"), the operation ("__operation"), the submitted values ("s.c"),
// which columns were submitted ("w.c"), extra values ("d.c"), the key
// ("k.k") and, for updates and deletes, the stored row the caller may see
// ("st.c"). This module builds plans only; nothing here runs them.
//
//   auto check = bind::parent_exists(parent, {{"Id", Value::int64(7)}}, "parentExists", "NotFound",
//                                    CheckKind::Invalid, catalog, restrictions);
//   // check->first is the plan, check->second its Check node: the rule fails
//   // for the row when no visible parent row holds Id 7.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/rewrite/secure.h"

namespace velid_webdata_rewrite::model {

namespace ir = velid_webdata_ir;

using NamedValues = std::vector<std::pair<std::string, ir::value::Value>>;

struct WrittenRow {
  NamedValues key_values;    // read by the "k." columns
  NamedValues values;        // submitted: the "s." and "w." columns
  NamedValues extra_values;  // the "d." columns
};

struct Write {
  enum Operation : std::uint8_t { Read = 0, Insert = 1, Update = 2, Delete = 3 };
  std::vector<WrittenRow> rows;  // a row's position is its number
  ir::source::SourceRef source;
  bool stored_supplied = false;  // the caller brings the stored values itself
  std::uint8_t operation = Read;
};

// "read", "insert", "update" or "delete".
std::string_view operation_name(std::uint8_t operation);

class Relations {
 public:
  virtual ~Relations() = default;
  virtual std::optional<ir::source::NavRef> navigation(const ir::source::SourceRef& source,
                                                       std::string_view name) const = 0;
};

class Navigations final : public Relations {
 public:
  std::map<std::pair<ir::source::SourceRef, std::string>, ir::source::NavRef> entries;
  std::optional<ir::source::NavRef> navigation(const ir::source::SourceRef& source,
                                               std::string_view name) const override;
};

struct RowVisibility {
  enum class Kind : std::uint8_t { All, Restricted, Nothing };
  Kind kind = Kind::All;
  std::vector<secure::RowRestriction> restrictions;  // Restricted
};

class RowRestrictions {
 public:
  virtual ~RowRestrictions() = default;
  virtual RowVisibility visible(const ir::source::SourceRef& source) const = 0;
};

}  // namespace velid_webdata_rewrite::model

namespace velid_webdata_rewrite::bind {

namespace ir = velid_webdata_ir;
using ir::id::ExprId;
using ir::id::PlanId;

struct BindError {
  enum class Kind : std::uint8_t { RuleFailed, NotInCatalog, WrittenValue, Building };
  Kind kind = Kind::Building;
  std::string rule;  // RuleFailed
  std::string text;  // the message, the source's display, or the detail
  // "rule `r`: ...", "`Books@db` is not in the catalog", "a written value: ...",
  // "building the check: ...".
  std::string message() const;
  static BindError building(std::string detail) { return {Kind::Building, {}, std::move(detail)}; }
  static BindError written_value(std::string detail) { return {Kind::WrittenValue, {}, std::move(detail)}; }
};

template <class T>
using Result = std::expected<T, BindError>;

struct Frame {
  std::vector<std::string> columns;
  std::vector<std::string> row_key;  // ["__row"]
  PlanId node;
};

class Builder {
 public:
  // NotInCatalog when the catalog does not know the written set.
  static Result<Builder> make(ir::arena::ExprArena arena, model::Write write, ir::exec::Principal principal,
                              const ir::source::SchemaCatalog& catalog, const model::Relations& relations,
                              const model::RowRestrictions& restrictions);

  Result<Frame> base0();

  Result<ExprId> lit(ir::value::Value v);
  Result<ExprId> field_raw(std::vector<std::string> segments);
  Result<ExprId> field(std::string name) { return field_raw({std::move(name)}); }
  // The one id of a single-element list, else an And over the list (the
  // empty list is the literal true, the empty conjunction).
  Result<ExprId> and_of(std::vector<ExprId> ids);
  // lhs eq rhs, with a collation (the given one, else code point) for text.
  Result<ExprId> key_cmp(ExprId lhs, ExprId rhs, bool is_text, std::optional<ir::collation::Collation> collation);
  // A literal of `v` fit for the column (cast when its type differs).
  Result<ExprId> cell(const ir::value::Value& v, const ir::source::ColumnDecl& column);
  // The set's rows the caller may see.
  Result<PlanId> restricted_scan(const ir::source::SourceRef& source);
  Result<Frame> join(const Frame& frame, PlanId right, const std::vector<std::pair<std::string, std::string>>& pairs,
                     ExprId on, ir::plan::JoinKind kind);

  ir::plan::Plan& plan() { return plan_; }
  const ir::source::SourceInfo& source_info() const { return info_; }
  ir::plan::Plan take_plan() && { return std::move(plan_); }

 private:
  Builder(ir::arena::ExprArena arena, model::Write write, ir::exec::Principal principal, ir::source::SourceInfo info,
          const ir::source::SchemaCatalog& catalog, const model::Relations& relations,
          const model::RowRestrictions& restrictions);
  Result<PlanId> add(ir::plan::PlanNode n);
  Result<ExprId> expr(ir::expr::Expr e);
  bool reads_stored() const;

  ir::arena::ExprArena arena_;  // kept for callers' own expressions; steps here build into the plan
  ir::plan::Plan plan_;
  model::Write write_;
  ir::exec::Principal principal_;
  ir::source::SourceInfo info_;
  const ir::source::SchemaCatalog* catalog_;
  const model::Relations* relations_;
  const model::RowRestrictions* restrictions_;
};

// A check that the parent row named by `key` exists and is visible: the plan
// and its Check node, one rule named `rule` with `code` and `kind`.
Result<std::pair<ir::plan::Plan, PlanId>> parent_exists(const ir::source::SourceRef& parent,
                                                        const model::NamedValues& key, const std::string& rule,
                                                        const std::string& code, ir::plan::CheckKind kind,
                                                        const ir::source::SchemaCatalog& catalog,
                                                        const model::RowRestrictions& restrictions);

}  // namespace velid_webdata_rewrite::bind
