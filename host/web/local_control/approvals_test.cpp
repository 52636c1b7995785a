#include "host/web/local_control/approvals.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/web/acl/acl.h"
#include "host/web/authz/testing/memory_grant_store.h"
#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::local_control {
namespace {

namespace ipc = tavric_tray_ipc;
namespace rt = platform::runtime;

constexpr std::uint64_t kNow = 1'800'000'000;

TEST(ApprovedAccounts, ListOldestGrantFirstWithTheirValidity) {
  test_support::ScratchDir dir("tavric-approvals");
  const auto file = dir.path() / "acl.json";
  EXPECT_TRUE(approved_accounts_at(file, kNow).empty());  // no list yet

  acl::Entry later{.email = "b@example.org", .provider = "velid", .subject = "b"};
  acl::Entry earlier{.email = "", .provider = "google", .subject = "a"};
  ASSERT_TRUE(acl::grant_scoped_at(file, later, 59, kNow - 10).has_value());
  ASSERT_TRUE(acl::grant_scoped_at(file, earlier, 70, kNow - 20).has_value());
  EXPECT_EQ(approved_accounts_at(file, kNow),
            (std::vector<ipc::ApprovedAccount>{{"", "google", "a", "Expires in 50s"},
                                               {"b@example.org", "velid", "b", "Expires in 49s"}}));
}

TEST(ApprovedAccounts, PreauthorisingTrimsReplacesAndIsAlwaysAllowed) {
  test_support::ScratchDir dir("tavric-approvals");
  const auto file = dir.path() / "acl.json";
  ASSERT_TRUE(preauthorize_at(file, " ann@example.org\u00a0", "google", " 42 ", kNow - 100).has_value());
  ASSERT_TRUE(preauthorize_at(file, "ann@example.org", "google", "42", kNow).has_value());
  EXPECT_EQ(approved_accounts_at(file, kNow),
            (std::vector<ipc::ApprovedAccount>{{"ann@example.org", "google", "42", "Always allowed"}}));
  const auto stored = acl::list_at(file);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].granted_unix, kNow);
  EXPECT_EQ(stored[0].auth_expiry_unix, kNow + kPreauthorisedSecs);
  EXPECT_EQ(stored[0].mode_ceiling, authz::AccessMode::View);
  EXPECT_FALSE(stored[0].audio_receive_allowed);

  // Spaces of any kind are no account, and nothing is written.
  for (const char* subject : {"   ", "\u3000\u2003", ""}) {
    EXPECT_EQ(preauthorize_at(file, "x@example.org", "google", subject, kNow).error(),
              "Provider and subject are both required.");
  }
  EXPECT_EQ(acl::list_at(file).size(), 1u);
}

// An owner revocation against a live authorisation state with an in-memory
// grant store, and against none.
class OwnerRevocation : public ::testing::Test {
 protected:
  OwnerRevocation() { platform::log::testing::replace_global(log_, platform::log::Filter::parse("trace").value()); }
  ~OwnerRevocation() override { platform::log::testing::reset_global(); }

  void store_grant(std::uint8_t n, const std::string& provider, const std::string& subject) {
    authz::GrantId::Bytes bytes{};
    bytes[0] = n;
    auto grant = authz::GrantRecord::create(authz::GrantId(bytes), provider, "https://issuer", subject, "edge-1",
                                            authz::AccessMode::View, false, true, std::string(43, 'k'), kNow,
                                            kNow + 600, kNow + 600, 1);
    ASSERT_TRUE(grant.has_value()) << grant.error();
    ASSERT_TRUE(runtime.block_on(store->put(*grant)).has_value());
  }
  std::size_t stored() { return runtime.block_on(store->list_grants())->size(); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  rt::Runtime runtime = rt::Runtime::current_thread();
  std::shared_ptr<authz::testing::MemoryGrantStore> store = std::make_shared<authz::testing::MemoryGrantStore>();
  std::vector<std::string> acl_revoked;
  std::shared_ptr<authz_state::AuthzState> state = authz_state::AuthzState::create(
      {.store = store,
       .acl_revoke = [this](std::string_view p, std::string_view s) -> std::expected<void, std::string> {
         acl_revoked.push_back(std::string(p) + ":" + std::string(s));
         return {};
       }});
};

TEST_F(OwnerRevocation, LiveStateRevokesEveryMatchingGrantAndSaysHowFarAStoreFailureLetItGet) {
  store_grant(1, "google", "42");
  store_grant(2, "google", "42");
  store_grant(3, "google", "42");
  store_grant(4, "Google", "42");  // another provider to the byte
  authz::GrantId::Bytes second{};
  second[0] = 2;
  store->fail_revoke_id = authz::GrantId(second);

  auto revoked = runtime.block_on(revoke(state, " google ", " 42 "));
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error(),
            "Approval removed, but active grants could not be revoked: revoked 2 grant(s) for google:42 before a "
            "store failure");
  EXPECT_EQ(acl_revoked, std::vector<std::string>{"google:42"});
  EXPECT_EQ(stored(), 2u);  // the one that failed and the other provider's
  EXPECT_EQ(log_->count("revoke_identity: grant revoke failed"), 1u);

  // A retry reaches what is left and succeeds once the store does.
  store->fail_revoke_id.reset();
  EXPECT_TRUE(runtime.block_on(revoke(state, "google", "42")).has_value());
  EXPECT_EQ(stored(), 1u);
}

TEST_F(OwnerRevocation, WithoutAStateTheListEntryGoesAndAnUnreachableStoreIsSaid) {
  std::vector<std::string> removed;
  bool store_files = true;
  OfflineGrants offline{.acl_revoke = [&](std::string_view p, std::string_view s) -> std::expected<void, std::string> {
                          removed.push_back(std::string(p) + ":" + std::string(s));
                          return {};
                        },
                        .grant_store_exists = [&] { return store_files; }};
  EXPECT_EQ(runtime.block_on(revoke(nullptr, "google", "42", offline)).error(), kGrantStoreOffline);
  store_files = false;
  EXPECT_TRUE(runtime.block_on(revoke(nullptr, "google", "42", offline)).has_value());
  EXPECT_EQ(removed, (std::vector<std::string>{"google:42", "google:42"}));

  EXPECT_EQ(runtime.block_on(revoke(nullptr, "google", " \t", offline)).error(),
            "Provider and subject are both required.");
  offline.acl_revoke = [](std::string_view, std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("acl: no state dir"));
  };
  EXPECT_EQ(runtime.block_on(revoke(nullptr, "google", "42", offline)).error(), "acl: no state dir");
  EXPECT_EQ(removed.size(), 2u);
}

}  // namespace
}  // namespace tavric_host::local_control
