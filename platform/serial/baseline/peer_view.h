// The measured path from this node to one peer: level and reason, round
// trip, jitter, loss, throughput, congestion, relay and how far the figures
// can be trusted. Fifteen fields, none optional; a missing one is 0, false
// or the empty text. On the wire: the two booleans, the seven varint64
// fields, the three varint32 fields, the three texts, each group in byte
// order of the names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/serial.h"

namespace platform::serial::baseline {

struct PeerView {
  static constexpr std::string_view kName = "velid.PeerView";
  static constexpr std::string_view kCppName = "velid::rpc::baseline::PeerView";

  std::string node_id;
  int32_t level = 0;
  std::string level_reason;
  int64_t rtt_us = 0;
  int64_t jitter_us = 0;
  int32_t loss_ppm = 0;
  int64_t throughput_bps = 0;
  int64_t cwnd_ceiling_bps = 0;
  bool direct = false;
  std::string relay_url;
  int64_t congestion_events = 0;
  int64_t samples = 0;
  int32_t confidence_ppm = 0;
  int64_t last_measured_unix_ms = 0;
  bool is_connected = false;

  static Result<std::vector<FieldInfo>> field_list(const Registry&);
  static Result<void> write_fields(const PeerView& v, WriteContext& ctx);
  static Result<void> read_fields(ReadContext& ctx, PeerView& out);
  static Result<void> read_compatible(ReadContext& ctx, const Resolved& r, PeerView& out);
  friend bool operator==(const PeerView&, const PeerView&) = default;
};

Result<void> register_peer_view(Registry& r);

}  // namespace platform::serial::baseline
