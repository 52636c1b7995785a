/*
 * These guards turn a packet left unsettled into a stopped sender. Each destructor first looks
 * whether its guard was released, completed or moved from; if not, it records the abandonment on
 * the timeline and then requests the stop. Retirement travels through the same inbox as packets
 * and releases a lease only once the coordinator acknowledges it. A move marks its source as
 * settled, so only the last holder reports.
 */
#include "host/policy/native_googcc_coordinator/lease.h"

#include <exception>

#include "platform/log/log.h"

namespace tavric_host::native_googcc_coordinator {

namespace {
constexpr const char* kLeaseLog = "tavric_host::native_googcc_coordinator";
}  // namespace

// A value outside the enum falls through to the text of the phase a new lease starts in; the two
// overloads below do the same with their own defaults.
std::string_view name(OriginalLeasePhase phase) {
  switch (phase) {
    case OriginalLeasePhase::Enqueue: return "Enqueue";
    case OriginalLeasePhase::Completion: return "Completion";
    case OriginalLeasePhase::Written: return "Written";
    case OriginalLeasePhase::Retiring: return "Retiring";
  }
  return "Enqueue";
}

std::string_view name(OriginalLeaseOwnership ownership) {
  switch (ownership) {
    case OriginalLeaseOwnership::Untransferred: return "Untransferred";
    case OriginalLeaseOwnership::HistoryTransfer: return "HistoryTransfer";
    case OriginalLeaseOwnership::HistoryEvictionWait: return "HistoryEvictionWait";
    case OriginalLeaseOwnership::Retained: return "Retained";
  }
  return "Untransferred";
}

std::string_view name(OriginalRetirement retirement) {
  switch (retirement) {
    case OriginalRetirement::Unspecified: return "Unspecified";
    case OriginalRetirement::HistoryEviction: return "HistoryEviction";
    case OriginalRetirement::HistoryClear: return "HistoryClear";
  }
  return "Unspecified";
}

// The exchange hands on the old flag and marks the source as moved. A live lease (false) yields a
// live one, while moving from a moved-from lease yields another that stays silent.
OriginalLease::OriginalLease(OriginalLease&& other) noexcept
    : handle_(std::move(other.handle_)),
      identity_(std::move(other.identity_)),
      error_(std::move(other.error_)),
      original_id_(other.original_id_),
      released_(other.released_),
      moved_(std::exchange(other.moved_, true)),
      retirement_(other.retirement_),
      phase_(other.phase_),
      ownership_(other.ownership_) {}

OriginalLease::~OriginalLease() {
  // Has to come first: a moved-from lease holds a Handle with a null inner pointer, which the next
  // statement would dereference.
  if (moved_ || released_) return;
  // The leading 1 sets this row apart from the single 0 the other guards record. An original_id_
  // of 0 means the lease was never enqueued, as identities start at 1.
  handle_.timeline().abandoned({1, static_cast<std::int64_t>(original_id_),
                                static_cast<std::int64_t>(identity_.frame_id), identity_.key ? 1 : 0});
  const Stop& stop = handle_.stop();
  const bool already_cancelled = stop.token.is_cancelled();
  if (!stop.requested->exchange(true, std::memory_order_acq_rel)) {
    TAVRIC_WARN(kLeaseLog, "native sender stop requested", {"reason", "original-lease-abandoned"},
                {"phase", name(phase_)}, {"ownership", name(ownership_)}, {"retirement", name(retirement_)},
                {"stop_already_cancelled", already_cancelled}, {"thread_panicking", std::uncaught_exceptions() > 0},
                {"original_id", original_id_}, {"ssrc", identity_.ssrc}, {"sequence", identity_.sequence},
                {"timestamp", identity_.timestamp}, {"frame_id", identity_.frame_id}, {"key", identity_.key},
                {"empty_padding", identity_.empty_padding},
                {"error", error_ ? std::string_view(*error_) : std::string_view("none")});
  }
  stop.token.cancel();
}

// Taking the lease by value keeps it in the coroutine's frame, so dropping the task before the
// acknowledgement also runs its destructor and stops the sender.
platform::runtime::Task<std::expected<void, std::string>> OriginalLease::retire_for(OriginalLease lease,
                                                                                    OriginalRetirement retirement) {
  // Set before the send, so an abandonment during the wait is logged with this retirement and the
  // Retiring phase.
  lease.retirement_ = retirement;
  lease.phase_ = OriginalLeasePhase::Retiring;
  auto [tx, rx] = platform::runtime::oneshot::channel<RetireAnswer>();
  Message message{RetireOriginal{lease.original_id_, std::move(tx)}};
  auto sent = co_await lease.handle_.inbox().send(std::move(message));
  std::string failure;
  if (!sent) {
    failure = "native sender closed";
  } else {
    auto answer = co_await std::move(rx);
    if (answer && answer->has_value()) {
      lease.released_ = true;
      co_return RetireAnswer{};
    }
    failure = answer ? answer->error() : std::string("original retirement unacknowledged");
  }
  // Stored as a copy for the destructor's warning, because the text itself is moved to the caller
  // on the next line.
  lease.error_ = failure;
  co_return std::unexpected(std::move(failure));
}

ReleaseCheck OriginalLease::repair_check(ReleaseCheck own) const {
  // Shares ownership of the lease's check instead of capturing the lease, so the result stays
  // usable after the lease is gone.
  return std::make_shared<const std::function<bool()>>([own = std::move(own), lease = identity_.release_check] {
    if (own && *own && !(*own)()) return false;
    return !lease || !*lease || (*lease)();
  });
}

WriteAttempt::~WriteAttempt() {
  // Also true for a moved-from attempt, whose handle must not be used any more.
  if (completed_) return;
  handle_.timeline().abandoned({0});
  handle_.request_stop("write-attempt-abandoned");
}

RepairTicket::~RepairTicket() {
  if (!attempt_.completed()) {
    original_.timeline().abandoned({0});
    original_.request_stop("repair-ticket-abandoned");
    // attempt_ is destroyed after this body. Marking it complete keeps its destructor from adding
    // a second row and from stopping the repair's own handle; only the original's sender is
    // stopped.
    attempt_.complete();
  }
}

}  // namespace tavric_host::native_googcc_coordinator
