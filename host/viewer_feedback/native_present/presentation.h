// The presentation ledger of one native RTP session: the access units the
// pump wrote (at most 64, none older than 10 s) and what the viewer reported
// presenting. It answers whether an AU was presented, which AU is the idle
// anchor, whether a lost packet's AU is already superseded, how many AUs lie
// behind the first unrepaired loss (the loss tail it publishes to the
// session's native source work) and which AU is a recovery key's mapping.
// A second pump, a changed source generation or a reused RTP timestamp makes
// receipts untrustworthy: the ledger then disables itself for good and
// withdraws the receipt protocol.
//
//   auto ledger = std::make_shared<NativePresentation>();
//   ledger->begin_pump(src_gen);
//   ledger->begin_au(ts);
//   ledger->sent_au(src_gen, fid, ts, now);            // after its packets
//   ledger->presented(ts, now);                       // "native_presented"
//   ledger->report(report, now);                      // "native_present_report"
//
// Every operation but `pin_recovery` holds the ledger's lock throughout; lock
// order: ledger, then protocol, then the recovery watch, and ledger, then
// the source work. No operation returns an error: what cannot be trusted
// sets `custody_unknown` or `loss_unknown`, which makes the tail unknown.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "host/media/native_source_work/encoding.h"
#include "host/media/native_source_work/ledger.h"
#include "host/viewer_feedback/native_present/anchor.h"
#include "host/viewer_feedback/native_present/presentation_report.h"
#include "host/viewer_feedback/native_present/protocol.h"
#include "platform/runtime/poison_mutex.h"

namespace tavric_host::native_present {

using SourceFrameRef = std::shared_ptr<native_source_work::SourceFrame>;

struct SentAu {
  Instant written_at{};
  std::optional<Instant> presented_at;
  std::uint64_t src_gen = 0;
  std::uint64_t ordinal = 0;
  SourceFrameRef source_frame;
  std::uint32_t rtp_ts = 0;
  std::uint32_t fid = 0;
  bool presented = false;
  bool pending_loss = false;  // a packet of it was lost and nothing later was presented
};

struct PartialAu {
  std::uint64_t src_gen = 0;
  std::uint64_t base = 0;  // `completed` when it was withdrawn
  SourceFrameRef source_frame;
  std::uint32_t rtp_ts = 0;
};

// What a lost original's AU is to the ledger.
struct LossAnchor {
  enum class Kind : std::uint8_t { Completed, Presented, Unmapped, Unavailable };
  Kind kind = Kind::Unavailable;
  IdleAnchor anchor;  // Completed only
  bool operator==(const LossAnchor&) const = default;
};

// The oldest unrepaired loss, for the repair history.
struct LossFrontier {
  enum class Kind : std::uint8_t { None, Pending, Unknown };
  Kind kind = Kind::None;
  std::uint32_t rtp_ts = 0;  // Pending only
  bool operator==(const LossFrontier&) const = default;
};

// Loss-tail kinds as the source work stores them.
inline constexpr std::uint32_t kLossTailUnknown = 0;
inline constexpr std::uint32_t kLossTailClean = 1;
inline constexpr std::uint32_t kLossTailPending = 2;

struct State {
  std::optional<std::uint64_t> src_gen;
  std::optional<PartialAu> partial;
  std::deque<SentAu> history;
  std::optional<std::uint32_t> sending_ts;
  std::optional<std::uint32_t> last_presented_fid;
  std::optional<std::uint32_t> pending_loss;
  std::optional<Instant> last_receipt_at;
  std::optional<Instant> last_presented_written_at;
  std::optional<Instant> known_loss_at;
  std::uint64_t completed = 0;
  std::uint64_t presented_ordinal = 0;
  std::optional<native_source_work::Work> work;
  std::uint64_t retired_unpresented_custody = 0;
  bool pump_started = false;
  bool disabled = false;
  bool au_open = false;
  bool loss_unknown = false;
  bool custody_unknown = false;
};

class NativePresentation {
 public:
  static constexpr std::size_t kHistoryLimit = 64;

  // `diag_owner` names the session in the native feedback diagnostics.
  explicit NativePresentation(std::shared_ptr<PresentationProtocol> protocol = std::make_shared<PresentationProtocol>(),
                              std::uint64_t diag_owner = 0);

  const std::shared_ptr<PresentationProtocol>& protocol() const noexcept { return protocol_; }

