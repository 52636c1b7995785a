// The relayed source-offer route on loopback, for the browser test: a
// test-only HTTPS listener on 127.0.0.1 whose "POST /webrtc/sources" stands
// in for the relayed handler and answers through serve_source_offer, every
// request as if the edge "edge-test" (the only roster member) had relayed it.
//
//   in 1:  {"sources": n}
//   out 1: {"port": p, "certificate": "<PEM>"} (the listener's self-signed
//          certificate for 127.0.0.1, for the test to trust)
//   in EOF: the listener stops, then {"peers": n} (pool entries still held)
//
// The access list holds "alice" and "bob" with a Control approval and
// "carol" with a View ceiling, all until 4,000,000,000; the catalog has n
// display entries. ID tokens come from a loopback "velid" issuer (a python3
// HTTPS server with its keys) and are checked by the host's OpenID Connect
// verifier; the test's browser gets its token from
//
//   POST /testing/sign-in {"subject": s, "nonce": n, "expires_in": secs (300)}
//     -> the issuer's RS256 ID token for s with that nonce (a passkey sign-in)
//
// a stand-in for the page signing in at the issuer. Every log event, down to
// trace, goes to standard error, where the test looks for tokens, nonces and
// subjects (there must be none).
#include <chrono>
#include <ctime>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "host/sessions/signaling/source_offer.h"
#include "host/web/authz_oidc/testing/loopback_issuer.h"
#include "host/web/authz_oidc/verifier.h"
#include "platform/crypto/x509.h"
#include "platform/http/server.h"
#include "platform/log/filter.h"
#include "platform/log/formatted_receiver.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"

namespace {

namespace rt = platform::runtime;
namespace http = platform::http;
namespace sd = tavric_host::source_discovery;
namespace sig = tavric_host::signaling;
namespace oidc = tavric_host::authz_oidc;
using json = nlohmann::json;

constexpr const char* kEdge = "edge-test";
constexpr std::uint64_t kDecisionExpiry = 4'000'000'000;

void emit(const json& j) { std::cout << j.dump() << std::endl; }

constexpr const char* kClientId = "host-client";

// The loopback issuer and a verifier that trusts it for "velid" with the client id above.
struct Identity {
  oidc::testing::LoopbackIssuer issuer;
  std::mutex signing;  // the issuer signs through files of its own folder
  std::shared_ptr<oidc::OidcVerifier> verifier;

  Identity() {
    issuer.publish_keys({"k1"});
    auto http = std::make_shared<oidc::HttpJwksSource>(oidc::HttpOptions{.ca_file = issuer.ca_file()});
    auto edge = std::make_shared<oidc::EdgePolicy>(http, oidc::Issuers{issuer.google_issuer(), issuer.velid_issuer()});
    edge->set_policies(std::vector<oidc::ProviderPolicy>{{kClientId, {}, oidc::Provider::Velid}});
    verifier = std::make_shared<oidc::OidcVerifier>(oidc::OidcOptions{.edge = edge, .jwks = http});
  }

  std::string sign_in(const std::string& subject, const std::string& nonce, std::int64_t expires_in) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const json claims = {{"iss", issuer.velid_issuer()},
                         {"sub", subject},
                         {"aud", kClientId},
                         {"exp", now + expires_in},
                         {"iat", now},
                         {"nonce", nonce},
                         {"email", subject + "@example.com"},
                         {"email_verified", true},
                         {"acr", "phr"},
                         {"auth_time", now - 20},
                         {"velid_auth", {{"uv", true}}}};
    const std::lock_guard lock(signing);
    return issuer.sign("k1", R"({"alg":"RS256","typ":"JWT","kid":"k1"})", claims.dump());
  }
};

