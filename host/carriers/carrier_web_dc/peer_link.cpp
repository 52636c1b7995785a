#include "host/carriers/carrier_web_dc/peer_link.h"

#include <mutex>
#include <utility>

namespace tavric_host::carrier_web_dc {

namespace pcn = platform::webrtc::peer_connection;
namespace web = platform::webrtc;

// The connection keeps one state callback: the link's, which hands the
// transports over the first time it finds them, then tells the owner's watch
// and then the carrier.
struct PeerConnectionLink::Hooks {
  std::mutex mu;
  std::function<void(pcn::PeerConnectionState)> state;
  std::function<void(web::DtlsTransport&, web::sctp::SctpTransport&)> transports;
  bool handed = false;

  void try_hand(pcn::PeerConnection& pc) {
    std::function<void(web::DtlsTransport&, web::sctp::SctpTransport&)> cb;
    web::DtlsTransport* dtls = pc.dtls();
    web::sctp::SctpTransport* sctp = pc.sctp();
    {
      std::lock_guard lk(mu);
      if (handed || !transports || !dtls || !sctp) return;
      handed = true;
      cb = transports;
    }
    cb(*dtls, *sctp);
  }
};

PeerConnectionLink::PeerConnectionLink(std::shared_ptr<pcn::PeerConnection> pc, ConnectionWatches watches)
    : pc_(std::move(pc)), hooks_(std::make_shared<Hooks>()), pair_watch_(std::move(watches.selected_pair)) {
  std::weak_ptr<pcn::PeerConnection> weak = pc_;
  pc_->on_connection_state_change([hooks = hooks_, weak, watch = std::move(watches.state)](pcn::PeerConnectionState s) {
    if (auto pc = weak.lock()) hooks->try_hand(*pc);
    if (watch) watch(s);
    std::function<void(pcn::PeerConnectionState)> cb;
    {
      std::lock_guard lk(hooks->mu);
      cb = hooks->state;
    }
    if (cb) cb(s);
  });
  // Watched from the start; the carrier's callback joins it (on_selected_pair).
  if (pair_watch_) on_selected_pair(nullptr);
}

void PeerConnectionLink::on_data_channel(std::function<void(std::shared_ptr<web::datachannel::DataChannel>)> cb) {
  pc_->on_data_channel(std::move(cb));
}

void PeerConnectionLink::on_connection_state_change(std::function<void(pcn::PeerConnectionState)> cb) {
  std::lock_guard lk(hooks_->mu);
  hooks_->state = std::move(cb);
}

void PeerConnectionLink::on_transports(std::function<void(web::DtlsTransport&, web::sctp::SctpTransport&)> cb) {
  {
    std::lock_guard lk(hooks_->mu);
    hooks_->transports = std::move(cb);
  }
  hooks_->try_hand(*pc_);
}

void PeerConnectionLink::on_selected_pair(std::function<void(const std::string&)> cb) {
  pc_->ice()->on_selected_candidate_pair_change(
      [cb = std::move(cb), watch = pair_watch_](const web::CandidatePair& pair) {
        const std::string text = pair.to_string();
        if (watch) watch(text);
        if (cb) cb(text);
      });
}

void PeerConnectionLink::install_custody(const std::shared_ptr<custody::AccountingSlot>& slot) {
  pc_->set_transport_custody(
      {.dtls_control = custody::control_factory(slot), .sctp_packets = custody::packet_hook(slot)});
  PeerLink::install_custody(slot);
}

web::Result<void> PeerConnectionLink::observe_outages(std::uint16_t stream) {
  auto outages = pc_->outages();
  if (!outages) return web::fail(web::ErrorCode::closed, "no association to observe");
  return outages->observe(stream, true);
}

std::shared_ptr<platform::runtime::Notify> PeerConnectionLink::outage_notifier(std::uint16_t stream) const {
  auto outages = pc_->outages();
  return outages ? outages->notifier(stream) : nullptr;
}

std::optional<pcn::OutageHole> PeerConnectionLink::next_outage_hole(std::uint16_t stream) {
  auto outages = pc_->outages();
  if (!outages) return std::nullopt;
  return outages->poll(stream);
}

platform::runtime::Task<void> PeerConnectionLink::close() {
  auto pc = pc_;
  co_await pc->close();
}

}  // namespace tavric_host::carrier_web_dc
