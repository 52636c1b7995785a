// One structured log event per failure an operator must be able to trace:
// backend statement failures, handler failures, broken engine invariants.
// The client never sees it; it sees the OData error built beside it.
//
//   auto e = ErrorEvent::from_backend(err);
//   e.entity_set = "Orders";
//   e.status = 500;
//   e.emit();  // error level, target "velid_webdata::error"
//
// Every event carries the same 22 fields in the same order (see
// `kFieldNames`), so log queries can filter on any of them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/planner/error.h"

namespace velid_webdata_observe::errors {

inline constexpr std::array<std::string_view, 22> kFieldNames = {
    "message",   "request_id", "operation_id", "cause_id",    "error_kind", "status", "backend", "entity_set",
    "statement", "sqlstate",   "constraint",   "handler",     "operation",  "field",  "row",     "expected",
    "got",       "fault",      "backends",     "entity_sets", "outcome",    "detail"};

inline constexpr std::string_view kErrorTarget = "velid_webdata::error";
inline constexpr std::string_view kHandlerTarget = "velid_webdata::handler";

struct ErrorEvent {
  std::string error_kind;
  std::string message;  // empty: logged as "a request failed"
  std::string detail;
  std::uint16_t status = 0;
  bool handler_failure = false;  // selects the handler target
  std::optional<std::string> request_id;
  std::optional<std::uint64_t> row;
  std::string backend;
  std::string entity_set;
  std::string statement;
  std::string sqlstate;
  std::string constraint;
  std::string handler;
  std::string operation;
  std::string field;
  std::string expected;
  std::string got;
  std::string fault;
  std::string backends;
  std::string entity_sets;
  std::string outcome;

  static ErrorEvent make(std::string error_kind);
  // A failed backend statement: its kind, its text and, for a database
  // failure, the backend, set, statement and constraint it names.
  static ErrorEvent from_backend(const velid_webdata_ir::fragment::BackendError& error);
  // A planner refusal; a plan over two backends names both and their sets.
  static ErrorEvent from_plan(const velid_webdata_planner::error::PlanError& error);

  // Writes the event to the structured log; warn for statuses 1-499, 501 and
  // 504, error for every other status (0 included).
  void emit() const;
};

// The level `emit` uses for a status.
bool is_warning(std::uint16_t status);
// The error kind of a backend error ("timeout", "db_unique_violation", ...).
std::string_view backend_kind(const velid_webdata_ir::fragment::BackendError& error);

}  // namespace velid_webdata_observe::errors
