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

// The stack's padding-only packet carries this many padding bytes.
constexpr std::size_t kFillerPadding = 255;
// Below this probe rate the filler is padding; above it RTX copies.
constexpr std::uint32_t kRtxFillerBps = 1'000'000;
// What a copy is assumed to carry before one is chosen.
constexpr std::uint64_t kRtxFillerPayload = 1202;
// Copies are taken from the newest retained originals only: a receiver
// holds a short reorder window (aiortc's is 100 numbers), and a copy from
// further back makes it throw its buffer away and show an old picture again.
constexpr std::size_t kFillerRecentOriginals = 63;

std::uint64_t rtx_overhead(const native_payload::PacketOverhead& o) {
  return (o.rtx_header != 0 ? o.rtx_header : o.media_header) + o.third + o.fourth;
}

bool same_stream(const native_rtp_feedback::RtxWriter& a, const native_rtp_feedback::RtxWriter& b) {
  return a.writer == b.writer && a.ssrc == b.ssrc && a.payload_type == b.payload_type && a.media_ssrc == b.media_ssrc;
}

// The retained original with a payload after `cursor` (oldest first) among
// the newest `kFillerRecentOriginals`, from the oldest of those when the
// cursor's original is gone, older or was never set; none past the newest.
// Tail pads carry nothing to copy.
const rtp::Packet* original_after(const std::deque<rtp::Packet>& kept, const std::optional<std::uint16_t>& cursor) {
  const auto recent = kept.size() > kFillerRecentOriginals
                          ? kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - kFillerRecentOriginals)
                          : kept.begin();
  auto from = recent;
  if (cursor) {
    const auto at =
        std::find_if(recent, kept.end(), [&](const rtp::Packet& p) { return p.header.sequence_number == *cursor; });
    if (at != kept.end()) from = std::next(at);
  }
  const auto next = std::find_if(from, kept.end(),
                                 [](const rtp::Packet& p) { return p.padding_size == 0 && !p.payload_view().empty(); });
  return next == kept.end() ? nullptr : &*next;
}

}  // namespace

std::uint64_t LocalPump::window_filler_bytes() const {
  return deps_.probe_filler_bytes ? deps_.probe_filler_bytes() : filler_.filler_bytes();
}

std::uint64_t LocalPump::next_filler_wire() const {
  const auto& w = filler_.window();
  const bool padding = !w || w->rate_bps < kRtxFillerBps;
  if (padding) return rtx_overhead(deps_.overhead) + kFillerPadding;
  const rtp::Packet* original = original_after(history_.packets(), filler_cursor_);
  const std::uint64_t payload = original ? original->payload_view().size() : kRtxFillerPayload;
  return rtx_overhead(deps_.overhead) + payload + 2;
}

std::optional<rt::Instant> LocalPump::filler_due() const {
  const auto& w = filler_.window();
  const rt::Instant now = rt::now();
  if (!w || now >= w->end || release_mode() || !deps_.rtx || !deps_.rtx->get()) return std::nullopt;
  // RTX copies need an original not copied yet.
  if (w->rate_bps >= kRtxFillerBps && !original_after(history_.packets(), filler_cursor_)) return std::nullopt;
  return filler_.due(window_filler_bytes(), next_filler_wire(), deps_.probe_capped && !deps_.game_mode);
}

platform::runtime::Task<std::expected<void, PumpError>> LocalPump::probe_filler_turn() {
  using Ok = std::expected<void, PumpError>;
  const auto window = filler_.window();
  const auto stream = deps_.rtx ? deps_.rtx->get() : std::nullopt;
  if (!window || !stream || !stream->writer) co_return Ok{};
  const bool padding = window->rate_bps < kRtxFillerBps;
  rtp::Packet packet;
  std::uint64_t wire = 0;
  const rtp::Packet* original = nullptr;
  if (padding) {
    rtp::Header header{.payload_type = stream->payload_type, .ssrc = stream->ssrc};
    if (!history_.packets().empty()) header.timestamp = history_.packets().back().header.timestamp;
    auto pad = rtp::padding_only(std::move(header), kFillerPadding);
    if (!pad) co_return std::unexpected("native RTP probe filler write failed: " + pad.error().message);
    packet = std::move(*pad);
    wire = rtx_overhead(deps_.overhead) + kFillerPadding;
  } else {
    original = original_after(history_.packets(), filler_cursor_);
    if (!original) co_return Ok{};
    packet = native_wire::rtx_repair_packet(*original, {.ssrc = stream->ssrc, .payload_type = stream->payload_type}, 0);
    packet.header.marker = false;
    wire = rtx_overhead(deps_.overhead) + original->payload_view().size() + 2;
  }
  const bool capped = deps_.probe_capped && !deps_.game_mode;
  if (auto due = filler_.due(window_filler_bytes(), wire, capped); !due || *due > rt::now()) co_return Ok{};
  if (original) filler_cursor_ = original->header.sequence_number;
  co_await ingress_.during(pacer_.pace(wire, paced_rate()));
  const auto now_stream = deps_.rtx->get();
  const bool repair_pending = !repair_->pending().empty() || (deps_.nacks && deps_.nacks->has_pending());
  const bool admitted = filler_.admitted({.record = deps_.probe_record ? deps_.probe_record() : std::nullopt,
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
  packet.header.sequence_number = native_wire::next_rtx_seq(*deps_.rtx_counter, filler_rtx_last_);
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
  filler_.filler_written(wire, padding);
  filler_.depart(rt::now(), wire, "filler");
  ++counters_.filler_packets;
  counters_.filler_bytes += wire;
  counters_.wire_bytes += wire;
  co_return Ok{};
}

}  // namespace tavric_host::lane_pump::native_pump
