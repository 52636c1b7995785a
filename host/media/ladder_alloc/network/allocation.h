// A network grant and its division: the IP rate the native congestion
// controller grants a session for a bounded window, what the session asks
// for (audio, control, primary and secondary video, reserve), and the
// revocable allowances handed to pacers and encoders.
//
// An allowance copy is usable only while its own live flag is set, its scope
// is live and the scope's fence is current; the registry revokes copies by
// clearing flags, so holders on other threads check cheaply without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "host/media/ladder_alloc/network/projection.h"
#include "host/media/ladder_alloc/quality_policy.h"
#include "platform/runtime/clock.h"

namespace tavric_host::ladder_alloc::network {

using platform::runtime::Instant;

// One grant.
struct NetworkAllowance {
  Instant valid_from{};
  Instant valid_until{};
  std::uint64_t evidence = 0;  // revision of the evidence it rests on, at least 1
  std::uint64_t epoch = 0;     // nonzero
  std::uint32_t ip_bps = 0;
  bool operator==(const NetworkAllowance&) const = default;
};

// What the session asks for, IP bits per second.
struct NetworkDemand {
  std::uint32_t audio_ip_bps = 0;
  std::uint32_t control_ip_bps = 0;
  std::uint32_t primary_ip_bps = 0;
  std::uint32_t secondary_ip_bps = 0;
  std::uint32_t reserve_ip_bps = 0;
  bool operator==(const NetworkDemand&) const = default;
};

// The rates of one division, shared by network and configured allocations.
struct Division {
  std::uint32_t audio_granted = 0;
  std::uint32_t control_granted = 0;
  std::uint32_t primary_ip = 0;
  std::uint32_t secondary_ip = 0;
  std::uint32_t reserve_granted = 0;
  std::uint32_t leftover = 0;
  std::uint32_t primary_payload = 0;
  std::uint32_t secondary_payload = 0;
  bool operator==(const Division&) const = default;
};

// Audio first, then control, primary video, secondary video and the reserve;
// the payloads through the projections.
Division divide(std::uint32_t total_ip_bps, const NetworkDemand& demand, const PayloadProjection& projection);

struct NetworkAllocation {
  PayloadProjection projection{};
  NetworkAllowance allowance{};
  NetworkDemand demand{};
  Division division{};

  NetworkAllocation(const NetworkAllowance& allowance, const NetworkDemand& demand,
                    const PayloadProjection& projection);
  bool operator==(const NetworkAllocation&) const = default;
};

using LiveFlag = std::shared_ptr<std::atomic<bool>>;
LiveFlag new_live_flag();
// Revokes: sequentially consistent, so holders' acquire loads see it.
void clear(const LiveFlag& flag);
bool is_live(const LiveFlag& flag);

// The next video scope serial: from the process's id sequence, so never 0
// (which stands for "no scope") and never a serial another scope had.
std::uint64_t next_scope_serial();

struct VideoScope {
  std::uint64_t serial = 0;
  std::uint64_t root = 0;  // allocator id whose timeline receives check rows
  FenceRef fence{};
  std::atomic<bool> live{true};

  VideoScope(std::uint64_t serial, std::uint64_t root, FenceRef fence)
      : serial(serial), root(root), fence(std::move(fence)) {}
  static std::shared_ptr<VideoScope> make(std::uint64_t root, FenceRef fence);

  // Live, and the fence is absent or current.
  bool current() const;
  // Live, and the fence names the same current generation as `other`
  // (both absent counts as a match).
  bool matches(const FenceRef& other) const;
  void clear() { live.store(false); }
};

struct SecondaryScope {
  FenceRef fence{};
  std::atomic<bool> live{true};
  explicit SecondaryScope(FenceRef fence) : fence(std::move(fence)) {}
  bool current() const { return live.load(std::memory_order_acquire) && (!fence || fence->current()); }
  void clear() { live.store(false); }
};

struct AudioScope {
  AudioFenceRef fence{};
  std::atomic<bool> live{true};
  explicit AudioScope(AudioFenceRef fence) : fence(std::move(fence)) {}
  void clear() { live.store(false); }
};

struct NativeVideoAllowance {
  NetworkAllowance grant{};
  LiveFlag live{};
  std::shared_ptr<VideoScope> video_scope{};
  std::shared_ptr<VideoScope> discovery_scope{};
  std::uint64_t root = 0;
  std::uint64_t revision = 0;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;  // lane epoch
  std::uint32_t ip_bps = 0;
  std::uint32_t payload_bps = 0;

  // Live, its video scope current, and valid_from <= now < valid_until.
  bool current(Instant now) const;
  bool scope_current() const;
  bool operator==(const NativeVideoAllowance&) const = default;
};

struct NativeSecondaryAllowance {
  NetworkAllowance grant{};
  LiveFlag live{};
  std::shared_ptr<SecondaryScope> scope{};
  std::uint64_t root = 0;
  std::uint64_t revision = 0;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint32_t secondary_ip_bps = 0;
  std::uint32_t secondary_payload_bps = 0;
  bool operator==(const NativeSecondaryAllowance&) const = default;
};

struct NativeAudioAllowance {
  std::optional<NetworkAllowance> grant{};  // none under a configured allocation
  LiveFlag live{};
  std::shared_ptr<AudioScope> scope{};
  std::uint64_t root = 0;
  std::uint64_t revision = 0;
  std::uint32_t audio_ip_bps = 0;
  std::uint32_t total_ip_bps = 0;
  bool operator==(const NativeAudioAllowance&) const = default;
};

struct ConfiguredVideoAllowance {
  LiveFlag live{};
  std::uint64_t root = 0;
  std::uint64_t revision = 0;
  FenceRef fence{};
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint32_t ceiling_ip_bps = 0;
  std::uint32_t ip_bps = 0;
  std::uint32_t payload_bps = 0;
  bool operator==(const ConfiguredVideoAllowance&) const = default;
};

// A handle on one discovery scope, held by discovery reservations.
struct NativeDiscoveryAuthority {
  std::shared_ptr<VideoScope> scope{};
  bool current() const { return scope && scope->current(); }
};

}  // namespace tavric_host::ladder_alloc::network
