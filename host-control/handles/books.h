// The reply and receipt books: where the answer to every session command is
// owed, from before it is queued until the actor's bookkeeping of it is done.
//
// A slot is minted by the session handle before the command is queued, so
// the actor never sees a command without its answer slot. The actor marks
// it accepted when it takes the command, answers it when the deciding turn
// settles, and retires it when the command's registration is released. When
// the actor stops, every unanswered slot is closed, so every waiting session
// learns that its command was not committed instead of waiting forever. An
// answer whose receiver has gone away goes to a bounded list of unclaimed
// outcomes for diagnostics.
//
//   mint (handle) -> note_accepted (actor takes it) -> release / fire (turn
//   settles) -> retire (registration released)
//
// Lock order: a book's lock, then "unclaimed lock"; never the reverse.
#pragma once

#include <atomic>  // poison_mutex.h uses it without including it
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/poison_mutex.h"

#include "host-control/effect/effect.h"
#include "host-control/ids/ids.h"
#include "host-control/outcome/outcome.h"

namespace tavric_host_control::handles {

namespace oneshot = platform::runtime::oneshot;

// Why a slot could not be minted.
enum class MintRefusal : std::uint8_t { Closed, Exhausted };

enum class DeliveryPhase : std::uint8_t { Pending = 0, Released = 1, Closed = 2, DecidedClosed = 3 };

// ---- what is expected and what was answered --------------------------------------

// Reply classes 0-2 are those of a session request's reply identity.
inline constexpr std::uint8_t kHostStopReplyClass = 3;
inline constexpr std::uint8_t kAdmissionReplyClass = 4;

struct ReplyExpectation {
  std::optional<ids::SessionId> session;
  std::optional<ids::ClientOperationId> op;
  std::uint8_t reply_class = 0;
  friend bool operator==(const ReplyExpectation&, const ReplyExpectation&) = default;
};

struct ReplySummary {
  std::size_t kind = 0;  // the Reply alternative
  bool ok = false;
  std::optional<outcome::Refusal> refusal;
  std::optional<outcome::WireReason> reason;
  std::vector<ids::StreamId> sids;
  static ReplySummary of(const outcome::Reply& reply);
  friend bool operator==(const ReplySummary&, const ReplySummary&) = default;
};

struct ReceiptExpectation {
  bool catalog = false;
  std::optional<ids::SessionId> session;
  friend bool operator==(const ReceiptExpectation&, const ReceiptExpectation&) = default;
};

// The answer to an intent.
struct CatalogAnswer {
  std::optional<effect::CatalogSnapshot> snapshot;  // the second catalog-class answer carries none
  friend bool operator==(const CatalogAnswer&, const CatalogAnswer&) = default;
};
struct DecidedIntent {
  static constexpr std::uint8_t kCommitted = 19;
  static constexpr std::uint8_t kCompleted = 20;
  std::uint8_t outcome = kCommitted;  // a refusal's index, or one of the two above

  static DecidedIntent refused(outcome::Refusal refusal) { return {static_cast<std::uint8_t>(refusal)}; }
  static DecidedIntent committed() { return {kCommitted}; }
  static DecidedIntent completed() { return {kCompleted}; }
  std::optional<outcome::Refusal> refusal() const {
    if (outcome < outcome::kRefusalCount) return static_cast<outcome::Refusal>(outcome);
    return std::nullopt;
  }
  friend bool operator==(const DecidedIntent&, const DecidedIntent&) = default;
};
struct UncommittedAck {
  friend bool operator==(const UncommittedAck&, const UncommittedAck&) = default;
};
using CommitAck = std::variant<CatalogAnswer, DecidedIntent, UncommittedAck>;

// The one-byte summary of a fired receipt: a refusal's index, 19 committed,
// 20 completed, 22 a catalog answer, 23 uncommitted.
inline constexpr std::uint8_t kCatalogDelivered = 22;
inline constexpr std::uint8_t kUncommittedSummary = 23;
std::uint8_t receipt_summary_of(const CommitAck& ack);

// ---- unclaimed outcomes ----------------------------------------------------------------

struct UnclaimedOutcome {
  std::variant<ids::ReplyTarget, ids::ReceiptTarget> target;
  std::variant<ReplyExpectation, ReceiptExpectation> expectation;
  std::variant<ReplySummary, std::uint8_t> summary;
  bool receiver_accepted = false;
};

class UnclaimedReplies {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // The oldest record makes room when the ring is full.
  void append(UnclaimedOutcome outcome);

  struct Snapshot {
    std::vector<UnclaimedOutcome> records;  // oldest first
    std::uint64_t appended = 0;
    std::uint64_t evicted = 0;
    bool overflowed = false;
  };
  Snapshot snapshot();

