/*
 * Keeps the known addresses of each peer in one locked map and lets lookups wait for changes to
 * it. An add merges under the write lock, passes new direct addresses to the endpoint and then
 * advances a watch counter; a waiting lookup wakes on that counter, rereads its own entry and
 * answers when the list differs from its last one. Lookups hold the store weakly, so they end once
 * the last copy of the book is dropped. The functions ahead of the book convert between the plain
 * text record and the typed address set.
 */
#include "velid-transport-core/address_book/address_book.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <tuple>

#include "platform/runtime/panic.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/endpoint_config/socket_addr.h"
#include "velid-transport-core/endpoint_config/url.h"

namespace velid_transport_core {

namespace rt = platform::runtime;
namespace p2p = platform::p2p;

std::string TransportAddr::to_string() const {
  switch (kind) {
    case Kind::Relay: return relay_url;
    case Kind::Ip: return ip.to_string();
    case Kind::Custom: return custom;
  }
  return {};
}

// Only the field that belongs to the kind is compared, while == compares all fields. Leave the
// other fields at their defaults, or a set may treat two unequal addresses as the same one.
bool operator<(const TransportAddr& a, const TransportAddr& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  switch (a.kind) {
    case TransportAddr::Kind::Relay: return a.relay_url < b.relay_url;
    case TransportAddr::Kind::Ip:
      // IPv4 before IPv6, then address bytes, then port.
      return std::tuple(!a.ip.ip.v4, a.ip.ip.bytes, a.ip.port) < std::tuple(!b.ip.ip.v4, b.ip.ip.bytes, b.ip.port);
    case TransportAddr::Kind::Custom: return a.custom < b.custom;
  }
  return false;
}

Result<EndpointAddr> core_to_endpoint_addr(const CoreNodeAddr& addr) {
  auto id = p2p::EndpointId::parse(addr.endpoint_id);
  if (!id) return std::unexpected(Error::from(id.error()));
  EndpointAddr out{*id, {}};
  // The first text that does not parse ends the conversion, so no partial address set is returned.
  for (const auto& text : addr.direct_addresses) {
    auto sa = endpoint_config::parse_socket_addr(text);
    if (!sa) return fail(sa.error());
    out.addrs.insert(TransportAddr{.kind = TransportAddr::Kind::Ip, .ip = *sa});
  }
  if (addr.relay_url) {
    // The parse only checks the URL; the text is stored exactly as given.
    auto url = endpoint_config::parse_url(*addr.relay_url);
    if (!url) return fail(url.error());
    out.addrs.insert(TransportAddr{.kind = TransportAddr::Kind::Relay, .relay_url = *addr.relay_url});
  }
  return out;
}

CoreNodeAddr endpoint_addr_to_core(const EndpointAddr& addr) {
  CoreNodeAddr out{addr.id.to_string(), {}, std::nullopt};
  for (const auto& t : addr.addrs) {
    // A record has room for one relay, so the first in set order wins; custom addresses have no
    // field here and are dropped.
    if (t.kind == TransportAddr::Kind::Relay && !out.relay_url) out.relay_url = t.relay_url;
    if (t.kind == TransportAddr::Kind::Ip) out.direct_addresses.push_back(t.ip.to_string());
  }
  return out;
}

namespace address_book {

struct AddressBook::Inner {
  struct Entry {
    std::vector<TransportAddr> addrs;
    std::chrono::system_clock::time_point last_updated;
  };
  // Weak, so the book does not keep the endpoint alive.
  std::weak_ptr<p2p::Endpoint> endpoint;
  std::chrono::nanoseconds linger{0};
  mutable std::shared_mutex mu;
  std::map<p2p::EndpointId, Entry> store;
  rt::watch::Sender<std::uint64_t> changes;
  // A receiver kept so the counter advances with no lookup open.
  rt::watch::Receiver<std::uint64_t> keep;

  Inner(rt::watch::Sender<std::uint64_t> tx, rt::watch::Receiver<std::uint64_t> rx)
      : changes(std::move(tx)), keep(std::move(rx)) {}

