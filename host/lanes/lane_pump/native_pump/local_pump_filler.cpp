// The probe filler's write turn: while the session's rate controller probes
// a locally paced session, filler on the RTX stream brings the probe window
// up to the probe rate.
#include <algorithm>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_repair/native_wire.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {
namespace rtp = platform::webrtc::rtp;

bool same_stream(const native_rtp_feedback::RtxWriter& a, const native_rtp_feedback::RtxWriter& b) {
  return a.writer == b.writer && a.ssrc == b.ssrc && a.payload_type == b.payload_type && a.media_ssrc == b.media_ssrc;
}

}  // namespace

std::uint64_t LocalPump::window_filler_bytes() const {
  return deps_.probe_filler_bytes ? deps_.probe_filler_bytes() : fill_.filler().filler_bytes();
}

std::optional<rt::Instant> LocalPump::filler_due() const {
  const auto& w = fill_.filler().window();
  const rt::Instant now = rt::now();
  if (!w || now >= w->end || release_mode() || !deps_.rtx || !deps_.rtx->get()) return std::nullopt;
  // RTX copies need an original not copied yet.
  if (w->rate_bps >= ProbeFill::kRtxFillerBps && !fill_.next_original(history_.packets())) return std::nullopt;
  return fill_.filler().due(window_filler_bytes(), fill_.next_wire(history_.packets()),
                            deps_.probe_capped && !deps_.game_mode);
}

platform::runtime::Task<std::expected<void, PumpError>> LocalPump::probe_filler_turn() {
  using Ok = std::expected<void, PumpError>;
  auto& filler = fill_.filler();
  const auto window = filler.window();
  const auto stream = deps_.rtx ? deps_.rtx->get() : std::nullopt;
  if (!window || !stream || !stream->writer) co_return Ok{};
  const bool padding = window->rate_bps < ProbeFill::kRtxFillerBps;
  rtp::Packet packet;
  std::uint64_t wire = 0;
  const rtp::Packet* original = nullptr;
  if (padding) {
    rtp::Header header{.payload_type = stream->payload_type, .ssrc = stream->ssrc};
    if (!history_.packets().empty()) header.timestamp = history_.packets().back().header.timestamp;
    auto pad = rtp::padding_only(std::move(header), ProbeFill::kPadding);
    if (!pad) co_return std::unexpected("native RTP probe filler write failed: " + pad.error().message);
    packet = std::move(*pad);
    wire = fill_.padding_wire();
  } else {
    original = fill_.next_original(history_.packets());
    if (!original) co_return Ok{};
    packet = native_wire::rtx_repair_packet(*original, {.ssrc = stream->ssrc, .payload_type = stream->payload_type}, 0);
    packet.header.marker = false;
    wire = fill_.copy_wire(*original);
  }
  const bool capped = deps_.probe_capped && !deps_.game_mode;
  if (auto due = filler.due(window_filler_bytes(), wire, capped); !due || *due > rt::now()) co_return Ok{};
  if (original) fill_.copied(*original);
  co_await ingress_.during(pacer_.pace(wire, paced_rate()));
  const auto now_stream = deps_.rtx->get();
  const bool repair_pending = !repair_->pending().empty() || (deps_.nacks && deps_.nacks->has_pending());
  const bool admitted = filler.admitted({.record = deps_.probe_record ? deps_.probe_record() : std::nullopt,
                                         .filler_bytes = window_filler_bytes(),
                                         .packet_bytes = wire,
                                         .capped = capped,
                                         .repair_pending = repair_pending,
                                         .rtx_matches = now_stream && same_stream(*now_stream, *stream)},
                                        rt::now());
  if (!admitted) {
    ++counters_.filler_refused;
    co_return Ok{};
  }
  // Under the session's wire turn, as the pump's repairs: the controller
  // writes its own padding and probes from its task.
  native_repair_service::WireTurn turn;
  if (deps_.wire_turn) {
    auto taken = co_await deps_.wire_turn();
    if (!taken) co_return std::unexpected("native RTP probe filler write failed: " + taken.error());
    turn = std::move(*taken);
  }
  // Numbered only once it goes, so a refused packet leaves no gap.
  packet.header.sequence_number = fill_.next_rtx_seq(*deps_.rtx_counter);
  if (deps_.send_book) {
    auto locked = deps_.send_book->lock();
    locked.book.write.filler = true;
    locked.book.write.filler_cost_probe = window->id;
  }
  auto wrote = co_await ingress_.during(stream->writer->write(std::move(packet)));
  if (deps_.send_book) {
    auto locked = deps_.send_book->lock();
    locked.book.write.filler = false;
    locked.book.write.filler_cost_probe = 0;
  }
  if (!wrote) co_return std::unexpected("native RTP probe filler write failed: " + wrote.error().message);
  filler.filler_written(wire, padding);
  filler.depart(rt::now(), wire, "filler");
  ++counters_.filler_packets;
  counters_.filler_bytes += wire;
  counters_.wire_bytes += wire;
  co_return Ok{};
}

}  // namespace tavric_host::lane_pump::native_pump
