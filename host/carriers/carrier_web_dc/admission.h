// The admission of one SCTP association: which data-channel lane may put
// bytes into the association next and how much, the work committed for media
// units, the physical (on-the-wire) byte counters the accounting keeps, the
// path quote of the selected route, the association's framing owners, and
// the observations the session's feedback reads.
//
//   auto adm = AssociationAdmission::create(port);
//   auto w = adm->waiter(LanePriority::Video, /*expedite=*/false);
//   if (auto r = w.try_reserve(16384, true, 150)) { ... send; r drops after ... }
//   auto work = adm->commit(unit_bytes, plan);        // or a MediaWriteRetired error
//
// Refusals return no reservation; every reservation, commitment and charge
// is given back by dropping its handle. Only the head waiter (lowest class,
// then oldest) may reserve; a refused head is marked blocked once, which
// bumps the pressure generation and wakes the session's policy, as does its
// next admission and every release made under pressure. Nothing here waits:
// the one state lock is held for arithmetic and queue scans only, and the
// session feedback is woken after it is released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_dc/custody.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/carrier/lane_priority.h"
#include "host/media/carrier/media_write.h"
#include "host/media/ladder_alloc/network/projection.h"
#include "platform/runtime/clock.h"
#include "platform/webrtc/sctp/sctp_transport.h"