// Discovery's view of the authorisation state: the node, and ID tokens the verifier has checked.
class IssuedAuthority : public sd::DiscoveryAuthority {
 public:
  explicit IssuedAuthority(std::shared_ptr<oidc::OidcVerifier> verifier) : verifier_(std::move(verifier)) {}
  std::optional<sd::DiscoveryContext> discovery_context() override {
    if (!verifier_->require_current_provider(sd::kProvider)) return std::nullopt;
    return sd::DiscoveryContext{.node_id = "node-test", .run = run_};
  }
  std::uint64_t unix_now() override { return static_cast<std::uint64_t>(std::time(nullptr)); }
  rt::Task<sd::Result<sd::VerifiedClaims>> verify(std::string provider, std::string token, std::uint64_t now) override {
    auto claims = co_await verifier_->verify(std::move(provider), std::move(token), now);
    if (!claims || claims->expires_at_unix < 0) co_return sd::fail("identity not verified");
    co_return sd::VerifiedClaims{.subject = std::move(claims->subject),
                                 .nonce = std::move(claims->nonce),
                                 .expiry = static_cast<std::uint64_t>(claims->expires_at_unix)};
  }

 private:
  std::shared_ptr<oidc::OidcVerifier> verifier_;
  rt::CancellationToken run_;
};

// The roster a relayed handler reads; here it holds the one stand-in edge.
class OneEdgeRoster : public sig::EdgeRoster {
 public:
  bool is_member(std::string_view edge_id) const override { return edge_id == kEdge; }
};

std::optional<tavric_host::acl::StoredDecision> access_list(std::string_view subject) {
  using tavric_host::authz::AccessMode;
  if (subject == "alice" || subject == "bob")
    return tavric_host::acl::StoredDecision{.auth_expiry_unix = kDecisionExpiry, .mode_ceiling = AccessMode::Control};
  if (subject == "carol")
    return tavric_host::acl::StoredDecision{.auth_expiry_unix = kDecisionExpiry, .mode_ceiling = AccessMode::View};
  return std::nullopt;
}

auto catalog(std::size_t sources) {
  return [sources](std::string path) -> rt::Task<sd::Result<sd::CatalogAnswer>> {
    const std::size_t skip = std::stoul(path.substr(path.find("$skip=") + 6));
    json page = {{"@odata.context", "$metadata#CaptureSources"}, {"value", json::array()}};
    for (std::size_t i = skip; i < sources && i < skip + sd::kPageSize; ++i)
      page["value"].push_back({{"kind", "display"},
                               {"id", std::to_string(i)},
                               {"label", "Display " + std::to_string(i)},
                               {"source_kind", "screen"},
                               {"can_resize", false}});
    co_return sd::CatalogAnswer{.body = page.dump(1)};
  };
}

