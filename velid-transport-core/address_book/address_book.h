// The node's address book: endpoint addresses that reach peers from outside
// the endpoint's discovery (given directly or by ticket). A lookup of an id
// answers at once when the book knows it and otherwise waits the linger for
// the id to be added; every real change within the linger is one more answer.
//
//   auto book = AddressBook::install(endpoint, 3s).value();
//   book.add(core_to_endpoint_addr(peer).value());       // true: the entry changed
//   auto lookup = book.resolve(peer_id);
//   while (auto answer = co_await lookup.next()) dial(answer->addrs);
//
// Addresses are never removed: an address, once added, stays for the
// node's life. Copies share one store; lookups hold their own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/p2p/endpoint.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/topology/address.h"

namespace velid_transport_core {

// A transport address: a relay URL, an IP socket address, or a custom one.
struct TransportAddr {
  enum class Kind : std::uint8_t { Relay = 0, Ip = 1, Custom = 2 };
  Kind kind = Kind::Ip;
  std::string relay_url;    // Relay
  topology::SocketAddr ip;  // Ip
  std::string custom;       // Custom
  std::string to_string() const;
  friend bool operator==(const TransportAddr&, const TransportAddr&) = default;
  friend bool operator<(const TransportAddr& a, const TransportAddr& b);
};

// An endpoint id with the set of its transport addresses (in the set's order).
struct EndpointAddr {
  platform::p2p::EndpointId id;
  std::set<TransportAddr> addrs;
};

// The node's plain address record.
struct CoreNodeAddr {
  std::string endpoint_id;
  std::vector<std::string> direct_addresses;  // "IP:port", IPv6 in brackets
  std::optional<std::string> relay_url;
};

Result<EndpointAddr> core_to_endpoint_addr(const CoreNodeAddr& addr);
CoreNodeAddr endpoint_addr_to_core(const EndpointAddr& addr);

namespace address_book {

// One stored entry, as a lookup answers it.
struct Answer {
  platform::p2p::EndpointId id;
  std::vector<TransportAddr> addrs;  // first-added order, no duplicates
  std::chrono::system_clock::time_point last_updated;
};

class AddressBook;

// The answers of one lookup; ends after the linger or with the book.
class Lookup {
 public:
  platform::runtime::Task<std::optional<Answer>> next();

 private:
  friend class AddressBook;
  struct State;
  std::shared_ptr<State> s_;
};

class AddressBook {
 public:
  // Registers the book with the endpoint (direct addresses reach its dialler).
  static Result<AddressBook> install(const std::shared_ptr<platform::p2p::Endpoint>& endpoint,
                                     std::chrono::nanoseconds linger);
  // Merges `addr`; true when the stored entry changed.
  bool add(const EndpointAddr& addr) const;
  // Call inside a runtime task: the linger starts now.
  Lookup resolve(const platform::p2p::EndpointId& id) const;
  // Publication of this node's own address: nothing to do.
  void publish(const EndpointAddr&) const {}

  std::uint64_t changes() const;
  std::optional<Answer> get(const platform::p2p::EndpointId& id) const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace address_book
}  // namespace velid_transport_core
