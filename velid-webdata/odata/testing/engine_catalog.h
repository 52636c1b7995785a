// What the engine's tests share: a catalog of three sets ("Items" keyed by
// Code with a self-navigation, "Lines" keyed by OrderId and LineNo, "NoSkip"
// refusing $skip, $count and $search) on the "virtual" backend, and the rows
// its test source holds.
#pragma once

#include <memory>
#include <optional>

#include "velid-webdata/odata/engine.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::engine::engine_test {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using cat::EdmType;
using cat::EntitySet;
using cat::Property;
using ir::value::Value;

inline constexpr const char* kBackend = "virtual";

// Items: key Code, then Title and Qty; Lines: key OrderId, LineNo.
inline ServiceCatalog test_catalog() {
  EntitySet items = EntitySet::make("Items", {kBackend});
  items.properties = {Property::required("Code", EdmType::string()), Property::make("Title", EdmType::string()),
                      Property::make("Qty", EdmType::int64())};
  items.key = {"Code"};
  cat::Navigation children;
  children.name = "Children";
  children.target = "Items";
  children.pairs = {{"Code", "Code"}};
  items.navigations = {children};
  EntitySet lines = EntitySet::make("Lines", {kBackend});
  lines.properties = {Property::required("OrderId", EdmType::int32()), Property::required("LineNo", EdmType::int32())};
  lines.key = {"OrderId", "LineNo"};
  EntitySet no_skip = EntitySet::make("NoSkip", {kBackend});
  no_skip.properties = {Property::required("Code", EdmType::string())};
  no_skip.key = {"Code"};
  no_skip.reads.refused = {velid_webdata_catalog::refusal::QueryOption::Skip,
                           velid_webdata_catalog::refusal::QueryOption::Count,
                           velid_webdata_catalog::refusal::QueryOption::Search};
  return ServiceCatalog{}.with(std::move(items)).with(std::move(lines)).with(std::move(no_skip));
}

inline store::Row item(const char* code, std::optional<const char*> title, std::optional<std::int64_t> qty) {
  return {Value::string(code), title ? Value::string(*title) : Value::null(), qty ? Value::int64(*qty) : Value::null()};
}

// The rows the test source holds, under the catalog's own declaration of each set.
inline std::shared_ptr<const ir::fragment::Backend> test_source(const ServiceCatalog& catalog) {
  const ir::source::SourceRef items{"Items", {kBackend}};
  const ir::source::SourceRef lines{"Lines", {kBackend}};
  const ir::source::SourceRef no_skip{"NoSkip", {kBackend}};
  store::Snapshot snapshot =
      store::Snapshot()
          .with_table(items,
                      store::Table::make(*catalog.source(items))
                          .with_rows({item("a", "Apple", 3), item("b", "Box \"big\"", 1), item("c", std::nullopt, 7),
                                      item("d", "Dish", std::nullopt), item("O'Neil", "Name", 5)}))
          .with_table(lines, store::Table::make(*catalog.source(lines))
                                 .with_rows({{Value::int64(7), Value::int64(1)}, {Value::int64(7), Value::int64(2)}}))
          .with_table(no_skip, store::Table::make(*catalog.source(no_skip)));
  return std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snapshot)));
}

}  // namespace velid_webdata_odata::engine::engine_test
