// The discovery side of the padding slot. A discovery template is a padding
// template the feedback discovery sends while the session has nothing else
// to send, so it may be used only while the whole send context it was made
// in still holds: the primary capture source and its epoch, game mode off,
// the session's source work bound and open, the padding binding naming this
// template's parent and stream, the send ledger's binding and the repair
// route. `SendContext` is how the session answers those questions; the
// checks here compare its answers with what the template recorded.
//
//   if (lease.discovery_candidate_current(*context, now)) {
//     auto d = lease.discovery(context, deadline, reservation.admission(source), now);
//     if (d && d->release_check(now)) auto packet = d->materialize(request, now, next_rtx_sequence);
//   }
//
// A discovery template holds the context weakly: once the session's context
// is gone every check says no.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/platform/native_padding_policy/slot.h"

namespace tavric_host::native_padding_policy {

// The primary capture source as a template records it: kind, id and
// generation of the chain's source, and the source epoch.
struct SourceIdentity {
  std::uint64_t kind = 0, id = 0, generation = 0, epoch = 0;
  friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
  static SourceIdentity of(const TemplateContext& c) {
    return {c.source_kind, c.source_id, c.source_generation, c.source_epoch};
  }
};

// The retained original padding currently resends, and its stream. A binding
// without a `live` flag names the stream only.
struct PaddingBinding {
  LiveFlag live;
  std::uint32_t rtx_ssrc = 0, media_ssrc = 0;
  std::uint8_t rtx_payload_type = 0;
};

// What the discovery checks read of one session. Answers are read afresh
// at every check.
class SendContext {
 public:
  virtual ~SendContext() = default;
  // The primary chain's current source; none when it cannot be read.
  virtual std::optional<SourceIdentity> primary_source(const Entry& entry) const = 0;
  virtual bool game_mode() const = 0;
  // Whether the session's source work is closed; none while none is bound.
  virtual std::optional<bool> source_work_closed() const = 0;
  virtual std::optional<PaddingBinding> padding_binding() const = 0;
  // The send ledger's four binding values; none when the ledger keeps none.
  virtual std::optional<std::array<std::uint64_t, 4>> ledger_binding() const = 0;
  // The repair route generation the ledger's round-trip estimate reports;
  // none once the ledger is gone.
  virtual std::optional<std::uint64_t> route_generation(Instant now) const = 0;
};

// A discovery template and its guard: before the deadline, the request's
// own predicate, the context still there and the template's parent still
// current for the source it was made for.
class DiscoveryTemplate {
 public:
  DiscoveryTemplate(TemplateLease lease, std::weak_ptr<const SendContext> context, SourceIdentity source,
                    Instant deadline, std::function<bool()> admission)
      : lease_(std::move(lease)),
        context_(std::move(context)),
        source_(source),
        deadline_(deadline),
        admission_(std::move(admission)) {}

  const TemplateLease& lease() const noexcept { return lease_; }
  const SourceIdentity& source() const noexcept { return source_; }
  Instant deadline() const noexcept { return deadline_; }
  // The guard at `now`.
  bool release_check(Instant now) const;
  // The RTX packet for `request` while the guard holds.
  Result<platform::webrtc::rtp::Packet> materialize(const PaddingRequest& request, Instant now,
                                                    const std::function<std::uint16_t()>& next_rtx_sequence) const;
  // The parent still current for the primary source as it is now.
  bool parent_current(Instant now) const;

 private:
  TemplateLease lease_;
  std::weak_ptr<const SendContext> context_;
  SourceIdentity source_;
  Instant deadline_;
  std::function<bool()> admission_;
};

}  // namespace tavric_host::native_padding_policy
