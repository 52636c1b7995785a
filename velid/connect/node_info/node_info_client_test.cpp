/*
 * Runs servers and callers as real nodes on loopback inside one process and checks the built-in
 * NodeInfo and Topology services from the caller's side. Each loopback test starts its servers,
 * dials them, makes calls one after another and shuts the nodes down at the end. Requests go
 * either through NodeInfoClient or through the raw call helper, which can send method names and
 * bodies the client never would. Tests also hold shared handles to server state (identity, swarm,
 * role stub), so they can change it between calls or read it after shutdown.
 */
#include "velid/connect/node_info/node_info_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/serial/message.h"
#include "tests/support/command.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/rpc/empty.h"
#include "velid/rpc/runtime.h"
#include "velid/rpc/testing/nodes.h"
#include "velid/rpc/testing/role_stub.h"

namespace velid::connect::node_info {
namespace {

using namespace velid::rpc::baseline;  // NOLINT(google-build-using-namespace): the payloads and services under test
namespace rt = platform::runtime;
namespace serial = platform::serial;
namespace auth = rpc::auth;
namespace client = rpc::client;
namespace empty = rpc::empty;
namespace vtesting = rpc::testing;
using namespace std::chrono_literals;
namespace sb = platform::serial::baseline;
using rpc::runtime::StartSettings;
using rpc::runtime::VelidServer;
using rpc::runtime::VelidServerBuilder;
using Bytes = std::vector<std::uint8_t>;

using vtesting::RoleStub;

// A shared view handed in by the test, or a failure with its text.
class FixedSwarm final : public CoreTopoSwarm {
 public:
  // Read afresh on each call. A non-empty failure wins over view_, so a test can switch a working
  // swarm to a failing one by setting the string alone.
  std::shared_ptr<const SharedView> view_;
  std::string failure;
  rt::Task<std::expected<std::shared_ptr<const SharedView>, std::string>> view() override {
    if (!failure.empty()) co_return std::unexpected(failure);
    co_return view_;
  }
};

// The return type has no room for an error, so a failed start records its text first and then
// aborts the whole process.
rt::Task<VelidServer> start(VelidServerBuilder builder) {
  auto started = co_await std::move(builder).start();
  if (!started) {
    ADD_FAILURE() << started.error().display();
    std::abort();
  }
  co_return std::move(*started);
}

rt::Task<client::RpcConnection> dial(const node::Node& from, const node::Node& to) {
  // The dialling node must know the target's addresses before it connects, since the connect call
  // names the target by id alone.
  EXPECT_TRUE(from.core().add_node_addr_info(to.core().node_addr_info()).has_value());
  auto conn = co_await from.core().net_client().connect_with_answer_calls(to.id(), "velid/1", false);
  if (!conn) std::abort();
  co_return client::RpcConnection(*conn);
}

// One call without NodeInfoClient or its channel: the caller picks service, method and body bytes
// freely, and gets the reply body undecoded.
rt::Task<std::expected<Bytes, error::Error>> call(const client::RpcConnection& rpc, std::string service,
                                                  std::string method, Bytes body) {
  client::StreamHeader h;
  h.service = std::move(service);
  h.method = std::move(method);
  h.version = 1;
  rpc.start_obs(h);
  co_return co_await rpc.unary_once(h, std::move(body), std::chrono::nanoseconds(5s), nullptr, 1);
}

// The index must belong to T, as the result is dereferenced unchecked. The tests use 0 for Empty,
// 2 for PeerQuery and 4 for SeparatedQuery in requests, and 1, 3 and 5 for PeerList, ClusterList
// and SeparatedVerdict in replies.
template <typename T>
Bytes encoded(std::size_t index, const T& v) {
  return *serial::encode(*topology_serialisers()[index], v);
}

// The pointer leads into id, so callers keep the identity in a named variable while they use it.
// Null means there is no services attribute holding text, which is how the shutdown check
// recognises a withdrawn one.
const std::string* services_text(const NodeIdentity& id) {
  for (const auto& a : id.attributes) {
    if (a.name == kServicesAttr && a.value) {
      if (const auto* t = std::get_if<platform::serial::baseline::TextValue>(&a.value->alt)) return &t->value;
    }
  }
  return nullptr;
}

// Python's own JSON reader takes the text (not checked where there is no python3).
bool python_reads_json(const std::string& text) {
  if (!test_support::tool_available("python3")) return true;
  // The text travels as sys.argv[1]. Invalid JSON makes json.loads raise, and the interpreter then
  // exits with a non-zero code.
  auto r = test_support::run_command({"python3", "-c", "import json,sys; json.loads(sys.argv[1])", text});
  return r.exit_code == 0;
}

// ordered_json keeps the keys in the order of the text, so this shows the order as sent. Plain
// nlohmann::json would sort them and hide a change.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Compared as a substring of the reply, so key order and the absence of spaces count as much as
// the values do.
std::string signaling_object() {
  return R"({"channels":{},"contract_id":"http","name":"http:signaling","pattern":"shared",)"
         R"("serialization_modes":[],"version":0})";
}

// B serves an echo service and the route "signaling"; A asks who B is.
TEST(NodeInfoLoopback, DescribeOfAnotherNode) {
  // The bodies are coroutines, where the plain return inside gtest's ASSERT macros does not
  // compile; CO_ASSERT takes their place.
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto stub = std::make_shared<RoleStub>();
    StartSettings st;
    st.monitoring = true;
    // The configured identity: its id is replaced by the node's own, the rest is advertised as given.
    NodeIdentity configured{.node_id = "not-this", .node_name = "studio", .tags = {"eu"}, .roles = {"edge"}};
    configured.attributes = {Attr{"zone", Value{sb::TextValue{"a"}}}};
    VelidServer b = co_await start(VelidServerBuilder()
                                       .config(st)
                                       .node_identity(configured)
                                       .service(std::make_shared<vtesting::EchoService>("acme.Echo", 1))
                                       .node_info_requires(auth::require_role("a"))
                                       .authenticator(stub));
    const auto& b_node = b.node();
    // Taken while the server is alive: shutdown consumes b, and this handle is what the last
    // checks read.
    auto identity = b.parts()->identity;
    CO_ASSERT(identity != nullptr);
    identity->set_pseudo_services({"http:signaling"});
    auto a = co_await vtesting::loopback_node();
    // "a" is the role node_info_requires asks for, so this has to come before the first describe.
    stub->allow(a->id(), "a, velid.internal");
    NodeInfoClient client(co_await dial(*a, b_node));

    // The status is set by hand, so one client sees "starting" and then "ready" over the same
    // connection: the answer follows the handle's state at the time of the call.
    identity->set_status(NodeStatus::Starting);
    auto starting = co_await client.describe();
    CO_ASSERT(starting.has_value());
    EXPECT_EQ(starting->status, "starting");
    identity->mark_ready();
    auto who = co_await client.describe();
    CO_ASSERT(who.has_value());
    EXPECT_EQ(who->status, "ready");
    EXPECT_EQ(who->node_id, b_node.id());
    EXPECT_EQ(who->node_id.size(), 64U);
    EXPECT_EQ(who->node_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(who->node_name, "studio");
    EXPECT_EQ(who->tags, std::vector<std::string>{"eu"});
    EXPECT_EQ(who->roles, std::vector<std::string>{"edge"});
    // The configured "zone" and the services attribute added by the server.
    CO_ASSERT(who->attributes.size() == 2U);
    EXPECT_EQ(who->attributes.front(), configured.attributes.front());  // "velid.services" comes after it

    const std::string* text = services_text(*who);
    CO_ASSERT(text != nullptr);
    EXPECT_EQ(text->find_first_of(" \n\t"), std::string::npos);  // compact
    EXPECT_NE(text->find(signaling_object()), std::string::npos) << *text;
    EXPECT_TRUE(python_reads_json(*text));
    const auto list = nlohmann::ordered_json::parse(*text);
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e.at(std::string("name")).get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"acme.Echo", "http:signaling"}));  // NodeInfo never lists itself
    EXPECT_EQ(keys_of(list.at(0)), (std::vector<std::string>{"channels", "contract_id", "name", "pattern",
                                                             "serialization_modes", "version"}));
    EXPECT_EQ(list.at(0).at(std::string("channels")).at(std::string("rpc")).get<std::string>(), b_node.id());

