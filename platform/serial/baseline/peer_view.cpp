/*
 * Moves a PeerView to and from the wire without code for single fields. slots() lists pointers to
 * the members in wire order, and writing, plain reading and compatible reading each hand that
 * array to a shared routine, while field_list gives the names and types for the same positions. A
 * new field must go into both lists at the same place.
 */
#include "platform/serial/baseline/peer_view.h"

#include <array>

#include "platform/serial/baseline/fields.h"
#include "platform/serial/message.h"

namespace platform::serial::baseline {

namespace {

using fields::ConstSlot;
using fields::Slot;

// Wire order; the field list below names them in the same order.
template <typename S, typename V>
std::array<S, 15> slots(V& v) {
  // The pointers lead into v, so the array must not outlive it. Two entries of one type, say
  // rtt_us and samples, can be swapped without a compile error, and each value would then travel
  // under the other's name.
  return {&v.direct,           &v.is_connected, &v.congestion_events,
          &v.cwnd_ceiling_bps, &v.jitter_us,    &v.last_measured_unix_ms,
          &v.rtt_us,           &v.samples,      &v.throughput_bps,
          &v.confidence_ppm,   &v.level,        &v.loss_ppm,
          &v.level_reason,     &v.node_id,      &v.relay_url};
}

}  // namespace

Result<std::vector<FieldInfo>> PeerView::field_list(const Registry&) {
  using fields::scalar_type;
  // The registry is not needed, as no field refers to another registered type.
  const FieldType b = scalar_type(tid::boolean), i64 = scalar_type(tid::varint64), i32 = scalar_type(tid::varint32),
                  s = scalar_type(tid::string);
  return std::vector<FieldInfo>{{"direct", -1, b},
                                {"is_connected", -1, b},
                                {"congestion_events", -1, i64},
                                {"cwnd_ceiling_bps", -1, i64},
                                {"jitter_us", -1, i64},
                                {"last_measured_unix_ms", -1, i64},
                                {"rtt_us", -1, i64},
                                {"samples", -1, i64},
                                {"throughput_bps", -1, i64},
                                {"confidence_ppm", -1, i32},
                                {"level", -1, i32},
                                {"loss_ppm", -1, i32},
                                {"level_reason", -1, s},
                                {"node_id", -1, s},
                                {"relay_url", -1, s}};
}

Result<void> PeerView::write_fields(const PeerView& v, WriteContext& ctx) {
  const auto s = slots<ConstSlot>(v);
  return fields::write_flat(ctx, s);
}

Result<void> PeerView::read_fields(ReadContext& ctx, PeerView& out) {
  const auto s = slots<Slot>(out);
  return fields::read_flat(ctx, s);
}

Result<void> PeerView::read_compatible(ReadContext& ctx, const Resolved& r, PeerView& out) {
  const auto s = slots<Slot>(out);
  return fields::read_flat_compatible(ctx, r, s);
}

Result<void> register_peer_view(Registry& r) {
  // Makes a second call harmless: register_struct refuses a type that is already there.
  if (r.find(typeid(PeerView)) != nullptr) return {};
  return register_struct<PeerView>(r);
}

}  // namespace platform::serial::baseline
