// Why a node cannot run inside a backend (Reason), and the errors that end a
// planning call (PlanError). Codes and texts are stable: callers log them,
// show them to users and match on the codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"

namespace velid_webdata_planner::error {

namespace ir = velid_webdata_ir;

struct Reason {
  enum class Kind : std::uint8_t {
    Missing,
    InputResidual,
    SubplanResidual,
    MixedBackends,
    NoBackend,
    ResidualSource,
    ServerOperation,
    NestedOutput,
    CorrelatedPath,
    KeysetOrder,
    ExpandCounts,
    Unresolved,
  };
  Kind kind = Kind::NoBackend;
  std::string path;              // Missing
  ir::source::SourceRef source;  // Missing

  static Reason missing(std::string path, ir::source::SourceRef source) {
    return Reason{Kind::Missing, std::move(path), std::move(source)};
  }
  static Reason of(Kind k) { return Reason{k, {}, {}}; }

  // "missing:query.filter.like", "mixed_backends", ...
  std::string code() const;
  // "missing query.filter.like (Orders@sql)", "inputs on different backends", ...
  std::string to_string() const;
  friend bool operator==(const Reason&, const Reason&) = default;
};

// The database-only functions a DatabaseSemantics error names.
enum class DbFunction : std::uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Round,
  ToText,
  ToInteger,
  ToDouble,
  ToDate,
  ToDateTime,
  ToTime,
};
// "db.add" ... "db.totime".
std::string_view name(DbFunction f);

struct PlanError {
  enum class Kind : std::uint8_t {
    MustRunOnBackend,
    DatabaseSemantics,
    EngineCollation,
    UnboundedResidual,
    Refused,
    MultipleBackends,
    NoRowType,
    NotBatch,
    IsBatch,
    GroupBackends,
    GroupWrites,
    Build,
    Arena,
    Graph,
  };
  Kind kind = Kind::Refused;
  ir::id::PlanId node;
  Reason reason;                                          // MustRunOnBackend, DatabaseSemantics
  std::string_view what;                                  // MustRunOnBackend, DatabaseSemantics, UnboundedResidual
  std::string_view message;                               // Refused
  DbFunction db_function = DbFunction::Add;               // DatabaseSemantics
  std::string collation;                                  // EngineCollation
  std::string operation;                                  // EngineCollation
  std::optional<std::string> member;                      // EngineCollation
  std::vector<std::string> sources;                       // UnboundedResidual
  std::vector<std::string> sources_a;                     // MultipleBackends
  std::vector<std::string> sources_b;                     // MultipleBackends
  ir::source::BackendId backend_a;                        // MultipleBackends, GroupBackends
  ir::source::BackendId backend_b;                        // MultipleBackends, GroupBackends
  std::size_t group = 0;                                  // GroupBackends, GroupWrites
  ir::source::SourceRef source;                           // GroupWrites
  std::optional<ir::plan::PlanBuildError> build;          // Build
  std::optional<ir::arena::BuildError> arena;             // Arena
  std::optional<ir::fragment::FragmentGraphError> graph;  // Graph

  static PlanError must_run_on_backend(Reason r, std::string_view what, ir::id::PlanId node);
  static PlanError database_semantics(Reason r, std::string_view what, ir::id::PlanId node, DbFunction f);
  static PlanError engine_collation(std::string collation, std::string operation, std::optional<std::string> member,
                                    ir::id::PlanId node);
  static PlanError unbounded_residual(std::vector<std::string> sources, std::string_view what, ir::id::PlanId node);
  static PlanError refused(std::string_view message, ir::id::PlanId node);
  static PlanError multiple_backends(std::vector<std::string> a, std::vector<std::string> b,
                                     ir::source::BackendId backend_a, ir::source::BackendId backend_b);
  static PlanError of_node(Kind k, ir::id::PlanId node);  // NoRowType, NotBatch, IsBatch
  static PlanError group_backends(ir::source::BackendId a, ir::source::BackendId b, std::size_t group);
  static PlanError group_writes(ir::source::SourceRef source, std::size_t group);
  static PlanError of_build(ir::plan::PlanBuildError e);
  static PlanError of_arena(ir::arena::BuildError e);
  static PlanError of_graph(ir::fragment::FragmentGraphError e);

  std::string to_string() const;
};

// "`Name` uses the database collation `de`; ordering under it cannot run in the
// database for this request", and "the text compared uses ..." without a member.
std::string engine_collation(const std::optional<std::string>& member, std::string_view collation,
                             std::string_view operation);

// The names in order, separated by ", ".
std::string join(const std::vector<std::string>& names);

}  // namespace velid_webdata_planner::error
