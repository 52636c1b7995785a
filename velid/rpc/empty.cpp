/*
 * Serialises a payload without fields and describes it for registration. Writing and plain reading
 * touch nothing, while the compatible read walks over whatever the sender declared.
 */
#include "velid/rpc/empty.h"

#include "platform/serial/message.h"

namespace velid::rpc::empty {

namespace serial = platform::serial;

serial::Result<std::vector<serial::FieldInfo>> Empty::field_list(const serial::Registry& /*r*/) {
  return std::vector<serial::FieldInfo>();
}

serial::Result<void> Empty::write_fields(const Empty& /*v*/, serial::WriteContext& /*ctx*/) { return {}; }

serial::Result<void> Empty::read_fields(serial::ReadContext& /*ctx*/, Empty& /*out*/) { return {}; }

serial::Result<void> Empty::read_compatible(serial::ReadContext& ctx, const serial::Resolved& r, Empty& /*out*/) {
  // Unknown fields must still be consumed, or the next read would start inside them. The first
  // failure ends the walk.
  for (const auto& field : r.remote.fields) {
    if (auto ok = ctx.skip_field(field.type); !ok) return ok;
  }
  return {};
}

contract::TypeShape shape() { return contract::message_shape("velid", "Empty", {}); }

const contract::PayloadType& payload_type() {
  // Built once, on the first call; the reference stays valid afterwards.
  static const contract::PayloadType type{
      std::string(Empty::kCppName),
      18,
      false,
      &shape,
      [](serial::Registry& r, const std::string& /*name*/) { return serial::register_struct<Empty>(r); },
      {}};
  return type;
}

}  // namespace velid::rpc::empty
