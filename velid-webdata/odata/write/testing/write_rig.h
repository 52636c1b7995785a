// What the write tests share: a request run to its answer on a virtual-time
// runtime, a minimal JSON write, a table's rows as one text to compare, the
// filters of a planned member that test one field, and a memory store that
// counts its groups and can fail one kind of write.
//
//   const Response out = testing::run_request(*engine, request);
//   EXPECT_EQ(testing::table_text(*mem, "Items"), "1,3,a,;2,9,b,;");
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/group.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write::testing {

inline Response run_request(const Engine& engine, const Request& request) {
  Response out;
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> platform::runtime::Task<void> {
    out = engine.handle(request);
    co_return;
  }());
  return out;
}

// A JSON write of the caller with subject "42" (the write tests' caller),
// with the given Prefer header.
inline Request json_request(velid_webdata_catalog::refusal::Method method, std::string_view target,
                            std::optional<std::string> body, std::optional<std::string> prefer = std::nullopt) {
  Request r = Request::get(target);
  r.method = method;
  r.body = std::move(body);
  r.prefer = std::move(prefer);
  r.content_type = "application/json";
  velid_webdata_ir::exec::Principal p;
  p.subject = "42";
  r.principal = p;
  return r;
}

// A JSON write with return=minimal, run to its answer.
inline Response send_minimal(const Engine& engine, velid_webdata_catalog::refusal::Method method,
                             std::string_view target, std::optional<std::string> body) {
  Request r = Request::get(target);
  r.method = method;
  r.body = std::move(body);
  r.content_type = "application/json";
  r.prefer = "return=minimal";
  return run_request(engine, r);
}

// Each cell's text followed by ",", each row by ";", in the table's order.
inline std::string table_text(const velid_webdata_residual::store::MemStore& mem, const char* set) {
  std::string out;
  for (const auto& row : mem.rows({set, {"mem"}})) {
    for (const auto& v : row) out += velid_webdata_ir::value::to_string(v) + ",";
    out += ";";
  }
  return out;
}

// How many filters of the member's plans test the field `name` of their
// rows: a row restriction added twice counts twice.
inline std::size_t filters_on(const velid_webdata_ir::group::BatchOp& op, std::string_view name) {
  namespace ir = velid_webdata_ir;
  std::size_t count = 0;
  for (const auto& fragment : op.graph.fragments) {
    const ir::plan::Plan& plan = fragment.plan;
    for (const ir::id::PlanId id : ir::plan::reachable(plan, fragment.root)) {
      const auto* filter = plan.node(id).get<ir::plan::node::Filter>();
      if (filter == nullptr) continue;
      std::vector<ir::id::ExprId> work{filter->predicate};
      bool tests = false;
      while (!work.empty() && !tests) {
        const ir::expr::Expr& e = plan.arena().get(work.back());
        work.pop_back();
        const auto* field = e.get<ir::expr::Field>();
        tests = field != nullptr && !field->path.empty() && field->path.back().view() == name;
        e.for_each_child([&](ir::id::ExprId child) { work.push_back(child); });
      }
      if (tests) ++count;
    }
  }
  return count;
}

// A memory store that counts the transactions begun on it and fails every
// Delete of the table `fail_deletes_of` names (none: it fails nothing) with
// `refusal`, as a constraint of a real database would, counting those too.
class CountingStore final : public velid_webdata_ir::fragment::Backend {
 public:
  explicit CountingStore(std::shared_ptr<velid_webdata_residual::store::MemStore> store) : store_(std::move(store)) {}
  std::optional<std::string> fail_deletes_of;
  velid_webdata_ir::fragment::BackendError refusal =
      velid_webdata_ir::fragment::BackendError::other("the delete was refused");
  mutable std::atomic<int> begun{0};
  mutable std::atomic<int> refused{0};

  std::shared_ptr<const velid_webdata_ir::capabilities::Capabilities> capabilities() const override {
    return store_->capabilities();
  }
  std::expected<std::unique_ptr<velid_webdata_ir::fragment::RowStream>, velid_webdata_ir::fragment::BackendError>
  execute(const velid_webdata_ir::fragment::Fragment& fragment,
          std::vector<velid_webdata_ir::fragment::InputBatch> inputs,
          const velid_webdata_ir::exec::ExecContext& context,
          velid_webdata_ir::fragment::Transaction* transaction) const override {
    const auto* del = fragment.plan.node(fragment.root).get<velid_webdata_ir::plan::node::Delete>();
    if (fail_deletes_of && del != nullptr && del->target.name.view() == *fail_deletes_of) {
      ++refused;
      return std::unexpected(refusal);
    }
    return store_->execute(fragment, std::move(inputs), context, transaction);
  }
  std::expected<std::unique_ptr<velid_webdata_ir::fragment::Transaction>, velid_webdata_ir::fragment::BackendError>
  begin(velid_webdata_ir::capabilities::IsolationLevel level) const override {
    ++begun;
    return store_->begin(level);
  }

 private:
  std::shared_ptr<velid_webdata_residual::store::MemStore> store_;
};

}  // namespace velid_webdata_odata::write::testing
