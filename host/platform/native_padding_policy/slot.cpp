/*
 * Turns retained originals into templates, and templates into RTX packets. `configure_rtx` fixes a
 * header once, and `publish_kind` copies it with a checked parent into an entry that leases share,
 * so a lease may outlive the entry's place in the slot and has to ask for validity again at each
 * use. `History` owns the live flags: retiring a parent turns its flag false, which stops leases
 * already handed out, and then has the slot drop what it holds for that owner. The slot's mutex
 * guards its templates and header; `History` has no lock of its own.
 */
#include "host/platform/native_padding_policy/slot.h"

#include <limits>

namespace tavric_host::native_padding_policy {
namespace {

using platform::webrtc::ErrorCode;
using platform::webrtc::fail;

// The highest id handed out, 2^63 - 2. The counter stops one above it, so ids never wrap or repeat
// within a slot.
constexpr std::uint64_t kTemplateIdLimit = (std::uint64_t{1} << 63U) - 2;

// Leaves out the expiry, the guard and the liveness hook, so publishing an original again with a
// later expiry returns the existing entry with its old one. Flags compare by pointer: an original
// retained anew has a new flag and counts as different.
bool same_recorded(const ParentDescriptor& a, const ParentDescriptor& b) {
  return a.recorded_ssrc == b.recorded_ssrc && a.recorded_seq == b.recorded_seq &&
         a.recorded_timestamp == b.recorded_timestamp &&
         std::ranges::equal(a.packet.payload_view(), b.packet.payload_view()) && a.created_at == b.created_at &&
         a.context == b.context && a.media_ssrc == b.media_ssrc && a.rtx_ssrc == b.rtx_ssrc &&
         a.rtx_payload_type == b.rtx_payload_type && a.live == b.live;
}

// Requires a live flag to be present but does not read it; `covered` relies on this when it
// dereferences the flag unchecked.
bool coherent(const ParentDescriptor& d) {
  const auto& h = d.packet.header;
  return d.live && d.recorded_ssrc == h.ssrc && d.recorded_seq == h.sequence_number &&
         d.recorded_timestamp == h.timestamp && !d.packet.payload_view().empty() && !h.padding &&
         d.packet.padding_size == 0 && d.media_ssrc == h.ssrc && d.media_ssrc != d.rtx_ssrc &&
         d.created_at < d.expires_at;
}

}  // namespace

bool TemplateLease::valid(Instant now) const {
  const ParentDescriptor& p = entry_->parent;
  // The expiry instant itself is already too late: a parent expiring at 10 s is valid at 9.999 s
  // and not at 10 s.
  if (!p.live || !p.live->load(std::memory_order_acquire) || now >= p.expires_at) return false;
  if (p.guard && !p.guard()) return false;
  // No hook at all sets no condition, but a hook whose owner is gone refuses. Locking keeps the
  // function alive during the call.
  if (p.liveness) {
    const auto hook = p.liveness->lock();
    if (!hook || !(*hook)()) return false;
  }
  return true;
}

Result<platform::webrtc::rtp::Packet> TemplateLease::materialize(
    const PaddingRequest& request, Instant now, const std::function<std::uint16_t()>& next_rtx_sequence) const {
  return materialize_guarded(request, next_rtx_sequence, [this, now] { return valid(now); });
}

Result<platform::webrtc::rtp::Packet> TemplateLease::materialize_guarded(
    const PaddingRequest& request, const std::function<std::uint16_t()>& next_rtx_sequence,
    const std::function<bool()>& guard) const {
  const Entry& e = *entry_;
  if (request.application) return fail(ErrorCode::invalid_input, "history padding received application emission");
  if (request.parent_owner != e.parent.owner)
    return fail(ErrorCode::invalid_input, "padding template identity unavailable");
  if (request.rtx_header_bytes != e.rtx_header_bytes || request.rtx_payload_bytes != e.rtx_payload_bytes ||
      request.total_bytes != e.rtx_header_bytes + e.rtx_payload_bytes) {
    return fail(ErrorCode::invalid_input, "padding template geometry unavailable");
  }
  // Asked after the request checks and just before the packet is built, so a request that does not
  // fit never runs the guard.
  if (!guard()) return fail(ErrorCode::invalid_input, "padding parent retired or expired");
  const auto original = e.parent.packet.payload_view();
  platform::webrtc::rtp::Bytes payload;
  payload.reserve(original.size() + 2);
  // The original sequence number goes first, high byte first: 258 becomes 1, 2.
  payload.push_back(static_cast<std::uint8_t>(e.parent.recorded_seq >> 8U));
  payload.push_back(static_cast<std::uint8_t>(e.parent.recorded_seq & 0xFFU));
  payload.insert(payload.end(), original.begin(), original.end());
  platform::webrtc::rtp::Packet packet;
  // Starts from the header measured at publication, extension included. The fields set below have
  // a fixed size in RTP, so the packet still matches `rtx_header_bytes`.
  packet.header = e.rtx_header;
  packet.header.payload_type = e.parent.rtx_payload_type;
  packet.header.marker = e.parent.packet.header.marker;
  packet.header.ssrc = e.parent.rtx_ssrc;
  packet.header.timestamp = e.parent.recorded_timestamp;
  // Taken only after the last refusal; a number taken earlier and then dropped would leave a gap
  // in the RTX stream.
  packet.header.sequence_number = next_rtx_sequence();
  packet.payload = platform::webrtc::rtp::share(std::move(payload));
  return packet;
}

Slot::Slot() : version_tx_(platform::runtime::watch::channel<std::uint64_t>(0).first) {}

void Slot::bump() {
  version_tx_.send_modify([](std::uint64_t& v) { v += 1; });
}

Result<void> Slot::configure_rtx(std::uint8_t twcc_id) {
  std::lock_guard lock(mutex_);
  if (rtx_header_) {
    if (twcc_id == twcc_id_) return {};
    return fail(ErrorCode::invalid_input, "padding RTX extension binding changed");
  }
  if (twcc_id == 0) return fail(ErrorCode::invalid_input, "padding requires negotiated TWCC");
  platform::webrtc::rtp::Header header;
  const std::uint8_t zero[2] = {0, 0};
  // Built in a local, so a failed extension leaves the slot unconfigured and a later call can
  // still succeed.
  if (auto set = header.set_extension(twcc_id, zero); !set) return std::unexpected(set.error());
  rtx_header_ = std::move(header);
  twcc_id_ = twcc_id;
  return {};
}

Result<std::shared_ptr<const Entry>> Slot::publish_kind(const ParentDescriptor& parent, bool discovery) {
  if (parent.packet.payload_view().size() > kMaxPayload) {
    return fail(ErrorCode::invalid_input, "padding payload exceeds descriptor");
  }
  if (!coherent(parent)) return fail(ErrorCode::invalid_input, "invalid retained padding parent");
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mutex_);
    if (!rtx_header_) return fail(ErrorCode::invalid_input, "padding RTX geometry not negotiated");
    platform::webrtc::rtp::Header header = *rtx_header_;
    const std::size_t header_bytes = header.marshal_size();
    if (header_bytes >= 65'536) return fail(ErrorCode::invalid_input, "padding header exceeds descriptor");
    std::shared_ptr<const Entry>& current = discovery ? discovery_ : padding_;
    // Compares only with the template now in the same place, so one original can fill both the
    // ordinary and the discovery place. A repeat returns before `bump`, leaving the version still.
    if (current && current->parent.owner == parent.owner) {
      if (same_recorded(current->parent, parent)) return current;
      return fail(ErrorCode::invalid_input, "retained padding parent identity reused");
    }
    if (next_template_id_ > kTemplateIdLimit)
      return fail(ErrorCode::invalid_input, "padding template identity exhausted");
    auto made = std::make_shared<Entry>(Entry{.parent = parent,
                                              .rtx_header = std::move(header),
                                              .rtx_header_bytes = header_bytes,
                                              .rtx_payload_bytes = parent.packet.payload_view().size() + 2,
                                              .template_id = next_template_id_++,
                                              .kind = discovery ? Kind::Discovery : Kind::Padding});
    current = made;
    entry = std::move(made);
  }
  // Sent after the lock is released, so a woken subscriber can query the slot at once. A reader
  // may briefly see the new template under the old version.
  bump();
  return entry;
}

