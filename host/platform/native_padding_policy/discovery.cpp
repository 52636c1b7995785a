#include "host/platform/native_padding_policy/discovery.h"

namespace tavric_host::native_padding_policy {

bool TemplateLease::discovery_parent_current(const SendContext& context, const SourceIdentity& source,
                                             Instant now) const {
  const Entry& e = *entry_;
  const ParentDescriptor& p = e.parent;
  if (e.kind != Kind::Discovery || !p.live || !p.live->load(std::memory_order_acquire)) return false;
  const std::optional<SourceIdentity> current = context.primary_source(e);
  if (!current || *current != source || source != SourceIdentity::of(p.context)) return false;
  if (context.game_mode()) return false;
  const std::optional<bool> closed = context.source_work_closed();
  if (!closed || *closed) return false;
  const std::optional<PaddingBinding> binding = context.padding_binding();
  if (!binding || (binding->live && binding->live != p.live) || binding->rtx_ssrc != p.rtx_ssrc ||
      binding->media_ssrc != p.media_ssrc || binding->rtx_payload_type != p.rtx_payload_type) {
    return false;
  }
  if (const auto ledger = context.ledger_binding();
      ledger && !std::equal(ledger->begin(), ledger->end(), std::begin(p.context.ledger_binding))) {
    return false;
  }
  const std::optional<std::uint64_t> route = context.route_generation(now);
  return route && *route == p.context.route_generation;
}

bool TemplateLease::discovery_candidate_current(const SendContext& context, Instant now) const {
  const std::optional<SourceIdentity> current = context.primary_source(*entry_);
  return current && discovery_parent_current(context, *current, now);
}

std::optional<DiscoveryTemplate> TemplateLease::discovery(const std::shared_ptr<const SendContext>& context,
                                                          Instant deadline, std::function<bool()> admission,
                                                          Instant now) const {
  if (!context || now >= deadline) return std::nullopt;
  const std::optional<SourceIdentity> current = context->primary_source(*entry_);
  if (!current || !discovery_parent_current(*context, *current, now)) return std::nullopt;
  return DiscoveryTemplate(*this, context, *current, deadline, std::move(admission));
}

bool DiscoveryTemplate::release_check(Instant now) const {
  if (now >= deadline_) return false;
  if (admission_ && !admission_()) return false;
  const std::shared_ptr<const SendContext> context = context_.lock();
  return context && lease_.discovery_parent_current(*context, source_, now);
}

Result<platform::webrtc::rtp::Packet> DiscoveryTemplate::materialize(
    const PaddingRequest& request, Instant now, const std::function<std::uint16_t()>& next_rtx_sequence) const {
  return lease_.materialize_guarded(request, next_rtx_sequence, [this, now] { return release_check(now); });
}

bool DiscoveryTemplate::parent_current(Instant now) const {
  const std::shared_ptr<const SendContext> context = context_.lock();
  return context && lease_.discovery_candidate_current(*context, now);
}

}  // namespace tavric_host::native_padding_policy
