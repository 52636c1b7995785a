// What a connection keeps for the tunnels a peer may open on it: single-use
// TCP tickets (`TunnelRegistry`), the local services reachable by HTTP relay
// (`LocalTargetRegistry`) and each service's admission on this connection
// (`AdmissionState`: authorised once, at most 256 streams at a time).
//
//   registry.insert(ticket, {{"127.0.0.1", 8080}}, now() + 120s);   // test-only issuing
//   auto targets = registry.redeem(ticket);                           // once; none after
//
// Every registry's lock is held only for a lookup, insertion or removal.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/streams/core_streams.h"

namespace velid_transport_core {
class CoreConnection;
}

namespace velid_transport_core::tunnel {

using TunnelTicket = std::array<std::uint8_t, 32>;

// A TCP target: an IP address in text and a port.
struct SocketAddr {
  std::string ip;
  std::uint16_t port = 0;
  // "127.0.0.1:8080", "[::1]:8080"
  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

class TunnelRegistry {
 public:
  // Settings kept for ticket issuing (how many tickets, their life, the
  // grace after it); nothing reads them yet.
  static constexpr std::size_t kMaxTickets = 64;
  static constexpr platform::runtime::Duration kTicketLife = std::chrono::seconds(120);
  static constexpr platform::runtime::Duration kTicketGrace = std::chrono::seconds(30);

  // Takes the ticket out, valid or not; its targets while the ticket has not
  // expired (strictly before `expires_at`), none otherwise.
  std::optional<std::vector<SocketAddr>> redeem(const TunnelTicket& ticket);
  // Nothing in the product issues tickets yet; tests place them here.
  void insert(const TunnelTicket& ticket, std::vector<SocketAddr> targets, platform::runtime::Instant expires_at);

 private:
  struct Entry {
    std::vector<SocketAddr> targets;
    platform::runtime::Instant expires_at;
  };
  std::mutex mu_;
  std::map<TunnelTicket, Entry> entries_;
};

// What an acceptor's authorisation sees of a relay open.
struct PeerContext {
  std::string peer;  // the remote endpoint id text
  Bytes metadata;
};

// A local service reached by HTTP relay.
class LocalTunnelAcceptor {
 public:
  virtual ~LocalTunnelAcceptor() = default;
  // Whether this peer may use the service on this connection; asked once per
  // connection until it succeeds.
  virtual platform::runtime::Task<Result<void>> authorize(PeerContext peer) = 0;
  // Serves the stream until it ends; handles its own failures. The
  // connection outlives the call.
  virtual platform::runtime::Task<void> accept(const CoreConnection& conn, CoreSendStream send,
                                               CoreRecvStream recv) = 0;
};

class LocalTargetRegistry {
 public:
  std::shared_ptr<LocalTunnelAcceptor> get(const std::string& service_id) const;
  // Stores the acceptor, replacing one stored before under that id.
  void register_acceptor(const std::string& service_id, std::shared_ptr<LocalTunnelAcceptor> acceptor);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<LocalTunnelAcceptor>, std::less<>> acceptors_;
};

// One service's admission on one connection.
struct ServiceSlot {
  std::atomic<bool> authorized{false};  // set once, never cleared
  platform::runtime::Mutex<> gate;      // one authorisation attempt at a time
  std::atomic<std::uint32_t> active{0};
};

class AdmissionState {
 public:
  static constexpr std::uint32_t kDefaultMaxPerService = 256;
  explicit AdmissionState(std::uint32_t max_per_service = kDefaultMaxPerService) : max_per_service_(max_per_service) {}

  // The service's slot, created on first use.
  std::shared_ptr<ServiceSlot> slot(const std::string& service_id);
  std::uint32_t max_per_service() const { return max_per_service_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ServiceSlot>, std::less<>> slots_;
  std::uint32_t max_per_service_;
};

}  // namespace velid_transport_core::tunnel
