/*
 * Exercises the connect service against the authorisation state, viewer and owner of a
 * RemoteWorld, with a recording receiver in place of the global log. The fixture wires the service
 * to a cell that starts empty: a test that needs authorisation sets the state first, then
 * signed_in runs begin and establish and hands back the transaction id to mint with. The status
 * table and the roster authenticator are tested directly, without the service. Coroutines are run
 * to their result through w_.run.
 */
#include "host/web/connect_service/connect_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "host/web/authz_state/testing/remote_viewer.h"
#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::connect_service {
namespace {

namespace rt = platform::runtime;
namespace rpc = tavric_saas_rpc;
using authz_connect::ConnectError;
using authz_state::AuthzError;
using Kind = AuthzError::Kind;
using velid::error::Error;

// An error that is not an Rpc gives -1, a code no test expects, with its display text, so the
// mismatch prints the cause. Non-empty details fail the test, which holds statuses to a code and a
// sentence.
std::pair<std::int32_t, std::string> code_and_message(const Error& error) {
  const auto* r = std::get_if<velid::error::Rpc>(&error.variant());
  if (!r) return {-1, error.display()};
  EXPECT_TRUE(r->details.empty()) << r->message;
  return {r->code, r->message};
}

// A link store whose content is the public field. saved returns what the field holds at the call,
// so it can be filled after the service was given the pointer; save is refused.
class SavedLink final : public authz_state::DeviceLinks {
 public:
  std::optional<rpc::device_link::DeviceLink> link;
  std::expected<std::optional<rpc::device_link::DeviceLink>, std::string> saved() override { return link; }
  std::expected<void, std::string> save(const authz::VerifiedIdentity&, std::uint64_t) override {
    return std::unexpected(std::string("not here"));
  }
};

class ConnectServiceTest : public ::testing::Test {
 protected:
  ConnectServiceTest() {
    // The trace filter lets info lines reach the recorder, where tests count them. The destructor
    // resets the global log so that later tests do not write here.
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("trace").value());
    // The link carries the three values saved_link_for compares: the host node, the google issuer
    // and subject user-1. A capability for another subject therefore gets no link.
    links_->link = rpc::device_link::DeviceLink{
        authz_state::testing::kNode, w_.issuer.google_issuer(), "user-1", "user-1@example.com", 1'700'000'000,
        std::string(128, 'a')};
  }
  ~ConnectServiceTest() override { platform::log::testing::reset_global(); }

