// The owner's state and the helpers every owner operation shares. Included
// only by this module's .cpp files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "host/policy/recovery_publication/native_receipt.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/policy/recovery_publication/recorder.h"
#include "host/policy/recovery_publication/vocabulary.h"
#include "platform/runtime/watch.h"

namespace tavric_host::recovery_publication::internal {

inline constexpr auto kClaimWindow = std::chrono::seconds(15);
inline constexpr std::uint64_t kClaimWindowUs = 15'000'000;
inline constexpr std::size_t kMaxSurvivors = 64;

using ViewerEpoch = std::pair<std::uint64_t, std::uint32_t>;
using LaneKey = std::tuple<std::uint64_t, std::uint32_t, std::uint64_t, std::uint64_t>;

struct Episode {
  RecoveryRequest request;
  std::optional<std::uint64_t> first_submitted_wall_us;
  std::optional<std::uint64_t> published_wall_us;
  std::optional<std::uint64_t> delivery_wall_us;
  std::optional<std::uint32_t> recovery_fid;
  std::optional<std::uint32_t> wire_seq;
  std::optional<Instant> first_submitted_at;
  std::optional<Instant> delivery_deadline;
  std::uint64_t serial = 0;
  std::map<std::uint64_t, std::pair<std::uint32_t, std::optional<std::uint64_t>>> members;
  std::map<LaneKey, std::uint32_t> publications;
  std::set<ViewerEpoch> published_members;
  std::set<ViewerEpoch> discarded_by;
  std::uint32_t sid = 0;
  EpisodeKind kind = EpisodeKind::Full;
  bool whole_frame = false;
  std::optional<std::pair<Phase, EpisodeKind>> logged;
  Phase phase = Phase::Claimed;

  // Stores the phase; logs "recovery episode" when (phase, kind) changed.
  void set_phase(Phase next);
  // Forgets the submitted frame: the claim waits for a new capture.
  void clear_submission();
  void set_recovery_fid(std::uint32_t fid);
};

struct Pending {
  Pending() = default;
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) noexcept = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  // A claim dropped while its native receipt is still pending retires it.
  ~Pending();

  std::optional<std::uint64_t> encoder;
  std::optional<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> last_submission;
  std::optional<std::pair<Instant, Episode>> episode;
  Instant deadline;
  Instant claimed_at;
  Instant claim_until;
  std::uint64_t serial = 0;
  std::uint64_t source = 0;
  std::uint64_t wall_deadline = 0;
  std::set<std::pair<std::uint64_t, std::uint32_t>> in_flight;
  std::optional<NativeReceipt> receipt;
  bool ordinary_ready = false;
  bool reference = false;
  bool selected = false;

  Episode* ep() noexcept { return episode ? &episode->second : nullptr; }
  const Episode* ep() const noexcept { return episode ? &episode->second : nullptr; }
  bool reference_episode() const noexcept { return episode && episode->second.kind == EpisodeKind::Reference; }
  // Back to waiting for an ordinary capture.
  void rearm();
};

struct ViewerFact {
  std::optional<std::uint64_t> dgen;
  std::optional<std::uint64_t> source;
  std::optional<std::uint64_t> encoder;
  std::optional<std::uint32_t> decoded_fid;
  Instant observed_at;
  std::optional<Instant> decoded_at;
  std::uint64_t reported_wall_us = 0;
  std::uint32_t epoch = 0;
  bool current = false;
  bool active = false;
};

struct ReferenceFact {
  Instant at;
  std::uint64_t source = 0;
  std::uint64_t encoder = 0;
  std::map<std::uint64_t, std::pair<std::uint32_t, std::optional<std::uint64_t>>> acks;
  std::uint32_t fid = 0;
};

struct LastPublished {
  std::uint64_t source = 0;
  Episode episode;
};

struct State {
  std::optional<std::uint64_t> source;
  std::optional<std::uint64_t> encoder;
  std::optional<Pending> current;
  std::optional<LastPublished> last_published;
  std::optional<std::uint32_t> reference_floor;
  RecoveryRequester last_requester;
  std::optional<ReferenceFact> reference;
  std::uint64_t last_serviced_serial = 0;
  std::uint8_t last_serviced_outcome = 255;
  std::uint64_t serviced_count = 0;
  std::uint64_t max_overdue_us = 0;
  std::uint64_t serial = 0;
  std::map<std::uint64_t, Pending> pending;
  std::map<std::uint64_t, NativeReceipt> published_receipts;
  std::map<std::uint64_t, ViewerFact> viewers;
  bool awaiting_reference = false;
};

struct Core {
  Core(Clock c, std::shared_ptr<RecoveryRecorder> r);
  std::mutex mu;
  State state;
  platform::runtime::watch::Sender<std::optional<Deadline>> tx;
  std::optional<Deadline> published;  // the value last sent on `tx`
  Clock clock;
  std::shared_ptr<RecoveryRecorder> recorder;  // none: events are dropped
};

// The lock every owner operation holds; on release it republishes the next
// deadline when it changed.
class Guard {
 public:
  explicit Guard(Core& core);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();
  State& st() noexcept { return core_.state; }
  Core& core() noexcept { return core_; }
  Instant now() const { return core_.clock.now(); }
  // Releases and republishes early (the guard is then spent).
  void release();

 private:
  Core& core_;
  std::unique_lock<std::mutex> lock_;
};

std::optional<Deadline> claim_deadline(const Pending& claim);
std::optional<Deadline> pending_deadline(const State& st);
std::optional<Deadline> next_deadline(const State& st);
void settle(State& st, Instant now, bool inclusive);
// The claim with this serial: the current one, else a survivor; only when its
// source matches.
Pending* find_claim(State& st, std::uint64_t serial, std::uint64_t source);
void fail_reference(State& st, std::string_view why);
void reconcile_survivors(State& st);
void retire_receipt(const NativeReceipt& receipt, Retirement retirement);
Instant add_saturating(Instant at, std::chrono::microseconds d);
std::uint64_t micros_between(Instant from, Instant to);
ClaimView view_of(const Pending& claim);

}  // namespace tavric_host::recovery_publication::internal
