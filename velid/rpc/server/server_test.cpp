/*
 * Exercises the server without a real node: registration and limits are checked through the
 * dispatcher's configuration, and the loops are driven through hand-made channels. Dropping a
 * channel's sender ends its loop normally, while the abort test keeps the senders alive so that
 * only the handle can stop the tasks. Captured log lines confirm outcomes that leave no other
 * trace, such as a dropped connection.
 */
#include "velid/rpc/server/server.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/testing/endpoint_pair.h"
#include "velid/rpc/contract.h"
#include "velid/rpc/testing/logs.h"

namespace velid::rpc::server {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace reactor = velid_transport_core::reactor;
using velid_transport_core::CoreConnection;

// A service that does nothing when dispatched; the tests use only its key and whether it offers a
// contract.
class Named final : public ServiceDispatch {
 public:
  Named(std::string name, std::int32_t version, bool with_contract)
      : name_(std::move(name)), version_(version), with_contract_(with_contract) {
    artifacts_.contract.name = name_;  // an entry names the contract's name and version
    artifacts_.contract.version = version_;
  }
  std::string name() const override { return name_; }
  std::int32_t version() const override { return version_; }
  const contract::ContractArtifacts* contract_artifacts() const override {
    // Returning null is how a service without a contract looks to the advertiser.
    return with_contract_ ? &artifacts_ : nullptr;
  }
  rt::Task<void> dispatch(std::string /*method*/, Call /*call*/) override { co_return; }

 private:
  std::string name_;
  std::int32_t version_;
  bool with_contract_;
  contract::ContractArtifacts artifacts_;
};

// Validation runs before the duplicate check, so the descriptor has to be well formed, with one
// named method, for the test to reach the "already registered" error.
dynamic::DynamicService raw_dynamic(std::string name, std::int32_t version) {
  dynamic::DynamicService d;
  d.name = std::move(name);
  d.version = version;
  d.raw = true;
  d.methods.push_back(dynamic::MethodDesc{});
  d.methods.back().name = "call";
  return d;
}

using testing::Logs;

TEST(ServerTest, RegistrationKeysAndLimits) {
  Server s(nullptr);
  auto second = std::make_shared<Named>("S", 1, false);
  s.register_arc(std::make_shared<Named>("S", 1, false)).register_arc(second);
  // Comparing pointers shows which of two services with an equal key was kept.
  EXPECT_EQ(s.dispatcher().config().shared->at({"S", 1}), second) << "the later service replaces the earlier";

  // The key was taken by a plain service, so this shows that the duplicate check looks beyond the
  // dynamic list.
  auto taken = s.dynamic_service(raw_dynamic("S", 1));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().display(), "invalid argument: service 'S' v1 is already registered");

  const std::string range =
      " is outside 1..=134217728 bytes (1 byte to 128 MiB; 128 MiB is the default and the maximum, the setting only "
      "tightens it)";
  // The two values just outside the range: 0 is below the minimum, and 134217729 is 128 MiB plus
  // one byte.
  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{134217729}}) {
    auto r = s.response_buffer_bytes(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid argument: response_buffer_bytes " + std::to_string(bad) + range);
  }
  EXPECT_TRUE(s.response_buffer_bytes(134217728).has_value());
  // Reads the limit from a newly built dispatcher, since one built earlier would not show the
  // change.
  EXPECT_EQ(s.dispatcher().config().response_buffer_limit, std::optional<std::uint64_t>(134217728));
}

TEST(ServerTest, AdvertisedOrderIsNameThenVersion) {
  Server s(nullptr);
  // Registered as b1, a2, a1 and "hand"; the list must come out as a1, a2, b1, with "hand" missing
  // because it has no contract.
  s.register_arc(std::make_shared<Named>("b", 1, true))
      .register_arc(std::make_shared<Named>("a", 2, true))
      .register_arc(std::make_shared<Named>("a", 1, true))
      .register_arc(std::make_shared<Named>("hand", 1, false));
  baseline::NodeIdentityHandle id(baseline::NodeIdentity{});
  const auto listed = s.advertise_services(id);
  std::vector<std::pair<std::string, std::int32_t>> got;
  got.reserve(listed.size());
  for (const auto& e : listed) got.emplace_back(e.name, e.version);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int32_t>>{{"a", 1}, {"a", 2}, {"b", 1}}));
  // The whole list travels in a single identity attribute, not one for each service.
  ASSERT_EQ(id.get().attributes.size(), 1U);
  EXPECT_EQ(id.get().attributes[0].name, "velid.services");

  Server none(nullptr);
  none.register_arc(std::make_shared<Named>("hand", 1, false));
  baseline::NodeIdentityHandle empty(baseline::NodeIdentity{});
  EXPECT_TRUE(none.advertise_services(empty).empty());
  // With nothing to advertise the attribute is not added at all, rather than being added with an
  // empty list.
  EXPECT_TRUE(empty.get().attributes.empty());
}

