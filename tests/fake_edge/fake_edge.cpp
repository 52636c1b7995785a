#include "tests/fake_edge/fake_edge.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/crypto/hex.h"
#include "platform/p2p/endpoint_id.h"
#include "platform/serial/message.h"
#include "tavric-saas-rpc/connect.h"
#include "tavric-saas-rpc/desktop_client.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/streams/core_streams.h"
#include "velid/connect/channel/channel.h"
#include "velid/connect/node_info/node_info_client.h"
#include "velid/rpc/baseline/identity_handle.h"
#include "velid/rpc/client/client.h"
#include "velid/rpc/server/call.h"
#include "velid/rpc/server/service.h"

namespace tavric_test::fake_edge {
namespace {

namespace rt = platform::runtime;
namespace rpc = tavric_saas_rpc;
namespace serial = platform::serial;
using velid::rpc::server::Call;
using velid_transport_core::envelope::RpcStatus;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
Bytes roster_key(const std::string& node_id) { return bytes_of("edge/" + node_id); }

// The edge's desktop service: a fixed name and domain, and the roster document's id.
class DesktopService final : public velid::rpc::server::ServiceDispatch {
 public:
  DesktopService(FakeEdgeOptions options, std::shared_ptr<DeskCalls> calls,
                 std::shared_ptr<std::optional<Bytes>> roster_id)
      : options_(std::move(options)), calls_(std::move(calls)), roster_id_(std::move(roster_id)) {}

  std::string name() const override { return std::string(rpc::kDesktopService); }
  std::int32_t version() const override { return 1; }
  std::vector<std::string> methods() const override { return {"first_launch", "startup"}; }

  rt::Task<void> dispatch(std::string method, Call call) override {
    auto receiving = call.recv_request();
    auto payload = co_await std::move(receiving);
    const auto& at = rpc::desktop_serializers()->at;
    std::expected<Bytes, serial::Error> reply = std::unexpected(serial::Error{});
    if (method == "first_launch" && serial::decode<rpc::FirstLaunchReq>(at[0], payload.value_or(Bytes{}))) {
      ++calls_->first_launches;
      reply = serial::encode(at[1], rpc::FirstLaunchResp{.friendly_name = options_.friendly_name,
                                                         .access_domain = options_.access_domain});
    } else if (method == "startup" && serial::decode<rpc::StartupReq>(at[2], payload.value_or(Bytes{}))) {
      ++calls_->startups;
      reply = serial::encode(at[3], rpc::StartupResp{.edge_docs_ns_id = roster_id_->value_or(Bytes{}),
                                                     .access_domain = options_.access_domain});
    }
    if (!reply) {
      RpcStatus refused;
      refused.code = 3;
      refused.message = "the fake edge does not answer " + method;
      (void)co_await Call::finish(std::move(call), std::move(refused));
      co_return;
    }
    RpcStatus ok;
    (void)co_await Call::respond(std::move(call), std::move(*reply), std::move(ok));
  }

