// The books of one explicit capacity probe on the primary stream: a short
// train of units (media frames, chroma frames, probe markers) that the lane
// pumps reserve, start and complete and that the viewer receipts. Finishing
// turns their times and sizes into probe-window evidence.
//
// Refusals are values: every operation answers whether it was accepted, and a
// refused call changes nothing unless stated. Invalidation is permanent and
// clears the shared live flag, which ends every trial derived from the book.
//
//   auto book = DcCapacityBook::create({0, epoch, probe_id}, trial_id, target_bps);
//   book->reserve_inner(UnitId::marker(1), 750, now);
//   book->start(...); book->complete(...); book->receipt(...);
//   auto evidence = std::move(*book).finish();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "media-core/ladder/probe_window_evidence.h"

namespace tavric_host::dc_capacity {

using Instant = std::chrono::steady_clock::time_point;
using Micros = std::chrono::microseconds;

inline constexpr std::size_t kMaxUnits = 256;
inline constexpr std::uint64_t kMaxUnitBytes = 4'000'000;
inline constexpr Micros kWindow{300'000};

struct UnitId {
  enum class Kind : std::uint16_t { MediaFrame = 0, ChromaFrame = 1, ProbeMarker = 2 };
  Kind kind = Kind::MediaFrame;
  std::uint32_t payload = 0;  // frame id, or a 16-bit marker id

  static UnitId media(std::uint32_t fid) { return {Kind::MediaFrame, fid}; }
  static UnitId chroma(std::uint32_t fid) { return {Kind::ChromaFrame, fid}; }
  static UnitId marker(std::uint16_t id) { return {Kind::ProbeMarker, id}; }
  bool operator==(const UnitId&) const = default;
};

struct UnitIdHash {
  std::size_t operator()(const UnitId& id) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{static_cast<std::uint16_t>(id.kind)} << 32) | id.payload);
  }
};

// What a probe's frames were coded as and how the lane carried them, as the
// data-channel writer reads it from the lane's INIT; compared field by
// field. `flag` is the enhancement flag: it tells a probe's base profile
// (0) from its enhancement profile (1), so one probe holds at most one of
// each and a base lane that changed its coding mid-probe spoils the
// normalized capacity. The last two bytes are the lane's carriage: chunks
// repeating the repair header, and the multistream envelope (1 each).
struct DcCodecProfile {
  std::optional<std::uint64_t> owner;  // the source the frames came from
  std::string codec;
  std::uint32_t width = 0;   // coded width
  std::uint32_t height = 0;  // coded height
  std::uint8_t flag = 0;
  std::uint8_t repair_version = 0;
  std::uint8_t enveloped = 0;
  bool operator==(const DcCodecProfile&) const = default;
};

// A predicate the carrier supplies; the book only stores and passes it on.
using SharedPredicate = std::shared_ptr<const std::function<bool()>>;

// The measured source, as the probe logic binds it.
struct SourceBinding {
  std::uint64_t a = 0, b = 0, c = 0;
  bool operator==(const SourceBinding&) const = default;
};

// Opaque to the book: the source's geometry as the carrier describes it.
struct DcSourceGeometry;
}  // namespace tavric_host::dc_capacity

namespace tavric_host::feedback::dc_recovery_service {
// The session's data-channel key-frame recovery service; the book only
// carries a weak reference to it into its trials.
class Handle;
}  // namespace tavric_host::feedback::dc_recovery_service

namespace tavric_host::dc_capacity {

struct Normalization {
  std::optional<DcCodecProfile> profile;
  SharedPredicate one;
  SharedPredicate two;
  std::uint32_t framed_bytes = 0;
  std::uint32_t payload_bytes = 0;
};

struct Unit {
  std::optional<Normalization> normalization;
  std::optional<std::uint64_t> receipt;  // the viewer's receive stamp, non-zero
  std::optional<Instant> started_at;
  std::optional<Instant> completed_at;
  std::optional<Instant> receipt_at;  // host time the receipt was recorded
  std::uint32_t bytes = 0;
  bool failed = false;
};

struct ProbeKey {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint32_t probe_id = 0;
  bool operator==(const ProbeKey&) const = default;
};

struct CapacityUnitCounts {
  std::uint32_t offered_units = 0;
  std::uint64_t offered_bytes = 0;
  std::uint32_t completed_units = 0;
  std::uint64_t completed_bytes = 0;
  std::uint32_t receipted_units = 0;
  std::uint64_t receipted_bytes = 0;
  bool operator==(const CapacityUnitCounts&) const = default;
};

struct DiagnosticCounts {
  CapacityUnitCounts kinds[3];
  std::uint64_t audio_candidate = 0;
  std::uint64_t audio_offered_bytes = 0;
  std::uint64_t audio_completed_bytes = 0;
  std::uint32_t audio_offered_units = 0;
  std::uint32_t audio_completed_units = 0;
  std::uint32_t audio_pending = 0;
  bool invalidated = false;
};

// start, start + 300 ms, start + 1.5 s.
struct TrialWindow {
  Instant start;
  Instant frames_end;
  Instant end;
  static TrialWindow starting_at(Instant t);
};

struct NormalizedCapacity {
  std::vector<DcCodecProfile> profiles;  // by flag byte
  std::vector<SharedPredicate> ones;
  std::vector<SharedPredicate> twos;
  Instant latest_receipt_at;
  Instant valid_until;  // latest receipt + 5 s
  SourceBinding binding;
  std::uint64_t trial_id = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t physical_bytes = 0;
  ProbeKey key;
  std::uint32_t demonstrated_bps = 0;
  std::uint32_t payload_bps = 0;
  std::uint32_t rate_bound_bps = 0;
  std::size_t profile_count = 0;
};

// A trial derived from a live book: current while the book lives and the
// binding predicate holds.
struct DcSourceTrial {
  TrialWindow window;
  std::weak_ptr<const std::atomic<bool>> live;
  std::shared_ptr<const std::function<bool()>> binding_predicate;
  SourceBinding binding;
  std::uint64_t trial_id = 0;
  std::shared_ptr<const DcSourceGeometry> geometry;
  std::weak_ptr<feedback::dc_recovery_service::Handle> recovery;
  ProbeKey key;
  std::uint32_t target_bps = 0;

