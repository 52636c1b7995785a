// The peer ledger: the reactor's connection observer. It counts each peer
// node's open connections, resolves what the server knows of the peer when
// its first connection opens, and broadcasts one join event per peer that
// connects and one leave event when its last connection closes.
//
//   auto ledger = std::make_shared<PeerLedger>(attributes);
//   control->set_observer(ledger);
//   auto rx = ledger->subscribe();   // Joined{peer, protocol, identity} ... Left{peer, reason}
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runtime/broadcast.h"
#include "velid-transport-core/reactor/control.h"
#include "velid/rpc/auth.h"

namespace velid::rpc::peers {

struct PeerIdentity {
  std::string peer_id;
  std::vector<std::string> roles;  // sorted ascending
  // The peer id again, when an attribute source supplied the attributes.
  std::optional<std::string> sourced_by;
  friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

// Why a peer's last connection went.
enum class LeaveReason : std::uint8_t {
  Closed = 0,
  TimedOut = 1,
  Revoked = 2,  // closed here after its attribute source stopped vouching for it
  Drained = 3,  // a drain close, on either side
  ConnectionError = 4,
};

struct Joined {
  std::string peer_id;
  std::string protocol;
  PeerIdentity identity;
};
struct Left {
  std::string peer_id;
  LeaveReason reason = LeaveReason::Closed;
};
using PeerEvent = std::variant<Joined, Left>;

struct Entry {
  std::string protocol;
  PeerIdentity identity;
  std::uint64_t connections = 1;
};

inline constexpr std::size_t kPeerEventCapacity = 1024;

// The roles of "velid.role": split at ',', trimmed, empties dropped, sorted.
std::vector<std::string> split_roles(std::string_view text);

class PeerLedger final : public velid_transport_core::reactor::ConnectionObserver {
 public:
  explicit PeerLedger(auth::AttributeStore attributes);

  void opened(std::uint64_t conn_id, const std::string& peer, const std::string& alpn) override;
  void closed(std::uint64_t conn_id, const std::string& peer, const velid_transport_core::CoreClosedInfo& info,
              bool drain_closed) override;

  platform::runtime::broadcast::Receiver<PeerEvent> subscribe() const { return events_.subscribe(); }
  std::optional<Entry> entry(const std::string& peer) const;

  LeaveReason leave_reason(const std::string& peer, const velid_transport_core::CoreClosedInfo& info,
                           bool drain_closed) const;

 private:
  platform::runtime::broadcast::Sender<PeerEvent> events_;
  auth::AttributeStore attributes_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace velid::rpc::peers