 private:
  FakeEdgeOptions options_;
  std::shared_ptr<DeskCalls> calls_;
  std::shared_ptr<std::optional<Bytes>> roster_id_;
};

void u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void field(Bytes& b, std::string_view s) {
  u32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// The relay stream's bytes: the tunnel's open frame for "signaling", the request head's length and head, the body.
// Without a capability the request carries no header (a source offer's, whose subject the host is not given here).
Bytes relayed_offer(std::string_view path, const std::string& capability, std::string_view body) {
  constexpr std::string_view kService = "signaling";
  Bytes head{1, 2};
  field(head, "POST");
  field(head, path);
  u32(head, capability.empty() ? 0 : 1);
  if (!capability.empty()) {
    field(head, "x-tavric-capability");
    field(head, capability);
  }
  // Kind 1, the name's length and a zero, the name, two zero bytes: sized once (g++ 12 at -O2 misreads the
  // growth of a three-byte vector as a write past it).
  Bytes payload(3 + kService.size() + 2, 0);
  payload[0] = 1;
  payload[1] = static_cast<std::uint8_t>(kService.size());
  std::copy(kService.begin(), kService.end(), payload.begin() + 3);
  namespace framing = velid_transport_core::framing;
  Bytes out = framing::encode_frame(payload, framing::FLAG_TUNNEL).value();
  u32(out, static_cast<std::uint32_t>(head.size()));
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One unary "TavricConnect" call on `channel`: the decoded reply, or the
// failure as "<method>: <status>".
template <class Resp, class Req>
rt::Task<std::expected<Resp, std::string>> connect_call(const velid::connect::channel::Channel& channel,
                                                        std::string method, std::size_t request_at,
                                                        std::size_t reply_at, Req req) {
  const auto& at = rpc::connect_serializers()->at;
  auto request = serial::encode(at[request_at], req);
  if (!request) co_return std::unexpected(method + ": request encode: " + request.error().message);
  velid::rpc::client::StreamHeader header;
  header.service = std::string(rpc::kConnectService);
  header.method = method;
  header.version = 1;
  // The call takes its options by reference: they live until it ends.
  const velid::connect::channel::CallOptions options;
  auto calling = channel.unary_marked(header, std::move(*request), options, 0);
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(method + ": " + reply.error().display());
  auto decoded = serial::decode<Resp>(at[reply_at], *reply);
  if (!decoded) co_return std::unexpected(method + ": response decode: " + decoded.error().message);
  co_return std::move(*decoded);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// One "TavricConnect" call over a connection of its own to `host_id`.
template <class Resp, class Req>
rt::Task<std::expected<Resp, std::string>> FakeEdge::call_host(std::string host_id, std::string method,
                                                               std::size_t request_at, std::size_t reply_at,
                                                               Req req) const {
  auto dialling = node().rpc_connect(std::move(host_id));
  auto conn = co_await std::move(dialling);
  if (!conn) co_return std::unexpected(method + ": dial: " + conn.error().display());
  const velid::rpc::client::RpcConnection rpc_conn(std::move(*conn));
  const auto channel = velid::connect::channel::Channel::from(rpc_conn);
  auto calling = connect_call<Resp>(channel, std::move(method), request_at, reply_at, std::move(req));
  auto reply = co_await std::move(calling);
  (void)rpc_conn.conn().close(0, {});
  co_return reply;
}

rt::Task<std::expected<BegunSignIn, std::string>> FakeEdge::begin_sign_in(std::string host_id, std::string edge_session,
                                                                          std::string thumbprint) const {
  rpc::BeginIdentityReq begin;
  begin.edge_session_id = std::move(edge_session);
  begin.pop_key_thumbprint = std::move(thumbprint);
  begin.requested_mode = 1;  // control
  auto beginning = call_host<rpc::BeginIdentityResp>(std::move(host_id), "begin_identity", 0, 1, std::move(begin));
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(begun.error());
  co_return BegunSignIn{.txn_id = begun->txn_id, .oidc_nonce = begun->oidc_nonce};
}

std::string FakeEdge::id_token(const std::string& nonce, const std::string& subject,
                               const std::string& client_id) const {
  // A passkey sign-in 20 s ago at the edge's velid issuer.
  const std::int64_t now = unix_now();
  const std::string claims = R"({"iss":")" + https_.velid_issuer() + R"(","sub":")" + subject + R"(","aud":")" +
                             client_id + R"(","exp":)" + std::to_string(now + 300) + R"(,"iat":)" +
                             std::to_string(now) + R"(,"nonce":")" + nonce + R"(","email":")" + subject +
                             R"(@example.com","email_verified":true,"acr":"phr",)" + R"("auth_time":)" +
                             std::to_string(now - 20) + R"(,"velid_auth":{"uv":true}})";
  return https_.sign("k1", R"({"alg":"RS256","typ":"JWT","kid":"k1"})", claims);
}

namespace {

MintedCapability page_capability(const rpc::ConnCapability& minted) {
  return MintedCapability{
      .capability = minted.capability,
      .challenge_hex = platform::crypto::hex_encode(minted.challenge),
      .host_node_id = minted.host_node_id,
      .attempt_id = minted.attempt_id,
      .wt_candidates = minted.wt_candidates,
      .wt_cert_sha256 = minted.wt_cert_sha256,
      .grant_id_hex = platform::crypto::hex_encode(minted.grant_id),
      .issued_mode = minted.issued_mode,
      .device_link = minted.device_link,
  };
}

}  // namespace

rt::Task<std::expected<MintedCapability, std::string>> FakeEdge::finish_sign_in(
    std::string host_id, std::string edge_session, std::string txn_id, std::string id_token, std::string subject,
    bool offer_device_link) const {
  rpc::EstablishIdentityReq establish;
  establish.txn_id = txn_id;
  establish.provider_label = "velid";
  establish.id_token = std::move(id_token);
  auto establishing = call_host<rpc::EstablishIdentityResp>(host_id, "establish_identity", 2, 3, std::move(establish));
  auto established = co_await std::move(establishing);
  if (!established) co_return std::unexpected(established.error());

  rpc::AuthorizeAndMintReq mint;
  mint.txn_id = std::move(txn_id);
  mint.edge_session_id = std::move(edge_session);
  mint.provider = "velid";
  mint.subject = std::move(subject);
  mint.session_exp_unix = static_cast<std::uint64_t>(unix_now() + 3600);
  mint.requested_mode = 1;
  mint.attempt_id = 1000 + ++*sessions_;
  mint.offer_device_link = offer_device_link;
  auto minting = call_host<rpc::ConnCapability>(std::move(host_id), "authorize_and_mint", 4, 5, std::move(mint));
  auto minted = co_await std::move(minting);
  if (!minted) co_return std::unexpected(minted.error());
  co_return page_capability(*minted);
}

rt::Task<std::expected<MintedCapability, std::string>> FakeEdge::reconnect(std::string host_id,
                                                                           std::string edge_session,
                                                                           std::string grant_id_hex,
                                                                           std::string subject) const {
  auto grant = platform::crypto::hex_decode(grant_id_hex);
  if (!grant) co_return std::unexpected("mint_connect: the grant id is not hex");
  rpc::MintConnectReq again;
  again.grant_id = std::vector<std::uint8_t>(grant->begin(), grant->end());
  again.edge_session_id = std::move(edge_session);
  again.provider = "velid";
  again.subject = std::move(subject);
  again.session_exp_unix = static_cast<std::uint64_t>(unix_now() + 3600);
  again.requested_mode = 1;
  again.attempt_id = 1000 + ++*sessions_;
  auto minting = call_host<rpc::ConnCapability>(std::move(host_id), "mint_connect", 6, 5, std::move(again));
  auto minted = co_await std::move(minting);
  if (!minted) co_return std::unexpected(minted.error());
  co_return page_capability(*minted);
}

rt::Task<std::expected<MintedCapability, std::string>> FakeEdge::sign_in_and_mint(std::string host_id,
                                                                                  std::string thumbprint,
                                                                                  std::string client_id,
                                                                                  bool offer_device_link) {
  // Each call is a new edge session.
  const std::string edge_session = "edge-session-" + std::to_string(++*sessions_);
  const std::string subject = "viewer-1";
  auto beginning = begin_sign_in(host_id, edge_session, std::move(thumbprint));
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(begun.error());
  auto finishing = finish_sign_in(std::move(host_id), edge_session, begun->txn_id,
                                  id_token(begun->oidc_nonce, subject, client_id), subject, offer_device_link);
  co_return co_await std::move(finishing);
}

std::optional<std::uint16_t> RelayReply::status() const {
  if (bytes.size() < 8) return std::nullopt;
  return static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8));
}