    // B's stored attribute holds what it advertised, without the pseudo service.
    const NodeIdentity held = identity->get();
    const std::string* stored = services_text(held);
    CO_ASSERT(stored != nullptr);
    EXPECT_EQ(*stored, services_json(b.parts()->advertised, b_node.id()));

    // Refusals: the role is the guard's (every native caller holds "velid.internal",
    // so a guard that refuses one asks for another role), the method name exact.
    auto stranger = co_await vtesting::loopback_node();
    // The stranger is known to the stub but holds only "b", so the refusal comes from the guard's
    // role check.
    stub->allow(stranger->id(), "b");
    NodeInfoClient outsider(co_await dial(*stranger, b_node));
    auto refused = co_await outsider.describe();
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().display(), "rpc error [7]: capability check failed for 'velid.ops.NodeInfo.describe'");
    auto rpc = co_await dial(*a, b_node);
    auto upper = co_await call(rpc, "velid.ops.NodeInfo", "Describe", Bytes());
    CO_ASSERT(!upper.has_value());
    EXPECT_EQ(upper.error().get<error::Rpc>()->code, 12);
    // A request body is not read: describe with one answers the same.
    Bytes body(3, 7);
    auto with_body = co_await call(rpc, "velid.ops.NodeInfo", "describe", std::move(body));
    CO_ASSERT(with_body.has_value());
    // The answer body as it travels: the serialiser's header, then the not-null flag.
    CO_ASSERT(with_body->size() > 2U);
    EXPECT_EQ((*with_body)[0], 0x01);
    EXPECT_EQ((*with_body)[1], 0xFF);
    EXPECT_EQ(decode_describe_reply(*client_serialisers(), *with_body)->node_id, b_node.id());

    // b_node refers into b, so neither may be used from here on.
    co_await std::move(b).shutdown();
    const NodeIdentity after = identity->get();  // the handle outlives the server
    EXPECT_EQ(after.status, "draining");
    EXPECT_EQ(services_text(after), nullptr);  // withdrawn as advertised
    co_await a->shutdown();
    co_await stranger->shutdown();
  }());
}

