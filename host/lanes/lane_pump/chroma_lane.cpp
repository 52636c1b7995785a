#include "host/lanes/lane_pump/chroma_lane.h"
#include "host/lanes/lane_pump/chroma_lane_run.h"

#include <limits>

#include "host/media/wire/lane_frame.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"

namespace tavric_host::lane_pump::chroma_lane::internal {

namespace rt = platform::runtime;

rt::Task<void> planned_deadline(rt::Instant deadline, std::shared_ptr<MediaWritePause> pause,
                                std::shared_ptr<const std::function<bool()>> still_wanted, bool asked) {
  // How often a write in progress asks whether its unit is still wanted.
  constexpr std::chrono::milliseconds kWantedPoll{100};
  for (;;) {
    if (!asked && still_wanted && *still_wanted && !(*still_wanted)()) co_return;
    asked = false;
    const rt::Instant now = rt::now();
    rt::Instant effective = deadline;
    if (pause) effective = bounded_deadline(deadline, pause->paused_for(now));
    if (now >= effective) co_return;
    co_await rt::sleep_until(still_wanted ? std::min(effective, bounded_deadline(now, kWantedPoll)) : effective);
  }
}

void log_direct_timeout(std::string_view what, bool flush) {
  if (flush) {
    TAVRIC_WARN(dc_pump::kDcPumpTarget, "B3 stream flush TIMED OUT (wedged) — ending pump", {"what", what});
  } else {
    TAVRIC_WARN(dc_pump::kDcPumpTarget, "B3 stream write TIMED OUT (wedged) — ending pump", {"what", what});
  }
}

void log_direct_failure(std::string_view what, bool flush, const std::string& error) {
  if (flush) {
    TAVRIC_WARN(dc_pump::kDcPumpTarget, "B3 stream flush FAILED — ending pump", {"what", what}, {"error", error});
  } else {
    TAVRIC_INFO(dc_pump::kDcPumpTarget, "B3 stream write failed — ending pump", {"what", what}, {"error", error});
  }
}

rt::Duration chroma_unit_cap(std::uint8_t kind, rt::Duration write_timeout) {
  const rt::Duration cap =
      kind == wire::KIND_KEY ? rt::Duration(std::chrono::seconds(15)) : rt::Duration(std::chrono::seconds(1));
  return std::min(write_timeout, cap);
}

rt::Duration chroma_unit_cap(std::uint8_t kind) { return chroma_unit_cap(kind, dc_pump::stream_write_timeout()); }

bool chroma_codec_current(const OfferSources& sources, std::uint32_t sid, std::uint32_t width, std::uint32_t height,
                          const std::string& codec, std::uint64_t init_token) {
  if (!codec.starts_with("avc1") && !hevc_media_allowed(sources, sid, width, height, codec)) return false;
  const auto offer = sources.offers ? sources.offers->offer(sid, width, height) : std::nullopt;
  return (offer ? offer->token : 0) == init_token;
}

std::optional<wire::ChromaHevcOffer> hevc_offer(const OfferSources& sources, std::uint32_t sid, std::uint32_t width,
                                                std::uint32_t height) {
  if (!sources.offers) return std::nullopt;
  auto offer = sources.offers->offer(sid, width, height);
  if (!offer) return std::nullopt;
  return wire::ChromaHevcOffer{std::move(offer->codec), offer->token};
}

std::optional<HevcOfferSnapshot> hevc_offer_snapshot(const OfferSources& sources, std::uint32_t sid) {
  if (!sources.offers) return std::nullopt;
  auto snapshot = sources.offers->snapshot(sid);
  if (!snapshot) return std::nullopt;
  return HevcOfferSnapshot{std::move(snapshot->codec), snapshot->width, snapshot->height, snapshot->token};
}

bool hevc_media_allowed(const OfferSources& sources, std::uint32_t sid, std::uint32_t width, std::uint32_t height,
                        const std::string& codec) {
  if (!sources.offers) return false;
  return adaptive::chroma_hevc_media_allowed(*sources.offers, sources.allocations.get(), sid, width, height, codec);
}

std::uint64_t offer_revision(const OfferSources& sources) { return sources.offers ? sources.offers->revision() : 0; }

std::optional<ChromaUnitHeader> chroma_unit_header(std::uint8_t kind, std::uint32_t fid, std::uint64_t data_len) {
  // kind, u32 length, u32 fid, eight zero bytes (no capture time).
  constexpr std::size_t kHeader = 5;
  if (data_len > kMaxChromaUnitBytes) return std::nullopt;
  const std::uint64_t payload = data_len + (kChromaUnitHeaderBytes - kHeader);
  ChromaUnitHeader out{};
  out[0] = kind;
  for (int i = 0; i < 4; ++i) {
    out[1 + i] = static_cast<std::uint8_t>(payload >> (24 - 8 * i));
    out[kHeader + i] = static_cast<std::uint8_t>(fid >> (24 - 8 * i));
  }
  return out;
}

}  // namespace tavric_host::lane_pump::chroma_lane::internal

namespace tavric_host::lane_pump::chroma_lane {

namespace {

// The lane's frame header, and the chunked wire's share of every chunk.
constexpr std::uint64_t kFrameHeader = 14;
constexpr std::uint64_t kChunkSpan = 16'376;
constexpr std::uint64_t kChunkHeader = 8;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}

}  // namespace

std::uint64_t dc_mixed_chroma_bytes(std::uint64_t framed_len) {
  const std::uint64_t sum = saturating_add(framed_len, kFrameHeader);
  const std::uint64_t chunks = sum / kChunkSpan + (sum % kChunkSpan != 0 ? 1 : 0);
  return saturating_add(sum, saturating_mul(chunks, kChunkHeader));
}

std::optional<MixedChromaReservation> reserve_mixed_chroma(const std::optional<MixedChroma>& mixed,
                                                           const wire::StreamIdent& ident, std::uint8_t kind,
                                                           std::uint32_t fid, std::uint64_t framed_len) {
  if (!mixed || !mixed->hub) return std::nullopt;
  feedback::SessionFeedback& hub = *mixed->hub;
  const auto id = hub.explicit_probes().explicit_capacity_id(ident.sid, ident.epoch, std::chrono::steady_clock::now());
  if (!id) return std::nullopt;
  if (kind != wire::KIND_DELTA) {
    hub.explicit_probes().invalidate_explicit_capacity(*id);
    return std::nullopt;
  }
  const dc_capacity::UnitId unit = dc_capacity::UnitId::chroma(fid);
  const auto now = std::chrono::steady_clock::now();
  bool reserved = false;
  if (mixed->carrier == MixedCarrier::WebTransport) {
    reserved =
        hub.explicit_probes().reserve_wt_frame_capacity_unit(*id, unit, saturating_add(framed_len, kFrameHeader), now);
  } else {
    // Single-stream WebTransport mixed tracking counts the bare framed unit.
    const bool single_mixed = hub.capabilities().wt_single_mixed_tracking();
    const std::uint64_t bytes = single_mixed ? framed_len : dc_mixed_chroma_bytes(framed_len);
    reserved = hub.capacity_units().reserve_dc_capacity_unit(*id, unit, bytes, now, now);
  }
  if (reserved) return MixedChromaReservation{mixed->hub, *id, fid, mixed->carrier};
  const auto again =
      hub.explicit_probes().explicit_capacity_id(ident.sid, ident.epoch, std::chrono::steady_clock::now());
  if (again && *again == *id) hub.explicit_probes().invalidate_explicit_capacity(*id);
  return std::nullopt;
}

}  // namespace tavric_host::lane_pump::chroma_lane
