// The payloads of "velid.ops.NodeConfig": the set, clear and ack requests,
// the section override a set carries ("velid.NodeConfigSection"), and the
// acknowledgement every change and ack answers with, with its outstanding
// parts. Each has its contract shape (fields in declared order) and its wire
// code (fields in the serialiser's sorted order, which differs).
//
//   PayloadRegistry r;
//   r.register_payload(node_config::set_request_type());   // the request, Attr and its Value, the section
//   auto xser = std::move(r).into_xser();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/baseline/node_identity.h"
#include "platform/serial/serial.h"
#include "velid/rpc/contract.h"
#include "velid/rpc/node_config/section_override.h"

namespace velid::rpc::node_config {

namespace serial = platform::serial;

// Wire code of SectionOverride, which travels as "velid.NodeConfigSection".
struct SectionWire {
  static constexpr std::string_view kName = "velid.NodeConfigSection";
  static constexpr std::string_view kCppName = "velid::rpc::node_config::SectionOverride";
  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry&);
  static serial::Result<void> write_fields(const SectionOverride& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, SectionOverride& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r,
                                              SectionOverride& out);
};

// A section override with its wire code attached, as list elements need it.
struct SectionItem : SectionOverride {
  static constexpr std::string_view kName = SectionWire::kName;
  static constexpr std::string_view kCppName = SectionWire::kCppName;
  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry& r) {
    return SectionWire::field_list(r);
  }
  static serial::Result<void> write_fields(const SectionItem& v, serial::WriteContext& ctx) {
    return SectionWire::write_fields(v, ctx);
  }
  static serial::Result<void> read_fields(serial::ReadContext& ctx, SectionItem& out) {
    return SectionWire::read_fields(ctx, out);
  }
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r, SectionItem& out) {
    return SectionWire::read_compatible(ctx, r, out);
  }
  friend bool operator==(const SectionItem&, const SectionItem&) = default;
};

// Wire order: expected_generation, attributes, name, sections, tags.
struct NodeConfigSetRequest {
  static constexpr std::string_view kName = "velid.NodeConfigSetRequest";
  static constexpr std::string_view kCppName = "velid::rpc::node_config::NodeConfigSetRequest";
  std::int64_t expected_generation = 0;
  std::string name;
  std::vector<std::string> tags;
  std::vector<serial::baseline::Attr> attributes;
  std::vector<SectionItem> sections;

  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry& r);
  static serial::Result<void> write_fields(const NodeConfigSetRequest& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, NodeConfigSetRequest& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r,
                                              NodeConfigSetRequest& out);
  friend bool operator==(const NodeConfigSetRequest&, const NodeConfigSetRequest&) = default;
};

struct NodeConfigClearRequest {
  static constexpr std::string_view kName = "velid.NodeConfigClearRequest";
  static constexpr std::string_view kCppName = "velid::rpc::node_config::NodeConfigClearRequest";
  std::int64_t expected_generation = 0;

  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry&);
  static serial::Result<void> write_fields(const NodeConfigClearRequest& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, NodeConfigClearRequest& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r,
                                              NodeConfigClearRequest& out);
  friend bool operator==(const NodeConfigClearRequest&, const NodeConfigClearRequest&) = default;
};

struct NodeConfigAckRequest {
  static constexpr std::string_view kName = "velid.NodeConfigAckRequest";
  static constexpr std::string_view kCppName = "velid::rpc::node_config::NodeConfigAckRequest";
  std::int64_t generation = 0;
  std::int64_t timeout_ms = 0;

  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry&);
  static serial::Result<void> write_fields(const NodeConfigAckRequest& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, NodeConfigAckRequest& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r,
                                              NodeConfigAckRequest& out);
  friend bool operator==(const NodeConfigAckRequest&, const NodeConfigAckRequest&) = default;
};

