// TLS configurations for the HTTPS listener and the stream that feeds them.
// The first configuration a stream yields binds the listener; every later
// one replaces the certificate for new handshakes while connections already
// open keep theirs. A configuration that does not load is logged and
// skipped; the one in force stays.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"

namespace platform::http {

struct TlsConfig {
  std::string certificate_pem;  // leaf first, then any chain
  std::string private_key_pem;
  // Offered by preference; the server picks its first one the client offers.
  std::vector<std::string> alpn{"h2", "http/1.1"};
};

class TlsConfigStream {
 public:
  virtual ~TlsConfigStream() = default;
  // The next configuration, or none when the stream has ended.
  virtual runtime::Task<std::optional<TlsConfig>> next() = 0;
};
using TlsConfigStreamPtr = std::unique_ptr<TlsConfigStream>;

// Yields `config` once, then ends.
TlsConfigStreamPtr fixed_config_stream(TlsConfig config);
// Yields what is sent on the channel; ends when every sender is gone.
TlsConfigStreamPtr channel_config_stream(runtime::mpsc::Receiver<TlsConfig> rx);

}  // namespace platform::http