  bool binding_current() const;
};

class DcCapacityBook {
 public:
  // None when the trial id or target is 0, or the probe is not on stream 0.
  static std::optional<DcCapacityBook> create(ProbeKey key, std::uint64_t trial_id, std::uint32_t target_bps);

  // Units must start before, and complete by, start + 300 ms.
  void set_frame_window(Instant start) { frame_window_end_ = start + kWindow; }
  // Mixed chroma capacity: reservations must fit the target within 300 ms.
  void set_budget_window_start(Instant start) { budget_start_ = start; }
  void set_audio_candidate(std::uint64_t value) { audio_candidate_ = value; }
  // The audio bytes this probe may carry; none when audio does not ride along.
  std::optional<std::uint64_t> audio_allowance() const noexcept { return audio_candidate_; }
  void set_source_binding(SourceBinding binding) { binding_ = binding; }
  void set_plan_revision(std::uint64_t revision) { plan_revision_ = revision; }
  void set_source_geometry(std::shared_ptr<const DcSourceGeometry> geometry) { geometry_ = std::move(geometry); }
  // Data-channel probes: the session's recovery service when it serves this
  // stream and epoch; carried into source trials.
  void set_recovery_service(std::weak_ptr<feedback::dc_recovery_service::Handle> service) {
    recovery_ = std::move(service);
  }

  // Replaces a frame unit's size by what the carrier really sent. Markers
  // carry no profile and no payload; frames carry both, and both predicates.
  bool normalize_dc_unit(UnitId id, SourceBinding binding, std::uint64_t physical, std::uint64_t framed,
                         std::uint64_t payload, std::optional<DcCodecProfile> profile, SharedPredicate one,
                         SharedPredicate two);
  std::optional<NormalizedCapacity> normalized_capacity() const;
  std::optional<DcSourceTrial> source_trial(std::uint64_t trial_id, std::uint32_t target_bps,
                                            std::uint64_t plan_revision, TrialWindow window,
                                            std::shared_ptr<const std::function<bool()>> predicate) const;

  bool reserve_inner(UnitId id, std::uint64_t bytes, std::optional<Instant> at, Instant now);
  bool start(UnitId id, Instant at);
  bool complete(UnitId id, Instant at);
  bool receipt(UnitId id, std::uint64_t stamp, Instant at);
  void abandon(UnitId id);
  bool contains(UnitId id) const;
  // An audio offer began: it is pending until complete_audio.
  void note_audio_offer(std::uint64_t bytes);
  void complete_audio(std::uint64_t bytes, Instant at);

  std::vector<UnitId> missing_handed_units() const;
  DiagnosticCounts diagnostic_counts() const;
  media_core::ladder::ProbeWindowEvidence evidence() const;
  media_core::ladder::ProbeWindowEvidence finish() &&;

  const ProbeKey& key() const noexcept { return key_; }
  const std::optional<SourceBinding>& source_binding() const noexcept { return binding_; }
  std::optional<Instant> budget_window_start() const noexcept { return budget_start_; }
  std::uint64_t reserved_bytes() const noexcept { return reserved_bytes_; }
  bool invalidated() const noexcept { return invalidated_; }
  // The probe's conditions no longer hold: no further reservations, and the
  // evidence never reports all receipts.
  void invalidate();
  // Trials derived from the book watch this (from any thread); false once the
  // book is over.
  std::weak_ptr<const std::atomic<bool>> live() const { return live_; }
  bool is_live() const noexcept { return live_->load(std::memory_order_acquire); }

 private:
  DcCapacityBook(ProbeKey key, std::uint64_t trial_id, std::uint32_t target_bps);
  Unit* find(UnitId id);
  std::uint64_t budget_bytes(Micros elapsed) const;

  std::optional<SourceBinding> binding_;
  std::optional<std::uint64_t> audio_candidate_;
  std::uint64_t plan_revision_ = 0;
  std::shared_ptr<const DcSourceGeometry> geometry_;
  std::optional<Instant> frame_window_end_;
  std::optional<Instant> budget_start_;
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
  std::weak_ptr<feedback::dc_recovery_service::Handle> recovery_;
  std::unordered_map<UnitId, Unit, UnitIdHash> units_;
  std::uint64_t trial_id_ = 0;
  std::uint64_t reserved_bytes_ = 0;
  std::uint64_t audio_offered_bytes_ = 0;
  std::uint64_t audio_completed_bytes_ = 0;
  ProbeKey key_;
  std::uint32_t target_bps_ = 0;
  std::uint32_t audio_offered_units_ = 0;
  std::uint32_t audio_completed_units_ = 0;
  std::uint32_t audio_pending_ = 0;
  bool finished_ = false;
  bool invalidated_ = false;
};

// Recent audio offers, from which the audio allowance of a probe is judged.
class AudioOfferHistory {
 public:
  bool enabled = false;
  void note(Instant t, std::uint64_t bytes, Instant now);
  std::optional<std::uint64_t> allowance(Instant now) const;
  std::size_t size() const noexcept { return offers_.size(); }

 private:
  std::deque<std::pair<Instant, std::uint32_t>> offers_;
  std::optional<Instant> reset_at_;
};

}  // namespace tavric_host::dc_capacity
