// The NodeConfig service over loopback: a framework server started with
// `[remote_config]` on, called by another node whose roles a stub
// authenticator grants.
#include "velid/rpc/node_config/server.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/serial/message.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/rpc/client/client.h"
#include "velid/rpc/empty.h"
#include "velid/rpc/node_config/opener.h"
#include "velid/rpc/node_config/testing/enrollment.h"
#include "velid/rpc/runtime.h"
#include "velid/rpc/testing/nodes.h"
#include "velid/rpc/testing/role_stub.h"

namespace velid::rpc::node_config {
namespace {

namespace rt = platform::runtime;
namespace serial = platform::serial;
using namespace std::chrono_literals;
using runtime::StartSettings;
using runtime::VelidServer;
using runtime::VelidServerBuilder;
using Bytes = std::vector<std::uint8_t>;

using rpc::testing::RoleStub;

// Everything one test needs: the serving side, the calling node and the connection between them.
// The opener is kept so that tests can look at the live handle directly, beside what the service
// answers. server and rpc stay empty if the start fails.
struct Loopback {
  std::shared_ptr<RoleStub> stub = std::make_shared<RoleStub>();
  std::shared_ptr<NodeConfigOpener> opener;
  std::optional<VelidServer> server;
  std::shared_ptr<node::Node> caller;
  std::optional<client::RpcConnection> rpc;
};

// Starts a server and a second node that calls it. roles is what the stub authenticator grants the
// caller, while lookup is what the handle consults for changes; a null lookup leaves the node
// without an Enrollment. The two are separate, so a test can pass the role guard and still have
// its change refused.
rt::Task<std::unique_ptr<Loopback>> serve(std::string roles, std::shared_ptr<const EnrollmentLookup> lookup) {
  auto lb = std::make_unique<Loopback>();
  OpenerSettings settings;
  settings.enrollment = std::move(lookup);
  lb->opener = std::make_shared<NodeConfigOpener>(std::move(settings));
  StartSettings st;
  st.remote_config.enabled = true;
  // Deliberately not in alphabetical order: the view is expected to list connect first.
  st.remote_config.lock = {"expose.origin_push", "connect"};
  VelidServerBuilder builder;
  builder.config(st).remote_config(lb->opener).authenticator(lb->stub);
  auto started = co_await std::move(builder).start();
  if (!started) {
    ADD_FAILURE() << started.error().display();
    // Returns without a connection, which is why each test asserts rpc before its first call.
    co_return lb;
  }
  lb->server.emplace(std::move(*started));
  lb->caller = co_await rpc::testing::loopback_node();
  // The grant is keyed by the caller's node id, so the caller has to exist first.
  lb->stub->allow(lb->caller->id(), std::move(roles));
  const auto& to = lb->server->node();
  // Gives the caller the server's address, as the connect below names the server by id only.
  EXPECT_TRUE(lb->caller->core().add_node_addr_info(to.core().node_addr_info()).has_value());
  auto conn = co_await lb->caller->core().net_client().connect_with_answer_calls(to.id(), "velid/1", false);
  if (!conn) std::abort();
  lb->rpc.emplace(*conn);
  co_return lb;
}

// Takes ownership and copes with a partly built Loopback, since serve may return one with neither
// server nor caller.
rt::Task<void> stop(std::unique_ptr<Loopback> lb) {
  if (lb->server) co_await std::move(*lb->server).shutdown();
  if (lb->caller) co_await lb->caller->shutdown();
}

rt::Task<std::expected<Bytes, error::Error>> call(const Loopback& lb, std::string method, Bytes body) {
  client::StreamHeader h;
  h.service = std::string(kNodeConfigService);
  h.method = std::move(method);
  // Has to agree with the version that NodeConfigServer reports.
  h.version = 1;
  lb.rpc->start_obs(h);
  co_return co_await lb.rpc->unary_once(h, std::move(body), std::chrono::nanoseconds(20s), nullptr, 1);
}

// Folds a reply into one string, such as "10 the record is at generation 1, not 7", so that code
// and message are compared together.
std::string status_of(const std::expected<Bytes, error::Error>& r) {
  if (r) return "ok";
  const auto* rpc = r.error().get<error::Rpc>();
  return rpc ? std::to_string(rpc->code) + " " + rpc->message : r.error().display();
}

// The index must be the position of T's type in node_config_serialisers(), for instance 2 for a
// set request and 5 for an ack request. The result is dereferenced unchecked, so v has to be
// encodable.
template <typename T>
Bytes encoded(std::size_t index, const T& v) {
  return *serial::encode(*node_config_serialisers()[index], v);
}

// A valid set request in which only the expected generation varies: 0 fits a node with no stored
// change yet, and any mismatch is refused.
Bytes set_bytes(std::int64_t expected) {
  NodeConfigSetRequest r;
  r.expected_generation = expected;
  r.name = "edge-7";
  r.tags = {"eu"};
  SectionItem s;
  s.section = "identity";
  s.settings_json = R"({"clock_leeway_secs":5})";
  r.sections.push_back(std::move(s));
  return encoded(2, r);
}

TEST(NodeConfigLoopback, EveryMethodNeedsTheConfigAdminRole) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto lb = co_await serve("velid.internal", nullptr);
    CO_ASSERT(lb->rpc.has_value());
    for (std::string method : {"get", "set", "clear", "ack"}) {
      // An empty body does not decode as a set request, yet the expected answer is 7 and not 3:
      // the role is checked before the body is looked at.
      Bytes none;
      auto r = co_await call(*lb, method, std::move(none));
      EXPECT_EQ(status_of(r), "7 capability check failed for 'velid.ops.NodeConfig." + method + "'");
    }
    co_await stop(std::move(lb));
  }());
}

