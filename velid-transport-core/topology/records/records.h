// The four topology records, as cross-language serialiser payloads: named
// compatible structs whose fields carry their ids, so a reader matches a
// newer or older writer's fields by id, skips what it does not know and
// converts integers that fit. Each record is the whole content of one entry
// of the topology document, under its key (keys.h).
//
//   auto pos = decode_position(entry.value);   // NetworkPosition or an error
//   auto bytes = encode(xser(), rtt_edge);     // how a publisher writes one
//
// Field order on the wire follows the serialiser's rule (varint64 fields,
// then varint32, then the rest by name); readers never depend on it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/message.h"
#include "velid-transport-core/error/error.h"

namespace velid_transport_core::topology::records {

namespace ser = platform::serial;

struct NetworkPosition {
  static constexpr std::string_view kName = "velid.topo.NetworkPosition";
  static constexpr std::string_view kCppName = "velid_transport_core::topology::records::NetworkPosition";
  std::vector<std::uint8_t> node_id;  // 32 bytes: the node's public key
  std::string observed_public;
  std::int32_t asn = 0;
  std::string home_relay;
  std::vector<std::uint8_t> prefix_hashes;  // opaque here
  std::int64_t updated_unix_ms = 0;

  static ser::Result<std::vector<ser::FieldInfo>> field_list(const ser::Registry&);
  static ser::Result<void> write_fields(const NetworkPosition& v, ser::WriteContext& ctx);
  static ser::Result<void> read_fields(ser::ReadContext& ctx, NetworkPosition& out);
  static ser::Result<void> read_compatible(ser::ReadContext& ctx, const ser::Resolved& r, NetworkPosition& out);
  friend bool operator==(const NetworkPosition&, const NetworkPosition&) = default;
};

struct RttEdge {
  static constexpr std::string_view kName = "velid.topo.RttEdge";
  static constexpr std::string_view kCppName = "velid_transport_core::topology::records::RttEdge";
  std::int32_t rtt_us = 0;
  std::int32_t samples = 0;
  std::int64_t held_since_unix_ms = 0;  // 0: not steady
  std::int64_t measured_unix_ms = 0;

  static ser::Result<std::vector<ser::FieldInfo>> field_list(const ser::Registry&);
  static ser::Result<void> write_fields(const RttEdge& v, ser::WriteContext& ctx);
  static ser::Result<void> read_fields(ser::ReadContext& ctx, RttEdge& out);
  static ser::Result<void> read_compatible(ser::ReadContext& ctx, const ser::Resolved& r, RttEdge& out);
  friend bool operator==(const RttEdge&, const RttEdge&) = default;
};

struct LanEdge {
  static constexpr std::string_view kName = "velid.topo.LanEdge";
  static constexpr std::string_view kCppName = "velid_transport_core::topology::records::LanEdge";
  std::int64_t verified_unix_ms = 0;

  static ser::Result<std::vector<ser::FieldInfo>> field_list(const ser::Registry&);
  static ser::Result<void> write_fields(const LanEdge& v, ser::WriteContext& ctx);
  static ser::Result<void> read_fields(ser::ReadContext& ctx, LanEdge& out);
  static ser::Result<void> read_compatible(ser::ReadContext& ctx, const ser::Resolved& r, LanEdge& out);
  friend bool operator==(const LanEdge&, const LanEdge&) = default;
};

struct LocalityRecord {
  static constexpr std::string_view kName = "velid.topo.LocalityRecord";
  static constexpr std::string_view kCppName = "velid_transport_core::topology::records::LocalityRecord";
  std::string statement;
  std::int64_t updated_unix_ms = 0;

  static ser::Result<std::vector<ser::FieldInfo>> field_list(const ser::Registry&);
  static ser::Result<void> write_fields(const LocalityRecord& v, ser::WriteContext& ctx);
  static ser::Result<void> read_fields(ser::ReadContext& ctx, LocalityRecord& out);
  static ser::Result<void> read_compatible(ser::ReadContext& ctx, const ser::Resolved& r, LocalityRecord& out);
  friend bool operator==(const LocalityRecord&, const LocalityRecord&) = default;
};

// The process-wide instance with the four records registered (built on first
// use, safely against concurrent first calls; read-only afterwards).
const ser::Registry& xser();

std::expected<NetworkPosition, Error> decode_position(std::span<const std::uint8_t> bytes);
std::expected<LocalityRecord, Error> decode_locality(std::span<const std::uint8_t> bytes);
std::expected<RttEdge, Error> decode_rtt_edge(std::span<const std::uint8_t> bytes);
std::expected<LanEdge, Error> decode_lan_edge(std::span<const std::uint8_t> bytes);

}  // namespace velid_transport_core::topology::records
