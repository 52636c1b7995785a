// The TLS listener's configurations from the WebTransport certificate: the
// certificate in force first, then a new configuration after each rotation,
// so the TCP side of the port serves the same certificate as the QUIC side.
//
//   auto server = co_await http::Server::bind("[::]:0", wt_cert::wt_cert_config_stream(cert), router);
#pragma once

#include <memory>

#include "host/web/wt_cert/wt_cert.h"
#include "platform/http/tls_config.h"

namespace tavric_host::wt_cert {

// Holds the certificate weakly: the stream ends once the certificate is gone.
platform::http::TlsConfigStreamPtr wt_cert_config_stream(const std::shared_ptr<WtCertificate>& cert);

}  // namespace tavric_host::wt_cert
