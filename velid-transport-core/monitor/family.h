// The protocol family of an ALPN: which of the node's services a connection
// belongs to. The monitor keeps one traffic pair per family.
#pragma once

#include <cstdint>
#include <string_view>

namespace velid_transport_core::monitor {

inline constexpr std::string_view kBlobsAlpn = "velid/blobs/1";
inline constexpr std::string_view kBlobsZstdAlpn = "velid/blobs-zstd/1";
inline constexpr std::string_view kDocsSyncAlpnV1 = "tavric/docs-sync/1";
inline constexpr std::string_view kDocsSyncAlpnV2 = "tavric/docs-sync/2";
inline constexpr std::string_view kGossipAlpn = "tavric/gossip/1";
inline constexpr std::string_view kRpcAlpn = "velid/1";
inline constexpr std::size_t kFamilies = 6;

// 0 blobs, 1 compressed blobs, 2 document sync, 3 gossip, 4 RPC, 5 other;
// exact byte comparison.
constexpr std::uint8_t protocol_family(std::string_view alpn) {
  if (alpn == kBlobsAlpn) return 0;
  if (alpn == kBlobsZstdAlpn) return 1;
  if (alpn == kDocsSyncAlpnV1 || alpn == kDocsSyncAlpnV2) return 2;
  if (alpn == kGossipAlpn) return 3;
  if (alpn == kRpcAlpn) return 4;
  return 5;
}

}  // namespace velid_transport_core::monitor
