#include "host/web/wt_cert/config_stream.h"

namespace tavric_host::wt_cert {
namespace {

class RotationStream final : public platform::http::TlsConfigStream {
 public:
  explicit RotationStream(const std::shared_ptr<WtCertificate>& cert) : cert_(cert), changes_(cert->subscribe()) {}

  platform::runtime::Task<std::optional<platform::http::TlsConfig>> next() override {
    if (!first_) {
      if (!(co_await changes_.changed())) co_return std::nullopt;
    }
    first_ = false;
    (void)changes_.borrow_and_update();
    auto cert = cert_.lock();
    if (!cert) co_return std::nullopt;
    const auto snap = cert->snapshot();
    platform::http::TlsConfig config;
    config.certificate_pem = snap->cert_pem;
    config.private_key_pem = snap->key_pem;
    co_return config;
  }

 private:
  std::weak_ptr<WtCertificate> cert_;
  platform::runtime::watch::Receiver<std::uint64_t> changes_;
  bool first_ = true;
};

}  // namespace

platform::http::TlsConfigStreamPtr wt_cert_config_stream(const std::shared_ptr<WtCertificate>& cert) {
  return std::make_unique<RotationStream>(cert);
}

}  // namespace tavric_host::wt_cert
