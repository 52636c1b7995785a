#include "velid-transport-core/tunnel/tcp_tunnel.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace velid_transport_core::tunnel {
namespace {

using platform::runtime::Task;

constexpr const char* kSpliceLog = "velid_transport_core::tunnel";

}  // namespace

Task<Result<void>> pump_reader_to_send(TcpStream tcp, CoreSendStream send, StopReceiver stop) {
  auto buf = std::make_shared<Bytes>(kPumpChunk, 0);
  bool watching = true;
  // The read runs as a task of its own so that the stop signal's branch
  // winning a round never abandons a read in flight; it is aborted only when
  // this pump gives up.
  std::optional<platform::runtime::JoinHandle<Result<std::size_t>>> reading;
  for (;;) {
    if (!reading) reading.emplace(platform::runtime::spawn(tcp.read(buf)));
    auto ev = co_await platform::runtime::select_random(platform::runtime::when(watching, stop), *reading);
    if (ev.index() == 0) {
      if (std::get<0>(ev)) {  // the other direction failed: give up this side too
        reading->abort();
        (void)co_await send.reset(kTunnelAbandoned);
        co_return Result<void>{};
      }
      watching = false;  // the other direction ended cleanly: carry on
      continue;
    }
    auto joined = std::move(std::get<1>(ev));
    reading.reset();
    Result<std::size_t> read = joined ? std::move(*joined) : fail("the read task ended");
    if (!read) {
      const std::string text =
          fmt::format("tunnel splice: upstream read failed, resetting stream: {}", read.error().message());
      TAVRIC_DEBUG(kSpliceLog, text);
      (void)co_await send.reset(kTunnelAbandoned);
      co_return Result<void>{};
    }
    if (*read == 0) {
      (void)co_await send.finish();
      co_return Result<void>{};
    }
    if (!co_await send.write_all(Bytes(buf->begin(), buf->begin() + static_cast<long>(*read)))) {
      (void)co_await send.finish();
      co_return Result<void>{};
    }
  }
}

Task<Result<void>> pump_recv_to_writer(CoreRecvStream recv, TcpStream tcp, StopSender stop) {
  for (;;) {
    auto chunk = co_await recv.read_chunk(kPumpChunk);
    if (!chunk) {
      const std::string text =
          fmt::format("tunnel splice: QUIC receive failed, resetting upstream: {}", chunk.error().message());
      TAVRIC_DEBUG(kSpliceLog, text);
      (void)tcp.set_linger_zero();  // closing now resets the target's connection
      tcp = TcpStream{};            // the write half goes without a shutdown
      (void)stop.send(true);
      co_return Result<void>{};
    }
    if (!*chunk || (*chunk)->empty()) {
      (void)tcp.shutdown_send();
      co_return Result<void>{};  // the stop sender goes unsent: the other direction runs on
    }
    if (!co_await tcp.write_all(std::move(**chunk))) {
      (void)tcp.shutdown_send();
      co_return Result<void>{};
    }
  }
}

Task<Result<void>> splice_tcp_stream(TcpStream tcp, CoreSendStream send, CoreRecvStream recv) {
  (void)tcp.set_nodelay();
  auto [stop_tx, stop_rx] = platform::runtime::oneshot::channel<bool>();
  auto to_tcp = platform::runtime::spawn(pump_recv_to_writer(std::move(recv), tcp, std::move(stop_tx)));
  auto to_quic = platform::runtime::spawn(pump_reader_to_send(tcp, std::move(send), std::move(stop_rx)));
  tcp = TcpStream{};  // the pumps hold the connection now
  (void)co_await std::move(to_tcp);
  (void)co_await std::move(to_quic);
  co_return Result<void>{};
}

Task<Result<void>> splice_with_failover(std::vector<SocketAddr> targets, CoreSendStream send, CoreRecvStream recv) {
  for (const SocketAddr& target : targets) {
    auto tcp = co_await TcpStream::connect(target);
    if (!tcp) {
      const std::string text =
          fmt::format("tunnel splice: connect to {} failed: {}", target.to_string(), tcp.error().message());
      TAVRIC_DEBUG(kSpliceLog, text);
      continue;
    }
    co_return co_await splice_tcp_stream(std::move(*tcp), std::move(send), std::move(recv));
  }
  TAVRIC_DEBUG(kSpliceLog, "tunnel splice: no reachable targets");
  co_return Result<void>{};
}

Task<Result<void>> handle_tunnel_redeem(std::shared_ptr<TunnelRegistry> registry, std::vector<std::uint8_t> body,
                                        CoreSendStream send, CoreRecvStream recv) {
  TunnelTicket ticket{};
  if (body.size() != ticket.size()) {
    co_return fail(fmt::format("tunnel handshake: expected 32-byte ticket, got {}", body.size()));
  }
  std::copy(body.begin(), body.end(), ticket.begin());
  auto targets = registry->redeem(ticket);
  if (!targets) co_return fail("tunnel handshake: ticket unknown or expired");
  co_return co_await splice_with_failover(std::move(*targets), std::move(send), std::move(recv));
}

}  // namespace velid_transport_core::tunnel
