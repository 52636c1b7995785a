// What the registry keeps per session besides its published allocations: the
// native path's stored network and configured-video allocations and the
// allowances projected from them over the session's streams.
//
// Every re-projection hands out new live flags, so a copy handed out before it
// is never current afterwards; scopes survive re-projections that do not
// change what they stand for (same grant epoch, lane epoch, root and fence).
// All of this runs under the registry's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/media/ladder_alloc/allocation.h"
#include "host/media/ladder_alloc/dc_service.h"
#include "host/media/ladder_alloc/network/allocation.h"
#include "host/media/ladder_alloc/quality_policy.h"

namespace tavric_host::ladder_alloc {

using network::Instant;

struct NetworkSummary {
  Instant valid_from{};
  Instant valid_until{};
  std::uint64_t revision = 0;
  std::uint64_t epoch = 0;
  std::uint32_t payload_bps = 0;   // total video payload
  std::uint32_t consumed_bps = 0;  // every writer sets 0
  bool operator==(const NetworkSummary&) const = default;
};

// Re-projects a stored audio allowance. Returns whether it changed.
bool project_audio(std::optional<network::NativeAudioAllowance>& slot, bool wanted, std::uint64_t root,
                   std::uint64_t revision, std::uint32_t audio_bps, std::uint32_t total_bps,
                   const std::optional<network::NetworkAllowance>& grant, const AudioFenceRef& fence);

struct StoredNetwork {
  network::NetworkAllocation allocation;
  std::optional<network::NativeAudioAllowance> audio{};
  std::map<std::uint32_t, network::NativeVideoAllowance> video{};
  std::map<std::uint32_t, network::NativeSecondaryAllowance> secondary{};
  std::map<std::uint32_t, std::uint32_t> payloads{};  // per stream
  std::uint64_t revision = 0;
  FenceRef fence{};
  AudioFenceRef audio_fence{};
  bool active = true;

  explicit StoredNetwork(network::NetworkAllocation allocation) : allocation(allocation) {}

  void project(std::uint64_t root, const std::vector<Allocation>& allocations, bool counts_for_ceiling,
               const std::optional<NativeIntent>& intent);
  // Revokes every allowance and scope.
  void retire();
};

struct StoredConfigured {
  network::PayloadProjection projection{};
  std::optional<network::NativeAudioAllowance> audio{};
  std::map<std::uint32_t, network::ConfiguredVideoAllowance> video{};
  network::Division division{};
  std::uint64_t revision = 1;
  FenceRef fence{};
  AudioFenceRef audio_fence{};
  std::uint32_t ceiling_ip_bps = 0;
  network::NetworkDemand demand{};
  bool active = true;

  void project(std::uint64_t root, const std::vector<Allocation>& allocations, bool counts_for_ceiling,
               const std::optional<NativeIntent>& intent);
  // Deactivates and revokes; returns whether it was active.
  bool retire();
};

struct StoredSession {
  std::optional<DcServiceState> dc_service{};
  std::vector<Allocation> allocations{};
  std::uint64_t last_seen_us = 0;
  std::uint64_t report_seq = 0;
  bool counts_for_ceiling = false;
  std::optional<std::string> peer{};  // the viewer's IP address as text
  std::optional<StoredNetwork> network{};
  std::optional<StoredConfigured> configured{};
  std::optional<NetworkSummary> summary{};
  std::optional<NativeIntent> intent{};

  // Re-projects the configured and network allocations from the allocations
  // and refreshes the network summary. Revision exhaustion and an invalid
  // stored grant are fatal.
  void reproject_network(std::uint64_t root);
};

}  // namespace tavric_host::ladder_alloc
