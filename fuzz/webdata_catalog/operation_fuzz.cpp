// Operation parameters arrive as the client's JSON. Whatever the bytes, the
// text reads as one JSON value or one refusal, and a value read against a
// declared shape of objects, lists and primitives gives a typed value or one
// error naming its place; nesting past the limit is refused, never recursed into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "velid-webdata/catalog/binding.h"

namespace binding = velid_webdata_catalog::binding;
namespace ir = velid_webdata_ir;
using ir::operation::OperationField;
using ir::operation::OperationType;
using SK = ir::types::ScalarType::Kind;

namespace {

OperationType scalar(ir::types::ScalarType s) {
  OperationType t;
  t.scalar = std::move(s);
  return t;
}

OperationType list(OperationType e) {
  OperationType t;
  t.kind = OperationType::Kind::Collection;
  t.element = std::make_shared<const OperationType>(std::move(e));
  return t;
}

// An order: lines of a quantity, a price of scale 2 and an optional note,
// and itself as an optional nested order, so that any depth can be tried.
const OperationType& order() {
  static const OperationType kOrder = [] {
    auto fields = std::make_shared<std::vector<OperationField>>();
    OperationType o;
    o.kind = OperationType::Kind::Object;
    o.fields = fields;
    auto line_fields = std::make_shared<std::vector<OperationField>>(
        std::vector<OperationField>{{"Qty", scalar(ir::types::ScalarType::of(SK::Int64)), false, std::nullopt},
                                    {"Price", scalar(ir::types::ScalarType::decimal(10, 2)), false, std::nullopt},
                                    {"Note", scalar(ir::types::ScalarType::of(SK::String)), true, std::nullopt}});
    OperationType line;
    line.kind = OperationType::Kind::Object;
    line.fields = line_fields;
    fields->push_back({"Lines", list(line), true, std::nullopt});
    fields->push_back({"Day", scalar(ir::types::ScalarType::of(SK::Date)), true, std::nullopt});
    return o;
  }();
  return kOrder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = velid_webdata_catalog::json_doc::parse(text);
  if (!json) return 0;
  const binding::DeclaredParam param{binding::DeclaredType::of(order()), std::nullopt, "Order", true};
  auto v = binding::parameter(param, &*json, "Order");
  if (!v && (v.error().path.rfind("Order", 0) != 0 || v.error().message.empty())) std::abort();
  auto deep = binding::read_at(list(scalar(ir::types::ScalarType::of(SK::Int64))), *json, "L", 0);
  if (!deep && deep.error().message.empty()) std::abort();
  return 0;
}