  std::optional<std::vector<TransportAddr>> addrs_of(const p2p::EndpointId& id) const {
    std::shared_lock lock(mu);
    auto it = store.find(id);
    if (it == store.end()) return std::nullopt;
    return it->second.addrs;
  }
  std::optional<Answer> answer(const p2p::EndpointId& id) const {
    std::shared_lock lock(mu);
    auto it = store.find(id);
    if (it == store.end()) return std::nullopt;
    return Answer{id, it->second.addrs, it->second.last_updated};
  }
};

struct Lookup::State {
  std::weak_ptr<AddressBook::Inner> book;
  rt::watch::Receiver<std::uint64_t> rx;
  p2p::EndpointId id;
  rt::Instant deadline;
  // Lets the first call look at the store even when the deadline has already passed, as with a
  // linger of 0.
  bool first = true;
  std::optional<std::vector<TransportAddr>> last;
  State(std::weak_ptr<AddressBook::Inner> b, rt::watch::Receiver<std::uint64_t> r, p2p::EndpointId i, rt::Instant d)
      : book(std::move(b)), rx(std::move(r)), id(i), deadline(d) {}
};

rt::Task<std::optional<Answer>> Lookup::next() {
  // The local copy keeps the state alive across the wait, even if the Lookup itself is destroyed
  // meanwhile.
  auto s = s_;
  for (;;) {
    if (!s->first && rt::now() >= s->deadline) co_return std::nullopt;
    s->first = false;
    (void)s->rx.borrow_and_update();
    {
      // The counter was marked as seen before this read, so an add that lands after the read still
      // wakes the wait below. The strong reference must end with this block: held during the wait,
      // it would keep the book alive.
      auto book = s->book.lock();
      if (!book) co_return std::nullopt;
      auto addrs = book->addrs_of(s->id);
      // The counter is shared by all ids, so a wake-up may concern another peer; an unchanged list
      // gives no answer.
      if (addrs && (!s->last || *s->last != *addrs)) {
        s->last = addrs;
        if (auto a = book->answer(s->id)) co_return a;
      }
    }
    auto ev = co_await rt::select_biased(rt::sleep_until(s->deadline), s->rx.changed());
    if (ev.index() == 0) co_return std::nullopt;
    if (!std::get<1>(ev)) co_return std::nullopt;  // the book is gone
  }
}

Result<AddressBook> AddressBook::install(const std::shared_ptr<p2p::Endpoint>& endpoint,
                                         std::chrono::nanoseconds linger) {
  if (!endpoint) return fail("the endpoint's address lookup is unavailable");
  auto [tx, rx] = rt::watch::channel<std::uint64_t>(0);
  AddressBook book;
  book.inner_ = std::make_shared<Inner>(std::move(tx), std::move(rx));
  book.inner_->endpoint = endpoint;
  book.inner_->linger = linger;
  return book;
}

bool AddressBook::add(const EndpointAddr& addr) const {
  const auto before = inner_->addrs_of(addr.id);
  const auto now = std::chrono::system_clock::now();
  {
    std::unique_lock lock(inner_->mu);
    auto [it, fresh] = inner_->store.try_emplace(addr.id);
    auto& list = it->second.addrs;
    if (!fresh) {
      std::vector<TransportAddr> unique;
      for (auto& a : list) {
        if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(std::move(a));
      }
      list = std::move(unique);
    }
    for (const auto& a : addr.addrs) {
      if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
    }
    // The time moves even for a repeated add, which returns false and wakes no lookup.
    it->second.last_updated = now;
  }
  const auto after = inner_->addrs_of(addr.id);
  if (before == after) return false;
  // The endpoint dials the direct addresses it has been given.
  if (auto ep = inner_->endpoint.lock()) {
    for (const auto& a : addr.addrs) {
      if (a.kind == TransportAddr::Kind::Ip &&
          (!before || std::find(before->begin(), before->end(), a) == before->end())) {
        (void)ep->add_address(addr.id, a.ip.to_string());
      }
    }
  }
  // Advanced only after the merged list is stored, so a woken lookup finds the new addresses.
  inner_->changes.send_modify([](std::uint64_t& n) { ++n; });
  return true;
}

Lookup AddressBook::resolve(const p2p::EndpointId& id) const {
  Lookup l;
  // Subscribing here, before the first read, lets the lookup notice later adds. A linger too large
  // to add to the current time becomes the latest possible instant.
  l.s_ = std::make_shared<Lookup::State>(
      inner_, inner_->changes.subscribe(), id,
      rt::checked_add(rt::now(), std::chrono::duration_cast<rt::Duration>(inner_->linger))
          .value_or(rt::Instant::max()));
  return l;
}

std::uint64_t AddressBook::changes() const { return *inner_->keep.borrow(); }

std::optional<Answer> AddressBook::get(const p2p::EndpointId& id) const { return inner_->answer(id); }

}  // namespace address_book
}  // namespace velid_transport_core
