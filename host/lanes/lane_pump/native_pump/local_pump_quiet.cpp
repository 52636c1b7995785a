// Quiet repair in the pump: after each unit its episode is begun or moved
// on, every turn it is polled, and a due ticket is checked again and written
// as an RTX copy while the episode still has authority.
#include <algorithm>
#include <utility>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/original_writes.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

namespace rtp = platform::webrtc::rtp;
namespace quiet = native_quiet_pump;

// The key recovery of a pump given none: its own key request, with no
// attempt of its own to wait for.
class PumpKeyRecovery final : public quiet::KeyRecovery {
 public:
  explicit PumpKeyRecovery(std::function<bool()> request) : request_(std::move(request)) {}
  bool attempt() const override { return false; }
  std::optional<quiet::Anchor> presented_anchor() const override { return std::nullopt; }
  bool request_observed(std::uint8_t) override { return request_ && request_(); }

 private:
  std::function<bool()> request_;
};

}  // namespace

rt::Task<void> LocalPump::finish_tail(const video_au::BaseAu& unit, const rtp::Packet& last) {
  co_await key_tail(unit, last);
  sentinel_.arm_idle(unit, last);
  // The ledger has the unit before its episode begins: the episode's anchor
  // is the ledger's.
  if (presentation_) (void)(*presentation_)->sent_au(unit.src_gen, unit.fid, record_.au().rtp_ts, rt::now());
  if (deps_.context.quiet_repair_on) quiet_.begin(history_, quiet_ports(), last, unit.src_gen, unit.fid, rt::now());
}

quiet::Ports LocalPump::quiet_ports() {
  if (!deps_.key_recovery && !own_recovery_) {
    own_recovery_ = std::make_shared<PumpKeyRecovery>([this] {
      ++counters_.key_requests;
      return deps_.request_keyframe && deps_.request_keyframe(KeyReason::NativeLag);
    });
  }
  return {
      .presentation = deps_.presentation_view,
      .primary = deps_.primary,
      .chain_source = deps_.chain_source,
      .chain_src_gen = deps_.chain_src_gen,
      .gate_observes_recovery = deps_.gate_observes_recovery,
      .recovery = deps_.key_recovery ? deps_.key_recovery : own_recovery_,
      .rtx_writer = [this]() -> std::optional<quiet::RtxView> {
        auto b = repair_->rtx_binding();
        if (!b) return std::nullopt;
        return quiet::RtxView{.rtx = std::move(*b), .writer_key = repair_->writer_key()};
      },
      .rtt = [this] { return repair_->repair_rtt(rt::now()); },
      .rtx_wire = [this](std::size_t payload) { return repair_->overhead().rtx_wire(payload); },
  };
}

quiet::Poll LocalPump::quiet_poll() {
  if (!deps_.context.quiet_repair_on) return {};
  const quiet::PollInput in{.floor = floor_.floor(),
                            .allowed = !ingress_.closed() && (*ingress_.source_open_check())(),
                            .eligible = repair_->eligible()};
  return quiet_.poll_at(history_, quiet_ports(), in, rt::now());
}

rt::Task<std::expected<void, PumpError>> LocalPump::quiet_turn(const native_quiet_repair::QuietTicket& ticket) {
  using Ok = std::expected<void, PumpError>;
  const auto open = ingress_.source_open_check();
  const auto authority = quiet_.authority(
      quiet_ports(), [open] { return (*open)(); }, ticket);
  const auto& gate = deps_.admit.gate_admits;
  const auto floor = floor_.floor();
  const bool may = release_mode() && repair_->eligible() && ingress_.queued_entries() == 0 && !ingress_.closed() &&
                   (*open)() && (*authority)() && (!gate || gate()) && (!floor || !seq_before(ticket.tag.osn, *floor));
  std::size_t wire = 0;
  if (may) {
    std::function<bool()> still = [authority, gate] { return (*authority)() && (!gate || gate()); };
    auto serving = repair_->serve_quiet(ticket, std::move(still), state_.quiet_copy_sent);
    auto wrote = co_await std::move(serving);
    if (!wrote) co_return std::unexpected("native quiet repair write failed: " + wrote.error());
    wire = *wrote;
  }
  if (wire == 0) {
    quiet_hold_until_ = rt::now() + kQuietSkipHold;
    co_return Ok{};
  }
  ++counters_.quiet_repairs;
  co_return Ok{};
}

}  // namespace tavric_host::lane_pump::native_pump
