// The feedback hub of one viewer session, shared by every component of the
// session: per stream, the lane's current epoch and its feedback record with
// the byte ledger; per session, the reporter id under which the session
// appears in the process-wide adaptive registries, and the latest link
// feedback.
//
// Lock order, whenever two are held together:
//   topology_lock  ->  inner  ->  registry locks (adaptive, recovery owners)
// A lane's ledger lock is never held while a hub lock is taken: look the
// ledger up (inner), release, then lock the ledger.
//
//   auto hub = SessionFeedback::create();
//   auto ledger = hub->claim_lane(sid, epoch);
//   { auto lock = ledger->lock(); lock.ledger.record_handed_after_ingest(...); }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "host/feedback/byte_ledger.h"
#include "host/feedback/link_feedback.h"
#include "host/recovery_publication/owner.h"

namespace tavric_host::feedback {

// A lane's byte ledger behind its own mutex, shared by everyone who feeds or
// reads it; it outlives the hub while others hold it.
class LedgerCell {
 public:
  struct Locked {
    std::unique_lock<std::mutex> guard;
    ByteLedger& ledger;
  };
  Locked lock() { return Locked{std::unique_lock(mutex_), ledger_}; }

 private:
  std::mutex mutex_;
  ByteLedger ledger_;
};
using SharedLedger = std::shared_ptr<LedgerCell>;

struct StreamFeedback {
  recovery_publication::LaneFacts facts;
  SharedLedger ledger;
  std::shared_ptr<recovery_publication::Owner> recovery_owner;
  std::uint32_t epoch = 0;
  std::uint8_t reference = 0;
  bool inverted = false;  // negated into the reference fact

  static StreamFeedback fresh(std::uint32_t epoch);
};

// Why a viewer feedback message was refused.
struct FeedbackReject {
  struct UnknownStream {
    std::uint32_t sid;
  };
  struct StaleEpoch {
    std::uint32_t sid, claimed, current;
  };
  struct EpochRequired {
    std::uint32_t sid;
  };
  struct StaleSeq {
    std::uint32_t sid;
    std::uint64_t seq, last;
  };
  struct KeyframeTooSoon {
    std::uint32_t sid;
  };
  struct KeyInDelivery {
    std::uint32_t sid;
  };
  std::variant<UnknownStream, StaleEpoch, EpochRequired, StaleSeq, KeyframeTooSoon, KeyInDelivery> value;

  // "StaleSeq { sid: 1, seq: 5, last: 9 }"
  std::string diagnostic() const;
};

enum class EndNotice : std::uint8_t { LaneNeverOpened, OutboxRefused, Announced };
std::string_view end_notice_name(EndNotice notice) noexcept;

class SessionFeedback {
 public:
  static std::shared_ptr<SessionFeedback> create();
  ~SessionFeedback();
  SessionFeedback(const SessionFeedback&) = delete;
  SessionFeedback& operator=(const SessionFeedback&) = delete;

  std::uint64_t reporter_id() const noexcept { return reporter_id_; }
  std::chrono::steady_clock::time_point created() const noexcept { return created_; }

  // The lane's ledger when `epoch` is the stream's current epoch.
  SharedLedger ledger_for(std::uint32_t sid, std::uint32_t epoch);
  // Publishes the stream's lane at `epoch` with a fresh record.
  SharedLedger publish_lane(std::uint32_t sid, std::uint32_t epoch);
  // The lane's ledger when the stream is published at `epoch`, else publishes.
  SharedLedger claim_lane(std::uint32_t sid, std::uint32_t epoch);
  // Supervised mode: no stream exists until one is claimed.
  void enter_supervised();
  // Streams and their current epochs.
  std::map<std::uint32_t, std::uint32_t> epochs();

  // Marks the lane as the session's reference lane for its stream and binds
  // its recovery owner. A stale epoch drops the offered owner untouched.
  void set_reference_lane_with_owner(std::uint32_t sid, std::uint32_t epoch, std::uint8_t reference,
                                     std::shared_ptr<recovery_publication::Owner> owner);

  LinkFeedback link_feedback();
  void set_link_feedback(const LinkFeedback& feedback);

  std::atomic<bool> hevc_capable{true};

 private:
  explicit SessionFeedback(std::uint64_t reporter_id);

  struct Inner {
    std::map<std::uint32_t, std::uint32_t> epochs;
    std::map<std::uint32_t, StreamFeedback> lanes;
    std::map<std::uint32_t, std::uint32_t> published;
  };

  SharedLedger publish_locked(Inner& inner, std::uint32_t sid, std::uint32_t epoch);

  const std::chrono::steady_clock::time_point created_;
  const std::uint64_t reporter_id_;
  std::mutex topology_lock_;  // guards no data: orders topology changes against probes
  std::mutex inner_mutex_;
  Inner inner_;
  std::mutex link_feedback_mutex_;
  LinkFeedback link_feedback_;
};

}  // namespace tavric_host::feedback
