/*
 * Checks the address book's merging, its lookups and the address conversions. The book tests run
 * in virtual time, so they can compare instants exactly and wait out seconds of linger without
 * real delay. They bind a real endpoint on loopback, but the peers are just freshly generated ids
 * with made-up addresses.
 */
#include "velid-transport-core/address_book/address_book.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/testing/co_assert.h"

namespace velid_transport_core::address_book {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace p2p = platform::p2p;
using rt::Task;

// Port 0 lets the system choose a port, so tests running side by side do not collide.
std::shared_ptr<p2p::Endpoint> bind_local() {
  p2p::Builder b;
  b.secret_key(p2p::SecretKey::generate().value()).alpns({"velid/1"}).bind_addr_v4("127.0.0.1:0");
  return b.bind().value();
}

EndpointAddr addr_of(const p2p::EndpointId& id, std::vector<std::string> direct) {
  CoreNodeAddr c{id.to_string(), std::move(direct), std::nullopt};
  return core_to_endpoint_addr(c).value();
}

TEST(AddressBookTest, AddMergesNewAddressesLastAndReportsOnlyRealChanges) {
  rt::Runtime::virtual_time().block_on([]() -> Task<void> {
    auto ep = bind_local();
    auto book = AddressBook::install(ep, 3s).value();
    const auto peer = p2p::SecretKey::generate()->public_id();
    EXPECT_TRUE(book.add(addr_of(peer, {"10.0.0.2:9", "10.0.0.1:9"})));
    EXPECT_FALSE(book.add(addr_of(peer, {"10.0.0.1:9", "10.0.0.2:9"}))) << "a repeated add changes nothing";
    // Two adds but a count of 1: the repeated one returned before the counter was advanced.
    EXPECT_EQ(book.changes(), 1u);
    // One address is already stored and one is new; a single new address is enough to make the add
    // a change.
    EXPECT_TRUE(book.add(addr_of(peer, {"10.0.0.1:9", "[::1]:9"})));
    auto got = book.get(peer);
    CO_ASSERT(got.has_value());
    std::vector<std::string> texts;
    for (const auto& a : got->addrs) texts.push_back(a.to_string());
    // The set's order within one add (10.0.0.1 before 10.0.0.2), the new address last.
    EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.1:9", "10.0.0.2:9", "[::1]:9"}));
    EXPECT_EQ(book.changes(), 2u);
    co_await ep->close();
  }());
}

TEST(AddressBookTest, ALookupAnswersEachChangeWithinTheLingerAndThenEnds) {
  rt::Runtime::virtual_time().block_on([]() -> Task<void> {
    auto ep = bind_local();
    auto book = AddressBook::install(ep, 3s).value();
    const auto peer = p2p::SecretKey::generate()->public_id();
    // Adds at 1 s, 1.5 s and 2 s against a linger of 3 s: answers are due at 1 s and 2 s, and the
    // end at 3 s. Book and peer are passed as parameters, so the coroutine owns its copies.
    auto adder = rt::spawn([](AddressBook book, p2p::EndpointId peer) -> Task<void> {
      co_await rt::sleep(1s);
      book.add(addr_of(peer, {"10.0.0.1:1"}));
      co_await rt::sleep(500ms);
      book.add(addr_of(peer, {"10.0.0.1:1"}));  // no change: no answer
      co_await rt::sleep(500ms);
      book.add(addr_of(peer, {"10.0.0.1:2"}));
    }(book, peer));
    const auto start = rt::now();
    auto lookup = book.resolve(peer);
    auto first = co_await lookup.next();
    CO_ASSERT(first.has_value());
    EXPECT_EQ(rt::now() - start, 1s);
    EXPECT_EQ(first->addrs.size(), 1u);
    auto second = co_await lookup.next();
    CO_ASSERT(second.has_value());
    EXPECT_EQ(rt::now() - start, 2s);
    // An answer carries the whole merged list, not just the addition: ports 1 and 2 of the same IP
    // count as two addresses.
    EXPECT_EQ(second->addrs.size(), 2u);
    EXPECT_FALSE(co_await lookup.next());
    // The linger runs from resolve and is not extended by answers; otherwise the end would come at
    // 5 s.
    EXPECT_EQ(rt::now() - start, 3s);
    (void)co_await adder;

    // Linger 0: what the store holds at the question, at most once.
    auto quick = AddressBook::install(ep, 0s).value();
    const auto t0 = rt::now();
    auto unknown = quick.resolve(peer);
    EXPECT_FALSE(co_await unknown.next());
    // No virtual time may pass: the deadline equals the start, so the wait ends at once.
    EXPECT_EQ(rt::now(), t0);
    quick.add(addr_of(peer, {"10.0.0.1:1"}));
    auto known = quick.resolve(peer);
    EXPECT_TRUE(co_await known.next());
    // The first call used up the one look allowed past the deadline, so this one stops before
    // reading the store.
    EXPECT_FALSE(co_await known.next());
    co_await ep->close();
  }());
}

TEST(AddressBookTest, AWaitingLookupEndsWhenTheBookIsGone) {
  rt::Runtime::virtual_time().block_on([]() -> Task<void> {
    auto ep = bind_local();
    // Held in an optional so that the test can drop the only copy of the book while the lookup
    // waits.
    std::optional<AddressBook> book = AddressBook::install(ep, 60s).value();
    auto lookup = book->resolve(p2p::SecretKey::generate()->public_id());
    auto waiting = rt::spawn([](Lookup l) -> Task<bool> { co_return (co_await l.next()).has_value(); }(lookup));
    co_await rt::sleep(1s);
    const auto before = rt::now();
    book.reset();
    auto r = co_await waiting;
    // The first half checks that the spawned task finished, the second that its lookup ended
    // without an answer.
    EXPECT_TRUE(r && !*r);
    // Well below the 60 s linger, so the end must come from the dropped book and not from the
    // deadline.
    EXPECT_LT(rt::now() - before, 1s);
    co_await ep->close();
  }());
}

TEST(AddressConversionTest, CoreRecordsConvertBothWaysWithTheFirstErrorReported) {
  const auto id = p2p::SecretKey::generate()->public_id();
  struct Case {
    CoreNodeAddr in;
    const char* error;  // null: converts
  };
  const Case cases[] = {
      {{id.to_string(), {"10.0.0.1"}, std::nullopt}, "invalid socket address syntax"},
      {{id.to_string(), {"10.0.0.1:1", "bad"}, std::nullopt}, "invalid socket address syntax"},
      {{id.to_string(), {}, "not a url"}, "relative URL without a base"},
      {{"xyz", {}, std::nullopt}, ""},
      {{id.to_string(), {}, std::nullopt}, nullptr},
      {{id.to_string(), {"[::1]:5", "10.0.0.1:1", "10.0.0.1:1"}, "https://relay.example/"}, nullptr},
  };
  for (const Case& c : cases) {
    auto r = core_to_endpoint_addr(c.in);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value()) << c.in.endpoint_id;
      // An empty expected text means that the conversion must fail but its message is not
      // compared.
      if (*c.error != '\0') EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->id, id);
  }
  auto full = core_to_endpoint_addr(cases[5].in).value();
  // Two distinct IP addresses and one relay remain of the four values given.
  EXPECT_EQ(full.addrs.size(), 3u) << "duplicates collapse";
  EXPECT_TRUE(core_to_endpoint_addr(cases[4].in)->addrs.empty());

  // Inserted after relay.example but sorted before it, which shows that set order and not
  // insertion order picks the relay.
  full.addrs.insert(TransportAddr{.kind = TransportAddr::Kind::Relay, .relay_url = "https://a.example/"});
  full.addrs.insert(TransportAddr{.kind = TransportAddr::Kind::Custom, .custom = "custom"});
  const CoreNodeAddr back = endpoint_addr_to_core(full);
  EXPECT_EQ(back.endpoint_id, id.to_string());
  EXPECT_EQ(back.relay_url, "https://a.example/") << "the first relay in the set's order";
  // IPv4 comes first although the input listed IPv6 first, and the custom address is gone.
  EXPECT_EQ(back.direct_addresses, (std::vector<std::string>{"10.0.0.1:1", "[::1]:5"}));
}

}  // namespace
}  // namespace velid_transport_core::address_book
