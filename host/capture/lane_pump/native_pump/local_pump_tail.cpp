// The key-tail padding: a padding-only packet right after a key unit's last
// packet. A viewer that lost the key's last packets sees its later number
// and asks for them at once, instead of waiting for the next unit.
#include "host/capture/lane_pump/native_pump/local_pump.h"
#include "host/capture/lane_pump/native_pump/original_writes.h"
#include "host/capture/lane_pump/native_repair/native_wire.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {
namespace rtp = platform::webrtc::rtp;
constexpr std::string_view kTailTarget = "tavric_host::pump_b3::native_pump";
}  // namespace

platform::runtime::Task<void> LocalPump::key_tail(const video_au::BaseAu& unit, const rtp::Packet& last) {
  if (!native_wire::native_key_tail_padding_on() && !native_wire::native_first_key_tail_sentinel_on()) co_return;
  if (deps_.packetization.codec != native_payload::NativeCodec::H264 || !unit.is_key() || !last.header.marker ||
      deps_.game_mode || !deps_.rtx || !deps_.rtx->get()) {
    co_return;
  }
  sync_probe();
  const auto& o = deps_.overhead;
  const std::uint64_t wire = native_wire::tail_wire_bytes(o.media_header + o.third + o.fourth);
  const bool released = release_mode();
  if (!released) co_await ingress_.during(pacer_.pace(wire, paced_rate()));
  if (deps_.admit.gate_admits && !deps_.admit.gate_admits()) co_return;
  const std::uint16_t seq = media_seq_->next_sequence_number();
  rtp::Packet pad = native_wire::tail_padding_packet(last, last.header.payload_type, seq);
  std::expected<bool, PumpError> written = true;
  if (released) {
    OriginalScope scope{.packet_class = kPaddingClass, .fid = unit.fid, .key = true, .last = true};
    if (deps_.admit.gate_admits) {
      scope.write_check = std::make_shared<const std::function<bool()>>(deps_.admit.gate_admits);
    }
    auto receipt = co_await ingress_.during(deps_.release->write_original(std::move(scope), pad));
    if (!receipt) {
      written = std::unexpected(std::move(receipt.error()));
    } else {
      written = std::holds_alternative<OriginalWritten>(*receipt);
    }
  } else if (auto wrote = co_await ingress_.during(deps_.writer->write_packet(pad)); !wrote) {
    written = std::unexpected(std::move(wrote.error()));
  }
  if (!written) {
    // The number may have reached the wire: it stays spent.
    TAVRIC_WARN(kTailTarget, "native key-tail padding write failed", {"fid", std::uint64_t{unit.fid}},
                {"seq", std::uint64_t{seq}}, {"error", written.error()});
    co_return;
  }
  if (!*written) {
    (void)media_seq_->give_back(seq);
    co_return;
  }
  ++counters_.tail_pads;
  counters_.wire_bytes += wire;
  if (deps_.nacks) history_.insert_written(pad, rt::now());
  if (const auto floor = floor_.floor(); floor && seq_before(seq, *floor)) {
    floor_.clear();
    if (deps_.nacks) deps_.nacks->set_floor(false, 0);
  }
  filler_.depart(rt::now(), wire, "filler");
  TAVRIC_DEBUG(kTailTarget, "native key-tail padding sent", {"fid", std::uint64_t{unit.fid}},
               {"seq", std::uint64_t{seq}}, {"wire", wire});
}

}  // namespace tavric_host::lane_pump::native_pump
