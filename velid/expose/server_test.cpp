// A framework server started with an exposure, on loopback: its exposed
// names become pseudo services of its identity and leases in the registry
// another node reads, and its stop takes the leases back out.
#include <gtest/gtest.h>

#include "platform/docs/sync/engine.h"
#include "platform/runtime/runtime.h"
#include "velid-transport-core/registry/keys.h"
#include "velid-transport-core/registry/records.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/expose/expose.h"
#include "velid/rpc/runtime.h"
#include "velid/rpc/testing/logs.h"
#include "velid/rpc/testing/nodes.h"

namespace velid::expose {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace gate = velid_expose::gate;
namespace registry = velid_transport_core::registry;

constexpr std::string_view kExposeAlpn = "tavric/signaling/1";

docs::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Made out here: g++ 12 cannot keep a braced list of strings in a coroutine's frame.
std::vector<std::string> one(const std::string& s) { return std::vector<std::string>(1, s); }

TEST(ExposeServerTest, AServerAdvertisesItsExposedNamesAndWithdrawsThemAtStop) {
  rpc::testing::Logs logs;
  rt::Runtime::multi_thread(2).block_on([](const rpc::testing::Logs& logs) -> rt::Task<void> {
    // B holds the registry document; the server joins it by B's write ticket.
    auto b = co_await rpc::testing::loopback_node();
    auto created = co_await b->docs().create();
    CO_ASSERT(created.has_value());
    const docs::Doc doc_b = *created;
    auto ticket =
        b->core().docs_client().engine->share(doc_b.registry_core().doc(), platform::docs::CapabilityKind::write);
    CO_ASSERT(ticket.has_value());
    rpc::runtime::StartSettings st;
    st.registry = ticket->to_string();

    auto exposure = std::make_shared<Expose>();
    exposure->expose_http(
        "signaling",
        [](velid_transport_core::tunnel::PeerContext) -> rt::Task<gate::Approval> { co_return gate::Approval{}; },
        [](platform::http::Request) -> rt::Task<gate::HandlerResult> { co_return gate::RelayResponse{}; });
    rpc::runtime::VelidServerBuilder builder;
    builder.config(st)
        .service(std::make_shared<rpc::testing::EchoService>("acme.Echo", 1))
        .with_expose(rpc::runtime::Bytes(kExposeAlpn.begin(), kExposeAlpn.end()), exposure);
    auto started = co_await std::move(builder).start();
    CO_ASSERT(started.has_value());
    const rpc::runtime::ServerParts* parts = started->parts();
    CO_ASSERT(parts->identity != nullptr);
    EXPECT_EQ(parts->identity->pseudo_services(), one("http:signaling"));
    auto a = parts->node;
    const std::string key = registry::lease_key("http:signaling", "http", a->id());

    // The lease A wrote names the exposure's protocol; B's replica has it.
    CO_ASSERT(parts->publication->outcome().registry.has_value());
    auto written = co_await parts->publication->outcome().registry->get_exact(a->id(), bytes_of(key));
    CO_ASSERT(written.has_value() && written->has_value());
    CO_ASSERT(b->add_node_addr(a->addr()).has_value());
    // A sync round that ends before A's entry is in B's replica is followed by another, a few at most.
    auto lease = co_await doc_b.query_latest_exact(bytes_of(key));
    for (int round = 0; round < 5 && !(lease.has_value() && lease->has_value()); ++round) {
      auto synced = co_await doc_b.registry_core().sync_with_timeout(one(a->id()), 30s);
      EXPECT_TRUE(synced.has_value());
      lease = co_await doc_b.query_latest_exact(bytes_of(key));
    }
    EXPECT_TRUE(lease.has_value() && lease->has_value()) << "B reads A's lease of " << key;
    auto read = registry::read_lease(std::string((*written)->begin(), (*written)->end()));
    CO_ASSERT(read.has_value());
    EXPECT_EQ(read->service, "http:signaling");
    EXPECT_EQ(read->alpn, kExposeAlpn);
    EXPECT_EQ(read->endpoint_id, a->id());

    // The stop withdraws the lease and its flush carries that to B.
    co_await std::move(*started).shutdown();
    auto gone = co_await doc_b.query_latest_exact(bytes_of(key));
    EXPECT_TRUE(gone.has_value() && !gone->has_value()) << "B still holds " << key;
    EXPECT_EQ(logs.count("http lease"), 0U) << "nothing of the exposure's publication failed";
    co_await b->shutdown();
  }(logs));
}

}  // namespace
}  // namespace velid::expose
