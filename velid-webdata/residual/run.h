// The outside face of the in-memory evaluator: what it declares it runs, how a
// run is set up from a request's execution context, how a read-only plan runs
// over rows other fragments stream into it, and the iterator every residual
// read hands its rows and one trailer out through.
//
//   auto it = run::execute_streamed(tables, plan, root, {context, batches}, std::move(streamed));
//   while (auto item = it->next()) { ... }   // rows, then the trailer; or one error
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "velid-webdata/ir/capabilities.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/fragment_backend.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/residual/ctx.h"
#include "velid-webdata/residual/error.h"
#include "velid-webdata/residual/ops.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_residual::run {

namespace ir = velid_webdata_ir;

struct RunOptions {
  ir::exec::ExecContext ctx;
  std::vector<ir::fragment::InputBatch> inputs;
};

struct StreamedInput {
  ir::plan::InputId input;
  std::unique_ptr<ir::fragment::RowStream> producer;
};

using Item = std::expected<ir::fragment::StreamItem, error::ExecError>;

// Rows, then exactly one trailer, or an error; nothing after either.
class RowIter {
 public:
  // Rows computed before the iteration (a write's returned rows) and the
  // effects that go into the trailer with them.
  struct Ready {
    std::vector<ir::fragment::Row> rows;
    std::size_t cursor = 0;
    ir::exec::WriteEffects effects;
  };

  RowIter(ctx::RunCtx ctx, ops::SharedProgram program, ops::OpPtr op);
  RowIter(ctx::RunCtx ctx, ops::SharedProgram program, Ready ready);

  std::optional<Item> next();

 private:
  Item end();

  std::vector<ir::fragment::ExpandCount> pending_counts_;
  std::optional<Ready> ready_;
  ctx::RunCtx ctx_;
  ops::SharedProgram program_;
  ops::OpPtr op_;
  std::uint64_t ordinal_ = 0;
  bool done_ = false;
};

// What the residual backend runs; made once and shared.
std::shared_ptr<const ir::capabilities::Capabilities> capabilities();
std::expected<ctx::RunCtx, error::ExecError> run_ctx(std::shared_ptr<const store::TableSource> tables,
                                                     const RunOptions& options);
std::expected<RowIter, error::ExecError> execute_streamed(const std::shared_ptr<const store::TableSource>& tables,
                                                          const ir::plan::Plan& plan, ir::id::PlanId root,
                                                          RunOptions options, std::vector<StreamedInput> streamed);
// A prepared read over `tables`; inside a transaction the sources it reaches
// are added to the transaction's reads. Write and Check roots are refused.
std::expected<RowIter, error::ExecError> execute_prepared(const ops::SharedProgram& program,
                                                          std::shared_ptr<const store::TableSource> tables,
                                                          store::MemTransaction* transaction,
                                                          const RunOptions& options);
// A row iterator as a backend's row stream: its failures become backend errors.
std::unique_ptr<ir::fragment::RowStream> into_stream(RowIter it);
// Every node reachable from the root, through inputs and sub-plans.
std::vector<ir::id::PlanId> reachable(const ir::plan::Plan& plan, ir::id::PlanId root);

// The inputs read exactly once, in one pass, from the root.
std::set<ir::plan::InputId> streamable_inputs(const ir::plan::Plan& plan, ir::id::PlanId root);
// The sources the listed nodes read or write.
std::set<ir::source::SourceRef> scanned(const ir::plan::Plan& plan, const std::vector<ir::id::PlanId>& nodes);
// Now, with offset 0.
ir::value::Value now_utc();
// A clock reading as a date-time with offset 0; before the epoch counts as
// the epoch, and so does a day the date type cannot hold.
ir::value::Value utc_of(std::chrono::system_clock::time_point t);

}  // namespace velid_webdata_residual::run
