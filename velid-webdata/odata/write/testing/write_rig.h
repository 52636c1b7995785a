// What the write tests share: a request run to its answer on a virtual-time
// runtime, a minimal JSON write, and a table's rows as one text to compare.
//
//   const Response out = testing::run_request(*engine, request);
//   EXPECT_EQ(testing::table_text(*mem, "Items"), "1,3,a,;2,9,b,;");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace velid_webdata_odata::write::testing
