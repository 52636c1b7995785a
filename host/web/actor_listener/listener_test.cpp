#include "host/web/actor_listener/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "host/web/actor_listener/router.h"
#include "host/web/auth/auth.h"
#include "host/web/viewer_pages/viewer_pages.h"
#include "platform/crypto/x509.h"
#include "platform/env/env.h"
#include "platform/mac/opendirectory/testing/scripted_directory.h"
#include "platform/quic/testing/test_client.h"
#include "platform/runtime/runtime.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::actor_listener {
namespace {

namespace rt = platform::runtime;
namespace http = platform::http;

constexpr const char* kPassword = "listener-test-password";

std::string der_of(const std::string& pem) {
  auto parsed = platform::crypto::parse_pem_certificate(pem);
  return parsed ? std::string(parsed->der.begin(), parsed->der.end()) : std::string();
}

http::HandlerPtr not_here() {
  return http::handler_fn([](http::Request&, http::Response& res) -> rt::Task<void> {
    res.set_status(501);
    co_return;
  });
}

// The session roots and the actor, played by the test: the actor exits when
// asked to shut down (or when the test lets it), the roots' shutdown fires
// their stop signal. Records the order of the calls.
class ScriptedHost final : public ListenerHost {
 public:
  bool has_roots() const override { return roots; }
  rt::CancellationToken roots_stop_signal() const override { return stop; }
  rt::Task<void> actor_exited() override { co_await actor.cancelled(); }
  void request_shutdown() override {
    calls.push_back(actor.is_cancelled() ? "shutdown requested after exit" : "shutdown requested");
    actor.cancel();
  }
  rt::Task<std::expected<void, std::string>> shutdown_roots() override {
    calls.push_back("roots shut down");
    stop.cancel();
    co_return roots_result;
  }

  bool roots = true;
  rt::CancellationToken stop;
  rt::CancellationToken actor;
  std::expected<void, std::string> roots_result;
  std::vector<std::string> calls;
};

class ActorListenerTest : public ::testing::Test {
 protected:
  ActorListenerTest() {
    auto cert = wt_cert::WtCertificate::load_or_create();
    EXPECT_TRUE(cert.has_value());
    cert_ = *cert;
    auth::Options o;
    o.directory =
        std::make_shared<platform::mac::opendirectory::testing::ScriptedDirectory>("viewer", "Viewer Test", kPassword);
    o.home = home_.path();
    auth_ = std::make_shared<auth::Auth>(std::move(o));
  }

  void bind() {
    web_app::SignIn sign_in;
    sign_in.auth = [a = auth_]() -> auth::Auth& { return *a; };
    auto r = router({.sign_in = sign_in, .slots = {not_here(), not_here(), not_here()}, .cert = cert_, .port = port_});
    auto bound = rt_.block_on(ActorListener::bind({.address = "127.0.0.1", .router = r, .cert = cert_}));
    ASSERT_TRUE(bound.has_value()) << bound.error();
    port_->store(bound->port());
    listener_.emplace(std::move(*bound));
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_->load()); }
  // curl over HTTP/2: headers and body together.
  test_support::CommandResult get(const std::string& path) const {
    return test_support::run_command({"curl", "--http2", "-sk", "-D", "-", base() + path});
  }

  test_support::ScratchDir home_{"tavric-listener"};
  platform::env::ScopedVar home_var_{"HOME", home_.path().string()};
  std::shared_ptr<wt_cert::WtCertificate> cert_;
  std::shared_ptr<auth::Auth> auth_;
  std::shared_ptr<std::atomic<std::uint16_t>> port_ = std::make_shared<std::atomic<std::uint16_t>>(0);
  rt::Runtime rt_ = rt::Runtime::multi_thread(2);
  std::optional<ActorListener> listener_;
};

