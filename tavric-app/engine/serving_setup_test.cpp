// What the host start installs before serving: the TLS provider once, and
// the consent handler that takes a viewer's request to the owner's dialog
// unless one is installed already.
#include "tavric-app/engine/serving_setup.h"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "host/platform/consent/consent.h"
#include "platform/mac/localauthentication/localauthentication.h"
#include "platform/mac/tools/testing/fake_tools.h"

namespace tavric_app {
namespace {

namespace consent = tavric_host::consent;
namespace la = ::platform::mac::localauthentication;

// The once flag belongs to the process, so the first expectation holds only if nothing earlier in
// this test program has called `install_tls_provider`.
TEST(ServingSetupTest, TheTlsProviderIsInstalledOnceAndServesAContext) {
  EXPECT_TRUE(install_tls_provider());
  EXPECT_FALSE(install_tls_provider());
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EXPECT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
}

// Each test gets its own slot instead of `consent_slot()`, so a handler installed in one test
// cannot count as already present in the next.
class ConsentHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { la::testing::reset(); }
  ::platform::mac::tools::testing::FakeTools tools_;
  consent::HandlerSlot slot_;
};

TEST_F(ConsentHandlerTest, ARequestReachesTheOwnersDialogWithItsFields) {
  // The fake `osascript` answers "once", which has to come back as an Allow with `always` false
  // and the requested Control mode.
  tools_.set_state(R"({"osascript": "once"})");
  install_consent_handler(slot_);
  ASSERT_TRUE(slot_.has_handler());
  const auto outcome = slot_.ask_owner(consent::ConsentReq{.email = "ada@example.com",
                                                           .provider = "google",
                                                           .subject = "42",
                                                           .address = "203.0.113.9",
                                                           .location = "Paris",
                                                           .mode = consent::ConsentMode::Control});
  EXPECT_EQ(outcome, consent::ConsentOutcome(consent::Allow{.always = false, .mode = consent::ConsentMode::Control}));
  const auto log = tools_.log();
  // ASSERT rather than EXPECT, since the lines below index into the log and its arguments.
  ASSERT_EQ(log.size(), 1u);
  ASSERT_EQ(log[0].argv.size(), 2u);
  // One sentence carries the email, provider, address and location, and Control mode shows as
  // "take CONTROL"; the subject "42" is not looked for.
  EXPECT_NE(log[0].argv[1].find("ada@example.com (via google) from 203.0.113.9 \u00b7 Paris wants to connect and take "
                                "CONTROL of this machine."),
            std::string::npos);
}

TEST(ConsentSlotTest, OneSlotForTheProcess) { EXPECT_EQ(&consent_slot(), &consent_slot()); }

TEST_F(ConsentHandlerTest, AHandlerInstalledBeforeIsKept) {
  slot_.set_consent_handler([](const consent::ConsentReq&) -> consent::ConsentOutcome { return consent::Deny{}; });
  // The two possible answers are set apart: the dialog would say "always" and the earlier handler
  // denies. A Deny together with an empty tool log shows that the earlier handler answered and the
  // dialog never ran.
  tools_.set_state(R"({"osascript": "always"})");
  install_consent_handler(slot_);
  EXPECT_EQ(slot_.ask_owner(consent::ConsentReq{.email = "ada@example.com"}), consent::ConsentOutcome(consent::Deny{}));
  EXPECT_TRUE(tools_.log().empty());
}

}  // namespace
}  // namespace tavric_app
