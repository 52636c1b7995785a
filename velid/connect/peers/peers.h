// What a client has learnt about one remote node: its breakers (one for the
// whole node, one per service), the unreachable back-off, smoothed latency
// and cost, the draining mark, the cached connection and the node's own
// description. One shared `Peer` per node; every operation takes the
// peer's lock for map or field work only and never waits.
//
//   auto peer = Peer::create("ABC...");                // key "abc..."
//   if (auto pass = peer->admit("svc.A", now())) {     // refused while a breaker is open
//     ...attempt...
//     peer->record_failure("svc.A", false, 5, 30s, r); // true when this failure tripped a breaker
//   }                                                  // dropping an unreported trial frees the breaker
//   peer->cost();                                      // (in flight + 1) x latency in ms
//
// A breaker trips after `threshold` failures for its period x (0.8 + 0.4 r);
// once the period is over the next admission is the single trial: a failed
// trial trips it again at once, an answer closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/semaphore.h"
#include "platform/serial/baseline/node_identity.h"
#include "velid-transport-core/address_book/address_book.h"
#include "velid/rpc/client/client.h"
#include "velid/select/select.h"

namespace velid::connect::peers {

using platform::runtime::Duration;
using platform::runtime::Instant;
using rpc::client::RpcConnection;

struct Breaker {
  bool probing = false;
  std::uint64_t probe_ticket = 0;
  std::optional<Instant> open_until;
  std::uint32_t failures = 0;

  // One failure at `now`; true when it tripped the breaker.
  bool failure(std::uint32_t threshold, Duration period, double r, Instant now);
  void reset();
  // Open (before `open_until`) or its trial is in flight.
  bool refuses(Instant now) const { return open_until && (now < *open_until || probing); }
};

// What admission granted the node.
struct Admitted {
  std::vector<std::string> roles;
  std::map<std::string, std::vector<std::string>> claims;
};

// The node's description, from its NodeInfo service.
struct Record {
  std::vector<std::string> tags;
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<std::vector<std::string>> services;
  Instant fetched_at{};
  std::map<std::string, std::string> attrs;

  static Record from_identity(const platform::serial::baseline::NodeIdentity& identity);
};

// The node's registry lease for one service.
struct LeaseStatus {
  std::string health;
  std::optional<std::string> alpn;
  std::optional<float> load;
  std::int64_t updated_at_ms = 0;
};

struct PeerState {
  std::optional<double> latency_ms;
  Breaker breaker;
  std::optional<velid_transport_core::CoreNodeAddr> addr;
  std::optional<RpcConnection> connection;
  std::optional<Admitted> admitted;
  std::optional<Record> record;
  std::optional<std::pair<std::string, Instant>> draining;
  std::optional<Instant> latency_at;
  std::optional<Instant> refused_until;
  std::optional<Instant> unreachable_until;
  Duration unreachable_backoff{};
  std::unordered_map<std::string, LeaseStatus> leases;
  std::unordered_map<std::string, Breaker> breakers;
};

class Peer;

// The token of one admitted attempt. Dropping a trial's pass that nobody
// reported on frees the breaker for the next trial.
class Pass {
 public:
  Pass(bool probe, std::uint64_t ticket, std::string service, std::shared_ptr<Peer> peer)
      : probe_(probe), ticket_(ticket), service_(std::move(service)), peer_(std::move(peer)) {}
  Pass(Pass&& o) noexcept = default;
  Pass& operator=(Pass&& o) noexcept;
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass() { release(); }

  bool probe() const { return probe_; }
  std::uint64_t ticket() const { return ticket_; }
  const std::string& service() const { return service_; }

 private:
  void release() noexcept;
  bool probe_ = false;
  std::uint64_t ticket_ = 0;
  std::string service_;
  std::shared_ptr<Peer> peer_;
};

class Peer : public std::enable_shared_from_this<Peer> {
  struct Private {};

 public:
  // The node id as given; the key is it in ASCII lower case.
  Peer(Private, std::string id);
  static std::shared_ptr<Peer> create(std::string id);

  const std::string& key() const { return key_; }
  const std::string& id() const { return id_; }

  // The state under the peer's lock (candidate gathering updates `addr` and `leases`).
  struct Locked {
    std::unique_lock<std::mutex> guard;
    PeerState& state;
  };
  Locked lock() { return Locked{std::unique_lock(mu_), state_}; }

  std::optional<Pass> admit(std::string_view service, Instant now);
  bool is_ejected(std::string_view service, Instant now);
  void record_answer(std::string_view service);
  void record_latency(Duration d);
  void record_success(std::string_view service, Duration d);
  bool record_failure(std::string_view service, bool whole_node, std::uint32_t threshold,
                      std::optional<Duration> period, double r);
  void mark_unreachable(double r);
  void mark_draining();
  // Allocates nothing: called for every pair compared while picking.
  double cost();
  std::optional<float> lease_load(std::string_view service);
  bool has_lease(std::string_view service);
  bool is_described();
  bool known_not_to_serve(std::string_view service);
  std::optional<RpcConnection> open_connection();
  select::Candidate candidate(std::string_view service);

  platform::runtime::Semaphore& dial_gate() { return dial_gate_; }
  std::atomic<std::uint32_t>& inflight() { return inflight_; }

 private:
  friend class Pass;
  void release_trial(std::uint64_t ticket, const std::string& service);
  std::optional<RpcConnection> open_connection_locked();

  std::string key_;
  std::string id_;
  std::mutex mu_;
  PeerState state_;
  platform::runtime::Semaphore dial_gate_{1};
  std::atomic<std::uint64_t> tickets_{0};
  std::atomic<std::uint32_t> inflight_{0};
};

// Plain decimal with the fewest digits that read back: 1.5, 2, 0.0000001, NaN, inf, -inf.
std::string float_text(double v);

}  // namespace velid::connect::peers
