// Peer admission and the endpoint hooks the node installs, in this order:
//
//   MonitorHook          reports every completed handshake to the monitor; accepts
//   StrictAdmissionHook  refuses, before any packet, an outbound dial over a gated
//                        ALPN to a peer without a valid admission (Protected mode)
//   CoreHooksAdapter     asks an embedding application over two bounded channels
//                        and falls back to a failure mode when no answer comes
//
// The strict gate checks outbound dials only: inbound connections are not
// gated here. The adapter node assembly builds (`new_with_failure_mode`)
// fails its before-connect question open; only its after-handshake fallback
// follows the configured mode. Both are deliberate and pinned by tests.
//
//   auto policy = std::make_shared<GatePolicy>(GatePolicy{TrustMode::Protected, store, {}, 403, "not admitted"});
//   builder.hooks(std::make_shared<StrictAdmissionHook>(*policy));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/p2p/endpoint.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "velid-transport-core/monitor/monitor.h"

namespace velid_transport_core::trust {

using WallTime = std::chrono::system_clock::time_point;

enum class HookFailureMode : std::uint8_t { FailOpen = 0, FailClosed = 1 };
enum class TrustMode : std::uint8_t { OpenDev = 0, Protected = 1 };

struct AdmissionSource {
  enum class Kind : std::uint8_t { Manual, Credential, Attestation, RootPolicyDoc, WorkloadIdentity, Custom };
  Kind kind = Kind::Manual;
  std::string custom;  // Custom only
  friend bool operator==(const AdmissionSource&, const AdmissionSource&) = default;
};

struct PeerAdmission {
  std::string endpoint_id;
  std::optional<std::string> owner_id;
  std::map<std::string, std::string> attributes;
  WallTime admitted_at{};
  std::optional<WallTime> expires_at;  // none: never expires
  AdmissionSource source;
  std::optional<std::string> proof_hash;
  std::optional<std::uint64_t> policy_epoch;
};

// Copies share one map.
class PeerAdmissionStore {
 public:
  PeerAdmissionStore();
  void insert(PeerAdmission admission) const;
  void remove(const std::string& endpoint_id) const;
  // A copy of the admission when it is valid at `at` (expired: at >= expires_at).
  std::optional<PeerAdmission> get_at(const std::string& endpoint_id, WallTime at) const;

 private:
  struct Inner {
    mutable std::shared_mutex mu;
    std::map<std::string, PeerAdmission> map;
  };
  std::shared_ptr<Inner> inner_;
};

struct GateRefusal {
  std::string reason;
  std::uint32_t code = 0;
};

struct GatePolicy {
  TrustMode mode = TrustMode::OpenDev;
  PeerAdmissionStore store;
  // Never gated: the protocols through which a peer obtains admission.
  std::shared_ptr<const std::vector<std::string>> admission_alpns = std::make_shared<std::vector<std::string>>();
  std::uint32_t reject_code = 0;
  std::shared_ptr<const std::string> reject_reason = std::make_shared<std::string>();

  // None: the peer may be dialled. Reads the wall clock.
  std::optional<GateRefusal> should_allow(const std::string& endpoint_id, std::string_view alpn) const;
  std::optional<GateRefusal> should_allow_at(const std::string& endpoint_id, std::string_view alpn, WallTime now) const;
};

inline constexpr std::string_view kAdmissionTarget = "velid::admission";
inline constexpr std::string_view kOutboundRejected = "strict admission: outbound dial rejected before connect";

class StrictAdmissionHook final : public platform::p2p::EndpointHooks {
 public:
  explicit StrictAdmissionHook(GatePolicy policy) : policy_(std::move(policy)) {}
  platform::runtime::Task<bool> before_connect(const platform::p2p::EndpointId& remote, std::string_view alpn) override;

 private:
  GatePolicy policy_;
};

struct CoreHookConnectInfo {
  std::string endpoint_id;
  std::string alpn;
};
struct CoreHookHandshakeInfo {
  std::string endpoint_id;
  std::string alpn;
  bool is_alive = true;  // no close reason when the question was built
};
using CoreAfterHandshakeDecision = platform::p2p::HookDecision;

using ConnectQuestion = std::pair<CoreHookConnectInfo, platform::runtime::oneshot::Sender<bool>>;
using HandshakeQuestion =
    std::pair<CoreHookHandshakeInfo, platform::runtime::oneshot::Sender<CoreAfterHandshakeDecision>>;

inline constexpr std::size_t kHookChannelCapacity = 16;
inline constexpr std::uint32_t kHookUnavailableCode = 403;
inline constexpr std::string_view kHookUnavailable = "hook unavailable";

struct CoreHookReceiver {
  platform::runtime::mpsc::Receiver<ConnectQuestion> before_connect;
  platform::runtime::mpsc::Receiver<HandshakeQuestion> after_handshake;
  std::shared_ptr<std::atomic<bool>> outbound_handshakes;
};

class CoreHooksAdapter final : public platform::p2p::EndpointHooks {
 public:
  struct Made;
  static Made new_with_failure_modes(std::uint64_t timeout_ms, HookFailureMode before_connect,
                                     HookFailureMode after_handshake);
  // Before-connect fails open; `mode` is the after-handshake fallback.
  static Made new_with_failure_mode(std::uint64_t timeout_ms, HookFailureMode mode);

  CoreAfterHandshakeDecision after_handshake_fallback() const;
  std::chrono::nanoseconds timeout() const { return timeout_; }

  platform::runtime::Task<bool> before_connect(const platform::p2p::EndpointId& remote, std::string_view alpn) override;
  platform::runtime::Task<platform::p2p::HookDecision> after_handshake(const platform::p2p::Connection& conn) override;

 private:
  CoreHooksAdapter(platform::runtime::mpsc::Sender<ConnectQuestion> ctx,
                   platform::runtime::mpsc::Sender<HandshakeQuestion> htx)
      : before_connect_tx_(std::move(ctx)), after_handshake_tx_(std::move(htx)) {}

  platform::runtime::mpsc::Sender<ConnectQuestion> before_connect_tx_;
  platform::runtime::mpsc::Sender<HandshakeQuestion> after_handshake_tx_;
  std::chrono::nanoseconds timeout_{0};
  HookFailureMode before_connect_failure_mode_ = HookFailureMode::FailOpen;
  HookFailureMode after_handshake_failure_mode_ = HookFailureMode::FailClosed;
  std::shared_ptr<std::atomic<bool>> outbound_handshakes_;
};

struct CoreHooksAdapter::Made {
  std::shared_ptr<CoreHooksAdapter> adapter;
  platform::runtime::mpsc::Receiver<ConnectQuestion> before_connect_rx;
  platform::runtime::mpsc::Receiver<HandshakeQuestion> after_handshake_rx;
  std::shared_ptr<std::atomic<bool>> outbound_handshakes;
};

class MonitorHook final : public platform::p2p::EndpointHooks {
 public:
  explicit MonitorHook(platform::runtime::mpsc::Sender<monitor::TrackedConnection> tx) : tx_(std::move(tx)) {}
  platform::runtime::Task<platform::p2p::HookDecision> after_handshake(const platform::p2p::Connection& conn) override;

 private:
  platform::runtime::mpsc::Sender<monitor::TrackedConnection> tx_;
};

// Milliseconds as whole seconds plus nanoseconds.
std::chrono::nanoseconds duration_from_millis(std::uint64_t ms);

}  // namespace velid_transport_core::trust
