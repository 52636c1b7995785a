// Runs a read plan on a store as a backend and prints each row in the
// SQLite twin's form; a failure is one row holding the error's text.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/residual/testing/sqlite_twin.h"

namespace velid_webdata_residual::testing {

inline TextRows run_rows(const store::MemStore& store, const velid_webdata_ir::plan::Plan& plan,
                         velid_webdata_ir::id::PlanId root, const velid_webdata_ir::exec::ExecContext& context = {}) {
  namespace ir = velid_webdata_ir;
  TextRows out;
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> platform::runtime::Task<void> {
    const ir::fragment::Fragment fragment{plan, ir::source::BackendId{"residual"}, {}, root, std::nullopt};
    const ir::fragment::Backend& backend = store;
    auto stream = backend.execute(fragment, {}, context, nullptr);
    if (!stream) {
      out.push_back({stream.error().to_string()});
      co_return;
    }
    while (auto item = (*stream)->next()) {
      if (!*item) {
        out.push_back({item->error().to_string()});
        break;
      }
      if (const auto* row = std::get_if<ir::fragment::Row>(&**item)) {
        std::vector<std::string> r;
        for (const auto& v : *row) r.push_back(twin_text(v));
        out.push_back(std::move(r));
      }
    }
    co_return;
  }());
  return out;
}

}  // namespace velid_webdata_residual::testing
