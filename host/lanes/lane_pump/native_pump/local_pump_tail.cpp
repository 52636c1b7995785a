// The key-tail padding: a padding-only packet right after a key unit's last
// packet. A viewer that lost the key's last packets sees its later number
// and asks for them at once, instead of waiting for the next unit.
#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/original_writes.h"
#include "host/lanes/lane_pump/native_repair/native_wire.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {
namespace rtp = platform::webrtc::rtp;
constexpr std::string_view kTailTarget = "tavric_host::pump_b3::native_pump";
}  // namespace

platform::runtime::Task<void> LocalPump::key_tail(const video_au::BaseAu& unit, const rtp::Packet& last) {
  if (deps_.context.quiet_repair_on) co_return;
  if (!native_wire::native_key_tail_padding_on() && !native_wire::native_first_key_tail_sentinel_on()) co_return;
  if (deps_.packetization.codec != native_payload::NativeCodec::H264 || !unit.is_key() || !last.header.marker ||
      deps_.game_mode || !deps_.rtx || !deps_.rtx->get()) {
    co_return;
  }
  sync_probe();
  const auto& o = deps_.overhead;
  const std::uint64_t wire = native_wire::tail_wire_bytes(o.media_header + o.third + o.fourth);
  if (!release_mode()) co_await ingress_.during(pacer_.pace(wire, paced_rate()));
  if (deps_.admit.gate_admits && !deps_.admit.gate_admits()) co_return;
  const std::uint16_t seq = media_seq_->next_sequence_number();
  rtp::Packet pad = native_wire::tail_padding_packet(last, last.header.payload_type, seq);
  // Named before it is awaited: g++ 12 destroys a temporary argument twice.
  auto write = write_tail(pad, unit.fid, deps_.admit.gate_admits);
  const auto written = co_await std::move(write);
  if (!written) {
    // The number may have reached the wire: it stays spent (and the pad is
    // kept for a NACK of it).
    TAVRIC_WARN(kTailTarget, "native key-tail padding write failed", {"fid", std::uint64_t{unit.fid}},
                {"seq", std::uint64_t{seq}}, {"error", written.error()});
    co_return;
  }
  if (!*written) co_return;
  ++counters_.tail_pads;
  tail_written(pad, wire);
  sentinel_.arm_first_key(unit, pad);
  TAVRIC_DEBUG(kTailTarget, "native key-tail padding sent", {"fid", std::uint64_t{unit.fid}},
               {"seq", std::uint64_t{seq}}, {"wire", wire});
}

platform::runtime::Task<std::expected<bool, PumpError>> LocalPump::write_tail(const rtp::Packet& pad, std::uint32_t fid,
                                                                              std::function<bool()> check) {
  std::expected<bool, PumpError> written = true;
  if (release_mode()) {
    OriginalScope scope{.packet_class = kPaddingClass, .fid = fid, .key = true, .last = true};
    if (check) scope.write_check = std::make_shared<const std::function<bool()>>(std::move(check));
    auto receipt = co_await ingress_.during(deps_.release->write_original(std::move(scope), pad));
    if (!receipt) {
      written = std::unexpected(std::move(receipt.error()));
    } else if (auto* out = std::get_if<OriginalWritten>(&*receipt); out && out->lease) {
      // A pad is no repair's or template's parent: its lease goes back at once.
      auto retired = co_await out->lease->retire(false);
      out->lease.reset();
      written = retired ? std::expected<bool, PumpError>(true) : std::unexpected(std::move(retired.error()));
    } else {
      written = out != nullptr;
    }
  } else if (auto wrote = co_await ingress_.during(deps_.writer->write_packet(pad)); !wrote) {
    written = std::unexpected(std::move(wrote.error()));
  }
  // A pad that did not go out gives its number back. One whose number stays
  // spent (the write failed, perhaps after the wire, or a later number was
  // drawn meanwhile) is kept as a padding original: a viewer that NACKs the
  // number gets RTX padding, which fills its gap, where a number nothing
  // answers leaves its next frame waiting for a key.
  const bool refused = written && !*written;
  if (refused && media_seq_->give_back(pad.header.sequence_number)) co_return written;
  if ((refused || !written) && deps_.nacks) history_.insert_written(pad, rt::now());
  co_return written;
}

void LocalPump::tail_written(const rtp::Packet& pad, std::uint64_t wire) {
  counters_.wire_bytes += wire;
  if (deps_.nacks) history_.insert_written(pad, rt::now());
  if (const auto floor = floor_.floor(); floor && seq_before(pad.header.sequence_number, *floor)) {
    floor_.clear();
    if (deps_.nacks) deps_.nacks->set_floor(false, 0);
  }
  fill_.filler().depart(rt::now(), wire, "filler");
}

platform::runtime::Task<std::expected<void, PumpError>> LocalPump::tail_sentinel_turn() {
  using Ok = std::expected<void, PumpError>;
  auto taken = sentinel_.state().take();
  if (!taken) platform::runtime::panic("sentinel timer armed");
  native_wire::NativeTailSentinel s = std::move(*taken);
  std::function<bool()> wanted = sentinel_.wanted(s, ingress_.source_open_check());
  if (ingress_.closed() || !wanted()) co_return Ok{};
  sync_probe();
  const auto& o = deps_.overhead;
  const std::uint64_t wire = native_wire::tail_wire_bytes(o.media_header + o.third + o.fourth);
  if (!release_mode()) {
    co_await ingress_.during(pacer_.pace(wire, paced_rate()));
    if (ingress_.closed() || !wanted()) co_return Ok{};
  }
  const std::uint16_t seq = media_seq_->next_sequence_number();
  rtp::Packet pad = native_wire::tail_padding_packet(s.packet, s.packet.header.payload_type, seq);
  auto write = write_tail(pad, s.fid, std::move(wanted));
  const auto written = co_await std::move(write);
  if (!written) co_return std::unexpected("native first-key tail sentinel write failed: " + written.error());
  if (!*written) co_return Ok{};
  ++counters_.sentinel_pads;
  tail_written(pad, wire);
  const auto now = rt::now();
  TAVRIC_INFO(kTailTarget, "native tail sentinel written", {"src_gen", s.src_gen}, {"fid", std::uint64_t{s.fid}},
              {"seq", std::uint64_t{seq}}, {"wire", wire},
              {"due_lag_ms", std::chrono::duration<double, std::milli>(now - s.due).count()},
              {"remaining", std::uint64_t{s.remaining}});
  sentinel_.state().written(std::move(s), now);
  co_return Ok{};
}

}  // namespace tavric_host::lane_pump::native_pump
