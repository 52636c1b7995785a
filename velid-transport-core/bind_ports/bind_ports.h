// Port reuse across runs: a persistent node records the UDP ports its
// endpoint bound in "bind-ports.json" and prefers them on its next start,
// so a restarted node keeps its direct addresses.
//
//   auto reuse = PortReuse::for_node(config, node_dir);    // none: no reuse
//   PreferredPorts ports = reuse ? reuse->preferred() : PreferredPorts{};
//   ... bind with `ports`, falling back to fresh ports ...
//   if (reuse) reuse->record(endpoint->bound_sockets());
//
// Nothing here fails a node: an unreadable, corrupt or foreign record means
// no preferred ports, a taken port a fresh one, and a failed write keeps the
// old record (it is only ever replaced by rename). The probe does not hold
// the port, so the bind may still lose it to another program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velid-transport-core/endpoint_config/endpoint_config.h"
#include "velid-transport-core/topology/address.h"

namespace velid_transport_core::bind_ports {

using endpoint_config::CoreEndpointConfig;
using endpoint_config::PreferredPorts;

inline constexpr std::string_view kFileName = "bind-ports.json";
inline constexpr std::string_view kSchema = "velid.bind-ports";
inline constexpr std::uint32_t kVersion = 1;

// The file's content. A port of 0 is absent.
struct Record {
  std::string schema{kSchema};
  std::uint32_t version = kVersion;
  std::optional<std::uint16_t> v4;
  std::optional<std::uint16_t> v6;
};

// Two-space indent, "schema", "version", then "v4" and "v6" when present,
// one final newline.
std::string serialize(const Record& record);
// Any valid JSON of the record: key order free, unknown keys ignored, "v4"
// and "v6" absent or null, or an array in key order; a duplicate key is
// corrupt. Schema and version are not judged here.
std::expected<Record, std::string> parse(std::string_view text);

class PortReuse {
 public:
  static std::optional<PortReuse> for_node(const CoreEndpointConfig* config, const std::filesystem::path& node_dir);

  PreferredPorts preferred() const;
  // The ports of `bound` ("IP:port" texts) that reuse covers; logs failures.
  void record(const std::vector<std::string>& bound) const;

  // The record at `path`, when one can be read (warnings say why not).
  static std::optional<Record> read(const std::filesystem::path& path);
  // Whether a UDP socket can bind `addr` right now.
  static bool free(const topology::SocketAddr& addr);

  const std::filesystem::path& path() const { return path_; }
  bool reuse_v4() const { return reuse_v4_; }
  bool reuse_v6() const { return reuse_v6_; }
  const std::optional<topology::IpAddr>& v4_ip() const { return v4_ip_; }
  const std::optional<topology::IpAddr>& v6_ip() const { return v6_ip_; }

 private:
  std::filesystem::path path_;
  std::optional<topology::IpAddr> v4_ip_;
  std::optional<topology::IpAddr> v6_ip_;
  bool reuse_v4_ = true;
  bool reuse_v6_ = true;
};

// `PreferredPorts { v4: Some(5000), v6: None }`.
std::string debug(const PreferredPorts& ports);

}  // namespace velid_transport_core::bind_ports
