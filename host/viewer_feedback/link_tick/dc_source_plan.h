// The data-channel source-plan walk of a session's link estimator: before
// and after every pass it walks the session's live lanes, watches each
// stream's source recovery, retires a recovery whose claim window went while
// its check was failing, and gives up on a recovery (or a revalidation trial)
// that never showed real media from the current source: it announces the end
// to the viewer and reaps the session. At the end of every walk the session
// allocator hears whether the data-channel service is delivering steadily.
//
// The walk reads and writes through `DcSourcePlanBook`, the session's view of
// its feedback book and of the chain ladders' source plans, so a scripted
// book drives it in virtual time:
//
//   if (auto why = co_await service_dc_source_plan(book, session)) co_return EstimatorEnd{*why};
//
// On an admitted lane whose plan is bound, holds no recovery or trial, is
// served over the data channel and has no media of its source proven yet,
// the walk claims the stream's next key frame (through the chain's fact sink
// when the session is attached to the actor's recovery, else through the
// lane's retained producer) and has the chain ladders hold it as the
// stream's source recovery while the chain still guards that source.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/viewer_feedback/feedback/actor_recovery.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace tavric_host::link_tick {

inline constexpr std::string_view kDcSourceExhausted =
    "DC source recovery exhausted without real current-source media identity";
inline constexpr std::string_view kDcRevalidationExhausted =
    "DC source revalidation exhausted without real current-source media identity";

// One unit the viewer received, as proof of media: flagged units are
// excluded; `source_gen` none is a unit without a source.
struct DcCapacityUnit {
  bool flagged = false;
  std::optional<std::uint64_t> source_gen;
};

// The payload capacity the viewer last reported: when, and its units.
struct DcPayloadCapacityView {
  platform::runtime::Instant evidence_at{};
  std::vector<DcCapacityUnit> units;
};

// The source recovery a stream's plan holds, as the walk reads it.
struct DcSourceRecoveryView {
  std::uint64_t session = 0;                          // the session the recovery was authorised for
  std::uint64_t serial = 0;                           // the claim token's serial
  bool check = false;                                 // its check callback, called when the view was taken
  bool terminal_owner = false;                        // it names a recovery service to exhaust through
  std::optional<platform::runtime::Instant> pending;  // since when its check has been failing
  platform::runtime::Instant window_start{};
  platform::runtime::Instant window_end{};
};

// A revalidation trial of the plan.
struct DcRevalidationTrialView {
  std::uint64_t session = 0;
  std::uint64_t id = 0;
  platform::runtime::Instant window_start{};
  platform::runtime::Instant window_end{};
  platform::runtime::Instant deadline{};
};

// A session serving the plan's chain, as a new source recovery weighs it.
struct DcPlanServiceView {
  // The session's payload capacity: its units, whether the session's service
  // record names the capacity's session and generations, and whether its
  // validity tests (asked when the view was taken) all hold.
  struct Capacity {
    std::vector<DcCapacityUnit> units;
    bool named_by_record = false;
    bool tests_hold = true;
  };
  bool has_dc_service = false;
  std::uint8_t dc_phase = 0;  // 2: the service's hold elapsed
  std::optional<Capacity> capacity;
};

struct DcSourcePlanView {
  std::optional<std::uint64_t> bound_source;  // the source generation the plan is bound to
  std::optional<DcSourceRecoveryView> recovery;
  std::vector<DcRevalidationTrialView> trials;
  std::vector<DcPlanServiceView> services;
  // The base allowance the plan offers for admission now; 0: none.
  std::uint32_t admission_base_bps = 0;
  // Content of the source is waiting for admission.
  bool content_pending = false;
};

// A shared yes/no test, callable from any task.
using DcLiveness = std::shared_ptr<const std::function<bool()>>;

// The recovery owner's token of a claim, as the book that made it keeps it.
class DcClaimToken {
 public:
  virtual ~DcClaimToken() = default;
};

// A claim on a stream's next key frame, made for a source recovery.
struct DcSourceClaim {
  std::uint64_t source = 0;  // the source generation claimed
  std::uint64_t serial = 0;
  DcLiveness liveness;  // the claim still stands
  std::shared_ptr<DcClaimToken> token;
  // Withdraws the claim from its recovery owner (claims through the chain's
  // fact sink; empty otherwise).
  std::function<void()> withdraw;
};

// The request kind a source recovery's key frame is prepared with.
inline constexpr feedback::KeyframeReason kSourceRecoveryKey = feedback::KeyframeReason::HostLaneDamage;

class DcSourcePlanBook {
 public:
  virtual ~DcSourcePlanBook() = default;
  // The session the walk serves (what a recovery names as its owner).
  virtual std::uint64_t session_identity() = 0;
  // The snapshot a walk starts with.
  virtual std::optional<DcPayloadCapacityView> payload_capacity() = 0;
  virtual bool active_trial() = 0;
  virtual std::vector<std::pair<std::uint32_t, std::uint32_t>> live_lanes() = 0;
  // None: the stream has no plan.
  virtual std::optional<DcSourcePlanView> source_plan(std::uint32_t sid) = 0;
  virtual bool lane_admitted(std::uint32_t sid, std::uint32_t epoch) = 0;