// Needs no node: decode_describe_reply is a plain function over bytes, so its edge cases are tried
// directly.
TEST(NodeInfoClientDecode, RepliesAndTheirFailures) {
  const auto& pair = *client_serialisers();
  // The braces make an empty span, which lacks even the serialiser's header and so fails to
  // decode.
  auto empty = decode_describe_reply(pair, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().display().starts_with("invalid argument: response decode: ")) << empty.error().display();
  // A null value is an empty identity, and a success.
  auto null_reply = decode_describe_reply(pair, Bytes{0x01, 0xFD});
  ASSERT_TRUE(null_reply.has_value());
  EXPECT_EQ(*null_reply, NodeIdentity{});
  NodeIdentity id{.node_id = "ab", .status = "ready"};
  EXPECT_EQ(*decode_describe_reply(pair, *serial::encode(*pair[1], id)), id);
}

// A serves Topology with monitoring; B dials it, so A's monitor tracks B.
TEST(TopologyLoopback, PeersClustersAndSeparation) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto stub = std::make_shared<RoleStub>();
    // The server and the test share this object, so setting its fields later changes what the
    // running service answers. view_ stays null until the cluster checks, which come after every
    // peer check.
    auto swarm = std::make_shared<FixedSwarm>();
    StartSettings st;
    st.monitoring = true;
    VelidServer a = co_await start(VelidServerBuilder()
                                       .config(st)
                                       .service(std::make_shared<vtesting::EchoService>("acme.Echo", 1))
                                       .builtin_topology(true)
                                       .topology_requires(auth::require_role("a"))
                                       .topology_swarm(swarm)
                                       .authenticator(stub));
    VelidServer b = co_await start(
        VelidServerBuilder().config(st).service(std::make_shared<vtesting::EchoService>("acme.Echo", 1)));
    stub->allow(b.node().id(), "a");
    auto rpc = co_await dial(b.node(), a.node());
    const auto& lists = topology_serialisers();

    std::optional<PeerView> seen;
    // The monitor takes its samples on its own interval; the test takes them itself
    // once the connection is registered, so nothing waits on a clock.
    const auto& monitor = a.node().core().monitor();
    CO_ASSERT(monitor.has_value());
    // Ends as soon as B's entry has a round trip above zero. If the rounds run out, seen is either
    // empty, which the has_value check catches, or unmeasured, which the rtt_us check catches.
    for (int i = 0; i < 10000 && !(seen && seen->rtt_us > 0); ++i) {
      Bytes none = encoded(0, empty::Empty());
      auto reply = co_await call(rpc, "velid.net.Topology", "peers", std::move(none));
      CO_ASSERT(reply.has_value());
      auto list = serial::decode<PeerList>(*lists[1], *reply);
      CO_ASSERT(list.has_value());
      // Cleared each round so that a view from an earlier reply cannot stand in for a peer missing
      // from this one.
      seen.reset();
      for (const auto& p : list->peers) {
        if (p.node_id == b.node().id()) seen = p;
      }
      if (!(seen && seen->rtt_us > 0)) {
        // Sampling alone is not enough: the yield lets other tasks on the runtime proceed before
        // the next query.
        monitor->sample_all({});
        co_await rt::yield_now();
      }
    }
    CO_ASSERT(seen.has_value());
    EXPECT_EQ(seen->level, 0);
    EXPECT_EQ(seen->level_reason, "loopback path");
    EXPECT_GT(seen->rtt_us, 0);
    EXPECT_TRUE(seen->is_connected);
    EXPECT_EQ(seen->relay_url, "");

    Bytes by_id = encoded(2, PeerQuery{b.node().id()});
    auto one = co_await call(rpc, "velid.net.Topology", "peer", std::move(by_id));
    CO_ASSERT(one.has_value());
    auto single = serial::decode<PeerList>(*lists[1], *one);
    CO_ASSERT(single.has_value() && single->peers.size() == 1U);
    // Compares fields that should agree between the two calls. rtt_us is left out, as a sample
    // taken in between may change it.
    PeerView got = single->peers[0];
    EXPECT_EQ(got.node_id, seen->node_id);
    EXPECT_EQ(got.level, seen->level);
    EXPECT_EQ(got.direct, seen->direct);
    // An id that matches no peer, even an empty one, is a successful call with an empty list and
    // not an error status.
    for (const std::string& id : {std::string(), std::string("zz")}) {
      Bytes query = encoded(2, PeerQuery{id});
      auto none = co_await call(rpc, "velid.net.Topology", "peer", std::move(query));
      CO_ASSERT(none.has_value());
      EXPECT_TRUE(serial::decode<PeerList>(*lists[1], *none)->peers.empty()) << id;
    }

    // Malformed requests: none, or another payload type.
    const std::vector<Bytes> malformed{Bytes(), encoded(4, SeparatedQuery{"a", "b"})};
    for (const Bytes& body : malformed) {
      auto bad = co_await call(rpc, "velid.net.Topology", "peer", body);
      CO_ASSERT(!bad.has_value());
      const auto* status = bad.error().get<error::Rpc>();
      CO_ASSERT(status != nullptr);
      EXPECT_EQ(status->code, 3);
      EXPECT_TRUE(status->message.starts_with("request decode: ")) << status->message;
    }

    // The shared view handed in: one cluster, and a failing one.
    const std::string x(64, 'a'), y(64, 'b');
    auto view = std::make_shared<SharedView>();
    view->clusters = {{{x, y}, x, {x}}};
    // Both ids map to 0, the position of the one cluster above, and the "separated" call for this
    // pair then answers verdict 1.
    view->cluster_of = {{x, 0}, {y, 0}};
    swarm->view_ = view;
    // An empty body is accepted here, though "peer" refused one just above: "clusters" has no
    // argument to decode.
    auto clusters = co_await call(rpc, "velid.net.Topology", "clusters", Bytes());
    CO_ASSERT(clusters.has_value());
    EXPECT_EQ(*serial::decode<ClusterList>(*lists[3], *clusters), (ClusterList{{ClusterView{{x, y}, x, {x}}}}));
    const Bytes pair = encoded(4, SeparatedQuery{x, y});
    auto same = co_await call(rpc, "velid.net.Topology", "separated", pair);
    CO_ASSERT(same.has_value());
    EXPECT_EQ(serial::decode<SeparatedVerdict>(*lists[5], *same)->verdict, 1);
    // view_ is still set, but the failure text takes over. Both methods must pass it on unchanged
    // as the status message.
    swarm->failure = "topology records unreadable";
    for (const char* method : {"clusters", "separated"}) {
      auto failed = co_await call(rpc, "velid.net.Topology", method, pair);
      CO_ASSERT(!failed.has_value());
      EXPECT_EQ(failed.error().display(), "rpc error [13]: topology records unreadable") << method;
    }
    // "peers" still answers while the swarm fails, so a broken shared view does not take the
    // monitor's data with it.
    auto still = co_await call(rpc, "velid.net.Topology", "peers", Bytes());
    EXPECT_TRUE(still.has_value());

    // Without the role: refused before the service sees the call.
    auto stranger = co_await vtesting::loopback_node();
    auto outsider = co_await dial(*stranger, a.node());
    auto refused = co_await call(outsider, "velid.net.Topology", "peers", Bytes());
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().display(), "rpc error [7]: capability check failed for 'velid.net.Topology.peers'");
    co_await stranger->shutdown();
    co_await std::move(b).shutdown();
    co_await std::move(a).shutdown();
  }());
}