rt::Task<std::optional<std::string>> read_whole(http::Request& req, std::size_t limit) {
  auto body = co_await req.read_body(limit);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

// The relayed handler's part: the request as the route reads it.
sig::SourceOfferRequest offer_request(http::Request& req) {
  sig::SourceOfferRequest out{.edge_id = kEdge,
                              .read_body = [r = &req](std::size_t limit) { return read_whole(*r, limit); }};
  if (auto subject = req.header("x-tavric-source-subject")) out.subject_header = std::string(*subject);
  return out;
}

// The page's sign-in at the issuer: 400 for a request it cannot read.
rt::Task<void> sign_in(Identity& identity, http::Request& req, http::Response& res) {
  auto body = co_await req.read_body(4096);
  const json in = body ? json::parse(*body, nullptr, false) : json();
  if (!in.is_object() || !in.value("subject", json()).is_string() || !in.value("nonce", json()).is_string()) {
    res.set_status(400);
    res.set_text("expected {\"subject\": text, \"nonce\": text}");
    co_return;
  }
  auto signing =
      rt::spawn_blocking([&identity, subject = in["subject"].get<std::string>(), nonce = in["nonce"].get<std::string>(),
                          expires_in = in.value("expires_in", std::int64_t{300})] {
        return identity.sign_in(subject, nonce, expires_in);
      });
  auto token = co_await std::move(signing);
  if (!token) {
    res.set_status(500);
    co_return;
  }
  res.set_body(std::move(*token), "application/jwt");
}

http::RouterPtr route(const std::shared_ptr<const sig::SourceOfferPorts>& ports,
                      const std::shared_ptr<Identity>& identity) {
  http::Router root;
  root.push(http::Router("testing/sign-in")
                .post(http::handler_fn([identity](http::Request& req, http::Response& res) -> rt::Task<void> {
                  co_await sign_in(*identity, req, res);
                })));
  root.push(http::Router(std::string(sig::kSourcesPath).substr(1))
                .post(http::handler_fn([ports](http::Request& req, http::Response& res) -> rt::Task<void> {
                  auto answer = co_await sig::serve_source_offer(offer_request(req), *ports);
                  res.set_status(answer.status);
                  res.set_body(std::move(answer.body), answer.content_type);
                })));
  return std::make_shared<const http::Router>(std::move(root));
}

std::shared_ptr<const sig::SourceOfferPorts> ports_for(std::shared_ptr<sd::Discovery> discovery,
                                                       const std::shared_ptr<sd::DiscoveryAuthority>& authority) {
  return std::make_shared<const sig::SourceOfferPorts>(sig::SourceOfferPorts{
      .edge_ingress_open = [] { return true; },
      .roster = std::make_shared<OneEdgeRoster>(),
      .authz = [authority] { return authority; },
      .check_decision = access_list,
      .discovery = std::move(discovery),
      .resolve_ice = [](sig::IceServerList) -> rt::Task<std::vector<platform::webrtc::IceServer>> { co_return {}; }});
}

// A self-signed certificate for 127.0.0.1, HTTP/1.1 only.
std::optional<http::TlsConfig> loopback_tls() {
  const auto now = std::chrono::system_clock::now();
  auto cert = platform::crypto::generate_self_signed_certificate({.common_name = "127.0.0.1",
                                                                  .ip_addresses = {"127.0.0.1"},
                                                                  .not_before = now - std::chrono::hours(1),
                                                                  .not_after = now + std::chrono::hours(24)});
  if (!cert) return std::nullopt;
  return http::TlsConfig{
      .certificate_pem = cert->certificate_pem, .private_key_pem = cert->private_key_pem, .alpn = {"http/1.1"}};
}

json listening(std::uint16_t port, const std::string& certificate) {
  return {{"port", port}, {"certificate", certificate}};
}

std::shared_ptr<sd::Discovery> make_discovery(std::shared_ptr<sd::DiscoveryAuthority> authority, std::size_t sources) {
  return std::make_shared<sd::Discovery>(sd::DiscoveryOptions{.loop = platform::webrtc::IceLoop::start(),
                                                              .authority = std::move(authority),
                                                              .read_catalog = catalog(sources),
                                                              .local_addresses = {"127.0.0.1"}});
}

rt::Task<int> serve(json in) {
  auto identity = std::make_shared<Identity>();
  auto authority = std::make_shared<IssuedAuthority>(identity->verifier);
  auto discovery = make_discovery(authority, in.value("sources", std::size_t{33}));
  auto tls = loopback_tls();
  if (!tls) co_return 3;
  const std::string certificate = tls->certificate_pem;
  http::ServerOptions options;
  options.enable_http2 = false;
  auto bound = co_await http::Server::bind("127.0.0.1:0", http::fixed_config_stream(std::move(*tls)),
                                           route(ports_for(discovery, authority), identity), options);
  if (!bound) co_return 3;
  emit(listening(bound->local_port(), certificate));
  const http::ServerControl control = bound->control();
  auto serving = rt::spawn(
      [](http::Server s) -> rt::Task<http::Result<void>> { co_return co_await s.serve(); }(std::move(*bound)));

  auto reader = rt::spawn_blocking([] {
    std::string l;
    while (std::getline(std::cin, l)) {
    }
  });
  (void)co_await std::move(reader);
  control.abort();
  auto served = co_await std::move(serving);
  const json peers = {{"peers", discovery->pool()->idle_flags().size()}};
  emit(peers);
  co_return served&&* served ? 0 : 1;
}

}  // namespace

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  json in = json::parse(line, nullptr, false);
  if (!in.is_object()) return 2;
  platform::log::install_global(std::make_shared<platform::log::FormattedReceiver>(stderr, false, nullptr),
                                platform::log::Filter(platform::log::Level::trace));
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  return runtime.block_on(serve(std::move(in)));
}
