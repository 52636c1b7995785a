// What the write tests share: a request run to its answer on a virtual-time
// runtime, and a table's rows as one text to compare.
//
//   const Response out = testing::run_request(*engine, request);
//   EXPECT_EQ(testing::table_text(*mem, "Items"), "1,3,a,;2,9,b,;");
#pragma once

#include <string>

#include "platform/runtime/runtime.h"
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

// Each cell's text followed by ",", each row by ";", in the table's order.
inline std::string table_text(const velid_webdata_residual::store::MemStore& mem, const char* set) {
  std::string out;
  for (const auto& row : mem.rows({set, {"mem"}})) {
    for (const auto& v : row) out += velid_webdata_ir::value::to_string(v) + ",";
    out += ";";
  }
  return out;
}

}  // namespace velid_webdata_odata::write::testing