std::string RelayReply::body() const {
  if (bytes.size() < 4) return {};
  const std::size_t head = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::size_t>(bytes[3]) << 24);
  if (bytes.size() < 4 + head) return {};
  return std::string(bytes.begin() + static_cast<long>(4 + head), bytes.end());
}

std::string RelayReply::tail(std::size_t n) const {
  return n > bytes.size() ? std::string() : std::string(bytes.end() - static_cast<long>(n), bytes.end());
}

rt::Task<std::expected<std::string, std::string>> FakeEdge::begin_identity(std::string host_id,
                                                                           std::string edge_session,
                                                                           std::string thumbprint) const {
  auto dialling = node().rpc_connect(std::move(host_id));
  auto conn = co_await std::move(dialling);
  if (!conn) co_return std::unexpected(conn.error().display());
  const velid::rpc::client::RpcConnection rpc_conn(std::move(*conn));
  const auto channel = velid::connect::channel::Channel::from(rpc_conn);
  const auto& at = rpc::connect_serializers()->at;
  rpc::BeginIdentityReq begin;
  begin.edge_session_id = std::move(edge_session);
  begin.pop_key_thumbprint = std::move(thumbprint);
  begin.requested_mode = 1;  // control
  auto request = serial::encode(at[0], begin);
  if (!request) co_return std::unexpected("request encode: " + request.error().message);
  velid::rpc::client::StreamHeader header;
  header.service = std::string(rpc::kConnectService);
  header.method = "begin_identity";
  header.version = 1;
  // The call takes its options by reference: they live until it ends.
  const velid::connect::channel::CallOptions options;
  auto calling = channel.unary_marked(header, std::move(*request), options, 0);
  auto reply = co_await std::move(calling);
  (void)rpc_conn.conn().close(0, {});
  if (!reply) co_return std::unexpected(reply.error().display());
  auto decoded = serial::decode<rpc::BeginIdentityResp>(at[1], *reply);
  if (!decoded) co_return std::unexpected("response decode: " + decoded.error().message);
  co_return decoded->txn_id;
}

