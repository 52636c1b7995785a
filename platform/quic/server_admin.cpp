// Operations on a running listener from outside its driver: closing every
// connection, and a new certificate for the handshakes to come.
#include <gnutls/gnutls.h>

#include <mutex>
#include <string>

#include "platform/quic/internal/lock.h"
#include "platform/quic/internal/state.h"
#include "platform/quic/server.h"

namespace platform::quic {

void Server::close_connections(std::uint64_t code, std::string_view reason) const {
  {
    std::lock_guard lk(core_->mu);
    for (auto& c : core_->conns) {
      // Connections that are dead, closing or already have a close request are skipped, so of two
      // calls in a row the first one's code and reason stand.
      if (!c->dead && !c->closing && !c->close_request) c->close_request.emplace(code, std::string(reason));
    }
  }
  internal::notify_driver(*core_);
}

std::expected<void, Error> Server::replace_certificate(std::string_view certificate_pem,
                                                       std::string_view private_key_pem) const {
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) != 0) return std::unexpected(Error{"Out of memory."});
  // gnutls_datum_t wants a mutable pointer, which a string_view cannot give; these copies also
  // become the stored configuration once the pair has loaded.
  std::string cert_text(certificate_pem);
  std::string key_text(private_key_pem);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(cert_text.data()), static_cast<unsigned>(cert_text.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(key_text.data()), static_cast<unsigned>(key_text.size())};
  // Loading comes before the lock and before any change to core_, so a pair that fails leaves the
  // current certificate in force.
  if (int rv = gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0) {
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(Error{std::string("The certificate or key could not be loaded: ") + gnutls_strerror(rv)});
  }
  std::lock_guard lk(core_->mu);
  // GnuTLS sessions point to their credentials instead of copying them, so the previous object is
  // set aside, not freed, while open connections may still use it.
  core_->retired_creds.push_back(core_->cred);
  core_->cred = cred;
  core_->config.certificate_pem = std::move(cert_text);
  core_->config.private_key_pem = std::move(key_text);
  return {};
}

}  // namespace platform::quic
