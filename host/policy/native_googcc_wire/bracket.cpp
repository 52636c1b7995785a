/*
 * Reports one physical write of a released packet to the congestion controller's session. `begin`
 * checks that the packet is the one its context names, claims the context and sends the start;
 * `entering_wire` stamps the entry time and runs the last checks; `complete` sends the outcome and
 * stores the answers in the context. A refusal in `entering_wire` leaves the bracket open, so the
 * caller must still pass it to `complete` as the write's error. Dropping the bracket instead
 * closes the session.
 */
#include "host/policy/native_googcc_wire/bracket.h"

#include <limits>

namespace tavric_host::native_googcc_wire {
namespace {

using platform::webrtc::ErrorCode;

platform::webrtc::Error accounting(const tavric_googcc::ffi::Error& e) {
  return error("GoogCC accounting: " + e.message);
}

// 2^32, the first value that no longer fits the 32-bit byte counts of a completion.
constexpr std::uint64_t kU32 = std::uint64_t{1} << 32U;

}  // namespace

// The code is the same for each refusal, so callers can tell them apart by the text alone.
platform::webrtc::Error error(std::string text) {
  return platform::webrtc::Error{ErrorCode::invalid_input, std::move(text)};
}

void Context::store(Answers answers) {
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
}

// Returns a copy taken under the lock, since the owner may read while the writer stores.
std::optional<Answers> Context::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

platform::runtime::Task<Result<std::optional<Pending>>> begin(std::shared_ptr<Context> active,
                                                              const platform::webrtc::rtp::Header& header,
                                                              std::optional<std::uint16_t> twcc) {
  if (!active) co_return std::optional<Pending>{};
  const Custody& c = active->custody;
  // All three fields must match: a sequence number alone wraps after 65536 packets.
  const bool same = header.ssrc == c.ssrc && header.sequence_number == c.sequence && header.timestamp == c.timestamp;
  // The first write that presents the packet claims it; a second is not the packet the controller released.
  if (!same || active->write_started.exchange(true)) {
    active->session.close();
    co_return std::unexpected(error("GoogCC physical packet identity/custody mismatch"));
  }
  if (!twcc) {
    active->session.close();
    co_return std::unexpected(error("GoogCC write missing TWCC"));
  }
  const tavric_googcc::command::WriteStart start{.emission = active->emission, .wire_sequence = *twcc};
  // The claim above comes before this await, so a second `begin` on the same context is refused
  // even while this one is suspended.
  auto write = co_await active->session.start_write(start);
  if (!write) co_return std::unexpected(accounting(write.error()));
  if (!write->start().emissions.empty() || !write->start().sends.empty()) {
    co_return std::unexpected(error("write-start unexpectedly released packets"));  // the dropped write closes it
  }
  co_return std::optional<Pending>(Pending(std::move(active), std::move(*write), *twcc));
}

Result<void> Pending::entering_wire(const platform::webrtc::rtp::Packet& packet, std::size_t extra) {
  // Stamped before the checks, so a refused write also has an entry time; without one, `complete`
  // fails and the session is lost.
  entry_us_ = context_->session.now();
  // The answer is optional, and an empty one does not equal false, so only an explicit refusal
  // stops the write here.
  if (write_.start().write_start_accepted == false) {
    context_->retired.store(true);
    return std::unexpected(error("probe emission returned before physical entry"));
  }
  if (const auto& g = context_->geometry) {
    const std::size_t marshalled = packet.marshal_size();
    const std::size_t header = packet.header.marshal_size();
    const std::size_t payload = packet.payload_view().size();
    // Whatever is neither header nor payload: 212 bytes marshalled with a 12-byte header and no
    // payload give 200. RTP counts padding in one byte, hence the limit of 255.
    const std::size_t padding = marshalled - header - payload;
    if (marshalled != g->marshalled || header != g->header || payload != g->payload || extra != g->extra ||
        padding >= 256 || padding != g->padding) {
      return std::unexpected(error("generated template differs from final stamped wire geometry"));
    }
  }
  if (context_->admission) {
    switch (context_->admission()) {
      case Admission::Admitted: break;
      case Admission::SourceRetired:
        // Retires the context for the owner to see; a retired binding refuses the write but leaves
        // this flag alone.
        context_->retired.store(true);
        return std::unexpected(error("source admission retired before physical write"));
      case Admission::BindingRetired: return std::unexpected(error("binding retired before physical write"));
    }
  }
  return {};
}

// `pending` is owned here, so any early return before `finish` drops the open write. `packet` is a
// reference and must outlive the awaits.
platform::runtime::Task<Result<Accounted>> complete(Pending pending, const platform::webrtc::rtp::Packet& packet,
                                                    Result<std::size_t> written, std::uint64_t rtp_bytes,
                                                    std::uint64_t overhead) {
  Context& ctx = *pending.context_;
  const std::uint64_t completed_at = ctx.session.now();
  if (!pending.entry_us_) co_return std::unexpected(error("missing physical write-entry clock"));
  tavric_googcc::command::Completion completion{.emission = ctx.emission};
  // An error and a count of 0 both leave `written` empty, which sends the not-written form.
  if (written && *written > 0) {
    std::uint64_t wire = 0;
    // Checks the 64-bit sum as well as the 32-bit limit, so the cast below cannot truncate: 122
    // accepted plus 28 gives 150.
    if (__builtin_add_overflow(static_cast<std::uint64_t>(*written), overhead, &wire) || wire >= kU32) {
      co_return std::unexpected(error("wire byte overflow"));
    }
    if (rtp_bytes >= kU32) co_return std::unexpected(error("RTP byte overflow"));
    auto entry = tavric_googcc::TimeUs::create(*pending.entry_us_);
    if (!entry) co_return std::unexpected(accounting(entry.error()));
    completion.written = tavric_googcc::command::Written{.transport_sequence = pending.twcc_,
                                                         .network_bytes = static_cast<std::uint32_t>(wire),
                                                         .send_time = *entry,
                                                         .stamped_rtp_bytes = static_cast<std::uint32_t>(rtp_bytes),
                                                         .rtp_sequence = packet.header.sequence_number,
                                                         .rtp_timestamp = packet.header.timestamp,
                                                         .ssrc = packet.header.ssrc};
  }
  auto accounted = co_await pending.write_.finish(completion);
  if (!accounted) co_return std::unexpected(accounting(accounted.error()));
  ctx.store(Answers{.start = std::move(accounted->start),
                    .completion = std::move(accounted->completion),
                    .entered_us = pending.entry_us_,
                    .completed_us = completed_at,
                    .sequence = pending.twcc_});
  // A failed transport write is still a successful completion; its error travels inside `written`.
  co_return Accounted{.written = std::move(written), .completed_at_us = completed_at};
}

}  // namespace tavric_host::native_googcc_wire