namespace tavric_host::carrier_web_dc {

inline constexpr std::uint64_t kLargestMessage = 16384;
inline constexpr std::uint64_t kWindowCap = 262144;
inline constexpr std::uint16_t kDefaultBudgetMs = 150;
inline constexpr std::uint16_t kBudgetCapMs = 600;
inline constexpr std::uint64_t kMediaHeadroom = 16384;
inline constexpr std::uint64_t kFrozenWorkLimit = 16777216;
inline constexpr std::uint64_t kRateFreshnessUs = 5'000'000;
inline constexpr std::size_t kMaxFramingOwners = 32;

using OutboundSnapshot = platform::webrtc::sctp::SctpStats;

// What the admission needs of its association's transport. Held weakly: a
// gone transport makes every snapshot absent.
class AssociationPort {
 public:
  virtual ~AssociationPort() = default;
  // Never waits; none while the association is busy or not established.
  virtual std::optional<OutboundSnapshot> outbound_queue_snapshot() const = 0;
  virtual void set_physical_accounting(custody::PhysicalAccounting accounting) = 0;
};

// One live lane's delivery rate as its byte ledger last measured it.
struct LaneRate {
  std::uint64_t sample_us = 0;  // wall clock; 0 counts as fresh
  double bytes_per_s = 0.0;
  bool valid = false;
};

// What the admission reads of, and tells, the session's feedback hub.
// Hook 4: the association as the session tells it apart.
struct PhysicalIdentity {
  std::uint64_t session_value = 0;
  std::uint64_t association = 0;
  std::uint64_t route = 0;
  bool operator==(const PhysicalIdentity&) const = default;
};

// What a media or probe frame belongs to, as the session's capacity book
// registers it: the lane's source and coded picture, and how it is carried.
struct AnnotatedProfile {
  std::optional<std::uint64_t> owner;
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool enhancement = false;
  bool repair_version = false;
  bool enveloped = false;
  bool operator==(const AnnotatedProfile&) const = default;
};

// One unit a lane handed while the session's explicit capacity probe runs
// on it, sized as it goes on the wire (the probe's book replaces its
// reserved size by these).
struct CapacityUnitNote {
  std::array<std::uint32_t, 3> probe{};  // stream, epoch, probe id
  std::uint16_t unit_class = 0;          // 0 base media, 1 enhancement media, 2 probe marker
  std::uint16_t probe_seq = 0;           // probe markers
  std::uint32_t unit_word = 0;           // media: the frame id of the unit header
  PhysicalIdentity physical;             // the association's, when the frame was annotated
  std::uint64_t total_wire = 0;          // every chunk of the write
  std::uint64_t last_unit_wire = 0;      // the chunks of its last unit (the frame itself)
  std::uint64_t payload = 0;             // the frame's media payload
  std::optional<AnnotatedProfile> profile;
  std::function<bool()> plan_live;  // the media plan's owner still wants the unit; absent without a plan
  std::function<bool()> still_valid;
};

// The source geometry of a base key the lane handed whole.
struct SourceGeometryNote {
  AnnotatedProfile profile;
  std::function<bool()> init_current;  // the lane's INIT is still the one the key followed
  PhysicalIdentity physical;
  std::uint64_t payload = 0;
  std::uint64_t total_wire = 0;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint32_t unit_word = 0;
};

class AdmissionFeedback {
 public:
  virtual ~AdmissionFeedback() = default;
  // False once the hub is gone: the admission then has no feedback.
  virtual bool alive() { return true; }
  virtual std::vector<LaneRate> live_lane_rates() = 0;
  // Wakes the policy task once (stored when nobody waits).
  virtual void wake_policy() = 0;
  virtual std::uint64_t session_value() = 0;
  // The selected route changed: the hub's route evidence no longer holds.
  virtual void retire_route_evidence() = 0;
  // The session's explicit capacity probe on this lane (its stream, epoch
  // and probe id), while it is running and younger than 300 ms.
  virtual std::optional<std::array<std::uint32_t, 3>> explicit_capacity_id(std::uint32_t /*sid*/,
                                                                           std::uint32_t /*epoch*/) {
    return std::nullopt;
  }
  // The hub's capacity book takes what it can use of these; the writer uses
  // no answer.
  virtual void normalize_dc_capacity_unit(CapacityUnitNote&& /*note*/) {}
  virtual void note_dc_source_geometry(SourceGeometryNote&& /*note*/) {}
};

// The selected ICE candidate pair of the association's connection, as text,
// and an identity bumped at every change of it (0 until a pair is chosen).
enum class PathKind : std::uint8_t { Udp = 0, Tcp = 1, Relay = 2 };

struct PathQuote {
  std::uint64_t route = 0;
  std::uint64_t overhead = 0;  // bytes below DTLS per datagram
  PathKind kind = PathKind::Udp;
  bool operator==(const PathQuote&) const = default;
};

// The per-datagram overhead of a selected pair's text form, "(local) <proto>
// <type> <addr>:<port> <-> ...": 28 or 48 over UDP, 82 or 102 over TCP (IPv4
// or not), 107 relayed; none for anything else.
std::optional<PathQuote> quote_pair_text(std::string_view text, std::uint64_t route);

class SelectedRoute {
 public:
  struct Change {
    bool changed = false;  // a new text (the identity moved)
    bool had_previous = false;
  };
  // Stores the pair's text; the same text again changes nothing.
  Change note_pair(std::string text);
  std::uint64_t identity() const noexcept { return identity_.load(std::memory_order_acquire); }
  std::optional<std::string> pair_text() const;
  // The current pair's quote, made once per change (every charge reads it).
  std::optional<PathQuote> quote() const;
  // The kind of the quote when the quote is still route's; none otherwise
  // (no quote, or the route moved). Reads no lock: it runs per fragment.
  std::optional<PathKind> quoted_kind(std::uint64_t route) const noexcept;