 private:
  struct Ring {
    std::deque<UnclaimedOutcome> records;
    std::uint64_t appended = 0;
    std::uint64_t evicted = 0;
    bool overflowed = false;
  };
  platform::runtime::PoisonMutex<Ring> ring_;
};

// ---- reply book ---------------------------------------------------------------------------

struct LiveEntry {
  std::uint64_t target = 0;
  bool accepted = false;
  DeliveryPhase phase = DeliveryPhase::Pending;
};

class ReplyBook {
 public:
  struct Minted {
    ids::ReplyTarget target;
    oneshot::Receiver<outcome::Reply> receiver;
  };
  struct Retired {
    DeliveryPhase phase = DeliveryPhase::Pending;
    std::optional<ReplySummary> summary;
  };
  enum class Release : std::uint8_t { Released = 0, NoSuchTarget = 1, AlreadyDecided = 2 };

  explicit ReplyBook(std::shared_ptr<UnclaimedReplies> unclaimed, std::uint64_t next = 0);

  std::expected<Minted, MintRefusal> mint_with(ReplyExpectation expectation, std::uint64_t value);
  std::expected<Minted, MintRefusal> mint(ReplyExpectation expectation) { return mint_with(std::move(expectation), 0); }
  void note_accepted(ids::ReplyTarget target);
  Release release(ids::ReplyTarget target, outcome::Reply reply);
  // None when there is no such target.
  std::optional<Retired> retire(ids::ReplyTarget target);
  void close();
  bool seal_unexpected();
  bool flag_closed_recovered();
  std::vector<std::pair<LiveEntry, ReplyExpectation>> live();

 private:
  struct Entry {
    ReplyExpectation expectation;
    std::uint64_t value = 0;
    bool accepted = false;
    DeliveryPhase phase = DeliveryPhase::Pending;
    std::optional<ReplySummary> summary;
    std::optional<oneshot::Sender<outcome::Reply>> sender;
  };
  struct State {
    bool closed = false;
    std::uint64_t next = 0;
    std::map<std::uint64_t, Entry> entries;
  };
  using Guard = platform::runtime::PoisonMutex<State>::Guard;
  Guard lock();
  static void close_pending(State& state, DeliveryPhase phase);

  std::shared_ptr<UnclaimedReplies> unclaimed_;
  platform::runtime::PoisonMutex<State> state_;
};

// ---- receipt book -------------------------------------------------------------------------

class ReceiptBook {
 public:
  static constexpr std::uint64_t kTargetOffset = std::uint64_t{1} << 48;
  // Numbers below this may be minted, so the largest target is 2^64 - 2.
  static constexpr std::uint64_t kNumberLimit = 0xfffeffffffffffffULL;

  struct Minted {
    ids::ReceiptTarget target;
    oneshot::Receiver<CommitAck> receiver;
  };
  enum class Fire : std::uint8_t { Fired = 0, NoSuchTarget = 1, DoesNotFit = 2, AlreadyDecided = 3 };
  // 0 answered and not taken, 1 answered and taken, 2 still pending (now
  // closed), 4 closed, 5 decided closed; none when there is no such target.
  struct Retired {
    std::uint8_t disposition = 0;
    std::optional<std::uint8_t> summary;
  };

  explicit ReceiptBook(std::shared_ptr<UnclaimedReplies> unclaimed, std::uint64_t next = 0);

  std::expected<Minted, MintRefusal> register_receipt(ReceiptExpectation expectation);
  void note_accepted(ids::ReceiptTarget target);
  std::optional<ReceiptExpectation> expectation_of(ids::ReceiptTarget target);
  Fire fire(ids::ReceiptTarget target, CommitAck ack);
  std::optional<Retired> retire(ids::ReceiptTarget target);
  void close();
  bool seal_unexpected();
  bool flag_closed_recovered();
  std::vector<std::pair<LiveEntry, ReceiptExpectation>> live();

 private:
  struct Entry {
    ReceiptExpectation expectation;
    bool accepted = false;
    DeliveryPhase phase = DeliveryPhase::Pending;
    std::uint8_t summary = 0;
    bool receiver_accepted = false;
    std::optional<oneshot::Sender<CommitAck>> sender;
  };
  struct State {
    bool closed = false;
    std::uint64_t next = 0;
    std::unordered_map<std::uint64_t, Entry> entries;
  };
  using Guard = platform::runtime::PoisonMutex<State>::Guard;
  Guard lock();
  // Answers every pending entry Uncommitted; returns the outcomes whose
  // receiver was gone, to be recorded after the lock is released.
  static std::vector<UnclaimedOutcome> close_pending(State& state, DeliveryPhase phase);

  std::shared_ptr<UnclaimedReplies> unclaimed_;
  platform::runtime::PoisonMutex<State> state_;
};

}  // namespace tavric_host_control::handles