// Random bodies to every method: each call ends with one answer or one
// status, and nothing the node holds changes.
TEST(BuiltinsLoopback, HostileBodiesEndWithOneStatus) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    StartSettings st;
    st.monitoring = true;
    VelidServer b = co_await start(VelidServerBuilder()
                                       .config(st)
                                       .service(std::make_shared<vtesting::EchoService>("acme.Echo", 1))
                                       .builtin_topology(true));
    auto identity = b.parts()->identity;
    identity->set_pseudo_services({"http:signaling"});
    // Copied after the pseudo service is set, so the comparison at the end covers only what the
    // calls themselves could have changed.
    const NodeIdentity before = identity->get();
    auto a = co_await vtesting::loopback_node();
    auto rpc = co_await dial(*a, b.node());
    // A fixed seed: mt19937 yields the same sequence everywhere, so a failing body comes up again
    // on the next run.
    std::mt19937 random(20261231);
    const std::pair<const char*, const char*> methods[] = {{"velid.ops.NodeInfo", "describe"},
                                                           {"velid.net.Topology", "peer"},
                                                           {"velid.net.Topology", "separated"},
                                                           {"velid.net.Topology", "peers"},
                                                           {"velid.net.Topology", "clusters"}};
    const Bytes valid = encoded(2, PeerQuery{"x"});
    int answered = 0, refused = 0;
    for (int i = 0; i < 10'000; ++i) {
      Bytes body;
      // The body kind goes by i % 3 and the method by i % 5, so within 15 rounds each method meets
      // both kinds. For i = 6 a damaged query goes to "peer"; for i = 7 random bytes go to
      // "separated".
      if (i % 3 == 0) {
        body = valid;  // a valid query, cut short or with one byte changed
        if (random() % 2 == 0) {
          // The remainder is below the current size, so at least one byte is always lost and the
          // body may end up empty.
          body.resize(random() % body.size());
        } else {
          // The new byte may equal the old one or alter only the id's text, so some of these
          // queries still decode and are answered.
          body[random() % body.size()] = static_cast<std::uint8_t>(random());
        }
      } else {
        // From 0 to 47 bytes.
        body.resize(random() % 48);
        for (auto& byte : body) byte = static_cast<std::uint8_t>(random());
      }
      const auto& [service, method] = methods[static_cast<std::size_t>(i) % 5];
      auto r = co_await call(rpc, service, method, std::move(body));
      if (r) {
        ++answered;
        continue;
      }
      const auto* status = r.error().get<error::Rpc>();
      CO_ASSERT(status != nullptr);  // a status, never a broken call
      EXPECT_TRUE(status->code == 3 && status->message.starts_with("request decode: ")) << status->message;
      ++refused;
    }
    // Three of the five methods do not depend on the body, which gives 3 * 2000 = 6000 answers.
    // Exceeding that takes at least one damaged query that still decodes. The other 4000 calls go
    // to "peer" and "separated", and more than half of them must be refused.
    EXPECT_GT(answered, 6000);  // every describe, peers and clusters, and some changed queries
    EXPECT_GT(refused, 2000);
    EXPECT_EQ(identity->get(), before);
    EXPECT_EQ(identity->pseudo_services(), std::vector<std::string>{"http:signaling"});
    co_await a->shutdown();
    co_await std::move(b).shutdown();
  }());
}

}  // namespace
}  // namespace velid::connect::node_info