TEST_F(ActorListenerTest, OnePortServesTlsAndQuicAndPagesPinTheRotatedCertificate) {
  bind();
  ASSERT_TRUE(test_support::tool_available("curl"));
  const std::string first_hash = cert_->snapshot()->sha256_hex;

  auto page = get("/");
  ASSERT_EQ(page.exit_code, 0) << page.err;
  EXPECT_EQ(page.out.rfind("HTTP/2 200", 0), 0U) << page.out.substr(0, 200);
  EXPECT_EQ(viewer_pages::kContentSecurityPolicy.size(), 216U);
  for (const std::string& header :
       {"content-security-policy: " + std::string(viewer_pages::kContentSecurityPolicy),
        std::string("x-content-type-options: nosniff"), std::string("referrer-policy: no-referrer"),
        std::string("cache-control: no-cache")}) {
    EXPECT_NE(page.out.find(header + "\r\n"), std::string::npos) << header;
  }
  EXPECT_NE(page.out.find(first_hash), std::string::npos);
  EXPECT_NE(page.out.find(std::to_string(port_->load())), std::string::npos);

  // The same port number over QUIC: HTTP/3 through the same table.
  platform::quic::testing::TestClient h3(port_->load());
  ASSERT_TRUE(h3.connect());
  EXPECT_EQ(h3.get("/"), "200");
  EXPECT_EQ(h3.get("/icons/tavric-192.png"), "200");
  EXPECT_EQ(h3.peer_certificate_der(), der_of(cert_->snapshot()->cert_pem));

  // Sign-in through the composed table.
  auto signin = test_support::run_command({"curl", "--http2", "-sk", "-D", "-", "-H", "content-type: application/json",
                                           "--data-binary", std::string("{\"password\":\"") + kPassword + "\"}",
                                           base() + "/auth"});
  EXPECT_NE(signin.out.find("set-cookie: tavric_session="), std::string::npos) << signin.out.substr(0, 300);

  auto installed = listener_->installed_rotations();
  ASSERT_TRUE(cert_->rotate_if_due(cert_->snapshot()->created + wt_cert::kRotationAgeSecs).value_or(false));
  const std::string second_hash = cert_->snapshot()->sha256_hex;
  ASSERT_NE(second_hash, first_hash);
  auto next = get("/");
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_NE(next.out.find(second_hash), std::string::npos);
  EXPECT_EQ(next.out.find(first_hash), std::string::npos);

  rt_.block_on([](rt::watch::Receiver<std::uint64_t> rx) -> rt::Task<void> {
    EXPECT_TRUE((co_await rx.changed()).has_value());
  }(std::move(installed)));
  platform::quic::testing::TestClient after(port_->load());
  ASSERT_TRUE(after.connect());
  EXPECT_EQ(after.peer_certificate_der(), der_of(cert_->snapshot()->cert_pem));
  EXPECT_EQ(h3.get("/"), "200");  // the connection made before keeps serving
}

TEST_F(ActorListenerTest, RunStopsBothSidesWhenTheRootsStop) {
  bind();
  platform::quic::testing::TestClient h3(port_->load());
  ASSERT_TRUE(h3.connect());
  rt::CancellationToken stop;
  stop.cancel();
  auto l = std::move(*listener_);
  listener_.reset();
  auto ran = rt_.block_on(ActorListener::run(std::move(l), stop));
  EXPECT_TRUE(ran.has_value()) << ran.error();
  ASSERT_TRUE(h3.run_until([&] { return h3.closed(); }));
  EXPECT_EQ(h3.close_code(), actor_quic::kJoinCloseCode);
  EXPECT_NE(get("/").exit_code, 0);  // nothing listens any more
}

TEST_F(ActorListenerTest, ServeOwnedTakesTheActorThenTheRootsDownBeforeReturning) {
  struct Case {
    const char* name;
    std::expected<void, std::string> roots_result;
    std::vector<std::string> calls;
  } cases[] = {
      {"actor exits on its own", {}, {"shutdown requested after exit", "roots shut down"}},
      {"roots fail to shut down",
       std::unexpected(std::string("roots wedged")),
       {"shutdown requested after exit", "roots shut down"}},
  };
  for (auto& c : cases) {
    bind();
    ScriptedHost host;
    host.roots_result = c.roots_result;
    auto l = std::move(*listener_);
    listener_.reset();
    auto served = rt_.block_on([](ActorListener l, ScriptedHost& h) -> rt::Task<std::expected<void, std::string>> {
      auto serving = rt::spawn(ActorListener::serve_owned(std::move(l), h));
      co_await rt::yield_now();
      h.actor.cancel();  // the actor halts by itself
      auto r = co_await serving;
      co_return r ? std::move(*r) : std::unexpected(r.error().text());
    }(std::move(l), host));
    EXPECT_EQ(served, c.roots_result) << c.name;
    EXPECT_EQ(host.calls, c.calls) << c.name;
    EXPECT_TRUE(host.stop.is_cancelled()) << c.name;
    EXPECT_NE(get("/").exit_code, 0) << c.name;
  }
}

TEST_F(ActorListenerTest, ServingWithoutRegisteredRootsIsAFault) {
  bind();
  ScriptedHost host;
  host.roots = false;
  auto l = std::move(*listener_);
  listener_.reset();
  auto outcome =
      rt_.block_on([](ActorListener l, ScriptedHost& h) -> rt::Task<rt::JoinResult<std::expected<void, std::string>>> {
        co_return co_await rt::spawn(ActorListener::serve_owned(std::move(l), h));
      }(std::move(l), host));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_panic());
  EXPECT_NE(outcome.error().text().find("Actor listener requires registered roots"), std::string::npos);
}

}  // namespace
}  // namespace tavric_host::actor_listener
