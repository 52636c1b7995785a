// The interface between the runtime and a dispatch sink: whatever runs the
// handlers of foreign services (a binding into another language, a test).
// The sink admits units of work (calls, sessions, connections) by handing out
// permits, and receives events; it answers through the call handles the
// events carry. The runtime owns everything on the wire: routing, deadlines,
// cancellation and the final status.
//
//   auto permit = sink->try_admit(AdmissionKind::Call);     // none: refused, not dispatched
//   auto back = sink->deliver_for(CallStarted{...}, *permit);
//   if (back.outcome != DeliveryOutcome::Delivered) { /* the event came back */ }
//
// A sink is shared between threads; its operations are plain calls made from
// whichever runtime thread handles the call, session or connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/envelope/envelope.h"

namespace velid::rpc::foreign {

using velid_transport_core::envelope::StreamHeader;
using SharedText = std::shared_ptr<const std::string>;
using Bytes = std::vector<std::uint8_t>;

enum class AdmissionKind : std::uint8_t { Call = 0, Session = 1, Connection = 2, ProtocolConnection = 3 };
enum class CancelReason : std::uint8_t { Peer = 0, Deadline = 1, InvalidRequest = 2 };
enum class DeliveryOutcome : std::uint8_t { QuotaExhausted = 0, Refused = 1, Delivered = 2 };

// "Peer", "Deadline", "InvalidRequest".
std::string_view to_string(CancelReason r);

// A shared admission token. The sink's guard object goes when the last copy
// does, which is how the sink learns that the admitted unit is over.
class DispatchPermit {
 public:
  explicit DispatchPermit(std::shared_ptr<void> guard) : guard_(std::move(guard)) {}

 private:
  std::shared_ptr<void> guard_;
};

// The caller's attributes as (key, value) pairs sorted by key.
using PeerAttributes = std::shared_ptr<const std::vector<std::pair<std::string, std::string>>>;
// The one instance every caller without attributes shares.
const PeerAttributes& empty_attributes();

class CallState;

// The handler's handle of a call. Dropping it without finishing abandons the
// call: the caller receives 13 "handler dropped call".
class CallHandle {
 public:
  CallHandle() = default;
  explicit CallHandle(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
  CallHandle(CallHandle&& o) noexcept : state_(std::exchange(o.state_, {})) {}
  CallHandle& operator=(CallHandle&& o) noexcept;
  CallHandle(const CallHandle&) = delete;
  CallHandle& operator=(const CallHandle&) = delete;
  ~CallHandle();

  const std::shared_ptr<CallState>& state() const { return state_; }
  // Ends the call with the handler's own status; true when that ended it.
  bool finish(const velid_transport_core::envelope::RpcStatus& status);
  // Lets the call go without ending it (the handler keeps the state).
  std::shared_ptr<CallState> release() { return std::exchange(state_, {}); }

 private:
  std::shared_ptr<CallState> state_;
};

struct ForeignCall {
  Bytes payload;
  SharedText peer;
  std::shared_ptr<const StreamHeader> header;
  PeerAttributes attributes;
  std::uint64_t call_id = 0;
  std::uint64_t session_key = 0;
  std::uint64_t connection_id = 0;
  std::uint64_t deadline_unix_ms = 0;
  SharedText forwarded_by;  // may be null
  std::optional<velid_transport_core::CoreConnection> connection;
  CallHandle handle;
  std::uint8_t pattern = 0;
  std::uint32_t service_idx = 0;
  std::uint32_t method_idx = 0;
  std::int32_t epoch = 0;
  std::uint8_t flags = 0;
  std::int32_t header_call_id = 0;
};

inline constexpr std::uint8_t kFlagEndStream = 0x01;
inline constexpr std::uint8_t kFlagFirstInSession = 0x02;
inline constexpr std::uint8_t kFlagPeerToPeer = 0x04;

struct CallStarted {
  ForeignCall call;
};
struct CallCancelled {
  std::uint64_t call_id = 0;
  CancelReason reason = CancelReason::Peer;
};
struct CallEnded {
  std::uint64_t call_id = 0;
};
struct SessionClosed {
  std::uint64_t session_key = 0;
};
struct ConnectionClosed {
  SharedText peer;
  std::uint64_t connection_id = 0;
};
struct ProtocolConnection {
  Bytes alpn;
  velid_transport_core::CoreConnection connection;
};
using DispatchEvent =
    std::variant<CallStarted, CallCancelled, CallEnded, SessionClosed, ConnectionClosed, ProtocolConnection>;

// What a delivering operation gives: `Delivered`, or the event (and, for
// `deliver_admitted`, the permit) handed back.
struct Delivery {
  DeliveryOutcome outcome = DeliveryOutcome::Delivered;
  std::optional<DispatchEvent> event;
  std::optional<DispatchPermit> permit;
};

class DispatchSink {
 public:
  virtual ~DispatchSink() = default;
  // A permit when the sink admits one more unit of that kind; none when full.
  virtual std::optional<DispatchPermit> try_admit(AdmissionKind kind) = 0;
  // Hands over an event without admission (no runtime path uses it).
  virtual Delivery deliver(DispatchEvent event) = 0;
  // An event of an admitted unit; the permit stays with the caller.
  virtual Delivery deliver_for(DispatchEvent event, const DispatchPermit& permit) = 0;
  // The last event of an admitted unit; the sink now owns the permit.
  virtual Delivery deliver_admitted(DispatchEvent event, DispatchPermit permit) = 0;
};

// Admits everything and drops every event, so every call is abandoned.
class NullSink final : public DispatchSink {
 public:
  std::optional<DispatchPermit> try_admit(AdmissionKind kind) override;
  Delivery deliver(DispatchEvent event) override;
  Delivery deliver_for(DispatchEvent event, const DispatchPermit& permit) override;
  Delivery deliver_admitted(DispatchEvent event, DispatchPermit permit) override;
};

// Applied to every `deliver_admitted` outcome: a full sink is logged, a
// handed-back event and permit are dropped.
void handle_final_delivery(Delivery delivery);

}  // namespace velid::rpc::foreign