TEST(NodeConfigLoopback, GetAndRefusedChangesWithoutALookup) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto lb = co_await serve("velid.config-admin", nullptr);
    CO_ASSERT(lb->rpc.has_value());
    // Get never decodes its body, so these bytes must not matter.
    Bytes junk{0xFF, 0x01};
    auto got = co_await call(*lb, "get", std::move(junk));
    CO_ASSERT(got.has_value());
    auto view = serial::decode<NodeConfigView>(*node_config_serialisers()[1], *got);
    CO_ASSERT(view.has_value());
    EXPECT_EQ(view->settings.size(), 17u);
    EXPECT_EQ(view->overridable_sections.size(), 4u);
    EXPECT_EQ(view->locked_sections, (std::vector<std::string>{"connect", "expose.origin_push"}));
    EXPECT_EQ(view->node_id, lb->server->node().id());

    Bytes upper;
    auto wrong_case = co_await call(*lb, "Get", std::move(upper));
    // Only the code is compared, as the rest of the message is not under test.
    EXPECT_EQ(status_of(wrong_case).substr(0, 3), "12 ");
    Bytes empty;
    // The caller holds the role here, so the empty body gets as far as decoding and fails there
    // with 3.
    auto undecodable = co_await call(*lb, "set", std::move(empty));
    EXPECT_EQ(status_of(undecodable).substr(0, 18), "3 request decode: ") << status_of(undecodable);

    // Code 7 again, but not from the role guard: the caller passed that, and the change itself is
    // refused because serve was given no lookup.
    const std::string refusal =
        "7 this node has no Enrollment, so no peer can hold velid.config-admin: it accepts no configuration changes";
    auto set = co_await call(*lb, "set", set_bytes(0));
    EXPECT_EQ(status_of(set), refusal);
    NodeConfigClearRequest clear_request;
    auto clear = co_await call(*lb, "clear", encoded(4, clear_request));
    EXPECT_EQ(status_of(clear), refusal);
    // Neither refused change may have moved the applied generation.
    EXPECT_EQ(lb->opener->handle()->applied_generation(), 0u);
    co_await stop(std::move(lb));
  }());
}

TEST(NodeConfigLoopback, SetThenAckWithATestLookup) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    // The role string has spaces around its comma, so the test also shows that such a list still
    // grants the admin role.
    auto lb = co_await serve("velid.config-admin", testing::FixedLookup::roles("velid.gateway , velid.config-admin"));
    CO_ASSERT(lb->rpc.has_value());
    auto set = co_await call(*lb, "set", set_bytes(0));
    CO_ASSERT(set.has_value());
    auto ack = serial::decode<NodeConfigAck>(*node_config_serialisers()[3], *set);
    CO_ASSERT(ack.has_value());
    // The set expected generation 0, and the accepted change moves the record to 1.
    EXPECT_EQ(ack->generation, 1);
    EXPECT_TRUE(ack->complete);
    NodeConfigAckRequest wait_for;
    // Generation 1 was reported complete by the set above, so this ack has nothing left to wait
    // for.
    wait_for.generation = 1;
    auto acked = co_await call(*lb, "ack", encoded(5, wait_for));
    CO_ASSERT(acked.has_value());
    auto report = serial::decode<NodeConfigAck>(*node_config_serialisers()[3], *acked);
    EXPECT_TRUE(report && report->complete && report->applied_generation == 1);
    // Reads the handle's properties directly to show that the change took effect in the node, not
    // just in the reply.
    EXPECT_EQ(lb->opener->handle()->properties()->load()->name, "edge-7");
    NodeConfigAckRequest negative;
    // The wire type is signed, so a negative number survives decoding and has to be refused by
    // LiveNodeConfig::ack.
    negative.generation = -1;
    auto refused = co_await call(*lb, "ack", encoded(5, negative));
    EXPECT_EQ(status_of(refused), "3 generation is negative");
    // The record is at 1 by now, so a request expecting 7 is refused instead of overwriting it.
    auto stale = co_await call(*lb, "set", set_bytes(7));
    EXPECT_EQ(status_of(stale), "10 the record is at generation 1, not 7");
    co_await stop(std::move(lb));
  }());
}

TEST(NodeConfigLoopback, LockListIsCheckedBeforeTheNodeStarts) {
  rt::Runtime::current_thread().block_on([]() -> rt::Task<void> {
    StartSettings st;
    // "name" can be set through a request's name field, but it is not one of the four sections, so
    // it cannot be locked.
    st.remote_config.lock = {"name"};
    VelidServerBuilder builder;
    builder.config(st).node_info_off(false);
    auto started = co_await std::move(builder).start();
    EXPECT_FALSE(started.has_value());
    // error() may only be read on a failed start, so an unexpected success ends the test here,
    // already marked as failed.
    if (started) co_return;
    EXPECT_EQ(started.error().display(),
              "invalid argument: remote_config.lock: \"name\" is not an overridable section (overridable: identity, "
              "connect, expose.routes, expose.origin_push)");
  }());
}

}  // namespace
}  // namespace velid::rpc::node_config