TEST(ServerTest, ClosedConnectionReapsItsSessions) {
  Logs logs;
  rt::Runtime::current_thread().block_on([]() -> rt::Task<void> {
    Server s(nullptr);
    Dispatcher d = s.dispatcher();
    sessions::SessionFactory factory = []() -> std::expected<sessions::SessionInstance, sessions::SessionError> {
      return sessions::SessionInstance(std::make_shared<Named>("T", 1, false));
    };
    for (std::int32_t id = 1; id <= 3; ++id) {
      // Versions 1 to 3 make three distinct session keys on connection 7, which is where the later
      // count of 3 comes from.
      EXPECT_TRUE(d.config().store->resolve_connection(7, {"T", id}, id, std::nullopt, factory).has_value());
    }
    auto [tx, rx] = rt::mpsc::channel<reactor::ReactorEvent>(8);
    auto loop = rt::spawn(serving_loop(d, std::move(rx), reactor::ReactorControl::create()));
    reactor::ConnectionClosed closed;
    closed.conn_id = 7;
    closed.peer = "p";
    (void)co_await tx.send(std::move(closed));
    { auto drop = std::move(tx); }
    // The sender was dropped just above, so the loop handles the queued close event, then receives
    // nothing and returns. Without that drop this await would never finish.
    co_await std::move(loop);
    // A second close finds 0 sessions, which proves that the loop reaped them and not this call.
    EXPECT_EQ(d.config().store->close_connection(7), 0U) << "already reaped";
  }());
  EXPECT_TRUE(logs.has("connection closed"));
  EXPECT_TRUE(logs.has("sessions_reaped=3"));
  EXPECT_TRUE(logs.has("rpc serve loop ended"));
}

TEST(ServerTest, ProtocolConnectionsGoToTheirHandlerOrAreDropped) {
  Logs logs;
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto pair = co_await velid_transport_core::testing::EndpointPair::start();
    auto routes = std::make_shared<RouteMap>();
    auto handled = std::make_shared<std::atomic<int>>(0);
    (*routes)["h/1"] =
        std::make_shared<const ConnectionHandler>([handled](const CoreConnection&) { handled->fetch_add(1); });
    auto [tx, rx] = rt::mpsc::channel<reactor::OtherPair>(4);
    // The registry gets no sink, so a connection without a route has nowhere to go and is dropped.
    auto loop = rt::spawn(protocol_loop(routes, std::move(rx), foreign::Foreign::for_epoch({}, nullptr, 0)));
    reactor::OtherPair handled_pair("h/1", CoreConnection(pair.b_conn));
    // No route has this identifier, so it takes the fallback path; the handler count must stay at
    // 1.
    reactor::OtherPair dropped_pair("x/9", CoreConnection(pair.b_conn));
    (void)co_await tx.send(std::move(handled_pair));
    (void)co_await tx.send(std::move(dropped_pair));
    { auto drop = std::move(tx); }
    co_await std::move(loop);
    EXPECT_EQ(handled->load(), 1);
    (void)pair.a_conn.close(0, "done");
  }());
  EXPECT_TRUE(logs.has("no handler for ALPN; connection dropped"));
  EXPECT_TRUE(logs.has("x/9"));
}

TEST(ServerTest, AbortClosesAndStopsTheLoops) {
  rt::Runtime::current_thread().block_on([]() -> rt::Task<void> {
    Server s(nullptr);
    Dispatcher d = s.dispatcher();
    auto [tx, rx] = rt::mpsc::channel<reactor::ReactorEvent>(8);
    auto [otx, orx] = rt::mpsc::channel<reactor::OtherPair>(4);
    // The loop gets the drain's own control, the same one the handle reaches through its drain.
    auto serving = rt::spawn(serving_loop(d, std::move(rx), d.config().drain->control()));
    auto protocols = rt::spawn(protocol_loop(std::make_shared<const RouteMap>(), std::move(orx), d.config().foreign));
    // The ledger may be null here because aborting does not use it.
    ServerHandle h(d.config().foreign, serving.abort_handle(), protocols.abort_handle(), d.config().drain,
                   d.config().store, nullptr);
    // Gives both loops a turn to start and wait on their channels before the abort.
    co_await rt::yield_now();
    h.abort();
    EXPECT_TRUE(d.config().drain->is_closed());
    EXPECT_TRUE(h.control()->stopped());
    auto a = co_await std::move(serving);
    auto b = co_await std::move(protocols);
    // Both senders are still in scope, so neither loop could have ended by itself; a missing
    // result therefore means that the task was aborted.
    EXPECT_FALSE(a.has_value()) << "aborted, not ended";
    EXPECT_FALSE(b.has_value());
  }());
}

}  // namespace
}  // namespace velid::rpc::server
