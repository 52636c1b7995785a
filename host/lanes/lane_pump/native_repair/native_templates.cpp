#include "host/lanes/lane_pump/native_repair/native_templates.h"

namespace tavric_host::lane_pump::native_templates {

namespace {

namespace rtp = platform::webrtc::rtp;
using platform::runtime::Duration;

bool is_media(const rtp::Packet& p) { return !p.header.padding && p.padding_size == 0 && !p.payload_view().empty(); }

// What the template's check compares against, read at publication.
struct Recorded {
  native_rtp_feedback::RtxWriter rtx;
  std::uint64_t route = 0;
  SourceState source;
  std::uint64_t src_gen = 0;
  Instant written_at{};
  std::optional<Duration> stale_override;
};

std::function<bool()> template_check(const TemplatePorts& ports, const Recorded& r) {
  return [ports, r]() {
    const auto book = ports.send_book.lock();
    if (!book) return false;
    if (ports.game_mode && ports.game_mode()) return false;
    // A frame of an older generation than the chain's at publication is
    // never valid; nor once the chain's source or generation moved on.
    if (r.src_gen != r.source.generation) return false;
    if (ports.source && !(ports.source() == r.source)) return false;
    if (ports.source_work_open && !ports.source_work_open()) return false;
    const auto bound = ports.rtx ? ports.rtx->get() : std::nullopt;
    if (!bound || bound->writer != r.rtx.writer || bound->ssrc != r.rtx.ssrc || bound->media_ssrc != r.rtx.media_ssrc ||
        bound->payload_type != r.rtx.payload_type) {
      return false;
    }
    const Instant now = ports.clock();
    auto locked = book->lock();
    const auto rtt = locked.book.repair_rtt.snapshot(now);
    if (rtt.route_generation != r.route) return false;
    const Duration age = now > r.written_at ? now - r.written_at : Duration::zero();
    return age < native_repair_history::repair_bound(r.stale_override, rtt);
  };
}

}  // namespace

std::optional<std::uint16_t> discovery_choice(const NativeRepairHistory& history, std::uint32_t rtp_timestamp) {
  const auto& packets = history.packets();
  auto it = packets.rbegin();
  while (it != packets.rend() && it->header.timestamp != rtp_timestamp) ++it;
  const rtp::Packet* best = nullptr;
  for (; it != packets.rend() && it->header.timestamp == rtp_timestamp; ++it) {
    if (!is_media(*it) || !history.lease(it->header.sequence_number)) continue;
    // Newest first: only a strictly smaller payload replaces the choice.
    if (!best || it->payload_view().size() < best->payload_view().size()) best = &*it;
  }
  if (!best) return std::nullopt;
  return best->header.sequence_number;
}

bool publish_padding_template_kind(NativeRepairHistory& history, std::uint16_t seq, std::uint64_t src_gen,
                                   const TemplatePorts& ports, TemplateKind kind) {
  const rtp::Packet* packet = nullptr;
  for (auto it = history.packets().rbegin(); it != history.packets().rend() && !packet; ++it) {
    if (it->header.sequence_number == seq && is_media(*it)) packet = &*it;
  }
  if (!packet || !ports.slot || !ports.clock) return false;
  auto* lease = history.lease(seq);
  if (!lease || lease->empty_padding() || lease->settled()) return false;
  const auto written_at = history.written_at(seq);
  if (!written_at) return false;
  const auto rtx = ports.rtx ? ports.rtx->get() : std::nullopt;
  if (!rtx || !rtx->writer) return false;
  const auto book = ports.send_book.lock();
  if (!book) return false;
  const Instant now = ports.clock();
  native_fec::RepairRttSnapshot rtt;
  {
    auto locked = book->lock();
    rtt = locked.book.repair_rtt.snapshot(now);
  }
  const auto& stale_override = history.stale_bound_override();
  const auto deadline =
      platform::runtime::checked_add(*written_at, native_repair_history::repair_bound(stale_override, rtt));
  if (!deadline) return false;
  if (kind == TemplateKind::Current && now >= *deadline) return false;
  if (!lease->deadline(*deadline)) return false;
  history.padding_history.bind(ports.slot);
  // The controller admits a probe or padding only of an original it still
  // retains, looked up by this identity.
  const std::uint64_t owner = lease->original_id();
  auto live = history.padding_history.parent(seq, owner);
  if (!live) return false;
  const SourceState source = ports.source ? ports.source() : SourceState{};
  Recorded recorded{.rtx = *rtx,
                    .route = rtt.route_generation,
                    .source = source,
                    .src_gen = src_gen,
                    .written_at = *written_at,
                    .stale_override = stale_override};
  native_padding_policy::ParentDescriptor parent{
      .owner = owner,
      .live = *live,
      .packet = *packet,
      .recorded_ssrc = packet->header.ssrc,
      .recorded_seq = seq,
      .recorded_timestamp = packet->header.timestamp,
      .created_at = *written_at,
      .expires_at = *deadline,
      .media_ssrc = rtx->media_ssrc,
      .rtx_ssrc = rtx->ssrc,
      .rtx_payload_type = rtx->payload_type,
      .guard = template_check(ports, recorded),
      .liveness = std::nullopt,
      .context = {.source_kind = source.kind,
                  .source_id = source.id,
                  .source_generation = src_gen,
                  .route_generation = rtt.route_generation},
  };
  // The slot's own refusal ends the publication; the old template stays.
  return ports.slot->publish_kind(parent, kind == TemplateKind::Discovery).has_value();
}

bool refresh_discovery_template(NativeRepairHistory& history, const TemplatePorts& ports,
                                const std::optional<CoveredOriginal>& covered) {
  if (!covered || !ports.slot) return false;
  if (const auto current = ports.slot->covered()) {
    const auto& p = current->entry().parent;
    if (p.context.source_generation == covered->source_generation && p.recorded_timestamp == covered->rtp_timestamp) {
      return false;
    }
  }
  const auto seq = discovery_choice(history, covered->rtp_timestamp);
  if (!seq) return false;
  return publish_padding_template_kind(history, *seq, covered->source_generation, ports, TemplateKind::Discovery);
}

}  // namespace tavric_host::lane_pump::native_templates
