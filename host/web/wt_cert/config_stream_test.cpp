#include "host/web/wt_cert/config_stream.h"

#include <gtest/gtest.h>

#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::wt_cert {
namespace {

namespace rt = platform::runtime;

TEST(WtCertConfigStream, YieldsTheCertificateInForceThenEachRotationAndEndsWithIt) {
  test_support::ScratchDir home("tavric-wtcert-stream");
  platform::env::ScopedVar var("HOME", home.path().string());
  auto cert = WtCertificate::load_or_create();
  ASSERT_TRUE(cert.has_value()) << cert.error();
  auto stream = wt_cert_config_stream(*cert);
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](std::shared_ptr<WtCertificate> c, platform::http::TlsConfigStream& s) -> rt::Task<void> {
    auto first = co_await s.next();
    EXPECT_TRUE(first && first->certificate_pem == c->snapshot()->cert_pem &&
                first->private_key_pem == c->snapshot()->key_pem);
    auto pending = rt::spawn(s.next());
    co_await rt::yield_now();
    EXPECT_FALSE(pending.is_finished());  // nothing new until a rotation
    const std::string before = c->snapshot()->cert_pem;
    EXPECT_TRUE(c->rotate_if_due(c->snapshot()->created + kRotationAgeSecs).value_or(false));
    auto second = co_await pending;
    EXPECT_TRUE(second.has_value() && second->has_value() && (*second)->certificate_pem != before &&
                (*second)->certificate_pem == c->snapshot()->cert_pem);
    c.reset();  // the last owner: the stream ends
    auto after = co_await s.next();
    EXPECT_FALSE(after.has_value());
  }(std::move(*cert), *stream));
}

}  // namespace
}  // namespace tavric_host::wt_cert