rt::Task<std::expected<std::string, std::string>> FakeEdge::describe(std::string host_id) const {
  auto dialling = node().rpc_connect(std::move(host_id));
  auto conn = co_await std::move(dialling);
  if (!conn) co_return std::unexpected(conn.error().display());
  velid::rpc::client::RpcConnection rpc_conn(std::move(*conn));
  const velid::connect::node_info::NodeInfoClient client{rpc_conn};
  auto describing = client.describe();
  auto who = co_await std::move(describing);
  (void)rpc_conn.conn().close(0, {});
  if (!who) co_return std::unexpected(who.error().display());
  // The services the node advertises ("velid.services"), after its id.
  std::string answer = who->node_id;
  for (const auto& attr : who->attributes) {
    if (attr.name != velid::rpc::baseline::kServicesAttr || !attr.value) continue;
    if (const auto* text = std::get_if<platform::serial::baseline::TextValue>(&attr.value->alt)) {
      answer += " services=" + text->value;
    }
  }
  co_return answer;
}

rt::Task<platform::p2p::Result<platform::p2p::BiStream>> FakeEdge::signaling_stream(
    const platform::p2p::EndpointId& host) const {
  const std::string key = host.to_string();
  std::optional<platform::p2p::Connection> kept;
  {
    std::lock_guard lock(signaling_->mu);
    auto it = signaling_->by_host.find(key);
    if (it != signaling_->by_host.end()) {
      if (it->second.close_reason()) {
        signaling_->by_host.erase(it);
      } else {
        kept = it->second;
      }
    }
  }
  if (kept) {
    auto opening = kept->open_bi();
    auto bi = co_await std::move(opening);
    if (bi) co_return bi;
    // Gone since it was last used (the host restarted, say): dial afresh.
    std::lock_guard lock(signaling_->mu);
    auto it = signaling_->by_host.find(key);
    if (it != signaling_->by_host.end() && it->second.stable_id() == kept->stable_id()) signaling_->by_host.erase(it);
  }
  auto dialling = node().core().endpoint()->connect(host, std::string("tavric/signaling/1"));
  auto conn = co_await std::move(dialling);
  if (!conn) {
    platform::p2p::Error failed = conn.error();
    failed.message = "dial: " + failed.message;
    co_return std::unexpected(std::move(failed));
  }
  {
    std::lock_guard lock(signaling_->mu);
    signaling_->by_host.insert_or_assign(key, *conn);
  }
  auto opening = conn->open_bi();
  auto bi = co_await std::move(opening);
  if (!bi) {
    platform::p2p::Error failed = bi.error();
    failed.message = "open: " + failed.message;
    co_return std::unexpected(std::move(failed));
  }
  co_return bi;
}

bool FakeEdge::close_signaling(const std::string& host_id) const {
  auto peer = platform::p2p::EndpointId::parse(host_id);
  if (!peer) return false;
  std::lock_guard lock(signaling_->mu);
  auto it = signaling_->by_host.find(peer->to_string());
  if (it == signaling_->by_host.end()) return false;
  (void)it->second.close(0, "edge closed its signaling connection");
  return true;
}

