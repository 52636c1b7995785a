/*
 * Holds RTCP datagrams in a queue and offers them to the controller from the front, one submission
 * at a time. A record is stamped at capture with its arrival and the session's write-start count;
 * push tests it against the bounds, queues it and runs a pass, and check measures the held records
 * against the session's present clock and count. A pass removes a record only after a reply that
 * is not a deferral, so order is kept. Errors in push, check and retry close the shared session,
 * while a refused capture leaves it open.
 */
#include "googcc/src/feedback.h"

#include <utility>

#include "googcc/src/lib/command.h"

namespace tavric_googcc::feedback {

namespace rt = platform::runtime;

namespace {

// Closes the session when a pass ends on an error path.
class Applying {
 public:
  explicit Applying(session::Session session) : session_(std::move(session)) {}
  Applying(const Applying&) = delete;
  Applying& operator=(const Applying&) = delete;
  // Also runs when the coroutine is destroyed while suspended in a submission, so an abandoned
  // pass closes the session too.
  ~Applying() {
    if (!done_) session_.close();
  }
  void done() { done_ = true; }

 private:
  session::Session session_;
  bool done_ = false;
};

}  // namespace

ffi::Result<FeedbackRecord> FeedbackRecord::capture_at(const session::Session& session, std::vector<uint8_t> bytes,
                                                       rt::Instant arrival, std::optional<uint32_t> compact_ntp) {
  if (bytes.empty() || bytes.size() > kMaxRecordBytes)
    return std::unexpected(invalid("RTCP outside bounded input size"));
  ffi::Result<TimeUs> at = session.time_at(arrival);
  if (!at) return std::unexpected(at.error());
  return FeedbackRecord{.bytes = std::move(bytes),
                        .compact_ntp = compact_ntp,
                        .session = session,
                        .arrival = *at,
                        .sequence = session.write_starts()};
}

FeedbackInbox::FeedbackInbox(FeedbackInbox&& other) noexcept
    : session_(std::move(other.session_)),
      records_(std::move(other.records_)),
      held_bytes_(std::exchange(other.held_bytes_, 0)),
      last_(other.last_) {
  // A moved-from optional still holds a value, so without this reset the source could close the
  // session the new inbox now uses.
  other.session_.reset();
  other.records_.clear();
}

FeedbackInbox::~FeedbackInbox() {
  if (session_ && !records_.empty()) session_->close();
}

void FeedbackInbox::observe(const FeedbackRecord& record, Outcome outcome) {
  last_ = Observation{
      .arrival_us = record.arrival.value(), .queued = records_.size(), .held_bytes = held_bytes_, .outcome = outcome};
}

rt::Task<ffi::Result<std::vector<Response>>> FeedbackInbox::push(FeedbackRecord record) {
  std::optional<Outcome> refused;
  if (!record.session.same_session(*session_)) {
    refused = Outcome::kForeignSession;
  } else if (records_.size() >= kMaxQueuedRecords) {
    refused = Outcome::kQueueFull;
  } else if (held_bytes_ + record.bytes.size() > kMaxHeldBytes) {
    refused = Outcome::kTooManyBytes;
  }
  if (refused) {
    observe(record, *refused);
    session_->close();
    co_return std::unexpected(ffi::Error{3, "RTCP route or inbox bound violated"});
  }
  // Noted before the record is added, so queued and held_bytes leave it out: the first acceptance
  // shows 0 and 0.
  observe(record, Outcome::kAccepted);
  held_bytes_ += record.bytes.size();
  records_.push_back(std::move(record));
  co_return co_await retry();
}

ffi::Result<void> FeedbackInbox::check() {
  const uint64_t now = session_->now();
  const uint64_t count = session_->write_starts();
  for (const FeedbackRecord& record : records_) {
    const uint64_t arrival = record.arrival.value();
    // An arrival later than the clock reading counts as age 0 instead of wrapping to a huge one.
    const uint64_t age = now > arrival ? now - arrival : 0;
    std::optional<Outcome> failed;
    if (age > kMaxRecordAgeUs) {
      failed = Outcome::kTooOld;
    } else if (count < record.sequence) {
      failed = Outcome::kSequenceAhead;
    } else if (count - record.sequence > kMaxWriteStartsBehind) {
      // The subtraction cannot wrap, as the branch before took count < sequence. With sequence 1,
      // a count of 32,640 passes and 32,641 fails.
      failed = Outcome::kTooManyWriteStarts;
    }
    if (failed) {
      observe(record, *failed);
      session_->close();
      return std::unexpected(ffi::Error{3, "deferred RTCP exceeded time/sequence custody bound"});
    }
  }
  return {};
}

rt::Task<ffi::Result<std::vector<Response>>> FeedbackInbox::retry() {
  Applying applying(*session_);
  if (ffi::Result<void> fresh = check(); !fresh) co_return std::unexpected(fresh.error());
  std::vector<Response> replies;
  while (!records_.empty()) {
    const FeedbackRecord& front = records_.front();
    // Each attempt carries the present time, but arrival stays as captured, so waiting does not
    // make feedback look newer.
    ffi::Result<TimeUs> now = TimeUs::create(session_->now());
    if (!now) co_return std::unexpected(now.error());
    ffi::Result<PreparedCommand> command = prepare(
        command::RawRtcp{.arrival = front.arrival, .compact_ntp = front.compact_ntp, .bytes = front.bytes}, *now);
    if (!command) co_return std::unexpected(command.error());
    ffi::Result<Response> reply = co_await session_->submit(std::move(*command));
    if (!reply) {
      observe(records_.front(), Outcome::kSubmitFailed);
      co_return std::unexpected(reply.error());
    }
    if (!reply->raw_rtcp_result) {
      observe(records_.front(), Outcome::kNoDisposition);
      co_return std::unexpected(ffi::Error{2, "RTCP result missing disposition"});
    }
    const bool deferred = reply->raw_rtcp_result->status == FeedbackStatus::kDeferred;
    replies.push_back(std::move(*reply));
    // The deferred record stays at the front with its bytes counted, and the pass still ends as a
    // success.
    if (deferred) break;
    held_bytes_ -= records_.front().bytes.size();
    records_.pop_front();
    // Time and write starts may have advanced during the await, so the remaining records are
    // measured again before the next submission.
    if (ffi::Result<void> fresh = check(); !fresh) co_return std::unexpected(fresh.error());
  }
  applying.done();
  co_return replies;
}

}  // namespace tavric_googcc::feedback
