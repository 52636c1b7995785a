#include "velid-transport-core/connection/core_connection.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/tunnel/http_relay.h"
#include "velid-transport-core/tunnel/tcp_tunnel.h"

namespace velid_transport_core {
namespace {

using platform::runtime::Task;

constexpr const char* kConnLog = "velid_transport_core";
constexpr std::uint8_t kTcpTunnel = 0;
constexpr std::uint8_t kHttpRelay = 1;

// Opens a new stream on the connection; the pool's deadline bounds it.
pool::Factory<StreamPair> opener(const platform::p2p::Connection& conn) {
  return [conn]() -> Task<Result<StreamPair>> {
    return [](platform::p2p::Connection conn) -> Task<Result<StreamPair>> {
      auto bi = co_await conn.open_bi();
      if (!bi) co_return std::unexpected(Error::from(bi.error()));
      co_return StreamPair{CoreSendStream(bi->send), CoreRecvStream(bi->recv)};
    }(conn);
  };
}

Task<void> run_tunnel_redeem(std::shared_ptr<tunnel::TunnelRegistry> registry, std::vector<std::uint8_t> body,
                             CoreSendStream send, CoreRecvStream recv) {
  auto r =
      co_await tunnel::handle_tunnel_redeem(std::move(registry), std::move(body), std::move(send), std::move(recv));
  if (!r) {
    const std::string text = fmt::format("tunnel redeem error: {}", r.error().message());
    TAVRIC_DEBUG(kConnLog, text);
  }
}

Task<void> run_http_relay(CoreConnection conn, std::vector<std::uint8_t> body, CoreSendStream send,
                          CoreRecvStream recv) {
  auto r = co_await tunnel::handle_http_relay(conn, conn.remote_id(), std::move(body), std::move(send), std::move(recv),
                                              conn.local_targets(), conn.admission());
  if (!r) {
    const std::string text = fmt::format("http-relay error: {}", r.error().message());
    TAVRIC_DEBUG(kConnLog, text);
  }
}

// Streams the loop keeps to itself (dropped, or handed to a tunnel task)
// can come faster than it takes them, each accept and first read then
// completing at once: the loop gives other tasks a turn before the next
// one, so a flood neither holds the worker nor nests resumptions (which
// unoptimised builds stack) without end.
Task<Result<StreamPair>> accept_on(CoreConnection conn) {
  for (bool again = false;; again = true) {
    if (again) co_await platform::runtime::yield_now();
    auto bi = co_await conn.p2p().accept_bi();
    if (!bi) co_return std::unexpected(Error::from(bi.error()));
    CoreSendStream send(bi->send);
    CoreRecvStream recv(bi->recv);
    auto first = co_await recv.read_one_frame_capped(framing::kOpeningFrameCap);
    if (!first) {
      const std::string text =
          fmt::format("accept_velid_bi: first-frame read error, dropping stream: {}", first.error().message());
      TAVRIC_DEBUG(kConnLog, text);
      continue;
    }
    if ((first->flags & framing::FLAG_TUNNEL) == 0) {
      // A first frame that no writer could have produced (an empty payload
      // without TRAILER, CANCEL or END_STREAM) ends the acceptance: the
      // connection loop stops serving this peer's connection.
      auto again = framing::encode_frame(first->payload, first->flags);
      if (!again) co_return std::unexpected(again.error());
      co_await recv.prepend(std::move(*again));
      co_return StreamPair{send, recv};
    }
    const Bytes& payload = first->payload;
    const std::optional<std::uint8_t> subtype =
        payload.empty() ? std::nullopt : std::optional<std::uint8_t>(payload.front());
    std::vector<std::uint8_t> body(payload.begin() + (payload.empty() ? 0 : 1), payload.end());
    if (subtype == kTcpTunnel) {
      platform::runtime::spawn(run_tunnel_redeem(conn.tunnels(), std::move(body), send, recv)).detach();
    } else if (subtype == kHttpRelay) {
      platform::runtime::spawn(run_http_relay(conn, std::move(body), send, recv)).detach();
    } else {
      const std::string shown = subtype ? fmt::format("Some({})", *subtype) : std::string("None");
      const std::string text = fmt::format("unknown FLAG_TUNNEL subtype {}, dropping stream", shown);
      TAVRIC_DEBUG(kConnLog, text);
    }
  }
}

}  // namespace

CoreConnection::CoreConnection(platform::p2p::Connection conn) : CoreConnection(std::move(conn), pool::PoolConfig{}) {}

CoreConnection::CoreConnection(platform::p2p::Connection conn, pool::PoolConfig config)
    : conn_(std::move(conn)),
      reverse_attached_(std::make_shared<std::atomic<bool>>(false)),
      pool_(std::make_shared<CorePool>(config, opener(conn_))),
      tunnels_(std::make_shared<tunnel::TunnelRegistry>()),
      local_targets_(std::make_shared<tunnel::LocalTargetRegistry>()),
      admission_(std::make_shared<tunnel::AdmissionState>()),
      shared_counter_(std::make_shared<std::atomic<std::uint32_t>>(0)),
      shared_ids_(std::make_shared<std::pair<std::mutex, std::set<std::uint32_t>>>()) {}

CoreConnection CoreConnection::with_pool_config(platform::p2p::Connection conn, pool::PoolConfig config) {
  return CoreConnection(std::move(conn), config);
}

CoreConnection CoreConnection::with_hlc(std::shared_ptr<hlc::Hlc> hlc) && {
  hlc_ = std::move(hlc);
  return std::move(*this);
}

void CoreConnection::set_local_targets(std::shared_ptr<tunnel::LocalTargetRegistry> targets) {
  local_targets_ = std::move(targets);
}

void CoreConnection::set_reverse_admission(std::shared_ptr<const ReverseAdmission> admission) {
  reverse_admission_ = std::move(admission);
}

std::pair<CoreConnection, platform::runtime::oneshot::Receiver<std::monostate>> CoreConnection::hold_for_dialer() {
  auto [tx, rx] = platform::runtime::oneshot::channel<std::monostate>();
  CoreConnection copy = *this;  // with this handle's hold as it was
  dialer_hold_ = std::make_shared<DialerHold>(DialerHold{std::move(tx)});
  return {std::move(copy), std::move(rx)};
}

bool CoreConnection::reverse_call_admitted() const {
  if (reverse_admission_ && *reverse_admission_ && !(*reverse_admission_)(*this)) return false;
  return !close_info().has_value();
}

Result<void> CoreConnection::close(std::uint64_t code, std::vector<std::uint8_t> reason) const {
  const std::string text(reason.begin(), reason.end());
  if (auto r = conn_.close(code, text); !r) return std::unexpected(Error::from(r.error()));
  return {};
}

std::optional<CoreClosedInfo> CoreConnection::close_info() const {
  auto reason = conn_.close_reason();
  if (!reason) return std::nullopt;
  return closed_info(*reason);
}

double CoreConnection::rtt_ms() const { return conn_.rtt_ms(); }

std::string CoreConnection::remote_id() const { return conn_.remote_id().to_string(); }

std::vector<std::uint8_t> CoreConnection::session_pool_key(std::uint32_t session_id) {
  return {static_cast<std::uint8_t>(session_id), static_cast<std::uint8_t>(session_id >> 8),
          static_cast<std::uint8_t>(session_id >> 16), static_cast<std::uint8_t>(session_id >> 24)};
}

Task<Result<StreamPair>> CoreConnection::accept_velid_bi() const { return accept_on(*this); }

}  // namespace velid_transport_core