  // Under the chain ladders' lock, on the stream's live plan only when it is
  // still bound to `source` and holds the recovery of `serial`: stamps the
  // pending instant when none is set; takes (and clears) it.
  virtual void stamp_pending(std::uint32_t sid, std::uint64_t source, std::uint64_t serial,
                             platform::runtime::Instant now) = 0;
  virtual std::optional<platform::runtime::Instant> take_pending(std::uint32_t sid, std::uint64_t source,
                                                                 std::uint64_t serial) = 0;
  // Whether the claim token still has a source claim window.
  virtual bool claim_window_present(std::uint32_t sid, std::uint64_t serial) = 0;
  // Retires the recovery after its withheld interval; true when it retired.
  virtual bool retire_after_withheld(std::uint32_t sid, std::uint64_t source, std::uint64_t serial) = 0;
  // Through the recovery's terminal owner: 0 taken over, 1 refused for now,
  // 2 no current recovery to exhaust.
  virtual std::uint8_t exhaust_source_claim(std::uint32_t sid, std::uint64_t source,
                                            platform::runtime::Instant window_end) = 0;
  virtual std::uint8_t exhaust_trial(std::uint32_t sid, std::uint64_t trial_id, std::uint64_t source) = 0;

  // The control outbox the end is announced on.
  virtual bool outbox_available() = 0;
  virtual bool outbox_drained() = 0;
  // A "session_end" push with `notice`; false when not sent.
  virtual bool announce_session_end(std::string_view notice) = 0;

  // What the steady-delivery reading takes (wall µs): the (offered,
  // delivered) bytes of the seconds [from, to), each live lane's last input
  // time and the latest viewer activity.
  virtual std::uint64_t wall_now_us() = 0;
  virtual std::vector<std::pair<std::uint64_t, std::uint64_t>> rate_seconds(std::uint64_t from, std::uint64_t to) = 0;
  virtual std::vector<std::uint64_t> lane_inputs_us() = 0;
  virtual std::uint64_t latest_activity_us() = 0;
  // The session allocator hears the walk's reading (with the book's two
  // service probes and the active trial); true when it changed what the
  // chains are served, which are then reconciled at `now_us`.
  virtual bool observe_dc_service(bool steady, platform::runtime::Instant now) = 0;
  virtual void reconcile_published_service(std::uint64_t now_us) = 0;

  // What a new source recovery is made of. A book that answers none of
  // these authorises none.
  // The lane's terminal data-channel source recovery owner exists.
  virtual bool source_terminal_owner(std::uint32_t /*sid*/, std::uint32_t /*epoch*/) { return false; }
  // The session is attached to the actor's recovery: claims go through the
  // chain's fact sink.
  virtual bool attached_to_actor_recovery() { return false; }
  // A claim through the stream's chain fact sink, for the chain's source.
  virtual std::optional<DcSourceClaim> fact_sink_claim(std::uint32_t /*sid*/) { return std::nullopt; }
  // The lane epoch of the stream's retained producer.
  virtual std::optional<std::uint32_t> retained_producer_epoch(std::uint32_t /*sid*/) { return std::nullopt; }
  // A source key-frame claim prepared from the retained producer (`loud`: a
  // refusal is a warning).
  virtual std::optional<DcSourceClaim> retained_producer_claim(std::uint32_t /*sid*/, feedback::KeyframeReason /*kind*/,
                                                               bool /*loud*/) {
    return std::nullopt;
  }
  // The chain's guard of its recovery source `source`; none without the chain.
  virtual DcLiveness recovery_source_guard(std::uint32_t /*sid*/, std::uint64_t /*source*/) { return nullptr; }
  // The chain ladders hold `claim` as the stream's source recovery, checked
  // by `liveness` and kept with `values` (the session, then whether a
  // terminal owner was found); false when refused.
  // By value: the real book moves the claim and the liveness into the ladder.
  // NOLINTBEGIN(performance-unnecessary-value-param)
  virtual bool authorize_source_recovery(std::uint32_t /*sid*/, std::uint64_t /*source*/, DcSourceClaim /*claim*/,
                                         DcLiveness /*liveness*/, std::array<std::uint64_t, 2> /*values*/) {
    return false;
  }
  // NOLINTEND(performance-unnecessary-value-param)
};

// A claim made for another source than the plan's: one made through the
// chain's fact sink is withdrawn from its recovery owner; any other is only
// dropped.
void drop_foreign_claim(const DcSourceClaim& claim, bool through_fact_sink);

// 0 another session's recovery; 1 ours, but the lane is not admitted or the
// check fails; 2 ours, admitted, passing, with a pending instant; 3 real
// current-source media seen in the claim window; 4 none yet; 5 the window
// ended without it.
std::uint8_t source_claim_verdict(const DcSourceRecoveryView& recovery, std::optional<std::uint64_t> bound_source,
                                  const std::optional<DcPayloadCapacityView>& capacity, std::uint64_t session,
                                  bool admitted, platform::runtime::Instant now);

// Outcome 2 (nothing else could exhaust the recovery) announces the end and
// yields `reason`; any other outcome lets the session continue.
platform::runtime::Task<std::optional<std::string_view>> reap_after_announcing(std::string_view reason,
                                                                               DcSourcePlanBook& book,
                                                                               std::uint8_t outcome);

// One walk; a reap reason ends the estimator.
platform::runtime::Task<std::optional<std::string_view>> service_dc_source_plan(DcSourcePlanBook& book,
                                                                                std::uint64_t session);

}  // namespace tavric_host::link_tick
