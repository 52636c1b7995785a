#include "velid-transport-core/net_client/net_client.h"

#include "velid-transport-core/monitor/family.h"

namespace velid_transport_core {

namespace rt = platform::runtime;

rt::Task<Result<CoreConnection>> CoreNetClient::connect_with_answer_calls(std::string remote_id, std::string alpn,
                                                                          bool answer) const {
  auto id = platform::p2p::EndpointId::parse(remote_id);
  if (!id) co_return std::unexpected(Error::from(id.error()));
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
  auto dialling = endpoint_->connect(*id, alpn);
  auto dialled = co_await std::move(dialling);
  if (!dialled) co_return std::unexpected(Error::from(dialled.error()));
  CoreConnection conn = CoreConnection(*dialled).with_hlc(hlc_);
  // The predicate in force now stays with this connection for its life.
  conn.set_reverse_admission(reverse_calls_->admission());
  if (alpn == monitor::kRpcAlpn) {
    auto [copy, release] = conn.hold_for_dialer();
    reverse_calls_->attach(std::move(copy), answer, std::move(release));
  }
  co_return conn;
}

}  // namespace velid_transport_core
