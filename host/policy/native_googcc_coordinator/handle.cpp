/*
 * Packets and RTCP feedback enter the coordinator's inbox here, and the ways to stop a sender
 * start here too. A packet takes an identity, waits for inbox room and comes back through a
 * oneshot answer, while feedback is offered once without waiting. The write helpers hold a
 * WriteAttempt guard over that round trip, so one that ends without a result stops the sender. The
 * stop paths share one protocol: swap the `requested` flag, log if it was clear, then cancel the
 * token. Timeline rows go out under the session's root along the way.
 */
#include "host/policy/native_googcc_coordinator/handle.h"

#include <exception>
#include <limits>

#include "host/policy/native_googcc_coordinator/lease.h"
#include "platform/log/log.h"

namespace tavric_host::native_googcc_coordinator {

namespace {
constexpr const char* kTarget = "tavric_host::native_googcc_coordinator";
using platform::runtime::Task;
}  // namespace

// Compares the exact text, so a reason not listed here, such as "last-handle-dropped", is logged
// as a warning.
bool ordinary_stop(std::string_view reason) noexcept {
  return reason == "explicit-stop" || reason == "source-work-closed";
}

platform::webrtc::Error error(std::string text) { return native_googcc_release::error(std::move(text)); }

void request_stop(const platform::runtime::CancellationToken& token, std::atomic<bool>& requested,
                  std::string_view reason, std::atomic<bool>* explicit_stop) {
  // The exchange returns the old value, so of several threads stopping at once exactly one sees
  // false and logs its reason.
  if (!requested.exchange(true, std::memory_order_acq_rel)) {
    if (explicit_stop != nullptr && reason == "explicit-stop") explicit_stop->store(true, std::memory_order_release);
    // A session's ordinary end stops its sender through its root or its
    // work's close; every other reason is a fault worth a warning.
    if (ordinary_stop(reason)) {
      TAVRIC_INFO(kTarget, "native sender stop requested", {"reason", reason});
    } else {
      TAVRIC_WARN(kTarget, "native sender stop requested", {"reason", reason});
    }
  }
  // Stands outside the branch so that a later caller also returns with the token cancelled, even
  // if the first one is still logging.
  token.cancel();
}

// The process-wide timeline is looked up anew on each call and may be null, so the callers here
// test the result.
std::shared_ptr<native_recovery_timeline::Timeline> TimelineRoot::target() const {
  return timeline ? timeline : native_recovery_timeline::current();
}

void TimelineRoot::record(std::uint8_t channel, std::uint8_t kind, std::initializer_list<std::int64_t> values) const {
  if (auto t = target()) t->record(root, channel, kind, std::span<const std::int64_t>(values.begin(), values.size()));
}

// Looks the timeline up once, so the row and the freeze reach the same one. The row goes first
// because the freeze ends the root's recording.
void TimelineRoot::abandoned(std::initializer_list<std::int64_t> values) const {
  auto t = target();
  if (!t) return;
  t->record(root, 27, 81, std::span<const std::int64_t>(values.begin(), values.size()));
  t->freeze(root);
}

// Gives kAbsent both without a timeline and when the timeline has no stamp for `at`, so the result
// can go straight into a row.
std::int64_t TimelineRoot::stamp(platform::runtime::Instant at) const {
  auto t = target();
  if (!t) return native_recovery_timeline::Timeline::kAbsent;
  return t->stamp(root, at).value_or(native_recovery_timeline::Timeline::kAbsent);
}

HandleInner::~HandleInner() {
  // Without the explicit-stop flag as an argument, this leaves that flag as it was. After an
  // earlier stop it adds no log line.
  native_googcc_coordinator::request_stop(stop.token, *stop.requested, "last-handle-dropped");
}

void Handle::request_stop(std::string_view reason) const {
  native_googcc_coordinator::request_stop(inner_->stop.token, *inner_->stop.requested, reason,
                                          inner_->stop.explicit_stop.get());
}

Task<Result<Handle::Enqueued>> Handle::enqueue_packet(WirePacket wire, SendMetadata metadata) const {
  // Media packets, and packets that already carry work, pass through unchanged. The others draw an
  // independent share of the session's source work, and a refusal fails the call before an
  // identity is used up.
  if (metadata.packet_class != native_googcc_release::wire_class::kMedia && !wire.work && inner_->work) {
    wire.work = inner_->work->independent_packet(metadata.wire_size);
    if (!wire.work) co_return std::unexpected(error("independent work owner closed or cost invalid"));
  }
  // The guard lives to the end of the coroutine, across the send below, so packets enter the inbox
  // in the order of their identities. A sender waiting for room therefore holds back the later
  // ones.
  auto id = co_await inner_->next_id.lock();
  // Identities run from 1 to 2^63 - 1, the largest value that still fits a signed 64-bit integer,
  // so casting one to std::int64_t never turns it negative.
  if (*id >= kIdentityLimit) co_return std::unexpected(error("native application identity exhausted"));
  const std::uint64_t original_id = (*id)++;
  auto [tx, rx] = platform::runtime::oneshot::channel<Answer>();
  // Named, not a temporary: the send may be dropped while it waits for room.
  Message message{QueuePacket{std::move(wire), metadata, original_id, std::move(tx)}};
  auto sent = co_await inner_->inbox.send(std::move(message));
  if (!sent) co_return std::unexpected(error("native sender closed"));
  // Success means only that the inbox took the packet; its outcome arrives later through `rx`.
  co_return Enqueued{original_id, std::move(rx)};
}

namespace {

Task<Result<WriteResult>> attempt_write(const Handle& handle, WirePacket wire, SendMetadata metadata) {
  // Takes its own copy of the handle. An early return below, or dropping this task while it waits,
  // leaves the guard uncompleted, and its destructor then stops the sender.
  WriteAttempt attempt(handle);
  auto enqueued = co_await handle.enqueue_packet(std::move(wire), metadata);
  if (!enqueued) co_return std::unexpected(enqueued.error());
  auto answer = co_await std::move(enqueued->answer);
  if (!answer) co_return std::unexpected(error("native sender ended before completion"));
  if (!answer->has_value()) co_return std::unexpected(error(answer->error()));
  // Reached for any result value, a withdrawal included; an answer holding an error text has
  // already returned above.
  attempt.complete();
  co_return **answer;
}

}  // namespace

Task<Result<WriteResult>> Handle::write_fec(WirePacket wire, SendMetadata metadata) const {
  // Checked before a WriteAttempt exists, so a mismatch is returned to the caller without stopping
  // the sender.
  if (metadata.packet_class != native_googcc_release::wire_class::kFlexFec ||
      metadata.ssrc != wire.packet.header.ssrc) {
    co_return std::unexpected(error("FEC metadata/packet mismatch"));
  }
  co_return co_await attempt_write(*this, std::move(wire), metadata);
}

Task<Result<WriteResult>> Handle::write_audio(WirePacket wire, SendMetadata metadata,
                                              std::function<bool()> permit_current) const {
  auto own = wire.release_check;
  wire.release_check =
      std::make_shared<const std::function<bool()>>([own = std::move(own), permit = std::move(permit_current)] {
        // A null pointer or an empty function counts as passed. When the packet's own check
        // refuses, the permit is not asked.
        if (own && *own && !(*own)()) return false;
        return !permit || permit();
      });
  co_return co_await attempt_write(*this, std::move(wire), metadata);
}

void Handle::observe_feedback(std::vector<std::uint8_t> bytes, platform::runtime::Instant arrived) const {
  // Read before `bytes` is moved into the capture, since the failure rows below still need the
  // size.
  const auto size = static_cast<std::int64_t>(bytes.size());
  const TimelineRoot& timeline = inner_->timeline;
  timeline.record(20, 70, {timeline.stamp(arrived), size});
  // After a stop the datagram is only noted as dropped: no abandonment, no further stop.
  if (inner_->stop.token.is_cancelled()) {
    timeline.record(20, 71, {size});
    return;
  }
  auto record =
      tavric_googcc::feedback::FeedbackRecord::capture_at(inner_->session, std::move(bytes), arrived, std::nullopt);
  if (!record) {
    // Must come before abandoned(), which freezes the root's recording.
    timeline.record(20, 71, {size});
    timeline.abandoned({0});
    request_stop("feedback-capture-failed");
    return;
  }
  auto sent = inner_->inbox.try_send(Message{RtcpFeedback{std::move(*record)}});
  if (sent) return;
  timeline.record(20, 71, {size});
  timeline.abandoned({0});
  request_stop(sent.error().is_full() ? "feedback-inbox-full" : "feedback-inbox-closed");
}

Result<void> Handle::stop_on_work_close(const native_source_work::Work& work) const {
  // Captures the token and the flag rather than a Handle, which would keep the shared state alive
  // and hold back the stop on the last drop.
  auto installed = work.on_close([token = inner_->stop.token, requested = inner_->stop.requested] {
    native_googcc_coordinator::request_stop(token, *requested, "source-work-closed");
  });
  if (!installed) return std::unexpected(error(std::string(installed.error())));
  return {};
}

void Handle::stop_original_scope(std::uint32_t ssrc, std::uint16_t sequence, std::uint32_t timestamp,
                                 std::uint64_t frame_id, std::string_view stage,
                                 std::optional<std::string> error_text) const {
  // Read before the cancel below, so the log tells whether the token had been cancelled before
  // this call.
  const bool already_cancelled = inner_->stop.token.is_cancelled();
  // Follows the same swap, log and cancel steps as request_stop(), written out here because the
  // warning also carries the packet's identity and stage.
  if (!inner_->stop.requested->exchange(true, std::memory_order_acq_rel)) {
    TAVRIC_WARN(kTarget, "native sender stop requested", {"reason", "original-scope-abandoned"},
                {"ownership", "OriginalScope"}, {"metadata_ssrc", ssrc}, {"identity_scope", "pre_binding"},
                {"sequence", sequence}, {"timestamp", timestamp}, {"frame_id", frame_id}, {"stage", stage},
                {"error", error_text ? std::string_view(*error_text) : std::string_view("none")},
                {"stop_already_cancelled", already_cancelled}, {"thread_panicking", std::uncaught_exceptions() > 0});
  }
  inner_->stop.token.cancel();
}

Result<std::int64_t> Handle::deadline(platform::runtime::Instant at) const {
  auto time = inner_->session.time_at(at);
  if (!time) return std::unexpected(error(time.error().message));
  return static_cast<std::int64_t>(time->value());
}

}  // namespace tavric_host::native_googcc_coordinator