rt::Task<RelayReply> FakeEdge::relay_offer(std::string host_id, std::string capability, std::string sdp,
                                           std::string path) const {
  RelayReply reply;
  auto peer = platform::p2p::EndpointId::parse(host_id);
  if (!peer) {
    reply.refused = true;
    reply.failure = "not a node id";
    co_return reply;
  }
  auto opening = signaling_stream(*peer);
  auto bi = co_await std::move(opening);
  if (!bi) {
    reply.refused = true;
    reply.failure = bi.error().message;
    co_return reply;
  }
  velid_transport_core::CoreSendStream send(bi->send);
  velid_transport_core::CoreRecvStream recv(bi->recv);
  auto writing = send.write_all(relayed_offer(path, capability, sdp));
  (void)co_await std::move(writing);
  auto finishing = send.finish();
  (void)co_await std::move(finishing);
  for (;;) {
    auto reading = recv.read_chunk(65536);
    auto chunk = co_await std::move(reading);
    if (!chunk) {
      reply.refused = true;
      reply.failure = "read: " + velid_transport_core::stream_io::StreamFailure::of(chunk.error())
                                     .value_or(velid_transport_core::stream_io::StreamFailure{})
                                     .debug();
      co_return reply;
    }
    if (!*chunk) co_return reply;
    reply.bytes.insert(reply.bytes.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

// Not a coroutine itself: the options are taken in full before anything is awaited.
rt::Task<std::unique_ptr<FakeEdge>> FakeEdge::start(FakeEdgeOptions options) {
  std::unique_ptr<FakeEdge> edge(new FakeEdge());
  edge->roster_id_ = std::make_shared<std::optional<Bytes>>();
  edge->service_ = std::make_shared<DesktopService>(std::move(options), edge->calls_, edge->roster_id_);
  edge->https_.publish_keys({"k1"});
  return [](std::unique_ptr<FakeEdge> started) -> rt::Task<std::unique_ptr<FakeEdge>> {
    auto starting = started->start_node();
    if (!co_await std::move(starting)) co_return nullptr;
    co_return started;
  }(std::move(edge));
}

rt::Task<bool> FakeEdge::start_node(std::optional<std::string> bind) {
  velid::rpc::runtime::VelidServerBuilder builder;
  builder.service(service_).node_info_off(true);
  if (bind) {
    velid::rpc::runtime::StartSettings settings;
    settings.endpoint.emplace();
    settings.endpoint->relay_mode = "disabled";
    settings.endpoint->bind_addr = std::move(*bind);
    builder.config(std::move(settings));
  }
  auto server = co_await std::move(builder).start();
  if (!server) co_return false;
  server_.emplace(std::move(*server));
  const velid::docs::Docs docs = node().docs();
  auto author = docs.default_author();
  auto creating = docs.create();
  auto doc = co_await std::move(creating);
  if (!author || !doc) co_return false;
  author_ = *author;
  roster_.emplace(std::move(*doc));
  auto ns = roster_->namespace_id();
  if (!ns) co_return false;
  *roster_id_ = Bytes(ns->bytes().begin(), ns->bytes().end());
  auto listing = roster_->set_bytes(author_, roster_key(id()), bytes_of("1"));
  if (!co_await std::move(listing)) co_return false;
  https_.serve("/_velid/node.json", R"({"node_id":")" + id() + R"(","relay":"none"})");
  co_return true;
}

rt::Task<bool> FakeEdge::restart() {
  // The address the hosts know it by: its loopback one.
  std::optional<std::string> bind;
  for (const std::string& addr : node().addr().direct_addresses) {
    if (addr.starts_with("127.0.0.1:")) bind = addr;
  }
  auto stopping = shutdown();
  co_await std::move(stopping);
  auto starting = start_node(std::move(bind));
  co_return co_await std::move(starting);
}

FakeEdge::~FakeEdge() = default;

rt::Task<void> FakeEdge::shutdown() {
  roster_.reset();
  {
    std::lock_guard lock(signaling_->mu);
    for (const auto& [host, conn] : signaling_->by_host) (void)conn.close(0, "edge shutting down");
    signaling_->by_host.clear();
  }
  if (!server_) co_return;
  auto stopping = std::move(*server_).shutdown();
  co_await std::move(stopping);
  server_.reset();
}

const velid::node::Node& FakeEdge::node() const { return server_->node(); }
std::string FakeEdge::id() const { return node().id(); }

void FakeEdge::publish_policy(const std::string& client_id) const {
  https_.serve("/_velid/host-policy.json", R"({"version":1,"oidc":[{"issuer":")" + https_.velid_issuer() +
                                               R"(","client_id":")" + client_id + R"("}]})");
}

rt::Task<bool> FakeEdge::admit(std::string node_id) const {
  auto writing = roster_->set_bytes(author_, roster_key(node_id), bytes_of("1"));
  auto written = co_await std::move(writing);
  if (!written) co_return false;
  co_return co_await push();
}

rt::Task<bool> FakeEdge::remove(std::string node_id) const {
  auto deleting = roster_->del(author_, roster_key(node_id));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return false;
  co_return co_await push();
}

rt::Task<bool> FakeEdge::push() const {
  auto peers = roster_->sync_peers();
  if (!peers) co_return false;
  if (peers->empty()) co_return false;
  auto syncing = roster_->registry_core().start_sync(std::move(*peers));
  auto started = co_await std::move(syncing);
  co_return started.has_value();
}

}  // namespace tavric_test::fake_edge