  // Set once each; false when already set.
  bool bind_feedback(std::weak_ptr<AdmissionFeedback> feedback);
  std::shared_ptr<AdmissionFeedback> feedback() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> pair_;
  std::optional<PathQuote> quote_;
  std::atomic<std::uint64_t> identity_{0};
  // The quote again for lock-free readers: the route it was made for (0
  // while none or while it is rewritten) and its kind (PathKind, or 0xFF
  // for none). Written under mu_, the route last.
  std::atomic<std::uint64_t> quoted_route_{0};
  std::atomic<std::uint8_t> quoted_kind_{0xFF};
  std::optional<std::weak_ptr<AdmissionFeedback>> feedback_;
};

// What a lane's framing owner tells the association's framing model. The
// lane writer's profile answers whether it still lives and its INIT size.
class FramingOwner {
 public:
  virtual ~FramingOwner() = default;
  virtual bool retired() const = 0;
  virtual std::uint64_t init_wire_bytes() const = 0;
};

struct LaneFraming {
  std::weak_ptr<const FramingOwner> owner;
  std::uint64_t chunk_payload = 0;
  std::uint64_t chunk_header = 0;
  std::uint64_t message_base = 0;
  std::uint64_t largest_fragment = 0;
  std::uint64_t record_overhead = 0;
};

// Per class: written bytes, written count, failed, dropped, abandoned.
struct OutcomeStats {
  std::uint64_t written_bytes = 0;
  std::uint64_t written = 0;
  std::uint64_t failed = 0;
  std::uint64_t dropped = 0;
  std::uint64_t abandoned = 0;
  bool operator==(const OutcomeStats&) const = default;
};

inline constexpr std::size_t kChargeClasses = 6;

// The admission's counters at one instant.
struct AdmissionCounters {
  std::uint64_t left_pending_bytes = 0;
  std::uint64_t message_charge_bytes = 0;
  std::uint64_t required_charge_bytes = 0;
  std::uint64_t reserved_bytes = 0;
  std::uint64_t committed_work_bytes = 0;
  std::uint64_t pressure_generation = 0;
  std::uint16_t budget_floor_ms = 0;
  std::array<OutcomeStats, kChargeClasses> stats{};
  // 0: a priced charge ended unwritten; 1: a written charge was not on a
  // known UDP route; 2: one had no known route kind; 3: a counter saturated.
  std::array<bool, 4> sticky{};
};

// Hook 1: the physical counters as the session's feedback reads them.
struct PhysicalCounters {
  bool route_present = false;
  std::uint64_t route = 0;
  std::array<OutcomeStats, kChargeClasses> stats{};
  std::array<bool, 4> sticky{};
  std::uint64_t wallclock_us = 0;
  std::optional<std::uint64_t> session_value;
  std::uint64_t association = 0;
  std::uint8_t route_kind = 2;  // 0 UDP, 1 TCP or relay, 2 unknown
};

// Hook 3.
struct AdmissionObservation {
  bool route_present = false;
  std::uint64_t route = 0;
  std::optional<std::uint64_t> service_bytesps;
  platform::runtime::Instant now{};
  std::uint16_t budget_ms = kDefaultBudgetMs;
  std::optional<platform::runtime::Instant> oldest_work_start;
  std::optional<platform::runtime::Instant> oldest_blocked_since;
  std::uint64_t session_value = 0;
  std::uint64_t association = 0;
  OutboundSnapshot snapshot{};
  std::uint64_t left_pending_bytes = 0;
  std::uint64_t message_charge_bytes = 0;
  std::uint64_t required_charge_bytes = 0;
  std::uint64_t reserved_bytes = 0;
  std::uint64_t committed_work_bytes = 0;
  std::uint64_t capacity = 0;
  std::uint64_t media_limit = 0;
  std::uint64_t largest_message = 0;
};

class AssociationAdmission;

// The media limit of a reservation: `capacity` capped, less the headroom,
// and the bytes `rate` delivers within the budget (capped at 600 ms).
std::uint64_t media_limit(std::uint64_t capacity, std::uint64_t rate, std::uint16_t budget_ms);

class MessageReservation {
 public:
  MessageReservation(MessageReservation&& o) noexcept
      : admission_(std::move(o.admission_)), bytes_(std::exchange(o.bytes_, 0)) {}
  MessageReservation& operator=(MessageReservation&&) = delete;
  ~MessageReservation();
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  friend class Waiter;
  MessageReservation(std::shared_ptr<AssociationAdmission> a, std::uint64_t bytes)
      : admission_(std::move(a)), bytes_(bytes) {}
  std::shared_ptr<AssociationAdmission> admission_;
  std::uint64_t bytes_ = 0;
};

class Waiter {
 public:
  Waiter(Waiter&& o) noexcept : admission_(std::move(o.admission_)), id_(o.id_), class_(o.class_) {}
  Waiter& operator=(Waiter&&) = delete;
  ~Waiter();
  // One attempt; never waits. None when another waiter is at the head, the
  // association has no snapshot, or the bytes do not fit the window.
  std::optional<MessageReservation> try_reserve(std::size_t bytes, bool has_budget, std::uint16_t budget_ms);
  std::uint8_t waiter_class() const noexcept { return class_; }
  std::uint64_t id() const noexcept { return id_; }

