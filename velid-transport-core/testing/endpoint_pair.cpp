#include "velid-transport-core/testing/endpoint_pair.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace velid_transport_core::testing {
namespace {

using platform::runtime::Task;

std::shared_ptr<platform::p2p::Endpoint> bind_local(const platform::p2p::TransportConfig& config) {
  platform::p2p::Builder b;
  b.secret_key(platform::p2p::SecretKey::generate().value())
      .alpns({std::string(kRpcAlpn)})
      .bind_addr_v4("127.0.0.1:0")
      .transport_config(config);
  auto ep = b.bind();
  if (!ep) std::abort();
  return *ep;
}

}  // namespace

Task<EndpointPair> EndpointPair::start(platform::p2p::TransportConfig config) {
  EndpointPair p;
  p.a = bind_local(config);
  p.b = bind_local(config);
  (void)p.a->add_address(p.b->id(), "127.0.0.1:" + std::to_string(p.b->local_port()));
  auto accepting =
      platform::runtime::spawn([](std::shared_ptr<platform::p2p::Endpoint> b) -> Task<platform::p2p::Connection> {
        auto c = co_await b->accept();
        if (!c) std::abort();
        co_return *c;
      }(p.b));
  auto dialled = co_await p.a->connect(p.b->id(), std::string(kRpcAlpn));
  if (!dialled) std::abort();
  p.a_conn = *dialled;
  auto accepted = co_await accepting;
  if (!accepted) std::abort();
  p.b_conn = *accepted;
  co_return p;
}

Task<StreamPair> EndpointPair::stream() const {
  auto opened = co_await a_conn.open_bi();
  if (!opened) std::abort();
  if (!co_await opened->send.write_all(std::string_view("*"))) std::abort();
  auto accepted = co_await b_conn.accept_bi();
  if (!accepted) std::abort();
  auto marker = co_await accepted->recv.read_chunk(1);
  if (!marker || !*marker || **marker != "*") std::abort();
  co_return StreamPair{opened->send, opened->recv, accepted->send, accepted->recv};
}

}  // namespace velid_transport_core::testing
