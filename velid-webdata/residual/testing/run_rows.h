// Runs a read plan on a store as a backend and prints each row in the
// SQLite twin's form; a failure is one row holding the error's text.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/residual/testing/sqlite_twin.h"

namespace velid_webdata_residual::testing {

// The rows of the plan, or the error's text; the trailer's expand counts
// into `counts` when given.
inline std::expected<std::vector<std::vector<velid_webdata_ir::value::Value>>, std::string> run_plan(
    const store::MemStore& store, const velid_webdata_ir::plan::Plan& plan, velid_webdata_ir::id::PlanId root,
    const velid_webdata_ir::exec::ExecContext& context = {},
    std::vector<velid_webdata_ir::fragment::ExpandCount>* counts = nullptr) {
  namespace ir = velid_webdata_ir;
  std::vector<std::vector<ir::value::Value>> rows;
  std::string error;
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> platform::runtime::Task<void> {
    const ir::fragment::Fragment fragment{plan, ir::source::BackendId{"residual"}, {}, root, std::nullopt};
    const ir::fragment::Backend& backend = store;
    auto stream = backend.execute(fragment, {}, context, nullptr);
    if (!stream) {
      error = stream.error().to_string();
      co_return;
    }
    while (auto item = (*stream)->next()) {
      if (!*item) {
        error = item->error().to_string();
        break;
      }
      if (auto* row = std::get_if<ir::fragment::Row>(&**item)) {
        rows.push_back(std::move(*row));
      } else if (counts != nullptr) {
        *counts = std::get<ir::fragment::Trailer>(**item).expand_counts;
      }
    }
    co_return;
  }());
  if (!error.empty()) return std::unexpected(error);
  return rows;
}

inline TextRows run_rows(const store::MemStore& store, const velid_webdata_ir::plan::Plan& plan,
                         velid_webdata_ir::id::PlanId root, const velid_webdata_ir::exec::ExecContext& context = {}) {
  auto rows = run_plan(store, plan, root, context);
  if (!rows) return {{rows.error()}};
  TextRows out;
  for (const auto& row : *rows) {
    std::vector<std::string> r;
    for (const auto& v : row) r.push_back(twin_text(v));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace velid_webdata_residual::testing
