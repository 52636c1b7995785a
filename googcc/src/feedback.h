// Custody of RTCP datagrams the controller deferred (feedback naming packets
// whose physical write has not completed yet): kept in arrival order and
// resubmitted until accepted, within fixed bounds. Any breach, and any
// failure while applying them, closes the GoogCC session: the controller's
// view of the network would otherwise part silently from what was sent.
//
//   auto record = feedback::FeedbackRecord::capture_at(session, bytes, arrived, std::nullopt);
//   auto replies = co_await inbox.push(std::move(*record));   // the replies of this pass
//   ...
//   co_await inbox.retry();                                    // after the next completions
//
// Bounds: 256 datagrams, 2,097,152 bytes held, none older than 2 s, none
// captured 32,640 or more write starts ago. An inbox has one owner and is
// used from one task at a time; await its calls while it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "googcc/src/lib/ffi.h"
#include "googcc/src/lib/response.h"
#include "googcc/src/session.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace tavric_googcc::feedback {

inline constexpr size_t kMaxRecordBytes = 32'700;
inline constexpr size_t kMaxQueuedRecords = 256;
inline constexpr size_t kMaxHeldBytes = 2'097'152;
inline constexpr uint64_t kMaxRecordAgeUs = 2'000'000;
inline constexpr uint64_t kMaxWriteStartsBehind = 32'639;

struct FeedbackRecord {
  // Code 1 for an empty datagram or one over 32,700 bytes, or an arrival
  // outside the session's clock; the sequence is the session's write-start
  // count now.
  static ffi::Result<FeedbackRecord> capture_at(const session::Session& session, std::vector<uint8_t> bytes,
                                                platform::runtime::Instant arrival,
                                                std::optional<uint32_t> compact_ntp);

  std::vector<uint8_t> bytes;
  std::optional<uint32_t> compact_ntp;
  session::Session session;
  TimeUs arrival;
  uint64_t sequence = 0;
};

enum class Outcome : uint8_t {
  kAccepted = 0,
  kTooOld = 1,
  kSequenceAhead = 2,
  kTooManyWriteStarts = 3,
  kForeignSession = 4,
  kQueueFull = 5,
  kTooManyBytes = 6,
  kNoDisposition = 7,
  kSubmitFailed = 8,
};

// The last thing the inbox decided, for diagnostics.
struct Observation {
  uint64_t arrival_us = 0;
  size_t queued = 0;
  size_t held_bytes = 0;
  Outcome outcome = Outcome::kAccepted;
  friend bool operator==(const Observation&, const Observation&) = default;
};

class FeedbackInbox {
 public:
  explicit FeedbackInbox(session::Session session) : session_(std::move(session)) {}
  FeedbackInbox(FeedbackInbox&& other) noexcept;
  FeedbackInbox& operator=(FeedbackInbox&&) = delete;
  FeedbackInbox(const FeedbackInbox&) = delete;
  // Records still held close the session.
  ~FeedbackInbox();

  // Queues the record within the bounds (else closes the session: code 3
  // "RTCP route or inbox bound violated"), then runs `retry`.
  platform::runtime::Task<ffi::Result<std::vector<Response>>> push(FeedbackRecord record);
  // Fails (closing the session) when a held record is too old or too many
  // write starts behind.
  ffi::Result<void> check();
  // Resubmits from the front until the queue is empty or one is deferred
  // again; the replies, the last possibly a deferral. Any failure closes the
  // session.
  platform::runtime::Task<ffi::Result<std::vector<Response>>> retry();

  size_t size() const { return records_.size(); }
  size_t held_bytes() const { return held_bytes_; }
  const std::optional<Observation>& last_observation() const { return last_; }

 private:
  void observe(const FeedbackRecord& record, Outcome outcome);

  std::optional<session::Session> session_;
  std::deque<FeedbackRecord> records_;
  size_t held_bytes_ = 0;
  std::optional<Observation> last_;
};

}  // namespace tavric_googcc::feedback
