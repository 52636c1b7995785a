// The framework's payload with no fields, "velid.Empty": on the wire a
// struct with no fields in the serialiser's compatible mode.
//
//   PayloadRegistry r;  r.register_payload(empty::payload_type());
//   auto bytes = platform::serial::encode(std::move(r).into_xser(), empty::Empty{});
#pragma once

#include <string_view>
#include <vector>

#include "platform/serial/serial.h"
#include "velid/rpc/contract.h"

namespace velid::rpc::empty {

struct Empty {
  static constexpr std::string_view kName = "velid.Empty";
  static constexpr std::string_view kCppName = "velid::rpc::empty::Empty";

  static platform::serial::Result<std::vector<platform::serial::FieldInfo>> field_list(
      const platform::serial::Registry& r);
  static platform::serial::Result<void> write_fields(const Empty& v, platform::serial::WriteContext& ctx);
  static platform::serial::Result<void> read_fields(platform::serial::ReadContext& ctx, Empty& out);
  // Every field a newer sender added is skipped.
  static platform::serial::Result<void> read_compatible(platform::serial::ReadContext& ctx,
                                                        const platform::serial::Resolved& r, Empty& out);
  friend bool operator==(const Empty&, const Empty&) = default;
};

// message_shape("velid", "Empty", no fields).
contract::TypeShape shape();
// Serialiser type index 18, a struct.
const contract::PayloadType& payload_type();

}  // namespace velid::rpc::empty