// Wire order: detail, part, state.
struct NodeConfigOutstanding {
  static constexpr std::string_view kName = "velid.NodeConfigOutstanding";
  static constexpr std::string_view kCppName = "velid::rpc::node_config::NodeConfigOutstanding";
  std::string part;
  std::string state;
  std::string detail;

  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry&);
  static serial::Result<void> write_fields(const NodeConfigOutstanding& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, NodeConfigOutstanding& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r,
                                              NodeConfigOutstanding& out);
  friend bool operator==(const NodeConfigOutstanding&, const NodeConfigOutstanding&) = default;
};

// Wire order: complete, applied_generation, generation, outstanding.
struct NodeConfigAck {
  static constexpr std::string_view kName = "velid.NodeConfigAck";
  static constexpr std::string_view kCppName = "velid::rpc::node_config::NodeConfigAck";
  bool complete = false;
  std::int64_t generation = 0;
  std::int64_t applied_generation = 0;
  std::vector<NodeConfigOutstanding> outstanding;

  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry& r);
  static serial::Result<void> write_fields(const NodeConfigAck& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, NodeConfigAck& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r, NodeConfigAck& out);
  friend bool operator==(const NodeConfigAck&, const NodeConfigAck&) = default;
};

// One setting in force, travelling as "velid.NodeConfigSetting".
// Wire order: key, source, value (0xFD when absent, else 0xFF and the union).
struct EffectiveSetting {
  static constexpr std::string_view kName = "velid.NodeConfigSetting";
  static constexpr std::string_view kCppName = "velid::rpc::node_config::EffectiveSetting";
  std::string key;
  std::optional<serial::baseline::Value> value;
  std::string source;

  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry&);
  static serial::Result<void> write_fields(const EffectiveSetting& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, EffectiveSetting& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r,
                                              EffectiveSetting& out);
  friend bool operator==(const EffectiveSetting&, const EffectiveSetting&) = default;
};

// The answer of "get". Wire order: the three integers by name, then the
// rest by name (applied_generation, changed_at_ms, generation, attributes,
// change, changed_by, ignored_sections, locked_sections, name, node_id,
// overridable_sections, sections, settings, tags).
struct NodeConfigView {
  static constexpr std::string_view kName = "velid.NodeConfigView";
  static constexpr std::string_view kCppName = "velid::rpc::node_config::NodeConfigView";
  std::string node_id;
  std::int64_t generation = 0;
  std::int64_t applied_generation = 0;
  std::string change;
  std::string changed_by;
  std::int64_t changed_at_ms = 0;
  std::string name;
  std::vector<std::string> tags;
  std::vector<serial::baseline::Attr> attributes;
  std::vector<SectionItem> sections;
  std::vector<std::string> ignored_sections;
  std::vector<EffectiveSetting> settings;
  std::vector<std::string> overridable_sections;
  std::vector<std::string> locked_sections;

  static serial::Result<std::vector<serial::FieldInfo>> field_list(const serial::Registry& r);
  static serial::Result<void> write_fields(const NodeConfigView& v, serial::WriteContext& ctx);
  static serial::Result<void> read_fields(serial::ReadContext& ctx, NodeConfigView& out);
  static serial::Result<void> read_compatible(serial::ReadContext& ctx, const serial::Resolved& r, NodeConfigView& out);
  friend bool operator==(const NodeConfigView&, const NodeConfigView&) = default;
};

contract::TypeShape section_shape();
contract::TypeShape set_request_shape();
contract::TypeShape clear_request_shape();
contract::TypeShape ack_request_shape();
contract::TypeShape outstanding_shape();
contract::TypeShape ack_shape();
contract::TypeShape setting_shape();
contract::TypeShape view_shape();

const contract::PayloadType& section_type();        // index 18
const contract::PayloadType& set_request_type();    // index 19, then Attr, then the section
const contract::PayloadType& clear_request_type();  // index 20
const contract::PayloadType& ack_request_type();    // index 21
const contract::PayloadType& outstanding_type();    // index 22
const contract::PayloadType& ack_type();            // index 23, then the outstanding part
const contract::PayloadType& setting_type();        // index 24, then Value
const contract::PayloadType& view_type();           // index 25, then Attr, the section and the setting

}  // namespace velid::rpc::node_config
