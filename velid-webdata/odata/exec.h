// Failures of execution as the client sees them: every `BackendError` a
// backend, the in-memory evaluator or an operation handler reports becomes
// one `ODataError` (fixed status and code per kind). Database failures are
// always logged (their own message never reaches the client), and so is
// every other failure answered with a 5xx status except a handler's.
//
//   backend_error(BackendError::timeout())  // 503 "Timeout" "the request timed out"
//   auto stream = exec::start(graph, backends, ctx, guard);   // the stream, or the mapped failure
//   auto out = exec::finish(**stream, guard);                  // rows and trailer, or the mapped failure
#pragma once

#include <expected>
#include <memory>

#include <string_view>
#include <vector>
#include "velid-webdata/exec/runner.h"

#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/odata/error.h"
#include "velid-webdata/odata/timeout_block.h"
#include "velid-webdata/rules/model.h"

namespace velid_webdata_odata::exec {

error::ODataError backend_error(const velid_webdata_ir::fragment::BackendError& e);
// A handler's failure by its kind; its message is kept, a target becomes the
// error's target and a non-empty code replaces the kind's code.
error::ODataError handler_failure(const velid_webdata_ir::failure::HandlerFailure& f);
// The failure shown to the request's timeout guard first (a statement
// timeout blocks the request's shape), then mapped.
error::ODataError noted(const velid_webdata_ir::fragment::BackendError& e, const timeout_block::TimeoutGuard* guard);

// A write's database constraint failure in the words of the one declared
// rule over that constraint: 400 "ValidationFailed", "the record does not
// meet the rule `R`" (or the rule's own message), one detail whose target is
// the rule's below `prefix`. A failure no rule (or more than one) matches,
// or one that is not a constraint of a write, is mapped by `backend_error`.
error::ODataError rule_error(const velid_webdata_ir::fragment::BackendError& e,
                             const std::vector<velid_webdata_rules::model::Rule>& rules, std::string_view prefix);

// The execution stream of a planned graph, or its failure noted and mapped.
std::expected<std::unique_ptr<velid_webdata_exec::stream::GraphStream>, error::ODataError> start(
    const velid_webdata_ir::fragment::FragmentGraph& graph, const velid_webdata_exec::Backends& backends,
    const velid_webdata_ir::exec::ExecContext& ctx, const timeout_block::TimeoutGuard* guard);
// The stream read to its end: its rows and trailer, or the failure noted and mapped.
std::expected<velid_webdata_ir::group::GraphOutput, error::ODataError> finish(
    velid_webdata_ir::fragment::RowStream& stream, const timeout_block::TimeoutGuard* guard);

}  // namespace velid_webdata_odata::exec