  bool begin_pump(std::uint64_t src_gen, std::source_location at = std::source_location::current());
  bool bind_source_work(const native_source_work::Work& work,
                        std::source_location at = std::source_location::current());
  void begin_au(std::uint32_t rtp_ts);
  bool sent_au(std::uint64_t src_gen, std::uint32_t fid, std::uint32_t rtp_ts, Instant now,
               std::source_location at = std::source_location::current());
  bool sent_au_owned(std::uint64_t src_gen, std::uint32_t fid, std::uint32_t rtp_ts, Instant now,
                     native_source_work::Encoded& encoded, std::source_location at = std::source_location::current());
  bool withdrawn_au(std::uint64_t src_gen, std::uint32_t rtp_ts, bool partial, native_source_work::Encoded* encoded,
                    std::source_location at = std::source_location::current());
  void supersede_loss_before(std::uint64_t src_gen, std::uint32_t rtp_ts,
                             std::source_location at = std::source_location::current());
  LossAnchor note_original_loss(std::uint32_t rtp_ts, std::source_location at = std::source_location::current());
  void known_loss(Instant now);
  LossAnchor loss_anchor(std::uint32_t rtp_ts, Instant now);
  LossFrontier loss_frontier();
  std::optional<std::pair<std::uint64_t, std::uint32_t>> covered_original();
  std::optional<IdleAnchor> idle_anchor(Instant now);
  bool presented_exact(std::uint64_t src_gen, std::uint32_t fid);
  std::optional<std::uint32_t> presented_unsent_trial_successor(const IdleAnchor& anchor, std::uint32_t trial_fid,
                                                                const std::vector<std::uint32_t>& successor_fids);
  std::optional<IdleAnchor> recovery_anchor(std::uint64_t src_gen, std::uint32_t fid);
  bool recovery_presented(const IdleAnchor& anchor, Instant now);
  bool has_recent_progress(Instant now);
  bool has_completed_au();
  bool available();
  // Whether the viewer can confirm a recovery key it shows: the ledger is
  // available and the viewer has spoken the presentation protocol or sent a
  // receipt. A viewer that reports no presentation at all (an RTP client
  // without the page) never confirms one.
  bool confirmable();

  bool observe_recovery_write(std::uint64_t episode, const IdleAnchor& anchor,
                              const std::shared_ptr<RecoveryWatch>& watch, Instant deadline);
  static bool pin_recovery(PresentationProtocol& protocol, std::uint64_t episode, const IdleAnchor& anchor,
                           Instant now);

  // The legacy receipt "native_presented": accepted or not.
  bool presented(std::uint32_t rtp_ts, Instant now);
  // "native_present_report": the outcome text ("settled", "pending", ...).
  std::string report(const PresentationReport& report, Instant now);

  void disable(std::source_location at = std::source_location::current());

  // A copy of the state's plain fields, for diagnostics and tests.
  struct Summary {
    std::optional<std::uint64_t> src_gen;
    std::optional<std::uint32_t> sending_ts;
    std::optional<std::uint32_t> pending_loss;
    std::uint64_t completed = 0;
    std::uint64_t presented_ordinal = 0;
    std::uint64_t retired_unpresented_custody = 0;
    std::size_t retained = 0;
    std::optional<std::uint32_t> oldest_rtp_ts;
    bool pump_started = false;
    bool disabled = false;
    bool loss_unknown = false;
    bool custody_unknown = false;
  };
  Summary summary();

 private:
  using Guard = platform::runtime::PoisonMutex<State>::Guard;
  Guard lock();
  bool active(const State& s) const { return s.pump_started && !s.disabled; }
  void sync(State& s, std::source_location at);
  void disable_locked(State& s);
  bool record(State& s, std::uint64_t src_gen, std::uint32_t fid, std::uint32_t rtp_ts, Instant now);
  bool reject_retained_timestamp_reuse(State& s, std::uint32_t rtp_ts, std::source_location at);
  void retire_partial_before(State& s, std::uint64_t src_gen, std::uint64_t ordinal);
  void accept_presented(State& s, SentAu& entry, Instant now);
  // Report bookkeeping for a settled picture; true when it advanced the last presented picture.
  bool report_presented(State& s, const IdleAnchor& picture, Instant written_at, Instant now);
  std::string evaluate_report(State& s, ProtocolState& p, const PresentationReport& report, Instant now);

  std::shared_ptr<PresentationProtocol> protocol_;
  std::uint64_t diag_owner_;
  platform::runtime::PoisonMutex<State> state_;
};

// Holds the ledger for a pump's run and disables it when dropped.
class PumpGuard {
 public:
  explicit PumpGuard(std::shared_ptr<NativePresentation> ledger) : ledger_(std::move(ledger)) {}
  PumpGuard(const PumpGuard&) = delete;
  PumpGuard& operator=(const PumpGuard&) = delete;
  ~PumpGuard() {
    if (ledger_) ledger_->disable();
  }
  NativePresentation& operator*() const noexcept { return *ledger_; }
  NativePresentation* operator->() const noexcept { return ledger_.get(); }

 private:
  std::shared_ptr<NativePresentation> ledger_;
};

}  // namespace tavric_host::native_present
