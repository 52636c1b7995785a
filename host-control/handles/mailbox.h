// A notification source's mailbox: what a chain, an egress lane or a
// transport reports, held in one slot per kind until the actor claims it.
//
// Nothing queues. The newest activity replaces the older one; at most one
// readiness event waits, and only inside an armed readiness episode that
// ties it to the request that asked for it; one terminal event closes the
// source for good (later activity and readiness are refused). A sink that
// is refused drops the event and carries on. The actor claims readiness and
// terminal envelopes, reduces them in a turn and settles the claim; at any
// time at most one item per slot waits for it.
//
// Lock order: "mailbox lock", then the episode allocator's lock; nothing
// takes them the other way.
#pragma once

#include <atomic>  // poison_mutex.h uses it without including it
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/poison_mutex.h"

#include "host-control/handles/refusals.h"
#include "host-control/handles/wake.h"
#include "host-control/ids/ids.h"
#include "host-control/ids/monotonic.h"
#include "host-control/notification/notification.h"

namespace tavric_host_control::handles {

using notification::BackendNotification;
using notification::BackendNotificationEnvelope;
using notification::NotificationBinding;

enum class NotificationClass : std::uint8_t { Activity, Readiness, Terminal };
NotificationClass class_of(const BackendNotification& event) noexcept;

// The readiness episodes of every chain sink, shared, under its own lock.
class EpisodeAllocator {
 public:
  explicit EpisodeAllocator(std::uint64_t next = 1) : next_(next) {}
  std::optional<ids::ReadinessEpisodeId> mint();
  // One check-and-mint under the lock: exhausted first, then the caller's
  // own sequence room, so a refused emit burns no episode.
  std::expected<ids::ReadinessEpisodeId, SinkRefusal> mint_with_sequence_room(bool sequence_room);

 private:
  std::mutex mutex_;
  ids::Monotonic<ids::ReadinessEpisodeId> next_;
};

// What an armed episode waits for.
enum class ArmKind : std::uint8_t { Producing = 0, Keyframe = 1, PrimaryRegistered = 2 };

struct ArmedEpisode {
  ids::ReadinessEpisodeId episode;
  ArmKind kind = ArmKind::Producing;
  ids::CaptureSourceGeneration provenance;  // kind Keyframe only; 0 accepts any
  friend bool operator==(const ArmedEpisode&, const ArmedEpisode&) = default;
};

// How a sink places a notification.
enum class EmitMode : std::uint8_t { Plain = 0, Terminal = 1, Pause = 2, Armed = 3, MintAndArm = 4 };

enum class ClaimClass : std::uint8_t { Readiness, Terminal };
enum class ClaimTokenState : std::uint8_t { Claimed = 0, Finished = 1, Spent = 2 };

// The actor's hold on one claimed envelope.
struct ClaimToken {
  ids::NotificationSourceId source;
  ClaimClass claim_class = ClaimClass::Readiness;
  ClaimTokenState state = ClaimTokenState::Claimed;
  std::optional<ids::ReadinessEpisodeId> episode;
};

struct ClaimSnapshot {
  std::optional<ids::ReadinessEpisodeId> episode;
  bool invalidated = false;
  bool settled = false;
  friend bool operator==(const ClaimSnapshot&, const ClaimSnapshot&) = default;
};

struct MailboxSnapshot {
  ids::NotificationSourceId source;
  ids::NotificationSequence next_sequence;
  std::optional<ids::NotificationSequence> last_accepted;
  std::optional<ArmedEpisode> armed;
  bool closed = false;
  bool disqualified = false;
  bool terminal_full = false;
  bool activity_full = false;
  bool readiness_full = false;
  std::optional<ClaimSnapshot> readiness_claim;
  std::optional<ClaimSnapshot> terminal_claim;
  bool observer_lost = false;
  // Read in the same lock, for the diagnostics.
  std::optional<notification::NotificationBinding> binding;
  std::optional<notification::ChainBinding> bound;
  std::optional<notification::BackendNotificationEnvelope> terminal;
};

// put_activity_back's answers.
enum class PutBack : std::uint8_t {
  NewerArrived = 0,
  Disqualified = 1,
  Closed = 2,
  Stored = 3,
  OtherSource = 5,
  NothingToPut = 6,
};

// restore_claim's answer.
struct RestoreVerdict {
  enum class Kind : std::uint8_t {
    Restored,     // back in its slot
    Unplaceable,  // cancelled, closed, occupied or out of episode: handed back
    Foreign,      // another source's token or envelope, or not claimed: handed back
  };
  Kind kind = Kind::Restored;
  std::optional<BackendNotificationEnvelope> handed_back;
};

class SourceMailbox {
 public:
  using Slot = std::optional<BackendNotificationEnvelope>;

