// What the write fuzz targets share: the input split into its three leading
// bytes, the line after them and the body; fresh seeded tables on a memory
// store with an engine over them; the tables as one text to compare; and the
// request run to its answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/residual/store.h"

namespace write_rig {

namespace store = velid_webdata_residual::store;
using Catalog = velid_webdata_catalog::service_catalog::ServiceCatalog;
using Rows = std::vector<std::vector<velid_webdata_ir::value::Value>>;

inline void check(bool ok) {
  if (!ok) std::abort();
}

// Three leading bytes, then up to the first newline a line, then the body.
struct Input {
  std::string_view line;
  std::string_view body;
};
inline Input split(std::string_view input) {
  const std::string_view rest = input.substr(3);
  const std::size_t newline = rest.find('\n');
  return {rest.substr(0, newline), newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1)};
}

struct Rig {
  std::shared_ptr<store::MemStore> mem;
  std::shared_ptr<const velid_webdata_odata::engine::Engine> engine;
};
// Each set of `sets` on backend "mem", holding the rows `seed` gives for it.
template <class Seed>
Rig seeded(const Catalog& catalog, std::span<const char* const> sets, const Seed& seed) {
  store::Snapshot snap;
  for (const char* s : sets) {
    const velid_webdata_ir::source::SourceRef ref{s, {"mem"}};
    snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)).with_rows(seed(s)));
  }
  auto mem = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(velid_webdata_ir::source::BackendId{"mem"}, mem);
  auto engine = velid_webdata_odata::engine::Engine::try_new(velid_webdata_catalog::config::ServiceConfig::make("fuzz"),
                                                             catalog, std::move(backends));
  check(engine.has_value());
  return {std::move(mem), *engine};
}

inline std::string tables(const store::MemStore& mem, std::span<const char* const> sets) {
  std::string out;
  for (const char* s : sets) {
    for (const auto& row : mem.rows({s, {"mem"}})) {
      for (const auto& v : row) out += velid_webdata_ir::value::to_string(v) + ",";
      out += ";";
    }
    out += "|";
  }
  return out;
}

template <class Handle>
velid_webdata_odata::engine::Response answer(const Handle& handle) {
  velid_webdata_odata::engine::Response out;
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> platform::runtime::Task<void> {
    out = handle();
    co_return;
  }());
  return out;
}

}  // namespace write_rig
