// Dialling another node. The RPC runs both ways over a dialled connection:
// the dialled side may call back into the dialler's services on it (reverse
// calls), for exactly as long as the dialler keeps the connection.
//
//   auto client = node.net_client();
//   auto conn = co_await client.connect_with_answer_calls(peer_hex, "velid/1",
//   node.answer_calls_on_dialed_connections());
//   ... calls on *conn; the peer's calls are answered (or refused) meanwhile ...
//   // dropping `conn` and every copy of it ends the reverse-call task
//
// No time-out and no retry of its own: callers bound the dial.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/monitor/monitor.h"
#include "velid-transport-core/reactor/reverse.h"

namespace velid_transport_core {

namespace hlc {
class Hlc;
}

class CoreNetClient {
 public:
  CoreNetClient(std::string alpn, std::shared_ptr<platform::p2p::Endpoint> endpoint,
                std::shared_ptr<reactor::ReverseCalls> reverse_calls, std::optional<monitor::CoreMonitor> monitor,
                std::shared_ptr<hlc::Hlc> hlc)
      : alpn_(std::move(alpn)),
        endpoint_(std::move(endpoint)),
        reverse_calls_(std::move(reverse_calls)),
        monitor_(std::move(monitor)),
        hlc_(std::move(hlc)) {}

  // Parses `remote_id`, dials it for `alpn`, wraps the connection with the
  // node's clock and admission predicate and, for "velid/1", attaches it
  // to the reverse-call machinery with `answer`.
  platform::runtime::Task<Result<CoreConnection>> connect_with_answer_calls(std::string remote_id, std::string alpn,
                                                                            bool answer) const;

  const std::string& alpn() const { return alpn_; }

 private:
  std::string alpn_;
  std::shared_ptr<platform::p2p::Endpoint> endpoint_;
  std::shared_ptr<reactor::ReverseCalls> reverse_calls_;
  std::optional<monitor::CoreMonitor> monitor_;
  std::shared_ptr<hlc::Hlc> hlc_;
};

}  // namespace velid_transport_core