  SourceMailbox(ids::NotificationSourceId source, std::shared_ptr<RuntimeWake> wake);

  ids::NotificationSourceId source() const noexcept { return source_; }

  // ---- sinks ----
  // Places a notification by its class and the mode; the episode stamped on
  // the envelope on success. Wakes the actor on success.
  std::expected<std::optional<ids::ReadinessEpisodeId>, SinkRefusal> emit(EmitMode mode, BackendNotification event,
                                                                          EpisodeAllocator* allocator = nullptr);
  void note_observer_lost();

  // ---- runtime ----
  // A runtime-made envelope; handed back when not accepted. Does not wake.
  std::expected<void, BackendNotificationEnvelope> post(BackendNotificationEnvelope envelope);
  std::optional<ids::NotificationSequence> next_synthetic_sequence();
  void bind_chain(ids::StreamId sid, ids::Generation generation, ids::ChainLease lease);
  void set_binding(NotificationBinding binding);
  std::optional<NotificationBinding> binding();
  void arm(ids::ReadinessEpisodeId episode, ArmKind kind, ids::CaptureSourceGeneration provenance);
  std::optional<ArmedEpisode> armed();
  std::expected<ids::ReadinessEpisodeId, SinkRefusal> arm_secure_resume(const notification::ChainBinding& chain,
                                                                        EpisodeAllocator& allocator);
  bool invalidate_episode(ids::ReadinessEpisodeId episode);

  bool take_activity(Slot& slot);
  PutBack put_activity_back(Slot& slot);
  bool has_activity();
  std::optional<ClaimToken> claim_readiness(Slot& slot);
  std::optional<ClaimToken> claim_terminal(Slot& slot);
  // 4 another source's token; 0 only claimed, 2 already spent (no change);
  // 3 a finished claim cleared (the token is spent).
  std::uint8_t settle_claim(ClaimToken& token);
  // 5 another source's token; 2 spent, 1 finished already; 4 the claim was
  // cleared or invalidated meanwhile (token spent); 3 settled (token finished).
  std::uint8_t finish_claim(ClaimToken& token);
  // Parks a claimed item the actor cannot commit: the envelope goes back to
  // its slot when that is still sound. Otherwise it is handed back in the
  // answer (the caller decides whether it may be dropped); a token or
  // envelope of another source, or a token no longer claimed, changes
  // nothing and hands it back too.
  RestoreVerdict restore_claim(ClaimToken& token, BackendNotificationEnvelope envelope);
  bool has_unreduced_terminal();
  Slot peek_terminal();
  Slot peek_readiness();
  std::optional<NotificationBinding> take_observer_loss();
  void close();
  bool close_recovered();
  // Terminal, activity and readiness envelopes, in that order; the mailbox closes.
  std::vector<BackendNotificationEnvelope> drain_for_halt();
  MailboxSnapshot observe();

 private:
  struct Claim {
    std::optional<ids::ReadinessEpisodeId> episode;
    bool invalidated = false;
    bool settled = false;
  };
  struct Core {
    ids::Monotonic<ids::NotificationSequence> next_sequence;
    std::optional<ids::NotificationSequence> last_accepted;
    std::optional<notification::ChainBinding> chain;
    Slot terminal;
    Slot activity;
    Slot readiness;
    std::optional<Claim> readiness_claim;
    std::optional<Claim> terminal_claim;
    std::optional<ArmedEpisode> armed;
    std::optional<NotificationBinding> binding;
    bool closed = false;
    bool disqualified = false;
    bool observer_lost = false;

    void close_resume_on_pause();
    void invalidate_readiness();
    void close_now();
    bool readiness_fits(const BackendNotification& event) const;
  };
  using Guard = platform::runtime::PoisonMutex<Core>::Guard;
  Guard lock();
  std::optional<ClaimToken> claim(Slot& slot, ClaimClass claim_class);

  ids::NotificationSourceId source_;
  std::shared_ptr<RuntimeWake> wake_;
  platform::runtime::PoisonMutex<Core> core_;
};

}  // namespace tavric_host_control::handles
