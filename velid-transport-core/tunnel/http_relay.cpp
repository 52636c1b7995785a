#include "velid-transport-core/tunnel/http_relay.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "velid-transport-core/tunnel/open_frame.h"

namespace velid_transport_core::tunnel {
namespace {

using platform::runtime::Task;

constexpr const char* kRelayLog = "velid_transport_core::tunnel";

// Lowers the service's count when the stream's time in `accept` ends, also
// when the task is dropped meanwhile.
struct ActiveStream {
  std::shared_ptr<ServiceSlot> slot;
  ~ActiveStream() { slot->active.fetch_sub(1); }
};

// Authorises the peer once per slot; the result is the refusal code, or 0.
Task<std::uint32_t> admit(const OpenFrame& open, const std::string& peer, LocalTunnelAcceptor& acceptor,
                          ServiceSlot& slot, std::uint32_t max_per_service) {
  if (!slot.authorized.load(std::memory_order_acquire)) {
    auto turn = co_await slot.gate.lock();
    if (!slot.authorized.load(std::memory_order_acquire)) {
      PeerContext context{peer, open.metadata};
      auto asking = acceptor.authorize(std::move(context));
      auto ok = co_await std::move(asking);
      if (!ok) {
        const std::string text =
            fmt::format("http-relay: authorize denied for '{}': {}", open.service_id, ok.error().message());
        TAVRIC_DEBUG(kRelayLog, text);
        co_return kRelayDenied;
      }
      slot.authorized.store(true, std::memory_order_release);
    }
  }
  std::uint32_t active = slot.active.load();
  for (;;) {
    if (active >= max_per_service) {
      const std::string text = fmt::format("http-relay: per-service stream cap {} reached for '{}', refusing",
                                           max_per_service, open.service_id);
      TAVRIC_DEBUG(kRelayLog, text);
      co_return kRelayStreamCap;
    }
    if (slot.active.compare_exchange_weak(active, active + 1)) co_return 0;
  }
}

}  // namespace

Task<void> refuse_relay_stream(CoreSendStream send, CoreRecvStream recv, std::uint32_t code) {
  (void)recv.stop(code);
  (void)co_await send.reset(code);
}

Task<Result<void>> handle_http_relay(const CoreConnection& conn, std::string peer, std::vector<std::uint8_t> body,
                                     CoreSendStream send, CoreRecvStream recv,
                                     std::shared_ptr<LocalTargetRegistry> targets,
                                     std::shared_ptr<AdmissionState> admission) {
  auto open = parse_open_frame(body);
  if (!open) co_return std::unexpected(open.error());
  auto acceptor = targets->get(open->service_id);
  if (!acceptor) {
    const std::string text = fmt::format("http-relay: unknown service '{}', refusing stream", open->service_id);
    TAVRIC_DEBUG(kRelayLog, text);
    co_await refuse_relay_stream(std::move(send), std::move(recv), kRelayUnknownService);
    co_return Result<void>{};
  }
  auto slot = admission->slot(open->service_id);
  if (const std::uint32_t refused = co_await admit(*open, peer, *acceptor, *slot, admission->max_per_service())) {
    co_await refuse_relay_stream(std::move(send), std::move(recv), refused);
    co_return Result<void>{};
  }
  ActiveStream counted{slot};
  co_await acceptor->accept(conn, std::move(send), std::move(recv));
  co_return Result<void>{};
}

}  // namespace velid_transport_core::tunnel