 private:
  friend class AssociationAdmission;
  Waiter(std::shared_ptr<AssociationAdmission> a, std::uint64_t id, std::uint8_t cls)
      : admission_(std::move(a)), id_(id), class_(cls) {}
  std::shared_ptr<AssociationAdmission> admission_;
  std::uint64_t id_ = 0;
  std::uint8_t class_ = 0;
};

class WorkPause;

class WorkReservation {
 public:
  WorkReservation(WorkReservation&& o) noexcept
      : admission_(std::move(o.admission_)),
        bytes_(std::exchange(o.bytes_, 0)),
        work_id_(o.work_id_),
        generation_(o.generation_),
        pressured_(o.pressured_) {}
  WorkReservation& operator=(WorkReservation&&) = delete;
  ~WorkReservation();
  std::uint64_t bytes() const noexcept { return bytes_; }
  std::uint64_t work_id() const noexcept { return work_id_; }
  const std::shared_ptr<AssociationAdmission>& admission() const noexcept { return admission_; }
  // Stops the work's age clock until the pause is dropped.
  WorkPause pause() const;

 private:
  friend class AssociationAdmission;
  WorkReservation(std::shared_ptr<AssociationAdmission> a, std::uint64_t bytes, std::uint64_t id,
                  std::uint64_t generation, bool pressured)
      : admission_(std::move(a)), bytes_(bytes), work_id_(id), generation_(generation), pressured_(pressured) {}
  std::shared_ptr<AssociationAdmission> admission_;
  std::uint64_t bytes_ = 0;
  std::uint64_t work_id_ = 0;
  std::uint64_t generation_ = 0;
  bool pressured_ = false;
};

class WorkPause {
 public:
  WorkPause(WorkPause&& o) noexcept
      : admission_(std::move(o.admission_)),
        work_id_(o.work_id_),
        start_(std::exchange(o.start_, std::nullopt)),
        paused_at_(o.paused_at_) {}
  WorkPause& operator=(WorkPause&&) = delete;
  ~WorkPause();

 private:
  friend class WorkReservation;
  WorkPause(std::shared_ptr<AssociationAdmission> a, std::uint64_t id, std::optional<platform::runtime::Instant> start,
            platform::runtime::Instant at)
      : admission_(std::move(a)), work_id_(id), start_(start), paused_at_(at) {}
  std::shared_ptr<AssociationAdmission> admission_;
  std::uint64_t work_id_ = 0;
  std::optional<platform::runtime::Instant> start_;
  platform::runtime::Instant paused_at_{};
};

struct AdmissionConfig {
  // The wall clock in microseconds the lanes' rate samples are stamped with.
  std::function<std::uint64_t()> wallclock_us;
};

class AssociationAdmission : public std::enable_shared_from_this<AssociationAdmission> {
 public:
  static std::shared_ptr<AssociationAdmission> create(std::weak_ptr<AssociationPort> transport,
                                                      AdmissionConfig config = {});
  AssociationAdmission(const AssociationAdmission&) = delete;
  AssociationAdmission& operator=(const AssociationAdmission&) = delete;

  std::uint64_t association() const noexcept { return association_; }

