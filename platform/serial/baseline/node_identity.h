// A node's description of itself, and one of its typed attributes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/baseline/value.h"
#include "platform/serial/serial.h"

namespace platform::serial::baseline {

struct Attr {
  static constexpr std::string_view kName = "velid.Attr";
  static constexpr std::string_view kCppName = "velid::rpc::baseline::Attr";

  std::string name;
  std::optional<Value> value;

  static Result<std::vector<FieldInfo>> field_list(const Registry&);
  static Result<void> write_fields(const Attr& v, WriteContext& ctx);
  static Result<void> read_fields(ReadContext& ctx, Attr& out);
  static Result<void> read_compatible(ReadContext& ctx, const Resolved& r, Attr& out);
  friend bool operator==(const Attr&, const Attr&) = default;
};

struct NodeIdentity {
  static constexpr std::string_view kName = "velid.NodeIdentity";
  static constexpr std::string_view kCppName = "velid::rpc::baseline::NodeIdentity";

  std::string node_id;
  std::string node_name;
  std::vector<std::string> tags;
  std::vector<std::string> roles;
  std::vector<Attr> attributes;
  std::string status;

  static Result<std::vector<FieldInfo>> field_list(const Registry&);
  static Result<void> write_fields(const NodeIdentity& v, WriteContext& ctx);
  static Result<void> read_fields(ReadContext& ctx, NodeIdentity& out);
  static Result<void> read_compatible(ReadContext& ctx, const Resolved& r, NodeIdentity& out);
  friend bool operator==(const NodeIdentity&, const NodeIdentity&) = default;
};

// Registers Attr (with Value and the scalars); NodeIdentity registers Attr first.
Result<void> register_attr(Registry& r);

// The optional union field of Attr, shared with payloads that carry one the
// same way: as written here (0xFD absent, else the union), or against a
// sender's declaration that differs.
Result<std::optional<Value>> read_optional_value(ReadContext& ctx);
Result<std::optional<Value>> read_union_field(ReadContext& ctx, const FieldInfo& remote, const FieldType& local);
Result<void> register_node_identity(Registry& r);

}  // namespace platform::serial::baseline
