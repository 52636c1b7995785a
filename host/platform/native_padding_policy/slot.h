// Padding on the native path resends real video: when the pacer asks for
// filler, the release owner materialises an RTX copy (RFC 4588) of an
// original still retained in the pump's repair history. The pump publishes
// the retained original as a template into the session's Slot; a template
// dies with its parent (retired from the history, expired, its guard or the
// pump's liveness hook saying no). The slot keeps one ordinary padding
// template and one discovery template, and a version that moves on every
// change.
//
//   slot->configure_rtx(twcc_id);                      // once per session
//   History history; history.bind(slot);
//   auto live = history.parent(seq, owner);            // the pump retains an original
//   auto entry = slot->publish_kind(descriptor, /*discovery=*/false);
//   if (auto lease = slot->current(now)) packet = lease->materialize(request, now, next_rtx_sequence);
//   history.retire(seq);                               // the template goes with it
//
// Refusals are the WebRTC stack's errors with fixed texts; a refusal leaves
// the slot as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/runtime/clock.h"
#include "platform/runtime/watch.h"
#include "platform/webrtc/error.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::native_padding_policy {

using platform::runtime::Instant;
using platform::webrtc::Result;
using LiveFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::size_t kMaxPayload = 65'533;  // + the 2-byte OSN fits 16 bits
inline constexpr std::size_t kHistoryParents = 1024;

// What the template's send context was when it was made.
struct TemplateContext {
  std::uint64_t source_kind = 0, source_id = 0, source_generation = 0;
  std::uint64_t source_epoch = 0;
  std::uint64_t ledger_binding[4] = {0, 0, 0, 0};
  std::uint64_t route_generation = 0;
  friend bool operator==(const TemplateContext&, const TemplateContext&) = default;
};

// A retained original as the pump describes it.
struct ParentDescriptor {
  std::uint64_t owner = 0;  // the original's owner in the repair history
  LiveFlag live;
  platform::webrtc::rtp::Packet packet;
  std::uint32_t recorded_ssrc = 0;
  std::uint16_t recorded_seq = 0;
  std::uint32_t recorded_timestamp = 0;
  Instant created_at{}, expires_at{};
  std::uint32_t media_ssrc = 0, rtx_ssrc = 0;
  std::uint8_t rtx_payload_type = 0;
  std::function<bool()> guard;                                         // the pump's validity check
  std::optional<std::weak_ptr<const std::function<bool()>>> liveness;  // the pump's, when it gives one
  TemplateContext context;
};

enum class Kind : std::uint8_t { Padding, Discovery };

// One published template; immutable once published.
struct Entry {
  ParentDescriptor parent;
  platform::webrtc::rtp::Header rtx_header;
  std::size_t rtx_header_bytes = 0;
  std::size_t rtx_payload_bytes = 0;  // original payload + 2
  std::uint64_t template_id = 0;
  Kind kind = Kind::Padding;
};

// The pacer's request for filler bytes.
struct PaddingRequest {
  bool application = false;  // an application packet, not pacer padding
  std::uint64_t parent_owner = 0;
  std::size_t rtx_header_bytes = 0;
  std::size_t rtx_payload_bytes = 0;
  std::size_t total_bytes = 0;
};

class DiscoveryTemplate;
class SendContext;
struct SourceIdentity;

class TemplateLease {
 public:
  explicit TemplateLease(std::shared_ptr<const Entry> entry) : entry_(std::move(entry)) {}
  // The parent is live, not expired, its guard holds and its liveness hook
  // (when it has one) still exists and says yes.
  bool valid(Instant now) const;
  // The RTX packet of this template for `request`, its sequence number the
  // session's next RTX sequence (taken only when the packet is made).
  Result<platform::webrtc::rtp::Packet> materialize(const PaddingRequest& request, Instant now,
                                                    const std::function<std::uint16_t()>& next_rtx_sequence) const;
  // `materialize` under `guard` in place of `valid`.
  Result<platform::webrtc::rtp::Packet> materialize_guarded(const PaddingRequest& request,
                                                            const std::function<std::uint16_t()>& next_rtx_sequence,
                                                            const std::function<bool()>& guard) const;
  const Entry& entry() const noexcept { return *entry_; }

  // The discovery side (discovery.h): whether this discovery template still
  // belongs to the send context `source` names, and to the current one; and
  // the discovery template made of it until `deadline`.
  bool discovery_parent_current(const SendContext& context, const SourceIdentity& source, Instant now) const;
  bool discovery_candidate_current(const SendContext& context, Instant now) const;
  std::optional<DiscoveryTemplate> discovery(const std::shared_ptr<const SendContext>& context, Instant deadline,
                                             std::function<bool()> admission, Instant now) const;

 private:
  std::shared_ptr<const Entry> entry_;
};

class Slot {
 public:
  Slot();
  Result<void> configure_rtx(std::uint8_t twcc_id);
  Result<std::shared_ptr<const Entry>> publish_kind(const ParentDescriptor& parent, bool discovery);
  std::optional<TemplateLease> current(Instant now) const;
  std::optional<TemplateLease> covered() const;
  void clear_parent(std::uint64_t owner);

  std::uint64_t version() const { return *version_tx_.borrow(); }
  platform::runtime::watch::Receiver<std::uint64_t> subscribe() const { return version_tx_.subscribe(); }

 private:
  void bump();

  mutable std::mutex mutex_;
  std::optional<platform::webrtc::rtp::Header> rtx_header_;
  std::uint8_t twcc_id_ = 0;
  std::uint64_t next_template_id_ = 0;
  std::shared_ptr<const Entry> padding_, discovery_;
  platform::runtime::watch::Sender<std::uint64_t> version_tx_;
};

// One repair history's retained parents (at most 1,024), each with its live
// flag; retiring one drops its templates from the slot.
class History {
 public:
  History() = default;
  History(const History&) = delete;
  History& operator=(const History&) = delete;
  ~History() { clear(); }

  void bind(const std::shared_ptr<Slot>& slot);
  std::optional<LiveFlag> parent(std::uint16_t seq, std::uint64_t owner);
  void retire(std::uint16_t seq);
  void clear();
  std::size_t size() const noexcept { return parents_.size(); }

 private:
  std::weak_ptr<Slot> slot_;
  std::unordered_map<std::uint16_t, std::pair<std::uint64_t, LiveFlag>> parents_;
};

}  // namespace tavric_host::native_padding_policy