  Waiter waiter(carrier::LanePriority priority, bool expedite);
  std::expected<WorkReservation, carrier::LaneIoError> commit(std::uint64_t bytes,
                                                              const std::optional<carrier::MediaWritePlan>& plan);
  static std::expected<void, carrier::LaneIoError> check(const std::optional<carrier::MediaWritePlan>& plan);
  // The same at `now`: a wait that also compares its own deadline with the
  // instant it judged the plan at cannot find the deadline passed while the
  // plan was still in time.
  static std::expected<void, carrier::LaneIoError> check(const std::optional<carrier::MediaWritePlan>& plan,
                                                         platform::runtime::Instant now);

  std::optional<std::uint64_t> service_bytesps() const;
  void notify_policy() const;

  // Set once each (false when already set).
  bool bind_route(std::shared_ptr<SelectedRoute> route);
  bool bind_feedback(std::weak_ptr<AdmissionFeedback> feedback);
  std::shared_ptr<SelectedRoute> route() const;
  std::shared_ptr<AdmissionFeedback> feedback() const;
  // The route identity now selected, 0 when none.
  std::uint64_t current_route() const;

  std::optional<PathQuote> path_quote() const;
  // The kind of the path quote if it was made for route (see SelectedRoute).
  std::optional<PathKind> quoted_kind(std::uint64_t route) const noexcept;
  std::expected<void, carrier::LaneIoError> register_framing(LaneFraming entry);
  // Hook 2: the framing model of the live owners on the quoted route.
  std::optional<ladder_alloc::network::DcFraming> framing_projection(std::uint32_t frames_per_second);
  // Installs the association-wide accounting bound to the current route.
  void refresh_physical_accounting();

  PhysicalCounters physical_counters() const;                 // hook 1
  std::optional<AdmissionObservation> observation() const;    // hook 3
  std::optional<PhysicalIdentity> physical_identity() const;  // hook 4

  AdmissionCounters counters() const;

  // The state the physical accounting of this module changes under the lock.
  struct WaiterEntry {
    std::uint64_t id = 0;
    std::uint8_t cls = 0;
    std::optional<platform::runtime::Instant> blocked_since;
  };
  struct State {
    std::deque<WaiterEntry> waiters;
    std::uint64_t left_pending_bytes = 0;
    std::uint64_t message_charge_bytes = 0;
    std::uint64_t required_charge_bytes = 0;
    std::array<OutcomeStats, kChargeClasses> stats{};
    std::array<bool, 4> sticky{};
    std::uint64_t reserved_bytes = 0;
    std::uint64_t committed_work_bytes = 0;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, platform::runtime::Instant> work_starts;
    std::uint64_t pressure_generation = 0;
    std::uint16_t budget_floor_ms = 0;
    bool any_blocked() const;
  };
  struct Locked {
    std::unique_lock<std::mutex> guard;
    State& state;
  };
  Locked lock() const { return Locked{std::unique_lock(mu_), state_}; }

 private:
  friend class Waiter;
  friend class MessageReservation;
  friend class WorkReservation;
  friend class WorkPause;
  AssociationAdmission(std::weak_ptr<AssociationPort> transport, AdmissionConfig config, std::uint64_t id)
      : transport_(std::move(transport)), config_(std::move(config)), association_(id) {}
  std::uint64_t wallclock_us() const;
  std::optional<OutboundSnapshot> snapshot() const;
  std::uint64_t take_id(State& s, const char* fatal) const;

  const std::weak_ptr<AssociationPort> transport_;
  const AdmissionConfig config_;
  const std::uint64_t association_;
  mutable std::mutex slots_mu_;
  std::shared_ptr<SelectedRoute> route_;
  // route_ once bound, for the per-packet readers: it is never unbound and
  // lives as long as the admission.
  std::atomic<const SelectedRoute*> route_ptr_{nullptr};
  std::optional<std::weak_ptr<AdmissionFeedback>> feedback_;
  mutable std::mutex mu_;
  mutable State state_;
  std::mutex framing_mu_;
  std::vector<LaneFraming> framing_;
};

}  // namespace tavric_host::carrier_web_dc
