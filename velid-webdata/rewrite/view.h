// Views: sets whose reads are replaced by the plan the view stands for. The
// read pipeline records the scans a secured plan already has
// (policy::scans), expands the scans of view sets through the engine's
// expander (expand_views), then secures exactly the scans the expansion
// brought in (policy::secure_view_reads, in policy_views.h).
//
//   auto before = policy::scans(plan, root);
//   expand_views(plan, root, expander, schema, view_context);
//   policy::secure_view_reads(plan, root, before, schema, catalog, context);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"

namespace velid_webdata_rewrite::view {

namespace ir = velid_webdata_ir;

// Why a view could not be expanded: a request the view source does not
// support (the caller answers it as not implemented, in these words), or a
// fault of the engine or of the view source (an internal error whose text
// goes to the server log, not to the client). An expander that names no
// kind refuses the request as unsupported.
struct ViewError {
  enum class Kind : std::uint8_t { Unsupported, Internal };
  std::string message;
  Kind kind = Kind::Unsupported;

  static ViewError unsupported(std::string message) { return {std::move(message), Kind::Unsupported}; }
  static ViewError internal(std::string message) { return {std::move(message), Kind::Internal}; }
  friend bool operator==(const ViewError&, const ViewError&) = default;
};

struct ViewContext {
  std::optional<ir::id::PlanId> root_scan;
  bool expand_root = false;  // expand root_scan even when its set is not a view
  // The expander's own.
  std::vector<ir::shared_str::SharedStr> names;
  std::optional<std::string> text;
  std::optional<ir::shared_str::SharedStr> label;
};

class ViewExpander {
 public:
  virtual ~ViewExpander() = default;
  virtual bool is_view(const ir::source::SourceRef& set) const = 0;
  // Rewrites the plan so that the scan produces the view's rows.
  virtual std::expected<void, ViewError> expand(ir::plan::Plan& plan, ir::id::PlanId root, ir::id::PlanId scan,
                                                const std::vector<ir::source::ColumnDecl>& columns,
                                                const ViewContext& context) const = 0;
};

// What a view source answers when asked to apply a binding's SQL clauses:
// applied, refused (the message says why), or failed (an internal message).
struct ClauseAnswer {
  enum class Kind : std::uint8_t { Applied, Refused, Failed };
  Kind kind = Kind::Applied;
  std::string message;
};

// The view source a host may install: its views, and the SQL clauses of
// operation bindings that only its own definitions can apply.
class SourceViews : public ViewExpander {
 public:
  enum class ClauseKind : std::uint8_t { Fetch, Add, Update, Remove };
  virtual ClauseAnswer apply_clauses(const ir::source::SourceRef& set, ClauseKind kind,
                                     std::optional<ir::shared_str::SharedStr> operation) const = 0;
};

// Expands the scans of view sets (and root_scan when expand_root is set),
// selected once before any expansion. A plan that writes is left as it is,
// unless it reads a view: that is refused, since the raw scan of a view would
// read the wrong source.
std::expected<void, ViewError> expand_views(ir::plan::Plan& plan, ir::id::PlanId root, const ViewExpander& expander,
                                            const ir::source::SchemaCatalog& schema, const ViewContext& context);
// Whether the expression holds a database-only call anywhere below it.
bool holds_database_marker(const ir::arena::ExprArena& arena, ir::id::ExprId id);
// The scan at the bottom of a chain of first inputs, or none.
std::optional<ir::id::PlanId> leaf_scan(const ir::plan::Plan& plan, ir::id::PlanId id);

}  // namespace velid_webdata_rewrite::view
