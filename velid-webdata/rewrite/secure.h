// Row restrictions: the conditions a policy decision puts on the rows a caller
// reaches ("the owner column equals the caller's id"), turned into IR
// predicates and applied to plan nodes. A read node is wrapped in a filter
// under its own id, so every reference to it sees only the allowed rows; an
// update or delete gets the predicate conjoined to its selector; an insert or
// upsert cannot be restricted (the front end sets its values instead).
//
//   RowRestriction owner{std::nullopt, {Value::string("u1")}, "OwnerId", false};
//   restrict_rows(plan, scan, {owner});  // scan is now Filter((eq $OwnerId 'u1'), copy of scan)
//
// Also the rewrite's error type, RewriteError, whose texts every caller shows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/rewrite/include_error.h"

namespace velid_webdata_rewrite::secure {

namespace ir = velid_webdata_ir;

struct RowRestriction {
  // Compares string values only (code point, case-sensitive when absent);
  // other values compare without one.
  std::optional<ir::collation::Collation> collation;
  std::vector<ir::value::Value> values;  // the row passes when its column equals one
  ir::shared_str::SharedStr column;      // a top-level column of the row
  bool or_null = false;                  // a null column passes too
  friend bool operator==(const RowRestriction&, const RowRestriction&) = default;
};

struct SecureError {
  enum class Kind : std::uint8_t { InsertRows, NotRestricted };
  Kind kind = Kind::InsertRows;
  std::string_view node_kind;  // NotRestricted: "Invoke" or "Batch"
  std::string message() const;
};

struct RewriteError {
  enum class Kind : std::uint8_t { Plan, Build, Widening, Secure };
  std::variant<ir::plan::PlanBuildError, ir::arena::BuildError, include::WideningError, SecureError> error;

  // Each wrapped error converts, so helpers can pass theirs on as they are.
  RewriteError(ir::plan::PlanBuildError e) : error(e) {}
  RewriteError(ir::arena::BuildError e) : error(e) {}
  RewriteError(include::WideningError e) : error(std::move(e)) {}
  RewriteError(SecureError e) : error(e) {}
  static RewriteError plan(ir::plan::PlanBuildError e) { return {e}; }
  static RewriteError build(ir::arena::BuildError e) { return {e}; }
  static RewriteError widening(include::WideningError e) { return {std::move(e)}; }
  static RewriteError secure(SecureError e) { return {e}; }
  Kind kind() const { return static_cast<Kind>(error.index()); }
  // "rewrite produced an invalid plan: ...", "security rewrite: ...", ...
  std::string message() const;
};

template <class T>
using Result = std::expected<T, RewriteError>;

// A one-segment reference to the column of the current row.
Result<ir::id::ExprId> field(ir::plan::Plan& plan, ir::shared_str::SharedStr column);
// All restrictions as one predicate; the empty list is the empty conjunction (true).
Result<ir::id::ExprId> predicate(ir::plan::Plan& plan, const std::vector<RowRestriction>& restrictions);
// The selector as a conjunction with the restrictions' predicate. The key
// values of a key selector move into the new predicate.
Result<ir::plan::Selector> restrict_selector(ir::plan::Plan& plan, const ir::plan::Selector& selector,
                                             const std::vector<RowRestriction>& restrictions);
// Restricts the node under its own id and returns that id; the empty list leaves the plan untouched.
Result<ir::id::PlanId> restrict_rows(ir::plan::Plan& plan, ir::id::PlanId node,
                                     const std::vector<RowRestriction>& restrictions);

}  // namespace velid_webdata_rewrite::secure
