// The attribute value union: one of the four scalar payloads, or a case this
// node does not know, held so it can be passed on unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/serial/baseline/scalars.h"
#include "platform/serial/serial.h"

namespace platform::serial::baseline {

// A value of a case this node does not declare: its kind and what followed
// it, kept as received (struct definitions included) to be written again.
struct HeldValue {
  uint32_t kind = 0;
  Held held;
  friend bool operator==(const HeldValue&, const HeldValue&) = default;
};

struct Undeclared {
  uint32_t case_number = 0;
  uint32_t type_id = 0;                    // 0 when it arrived as null or as a back-reference
  std::shared_ptr<const HeldValue> value;  // null for a null value; shared between copies

  friend bool operator==(const Undeclared& a, const Undeclared& b) {
    const bool same_value = a.value == b.value || (a.value && b.value && *a.value == *b.value);
    return a.case_number == b.case_number && a.type_id == b.type_id && same_value;
  }
};

struct VariantInfo {
  std::string name;
  std::vector<FieldInfo> fields;
};

struct Value {
  static constexpr std::string_view kName = "velid.Value";
  static constexpr std::string_view kCppName = "velid::rpc::baseline::Value";

  std::variant<IntValue, FloatValue, BoolValue, TextValue, Undeclared> alt;

  static Result<void> write_fields(const Value& v, WriteContext& ctx);
  static Result<Value> read_fields(ReadContext& ctx);
  static std::vector<VariantInfo> variants();
  static uint32_t type_kind(uint32_t type_id, bool by_name, bool compatible, bool cross_language);

  friend bool operator==(const Value&, const Value&) = default;
};

// Registers the four scalar payloads (those not yet registered) and the union.
Result<void> register_value(Registry& r);

}  // namespace platform::serial::baseline
