/*
 * Tests the connect service at three levels: the request checks by themselves, the published
 * contract, and real calls over a loopback connection. For the calls, with_host puts a
 * TavricConnectServer around a Stub behind a dispatcher and hands the test body an Edge that sends
 * raw encoded requests. The Stub logs each request that reaches it, runs check_request and then
 * answers, so a test can tell a refusal by the implementation from one made before it. Failed
 * results are flattened by status_of into code, message and detail count for comparison.
 */
#include "tavric-saas-rpc/connect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/serial/message.h"
#include "velid-transport-core/hlc/testing/manual_clock.h"
#include "velid-transport-core/reactor/loops.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid-transport-core/testing/endpoint_pair.h"
#include "velid/rpc/client/client.h"
#include "velid/rpc/server/dispatcher.h"
#include "velid/rpc/testing/harness.h"

namespace tavric_saas_rpc::connect_tests {
namespace {

namespace rt = platform::runtime;
namespace serial = platform::serial;
using namespace std::chrono_literals;
using payload::registry_of;
using platform::runtime::Task;
using velid::error::Error;
using velid::rpc::client::Bytes;
using velid::rpc::client::StreamHeader;

// The error text of a refused check, or "" when the values pass.
template <class T>
std::string refusal(const T& req) {
  // Besides returning the text, this holds each refusal to one form: an Rpc error with code 3 and
  // no details. It uses EXPECT because the fatal ASSERT macros cannot be used in a function that
  // returns a value.
  const std::optional<Error> e = check_request(req);
  if (!e) return "";
  const auto* rpc = e->get<velid::error::Rpc>();
  EXPECT_TRUE(rpc != nullptr && rpc->code == 3 && rpc->details.empty());
  // An error of another kind has already failed the expectation above; its display text is
  // returned so that the caller's comparison shows what came instead.
  return rpc != nullptr ? rpc->message : e->display();
}

// A 43-character thumbprint holding both "-" and "_".
std::string thumb() { return platform::crypto::base64url_encode(std::vector<std::uint8_t>(32, 0xFB)); }

// The parameter thumb hides the function of the same name inside this body, so the move takes the
// caller's string.
BeginIdentityReq begin(std::uint32_t mode, std::string session, std::string thumb) {
  BeginIdentityReq r;
  r.requested_mode = mode;
  r.edge_session_id = std::move(session);
  r.pop_key_thumbprint = std::move(thumb);
  return r;
}

TEST(ConnectChecks, BeginAndEstablishIdentity) {
  std::string plus_slash = thumb();
  // Three 0xFB bytes encode to "-_v7", so the thumbprint holds both characters that differ between
  // the two base64 alphabets. Swapping them gives "+/v7", the standard alphabet, which the check
  // must refuse. The ASSERT below makes sure the swap changed something.
  for (char& c : plus_slash) c = c == '-' ? '+' : c == '_' ? '/' : c;
  ASSERT_NE(plus_slash, thumb());
  // Rows sit on either side of each limit: 512 session bytes pass and 513 do not. Two rows pin
  // less obvious behaviour. An empty thumbprint is reported as decoding to 0 bytes, not as empty.
  // A run of 513 "A" is not valid base64url either, as 513 leaves a remainder of 1 when divided by
  // 4, so its message shows that the size is checked before decoding.
  const struct {
    BeginIdentityReq req;
    std::string want;
  } cases[] = {
      {begin(0, "s", thumb()), ""},
      {begin(1, std::string(512, 's'), thumb()), ""},
      {begin(2, "", thumb()), "unknown requested_mode 2"},  // the mode first
      {begin(0, "", thumb()), "edge_session_id must not be empty"},
      {begin(0, std::string(513, 's'), thumb()), "edge_session_id exceeds 512 bytes"},
      {begin(0, "s", thumb() + "="), "pop_key_thumbprint is not valid base64url"},
      {begin(0, "s", plus_slash), "pop_key_thumbprint is not valid base64url"},
      {begin(0, "s", platform::crypto::base64url_encode(std::vector<std::uint8_t>(33, 1))),
       "pop_key_thumbprint must decode to exactly 32 bytes, got 33"},
      {begin(0, "s", ""), "pop_key_thumbprint must decode to exactly 32 bytes, got 0"},
      {begin(0, "s", std::string(513, 'A')), "pop_key_thumbprint exceeds 512 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.req), c.want) << c.req.edge_session_id.size();

  EstablishIdentityReq est;
  est.txn_id = "t";
  est.provider_label = "google";
  // Exactly at the limit; the one byte added next takes it over.
  est.id_token = std::string(16384, 'j');
  EXPECT_EQ(refusal(est), "");
  est.id_token += 'j';
  EXPECT_EQ(refusal(est), "id_token exceeds 16384 bytes");
  // From here each step breaks an earlier field and leaves the later ones broken. The message must
  // change each time, which proves the order txn_id, provider_label, id_token.
  est.id_token.clear();
  EXPECT_EQ(refusal(est), "id_token must not be empty");
  est.provider_label.clear();
  EXPECT_EQ(refusal(est), "provider_label must not be empty");
  est.txn_id = std::string(513, 't');
  EXPECT_EQ(refusal(est), "txn_id exceeds 512 bytes");
}

TEST(ConnectChecks, MintRequests) {
  AuthorizeAndMintReq a;
  a.txn_id = "t";
  a.edge_session_id = "e";
  a.provider = "velid";
  a.subject = std::string(512, 's');
  EXPECT_EQ(refusal(a), "");
  std::string wide;
  // Each character takes 3 bytes in UTF-8, so 200 of them make 600 bytes. A limit counted in
  // characters would let this pass; the refusal shows that 512 counts bytes.
  for (int i = 0; i < 200; ++i) wide += "\xE2\x82\xAC";  // 200 characters, 600 bytes
  a.subject = wide;
  EXPECT_EQ(refusal(a), "subject exceeds 512 bytes");
  // The faults pile up again: subject is still too long when provider is cleared, and both are
  // still wrong when txn_id is cleared. The expected messages fix the order mode, txn_id,
  // provider, subject.
  a.provider.clear();
  EXPECT_EQ(refusal(a), "provider must not be empty");
  a.txn_id.clear();
  EXPECT_EQ(refusal(a), "txn_id must not be empty");
  a.requested_mode = 2;
  EXPECT_EQ(refusal(a), "unknown requested_mode 2");

  MintConnectReq m;
  m.grant_id = std::vector<std::uint8_t>(16, 1);
  m.edge_session_id = "e";
  m.provider = "google";
  m.subject = "s";
  EXPECT_EQ(refusal(m), "");
  m.edge_session_id.clear();
  EXPECT_EQ(refusal(m), "edge_session_id must not be empty");
  // edge_session_id is still empty here, so these messages also show that grant_id is checked
  // before it. The sizes are one below, one above and none at all.
  for (const std::size_t n : {15U, 17U, 0U}) {
    m.grant_id.assign(n, 1);
    EXPECT_EQ(refusal(m), "grant_id must be exactly 16 bytes, got " + std::to_string(n));
  }
  // The loop left grant_id empty, so this shows the mode being checked ahead of it.
  m.requested_mode = 7;
  EXPECT_EQ(refusal(m), "unknown requested_mode 7");
}

TEST(ConnectContract, MethodsAndTypes) {
  const auto c = connect_contract();
  EXPECT_EQ(c.contract.name, "TavricConnect");
  EXPECT_EQ(c.contract.version, 1);
  EXPECT_EQ(c.contract.serialization_modes, std::vector<std::string>{"xlang"});
  EXPECT_FALSE(c.contract.scoped);
  ASSERT_EQ(c.contract.methods.size(), 4U);
  // The order matters: the contract's methods and the server's own list are both compared with
  // this array position by position.
  const char* names[] = {"begin_identity", "establish_identity", "authorize_and_mint", "mint_connect"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c.contract.methods[i].name, names[i]);
    EXPECT_EQ(c.contract.methods[i].pattern, 0);
    EXPECT_FALSE(c.contract.methods[i].idempotent);
    EXPECT_EQ(c.contract.methods[i].request_type.size(), 64U);
  }
  // Positions 2 and 3 are the two minting methods. They share the reply type but must keep
  // distinct request types.
  EXPECT_EQ(c.contract.methods[2].response_type, c.contract.methods[3].response_type);
  EXPECT_NE(c.contract.methods[2].request_type, c.contract.methods[3].request_type);
  // Four methods have eight request and reply types between them; ConnCapability serves twice,
  // which leaves seven. The count below confirms that it is listed once and not repeated.
  ASSERT_EQ(c.types.size(), 7U);
  std::size_t caps = 0;
  for (const auto& t : c.types) caps += t.name == "ConnCapability" ? 1 : 0;
  EXPECT_EQ(caps, 1U);

  // A null implementation is enough here, because the test asks the server to describe itself and
  // dispatches no call.
  TavricConnectServer server(nullptr);
  EXPECT_EQ(server.name(), "TavricConnect");
  EXPECT_EQ(server.methods(), std::vector<std::string>(std::begin(names), std::end(names)));
  // A method that exists and one that does not get the same answer: no special requirement, frame
  // size, timeout or buffer size.
  for (const char* m : {"begin_identity", "nope"}) {
    EXPECT_FALSE(server.method_requires(m));
    EXPECT_FALSE(server.max_frame_size(m));
    EXPECT_FALSE(server.method_timeout(m));
    EXPECT_FALSE(server.response_buffer_bytes(m));
  }
  EXPECT_FALSE(server.service_requires());
  EXPECT_FALSE(server.p2p_only());
  EXPECT_EQ(server.contract_artifacts()->contract, c.contract);
}

// The host's side under test: checks each request as the host does, records
// what reached it, and answers or fails as told.
class Stub final : public TavricConnect {
 public:
  // Each method appends here before it checks the request, so a refused request still leaves an
  // entry, while one stopped before the implementation leaves none.
  std::vector<std::string> seen;
  // Consulted by begin_identity alone, and after the request check, so a bad request is still
  // reported as bad while this is set.
  std::optional<Error> fail;

  Reply<BeginIdentityResp> begin_identity(BeginIdentityReq req) override {
    seen.push_back("begin_identity " + req.edge_session_id);
    if (auto e = check_request(req)) co_return std::unexpected(std::move(*e));
    if (fail) co_return std::unexpected(*fail);
    BeginIdentityResp resp;
    resp.txn_id = std::string(32, 'a');
    resp.oidc_nonce = "pk1.300." + std::string(64, 'b');
    resp.txn_expiry_unix = 1'700'000'300;
    co_return resp;
  }
  Reply<EstablishIdentityResp> establish_identity(EstablishIdentityReq req) override {
    seen.push_back("establish_identity " + req.txn_id);
    if (auto e = check_request(req)) co_return std::unexpected(std::move(*e));
    EstablishIdentityResp resp;
    resp.ok = true;
    co_return resp;
  }
  Reply<ConnCapability> authorize_and_mint(AuthorizeAndMintReq req) override {
    seen.push_back("authorize_and_mint " + req.txn_id);
    if (auto e = check_request(req)) co_return std::unexpected(std::move(*e));
    co_return capability(req.attempt_id);
  }
  Reply<ConnCapability> mint_connect(MintConnectReq req) override {
    seen.push_back("mint_connect " + req.subject);
    if (auto e = check_request(req)) co_return std::unexpected(std::move(*e));
    co_return capability(req.attempt_id);
  }
  // Static, so that a test can build the very record it expects from the attempt id. Both minting
  // methods use it, and the members it does not set keep their defaults.
  static ConnCapability capability(std::uint64_t attempt) {
    ConnCapability cap;
    cap.attempt_id = attempt;
    cap.capability = std::string(64, 'c');
    cap.challenge = std::vector<std::uint8_t>(32, 3);
    cap.pop_key_thumbprint = thumb();
    return cap;
  }
};

// The edge's side: raw calls over loopback to the host's dispatcher.
struct Edge {
  velid::rpc::client::RpcConnection rpc;

  // Sends bytes that are already encoded and runs no check_request of its own, so invalid values
  // and damaged messages do reach the host's side.
  Task<velid::rpc::client::CallResult> call(std::string method, Bytes request) const {
    StreamHeader h;
    h.service = "TavricConnect";
    h.method = std::move(method);
    h.version = 1;
    rpc.start_obs(h);
    co_return co_await rpc.unary_once(h, std::move(request), std::chrono::nanoseconds(10s), nullptr, 1);
  }
};

template <typename F>
void with_host(const std::shared_ptr<Stub>& stub, F body) {
  auto rtm = rt::Runtime::multi_thread(2);
  // The stub and the body come in as parameters, not captures. A coroutine keeps its parameters in
  // its own frame, so both last until it ends, and so does whatever the body itself captured while
  // it is awaited.
  rtm.block_on([](std::shared_ptr<Stub> stub, F body) -> Task<void> {
    auto pair = co_await velid_transport_core::testing::EndpointPair::start();
    auto physical = std::make_shared<velid_transport_core::hlc::testing::ManualClock>();
    // One clock serves both ends: the dispatcher gets it through its config and the edge's
    // connection through with_hlc.
    auto clock = std::make_shared<velid_transport_core::hlc::Hlc>(physical, 500ms, 1'700'000'000'000'000ULL);
    velid::rpc::server::DispatcherConfig config;
    // The key is service name plus version, and must match the "TavricConnect" and version 1 that
    // Edge::call puts in its header.
    config.shared = std::make_shared<const velid::rpc::server::ServiceMap>(
        velid::rpc::server::ServiceMap{{{"TavricConnect", 1}, std::make_shared<TavricConnectServer>(stub)}});
    config.clock = clock;
    velid::rpc::server::Dispatcher d(config);
    auto [handle, feeder] = velid_transport_core::reactor::create_reactor(rt::Handle::current(), 256);
    // Serving is detached so that it runs beside the body; awaiting it here would keep the body
    // from starting.
    rt::spawn(velid::rpc::testing::serve_calls(std::move(handle.events), d)).detach();
    feeder.feed(velid_transport_core::CoreConnection(pair.b_conn));
    const Edge edge{
        velid::rpc::client::RpcConnection(velid_transport_core::CoreConnection(pair.a_conn).with_hlc(clock))};
    co_await body(edge);
    (void)pair.a_conn.close(0, "done");
    // Leaves the detached serving task time to notice the close before this coroutine ends and the
    // dispatcher, the feeder and the pair are destroyed.
    co_await rt::sleep(50ms);
  }(stub, std::move(body)));
}

template <class T>
Bytes encode(const T& value) {
  return serial::encode(registry_of<T>(), value).value();
}

// The status of a failed call: code, message and details.
struct Status {
  std::int32_t code = 0;
  std::string message;
  std::size_t details = 0;
};
// A successful call gives code 0 and an empty message. An error that is not an Rpc status gives -1
// with its display text, so it cannot be mistaken for a status sent by the host.
Status status_of(const velid::rpc::client::CallResult& r) {
  if (r) return {};
  const auto* rpc = r.error().get<velid::error::Rpc>();
  if (rpc == nullptr) return {-1, r.error().display(), 0};
  return {rpc->code, rpc->message, rpc->details.size()};
}

TEST(ConnectServer, EdgeCallsTheFourMethods) {
  auto stub = std::make_shared<Stub>();
  with_host(stub, [](const Edge& edge) -> Task<void> {
    auto began = co_await edge.call("begin_identity", encode(begin(0, "edge-1", thumb())));
    CO_ASSERT(began.has_value());
    auto resp = serial::decode<BeginIdentityResp>(registry_of<BeginIdentityResp>(), *began);
    CO_ASSERT(resp.has_value());
    EXPECT_EQ(resp->txn_id, std::string(32, 'a'));
    EXPECT_EQ(resp->txn_expiry_unix, 1'700'000'300U);

    EstablishIdentityReq est;
    // Takes the id from the decoded reply, so the stub's log at the end also proves that it
    // survived the trip in both directions.
    est.txn_id = resp->txn_id;
    est.provider_label = "velid";
    est.id_token = "a.b.c";
    auto established = co_await edge.call("establish_identity", encode(est));
    CO_ASSERT(established.has_value());
    EXPECT_TRUE(serial::decode<EstablishIdentityResp>(registry_of<EstablishIdentityResp>(), *established)->ok);

    AuthorizeAndMintReq mint;
    mint.txn_id = resp->txn_id;
    mint.edge_session_id = "edge-1";
    mint.provider = "velid";
    mint.subject = "sub";
    mint.attempt_id = 77;
    auto cap = co_await edge.call("authorize_and_mint", encode(mint));
    CO_ASSERT(cap.has_value());
    auto record = serial::decode<ConnCapability>(registry_of<ConnCapability>(), *cap);
    CO_ASSERT(record.has_value());
    // Compares the whole record: attempt 77 must come back, and the members the stub left alone
    // must decode to their defaults.
    EXPECT_EQ(*record, Stub::capability(77));

    MintConnectReq again;
    // One byte too many. The request encodes and travels normally, then the stub's check refuses
    // it, so this shows that code and message reach the edge unchanged.
    again.grant_id.assign(17, 1);
    again.edge_session_id = "edge-1";
    again.provider = "velid";
    again.subject = "sub";
    auto refused = co_await edge.call("mint_connect", encode(again));
    const Status s = status_of(refused);
    EXPECT_EQ(s.code, 3);
    EXPECT_EQ(s.message, "grant_id must be exactly 16 bytes, got 17");
    EXPECT_EQ(s.details, 0U);
  });
  // Read once with_host has returned, when the calls are over. The refused mint_connect is in the
  // list because the stub logs before it checks.
  EXPECT_EQ(stub->seen, (std::vector<std::string>{"begin_identity edge-1", "establish_identity " + std::string(32, 'a'),
                                                  "authorize_and_mint " + std::string(32, 'a'), "mint_connect sub"}));
}

TEST(ConnectServer, UnknownMethodsBadRequestsAndFailures) {
  auto stub = std::make_shared<Stub>();
  with_host(stub, [&stub](const Edge& edge) -> Task<void> {
    // Wrong case, a trailing space and an empty name: matching is exact, with no trimming or
    // folding.
    for (const std::string name : {"Begin_identity", "begin_identity ", ""}) {
      auto r = co_await edge.call(name, encode(begin(0, "s", thumb())));
      const Status s = status_of(r);
      // The framework's dispatcher refuses a name outside the service's method
      // list before the wrapper sees it; the exact received name is kept.
      EXPECT_EQ(s.code, 12) << name << ": " << s.message;
      EXPECT_EQ(s.message, "method 'TavricConnect." + name + "' not implemented");
    }
    Bytes truncated = encode(begin(0, "s", thumb()));
    // The frame itself is whole, but the message in it ends early. In wire order
    // pop_key_thumbprint comes last, so its text is 3 bytes short and decoding fails.
    truncated.resize(truncated.size() - 3);
    auto cut = co_await edge.call("begin_identity", truncated);
    const Status bad = status_of(cut);
    EXPECT_EQ(bad.code, 3);
    EXPECT_EQ(bad.message.rfind("request decode: ", 0), 0U) << bad.message;
    // Covers the three unknown names as well as the truncated request, since nothing has cleared
    // the log in between.
    EXPECT_TRUE(stub->seen.empty()) << "the implementation is not called";

    // An Rpc error from the implementation goes through with its own code and message. Setting
    // this between calls works because each call is awaited before the next change.
    stub->fail = Error::rpc(7, "owner denied access");
    auto denied = co_await edge.call("begin_identity", encode(begin(0, "s", thumb())));
    const Status d = status_of(denied);
    EXPECT_EQ(d.code, 7);
    EXPECT_EQ(d.message, "owner denied access");
    EXPECT_EQ(d.details, 0U);
    // An error without a status of its own arrives as code 13.
    stub->fail = Error::connection("store gone");
    auto internal = co_await edge.call("begin_identity", encode(begin(0, "s", thumb())));
    EXPECT_EQ(status_of(internal).code, 13);
  });
}

}  // namespace
}  // namespace tavric_saas_rpc::connect_tests