  rpc::BeginIdentityReq begin_req() const {
    rpc::BeginIdentityReq req;
    req.edge_session_id = "edge-session-1";
    req.pop_key_thumbprint = w_.viewer.jwk().thumbprint();
    req.requested_mode = 1;
    return req;
  }
  // begin and establish through the service: the transaction id.
  std::string signed_in(const std::string& subject = "user-1") {
    auto begun = w_.run(impl_->begin_identity(begin_req()));
    EXPECT_TRUE(begun.has_value());
    rpc::EstablishIdentityReq est;
    est.txn_id = begun->txn_id;
    est.provider_label = "google";
    // The token is made with the nonce begin returned, which ties it to this transaction; that is
    // why begin has to run first.
    est.id_token = w_.token("google", begun->oidc_nonce, subject);
    auto ok = w_.run(impl_->establish_identity(est));
    EXPECT_TRUE(ok.has_value() && ok->ok);
    return begun->txn_id;
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  authz_state::testing::RemoteWorld w_;
  std::shared_ptr<SavedLink> links_ = std::make_shared<SavedLink>();
  std::shared_ptr<AuthzStateCell> cell_ = std::make_shared<AuthzStateCell>();
  std::shared_ptr<Impl> impl_ =
      std::make_shared<Impl>(cell_, ImplOptions{[] {
                                                  return WtEndpoints{{"127.0.0.1:4433"}, "ab12"};
                                                },
                                                links_, w_.issuer.google_issuer(), w_.issuer.velid_issuer()});
};

// Pairs each error with the text the edge may see. Establish with PasskeyRequired keeps the
// general verification sentence, while Connect with PasskeyRequired names the passkey. The "disk
// full" of the GrantStore row must not show in its status.
TEST_F(ConnectServiceTest, EveryRefusalHasItsFixedStatus) {
  struct Row {
    AuthzError error;
    std::int32_t code;
    const char* message;
  };
  const Row rows[] = {
      {AuthzError{Kind::Stopping}, 14, "host is not accepting connections"},
      {AuthzError{Kind::LifecycleChanged}, 10, "host lifecycle changed; retry"},
      {AuthzError{Kind::Identity, authz::IdentityError::AtCapacity}, 9, "identity transaction not usable"},
      {AuthzError::establish(authz_state::EstablishError(authz_state::EstablishError::Kind::PasskeyRequired)), 16,
       "identity verification failed"},
      {AuthzError::connect(ConnectError::ConsentDenied), 7, "owner denied access"},
      {AuthzError::connect(ConnectError::PasskeyRequired), 16, "verified passkey sign-in required"},
      {AuthzError::connect({ConnectError::GrantStore, "disk full"}), 9, "connect precondition failed"},
      {AuthzError{Kind::Reserve, authz::ReserveError::AtCapacity}, 14, "quarantine admission unavailable"},
      {AuthzError{Kind::WrongState}, 13, "internal error"},
      {AuthzError{Kind::Csprng}, 13, "internal error"},
      {AuthzError{Kind::Admit, authz::AdmitError::AtCapacity}, 14, "admission unavailable"},
      {AuthzError{Kind::DeviceAccessDenied}, 7, "device access denied"},
      {AuthzError{Kind::DeviceConsoleUnavailable}, 14, "console sign-in is unavailable"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(code_and_message(map_err(row.error)), std::make_pair(row.code, std::string(row.message)))
        << row.error.debug();
  }
  // The recorder is new for each test, so the 13 rows must leave exactly 13 lines, one per map_err
  // call.
  EXPECT_EQ(log_->count("TavricConnect: request rejected"), std::size(rows));
}

TEST_F(ConnectServiceTest, BeforeAuthorisationIsReadyEveryMethodAnswersUnavailable) {
  const auto not_ready = std::make_pair(14, std::string("host authorization not ready"));
  EXPECT_EQ(code_and_message(w_.run(impl_->begin_identity(begin_req())).error()), not_ready);
  rpc::EstablishIdentityReq est{};
  est.txn_id = "t";
  est.provider_label = "google";
  est.id_token = "x";
  EXPECT_EQ(code_and_message(w_.run(impl_->establish_identity(est)).error()), not_ready);
  rpc::MintConnectReq mint{};
  // With the other required texts filled, the 15-byte grant_id is what the check refuses. Given 16
  // bytes further down, the same request passes the check and meets the empty cell.
  mint.grant_id.assign(15, 1);
  mint.edge_session_id = mint.provider = mint.subject = "x";
  EXPECT_EQ(code_and_message(w_.run(impl_->mint_connect(mint)).error()),
            std::make_pair(3, std::string("grant_id must be exactly 16 bytes, got 15")))
      << "the request is checked first";
  mint.grant_id.assign(16, 1);
  EXPECT_EQ(code_and_message(w_.run(impl_->mint_connect(mint)).error()), not_ready);
}

TEST_F(ConnectServiceTest, AnAuthorisedViewerGetsACapabilityAndTheSavedLinkOfItsAccount) {
  ASSERT_TRUE(cell_->set(w_.state));
  const std::string txn = signed_in();
  auto cap = w_.run(impl_->authorize_and_mint(w_.request(txn, "google", "user-1")));
  ASSERT_TRUE(cap.has_value()) << cap.error().display();
  EXPECT_TRUE(std::regex_match(cap->capability, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(cap->challenge.size(), 32U);
  EXPECT_EQ(cap->host_node_id, authz_state::testing::kNode);
  EXPECT_EQ(cap->grant_id.size(), 16U);
  EXPECT_EQ(cap->issued_mode, 1U);
  EXPECT_EQ(cap->pop_key_thumbprint, w_.viewer.jwk().thumbprint());
  EXPECT_LE(cap->reserve_by_unix, w_.wall->now_unix() + 60);
  EXPECT_EQ(cap->wt_candidates, std::vector<std::string>{"127.0.0.1:4433"});
  EXPECT_EQ(cap->wt_cert_sha256, "ab12");
  EXPECT_EQ(cap->device_link, rpc::device_link::to_json(*links_->link));

  // A standing grant mints again; another edge session's request is refused.
  rpc::MintConnectReq mint;
  // The grant from the first mint is reused without a new sign-in. The mode follows this request:
  // 0 gives issued_mode 0, although the first capability was issued with 1.
  mint.grant_id = cap->grant_id;
  mint.edge_session_id = "edge-session-1";
  mint.provider = "google";
  mint.subject = "user-1";
  mint.session_exp_unix = w_.wall->now_unix() + 600;
  mint.requested_mode = 0;
  auto again = w_.run(impl_->mint_connect(mint));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_NE(again->capability, cap->capability);
  EXPECT_EQ(again->issued_mode, 0U);
  // Nothing but the edge session changes, so the 9 is owed to that session alone.
  mint.edge_session_id = "edge-session-2";
  EXPECT_EQ(code_and_message(w_.run(impl_->mint_connect(mint)).error()),
            std::make_pair(9, std::string("connect precondition failed")));

  // Another account's capability carries no link.
  const std::string other = signed_in("user-2");
  auto second = w_.run(impl_->authorize_and_mint(w_.request(other, "google", "user-2")));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->device_link, "");
}

TEST_F(ConnectServiceTest, ADeclinedOwnerStoresNoGrant) {
  ASSERT_TRUE(cell_->set(w_.state));
  // Set before the sign-in, which still succeeds; the refusal comes at authorize_and_mint. The
  // store is then read directly to show that it holds no grant.
  w_.owner->answer.approved = false;
  const std::string txn = signed_in();
  auto refused = w_.run(impl_->authorize_and_mint(w_.request(txn, "google", "user-1")));
  EXPECT_EQ(code_and_message(refused.error()), std::make_pair(7, std::string("owner denied access")));
  EXPECT_TRUE(w_.run(w_.store->list_grants())->empty());
}

TEST_F(ConnectServiceTest, OnlyRosterEdgesMayCallWhileAccessIsOn) {
  auto edges = registration::new_set();
  // The set is a parameter, so it lives in the coroutine's frame. The copy shares its content with
  // edges, which is how the authenticator below sees the insertion.
  w_.run([](registration::AdmittedSet set) -> rt::Task<void> {
    auto admitted = co_await set->write();
    admitted->insert("edge-node-a");
  }(edges));
  bool open = true;
  // open is captured by reference, so changing it later reaches this same authenticator, which
  // asks the gate on each call.
  EdgeRosterAuthenticator auth(edges, [&open] { return open; });
  auto call = [&](std::string peer) {
    velid::rpc::auth::AuthContext context;
    context.peer = std::move(peer);
    context.service = "TavricConnect";
    context.method = "begin_identity";
    return w_.run(auth.authenticate(context));
  };
  EXPECT_TRUE(call("edge-node-a").has_value());
  auto outsider = call("edge-node-x");
  ASSERT_FALSE(outsider.has_value());
  EXPECT_EQ(outsider.error().code, 16);
  EXPECT_EQ(outsider.error().message, "edge edge-node-x not in admitted roster");
  EXPECT_EQ(log_->count("RPC DENIED — caller not in edge roster"), 1U);
  open = false;
  // This peer is still on the roster, so the refusal can come from the gate alone.
  auto off = call("edge-node-a");
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().code, 16);
  EXPECT_EQ(off.error().message, "From-anywhere access is off");
}

}  // namespace
}  // namespace tavric_host::connect_service