std::optional<TemplateLease> Slot::current(Instant now) const {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mutex_);
    entry = padding_;
  }
  // The guards are the pump's: asked outside the slot's lock.
  if (!entry || !TemplateLease(entry).valid(now)) return std::nullopt;
  return TemplateLease(entry);
}

// Asks only the live flag, which runs no outside code and so can be read under the lock. The lease
// may still fail `valid` through expiry, guard or hook.
std::optional<TemplateLease> Slot::covered() const {
  std::lock_guard lock(mutex_);
  if (!discovery_ || !discovery_->parent.live->load(std::memory_order_acquire)) return std::nullopt;
  return TemplateLease(discovery_);
}

void Slot::clear_parent(std::uint64_t owner) {
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    for (auto* slot : {&padding_, &discovery_}) {
      if (*slot && (*slot)->parent.owner == owner) {
        slot->reset();
        dropped = true;
      }
    }
  }
  if (dropped) bump();
}

void History::bind(const std::shared_ptr<Slot>& slot) {
  const auto bound = slot_.lock();
  // Must run before `slot_` changes, because `retire` clears through it; otherwise the old slot
  // would keep templates of retired parents. Binding the same slot again keeps the parents.
  if (bound && bound != slot) clear();
  slot_ = slot;
}

std::optional<LiveFlag> History::parent(std::uint16_t seq, std::uint64_t owner) {
  const auto it = parents_.find(seq);
  if (it != parents_.end()) {
    if (it->second.first == owner) return it->second.second;
    retire(seq);
  }
  // Checked after the retirement above, so a new owner can take over a sequence even in a full
  // history: 1,024 drops to 1,023 and the new one fits.
  if (parents_.size() >= kHistoryParents) return std::nullopt;
  auto live = std::make_shared<std::atomic<bool>>(true);
  parents_.emplace(seq, std::pair{owner, live});
  return live;
}

void History::retire(std::uint16_t seq) {
  const auto it = parents_.find(seq);
  if (it == parents_.end()) return;
  const auto [owner, live] = it->second;
  parents_.erase(it);
  live->store(false, std::memory_order_release);
  // Drops by owner and not by sequence, so two retained originals sharing an owner would lose
  // their templates together.
  if (const auto slot = slot_.lock()) slot->clear_parent(owner);
}

// Goes through `retire` for each parent, since emptying the map alone would leave the flags true
// and the templates in the slot.
void History::clear() {
  while (!parents_.empty()) retire(parents_.begin()->first);
}

}  // namespace tavric_host::native_padding_policy
