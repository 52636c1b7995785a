// How an actor-mode recovery key request is handled: armed at once, posted
// to the session's recovery consumer (the data-channel budget), or weighed
// against what the lane's ledger says about the last delivered key (the
// WebTransport cut before key).
//
// The mode is chosen afresh for every request from the session kind, the
// reason and two environment switches:
//   - "TAVRIC_DC_RECOVERY_BUDGET" exactly "1" on a data-channel session: budget;
//   - otherwise "TAVRIC_WT_CUT_BEFORE_KEY" not exactly "0", on a session
//     without data channels, for a host-lane-damage request: cut;
//   - otherwise, in game mode, or for a reason a budget cannot weigh: ordinary.
// Whatever route cannot post arms the prepared key itself: no request is lost.
//
//   const RecoveryMode mode = choose_recovery_mode(hub.dc_session, reason, hub.context().game_mode_on(),
//   RecoverySwitches::read()); RecoveryFacts facts({}, chain_tables);
//   bool asked = request_recovery(hub, facts, sid, epoch, producer, reason, evidence, wallclock_us());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/media/chain_api/chain_tables.h"
#include "host/media/encoder_plan/encoder_plan.h"
#include "host/policy/native_policy/native_policy.h"
#include "host/viewer_feedback/feedback/actor_recovery.h"
#include "host/viewer_feedback/feedback/byte_ledger.h"
#include "platform/env/env.h"

namespace tavric_host::feedback {

class SessionFeedback;

enum class RecoveryMode : std::uint8_t { Ordinary, DcBudget, WtCut };

// The two switches, as read for one request.
struct RecoverySwitches {
  platform::env::Value dc_budget;
  platform::env::Value wt_cut;
  static RecoverySwitches read();
};

// Only client requests, carrier outages, base lag and host lane damage can
// be budgeted; only host lane damage can be cut.
RecoveryMode choose_recovery_mode(bool dc_session, KeyframeReason reason, bool game_mode,
                                  const RecoverySwitches& switches);

// What a lane's ledger holds about its last keys, read under its lock. The
// flags are the ledger's: the second and third key flags and its first
// shared cell.
struct LaneKeyRecords {
  std::optional<FullKey> full_key;
  std::optional<KeyFreshnessFailure> freshness;
  bool third_key_flag = false;
  std::optional<DeliveredKeyDiscard> discard;
  bool second_key_flag = false;
  bool first_shared_cell = false;
  // The key coded for the lane's last cut.
  struct CutKey {
    std::uint32_t epoch = 0;
    std::uint32_t fid = 0;
    std::uint64_t source_gen = 0;
    std::optional<std::uint64_t> plan_revision;
  };
  std::optional<CutKey> cut;
};

// The records a lane's ledger holds, read with its lock held: the handed
// full key as the freshness record (the third flag: the viewer received
// it), the key a replaced decoder had received as the discard (the second
// flag: the decoder moved; the first cell: a key is queued or in delivery).
// No operation records a cut's key, so `cut` stays empty.
LaneKeyRecords key_records_of(const ByteLedger& ledger, std::uint32_t epoch);

// How long a freshness failure or a discard stays evidence.
inline constexpr std::uint64_t kRecoveryEvidenceWindowUs = 5'000'000;

// The freshness failure counts while the third flag is clear, `now_us` is in
// [at_us, at_us + window] and it names the current full key.
std::optional<KeyFreshnessFailure> key_freshness_evidence(const LaneKeyRecords& records, std::uint64_t now_us);
// The discard counts in the same window, for the current full key, with the
// second flag set and the first shared cell clear.
std::optional<DeliveredKeyDiscard> delivered_key_discard(const LaneKeyRecords& records, std::uint64_t now_us);
// The cut's key counts when it names `epoch` and the current full key.
std::optional<LaneKeyRecords::CutKey> lane_cut_key(const LaneKeyRecords& records, std::uint32_t epoch);

// What a recovery request consults outside the book. The default answers
// from the process's measurement pin, the primary codec of the native policy
// it is given, the key-size estimates, the lane's ledger (`key_records_of`)
// and the host's encoder plan.
class RecoveryFacts {
 public:
  // `tables`: the host's chains' tables, where a stream's key size estimate
  // is kept; none: no estimate is known. `plan`: the host's encoder plan;
  // none: every plan generation counts as settled.
  explicit RecoveryFacts(native_policy::Policy native_policy = {},
                         std::shared_ptr<chain_api::ChainTablesBook> tables = nullptr,
                         std::shared_ptr<const encoder_plan::EncoderPlan> plan = nullptr)
      : native_policy_(std::move(native_policy)), tables_(std::move(tables)), plan_(std::move(plan)) {}
  virtual ~RecoveryFacts() = default;
  // Stream 0's requests are armed at once while the host's measurement pin
  // (in stream 0's tables) is active or the native path owns the primary
  // codec.
  virtual bool primary_owned_elsewhere();
  // The lane's key records; none when the ledger keeps none.
  virtual std::optional<LaneKeyRecords> lane_records(SessionFeedback& hub, std::uint32_t sid, std::uint32_t epoch);
  // Whether the encoder plan of `revision` has settled its key.
  virtual bool key_settled(std::uint64_t revision);
  // A lane's key reached the viewer (a repair's excepted): the encoder
  // plan hears of it.
  virtual void note_key_delivered();
  virtual bool key_size_known(std::uint32_t sid, std::uint64_t source_gen);

 private:
  native_policy::Policy native_policy_;
  std::shared_ptr<chain_api::ChainTablesBook> tables_;
  std::shared_ptr<const encoder_plan::EncoderPlan> plan_;
};

// One recovery request for the lane (sid, epoch): prepared loudly (nothing
// when the chain has nothing to prepare), the caller's evidence attached,
// then handled by its mode. Without `sid` the preparation's own is used; a
// request whose stream is unknown is armed at once. True when a request was
// made: posted, left beside an equivalent queued one, or armed with the
// chain's consent.
bool request_recovery(SessionFeedback& hub, RecoveryFacts& facts, std::optional<std::uint32_t> sid, std::uint32_t epoch,
                      const KeyProducer& producer, KeyframeReason reason, const std::optional<KeyEvidence>& evidence,
                      std::uint64_t now_us);

}  // namespace tavric_host::feedback
