/*
 * Keeps a bounded history of recovery events per registered root and writes it to the log once.
 * record merges an event into its lane's latest row or takes the next ring slot, then boundary
 * sets landmark rows aside and refresh_working decides whether they form a fresh working set.
 * Nothing here waits for a lock: a caller that finds one held moves on, and lost rows show up in
 * the counters. register_root must come before record, and export_capture freezes the capture
 * before it reads the ring.
 */
#include "host/media/native_recovery_timeline/joined.h"

#include <algorithm>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::native_recovery_timeline {
namespace {

constexpr std::string_view kTarget = "tavric_host::native_recovery_timeline";
// Marks an entry of owners_ whose capture is still being built. It can't serve as a key, and
// neither can 0, which marks a free entry.
constexpr std::uint64_t kReserved = ~std::uint64_t{0};
// The age must be below this, so a stamp 250,000 µs old still counts and one 250,001 µs old does
// not.
constexpr std::uint64_t kWorkingWindowUs = 250'001;

// A code is an index into this table, so inserting or moving a name changes the meaning of the
// codes after it and breaks the match with Code below. An extra name fails to compile, but a
// missing one leaves an empty name at the end.
constexpr std::array<std::string_view, 132> kReasons = {"EvidencePause",
                                                        "EvidenceRepeatedPause",
                                                        "EvidenceNoReport",
                                                        "EvidenceDeferred",
                                                        "EvidenceEmpty",
                                                        "EvidenceOld",
                                                        "EvidenceExpired",
                                                        "EvidenceNoPolicy",
                                                        "EvidenceAccepted",
                                                        "NetworkNoOrdinary",
                                                        "NetworkNoDemand",
                                                        "NetworkNoProjection",
                                                        "NetworkNoIntent",
                                                        "NetworkNoLanes",
                                                        "NetworkConfiguredClosed",
                                                        "NetworkConfigured",
                                                        "NetworkSameStampCut",
                                                        "NetworkPublished",
                                                        "NetworkRetired",
                                                        "PlanComposed",
                                                        "PlanHistoryCut",
                                                        "ZeroWaiting",
                                                        "ZeroContent",
                                                        "PermissionOpen",
                                                        "PermissionCut",
                                                        "AdmissionDenied",
                                                        "GrantDenied",
                                                        "GrantQuote",
                                                        "GrantSeal",
                                                        "GrantAdopt",
                                                        "ClaimObserved",
                                                        "ClaimSettled",
                                                        "ClaimFailed",
                                                        "OutputRefused",
                                                        "OutputCost",
                                                        "OutputPublished",
                                                        "DiscoveryNoWork",
                                                        "DiscoveryNoProbes",
                                                        "DiscoveryNoStats",
                                                        "DiscoveryIneligible",
                                                        "DiscoveryNoTemplate",
                                                        "DiscoveryParent",
                                                        "DiscoveryHeader",
                                                        "DiscoveryPrice",
                                                        "DiscoveryArithmetic",
                                                        "DiscoveryReserve",
                                                        "DiscoveryRetarget",
                                                        "DiscoveryRetire",
                                                        "DiscoveryRefund",
                                                        "DiscoveryTemplate",
                                                        "DiscoveryBeforeStart",
                                                        "DiscoveryPending",
                                                        "DiscoveryUnbound",
                                                        "DiscoveryInvalid",
                                                        "DiscoveryProbe",
                                                        "DiscoverySteady",
                                                        "DiscoveryQueued",
                                                        "DiscoveryReady",
                                                        "DiscoverySlotsEnd",
                                                        "DiscoverySlotUsed",
                                                        "DiscoverySlotSkipped",
                                                        "DiscoveryBytes",
                                                        "DiscoveryPermit",
                                                        "DiscoveryCommand",
                                                        "DiscoveryAbort",
                                                        "DiscoveryPacket",
                                                        "DiscoveryAccounting",
                                                        "PhysicalComplete",
                                                        "PhysicalFailed",
                                                        "PhysicalWithdrawn",
                                                        "FeedbackIngress",
                                                        "FeedbackRejected",
                                                        "FeedbackDeferred",
                                                        "FeedbackAccepted",
                                                        "FeedbackNormalized",
                                                        "FeedbackUnmatched",
                                                        "IdleObservedExpired",
                                                        "IdleAlreadyTerminal",
                                                        "IdleMakeFailed",
                                                        "IdleOwnerFailed",
                                                        "RootEnd",
                                                        "RootFailed",
                                                        "AdmissionObserved",
                                                        "FundingNoAllocation",
                                                        "FundingClosed",
                                                        "FundingZeroBytes",
                                                        "FundingExpired",
                                                        "FundingSealed",
                                                        "FundingNoService",
                                                        "FundingZeroRate",
                                                        "FundingOverflow",
                                                        "FundingQuote",
                                                        "FundingOverBudget",
                                                        "FundingTooLate",
                                                        "FundingAccepted",
                                                        "RetargetClosed",
                                                        "RetargetPending",
                                                        "RetargetExpired",
                                                        "RetargetBound",
                                                        "RetargetSpent",
                                                        "RetargetPartial",
                                                        "RetargetReplaced",
                                                        "RetargetScope",
                                                        "RetargetNotNew",
                                                        "RetargetNotCurrent",
                                                        "RetargetNoService",
                                                        "RetargetRate",
                                                        "RetargetCutoff",
                                                        "RetargetQuote",
                                                        "PermitInactive",
                                                        "PermitBeforeStart",
                                                        "PermitExpired",
                                                        "PermitUnbound",
                                                        "PermitClaimExpired",
                                                        "PermitRetired",
                                                        "PermitNoOwner",
                                                        "PermitNoAllocation",
                                                        "PermitNoService",
                                                        "PermitClosed",
                                                        "PermitEpoch",
                                                        "PermitAuthority",
                                                        "PermitServiceAge",
                                                        "PermitRate",
                                                        "PacketZero",
                                                        "PacketOverflow",
                                                        "PacketRate",
                                                        "PacketWork",
                                                        "EpochSealed",
                                                        "PaymentBound",
                                                        "FeedbackCustodyError",
                                                        "NetworkAuthority",
                                                        "ControllerContext"};

// The codes that boundary acts on. Their values must equal the positions in kReasons:
// kPhysicalComplete is 67 because "PhysicalComplete" is entry 67, counting from 0.
enum Code : std::uint8_t {
  kEvidenceAccepted = 8,
  kPlanHistoryCut = 20,
  kPermissionOpen = 23,
  kPermissionCut = 24,
  kClaimObserved = 30,
  kClaimSettled = 31,
  kPhysicalComplete = 67,
  kControllerContext = 131,
};

// The absent marker is itself an int64 value, so it has to be caught here or a reader would take
// it for a measurement.
void append_number(std::string& out, std::int64_t v) {
  if (v == Timeline::kAbsent) {
    out += "null";
  } else {
    out += std::to_string(v);
  }
}

// Only the exact text "1" turns capturing on; "true" or "01" leaves it off. register_root is the
// one place that asks, so a change of the variable does not affect roots already registered.
bool timing_on() {
  return platform::env::read("TAVRIC_NATIVE_GOOGCC_TIMING").bytes() == std::optional<std::string_view>("1");
}

// A lane whose rows coalesce ignoring one fact: the fact's index.
std::optional<std::size_t> ignored_fact(std::uint8_t lane) {
  // The ignored fact is the one record also passes on as the context. Events that differ only
  // there still merge, and last_context shows the latest value while the row's facts keep the
  // first.
  if (lane == 4 || lane == 32 || lane == 34 || lane == 35) return 1;
  if (lane == 41) return 2;
  return std::nullopt;
}

bool same_facts(const Row& row, const std::array<std::int64_t, 20>& facts, std::uint8_t lane) {
  const auto skip = ignored_fact(lane);
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (skip && *skip == i) continue;
    if (row.facts[i] != facts[i]) return false;
  }
  return true;
}

}  // namespace

// A code past the end of the table gives nullopt, which row_json prints as null, so an unknown
// code does not stop an export.
std::optional<std::string_view> reason_name(std::uint64_t code) {
  if (code >= kReasons.size()) return std::nullopt;
  return kReasons[code];
}

bool Slot::try_lock() const {
  std::uint8_t free = 0;
  // The strong form does not fail spuriously, so false means that the slot really was held at that
  // moment.
  return busy_.compare_exchange_strong(free, 1, std::memory_order_acquire);
}

// Replaces the whole row or, when the slot is busy, changes nothing; the caller decides whether
// that counts as a drop.
bool Slot::write(const Row& row) {
  if (!try_lock()) return false;
  row_ = row;
  unlock();
  return true;
}

// nullopt has two causes that the caller can't tell apart: the slot is busy, or its seq is 0,
// which marks a row that was never written or has been cleared.
std::optional<Row> Slot::read() const {
  if (!try_lock()) return std::nullopt;
  std::optional<Row> row;
  if (row_.seq != 0) row = row_;
  unlock();
  return row;
}

// Builds the object by hand with its keys in alphabetical order, which is why the optional lane
// sits in the middle. Nothing is escaped: the only text values are names from kReasons, which are
// plain letters.
std::string row_json(const Row& row, bool with_lane) {
  std::string out = "{\"count\":" + std::to_string(row.count) + ",\"facts\":[";
  for (std::size_t i = 0; i < row.facts.size(); ++i) {
    if (i != 0) out += ',';
    append_number(out, row.facts[i]);
  }
  out += "],\"firstUs\":" + std::to_string(row.first_us);
  if (with_lane) out += ",\"lane\":" + std::to_string(row.lane);
  out += ",\"lastContext\":";
  append_number(out, row.last_context);
  out += ",\"lastUs\":" + std::to_string(row.last_us) + ",\"reason\":";
  const auto name = reason_name(row.reason);
  out += name ? "\"" + std::string(*name) + "\"" : std::string("null");
  out += ",\"seq\":" + std::to_string(row.seq) + "}";
  return out;
}

std::optional<std::string> slot_json(const Slot& slot) {
  const auto row = slot.read();
  if (!row) return std::nullopt;
  // "atUs" is the first stamp, kept beside "firstUs" for readers of slots.
  std::string json = row_json(*row, false);
  // Position 1 is just behind the opening brace, so the new key comes first and the alphabetical
  // order holds.
  json.insert(1, "\"atUs\":" + std::to_string(row->first_us) + ",");
  return json;
}

// The complete state of one root. Both slot tables get their full size at construction and can't
// grow later, because a slot holds an atomic and can't be moved. Fields are atomics or locked
// slots since lanes may record at the same time, so a reader can see one field updated before
// another.
struct JoinedTimeline::Capture {
  Instant start{};
  std::uint64_t anchor_us = 0, anchor_end_us = 0;
  std::vector<Slot> ring = std::vector<Slot>(kRing);
  // Starts at 1 because 0 means "no row" in a slot's seq and in a lane's last. Row s lives at
  // ring[(s - 1) % kRing].
  std::atomic<std::uint64_t> next_row{1};
  // last is the number of the lane's newest row and is used only under lock. attempts is raised
  // before the lock is tried, so it also counts events that were merged or dropped.
  struct Lane {
    std::atomic<std::uint64_t> last{0};
    std::atomic<std::uint8_t> lock{0};
    std::atomic<std::uint64_t> attempts{0};
  };
  std::array<Lane, kLanes> lanes;
  std::atomic<std::uint64_t> dropped{0}, overwritten{0}, in_flight{0}, in_flight_at_freeze{0}, claims{0}, successes{0},
      evictions{0};
  // Indexed by packet sequence modulo kPaid and numbered apart from the ring, so these entries
  // don't push out recovery rows.
  std::vector<Slot> paid = std::vector<Slot>(kPaid);
  std::atomic<std::uint64_t> next_paid{1};
  Slot permission_source, physical_source, evidence_source, controller, claim, first_cut, working_controller,
      first_cut_controller;
  // Index 0 holds the permission row, 1 the physical row and 2 the evidence row, in the order of
  // sources in refresh_working.
  std::array<Slot, 3> working;
  // Times of the latest landmarks on the stamp_now scale; 0 means not seen yet or, for the
  // permission, cut since.
  std::atomic<std::uint64_t> permission_at{0}, physical_at{0}, evidence_at{0};
  // frozen, exported and the two flags after them are separate states: a capture can be frozen
  // long before it is exported, and working_latched stops only the refresh of the working rows,
  // not recording.
  std::atomic<bool> frozen{false}, exported{false}, first_cut_taken{false}, working_latched{false};
  std::atomic<std::uint8_t> claim_lock{0};

  void drop() { dropped.fetch_add(1, std::memory_order_relaxed); }
  void copy_to(Slot& target, const Row& row) {
    if (!target.write(row)) drop();
  }
  void boundary(const Row& row, std::uint64_t now_us);
  void claim_observed(const Row& row);
  void refresh_working(std::uint64_t now_us);
  void do_freeze() {
    // Only the first freeze records the in-flight count; a later one, such as the one at export,
    // leaves that number alone.
    if (frozen.exchange(true)) return;
    in_flight_at_freeze.store(in_flight.load());
  }
  // The row's slot written: coalesced into the lane's last row or new.
  std::optional<Row> write_row(std::uint8_t lane, std::uint8_t code, const std::array<std::int64_t, 20>& facts,
                               std::int64_t context, std::uint64_t now_us);
};

// The caller must hold the lane's lock, which keeps last and the row it names from changing under
// another event of the same lane. Returns a copy of the stored row, or nullopt when the new row's
// slot was busy.
std::optional<Row> JoinedTimeline::Capture::write_row(std::uint8_t lane, std::uint8_t code,
                                                      const std::array<std::int64_t, 20>& facts, std::int64_t context,
                                                      std::uint64_t now_us) {
  const std::uint64_t previous = lanes[lane].last.load(std::memory_order_relaxed);
  if (previous != 0) {
    Slot& slot = ring[(previous - 1) % kRing];
    if (slot.try_lock()) {
      Row& row = slot.row();
      // The number has to match because the ring may have wrapped and given this slot to a newer
      // row. Without that check an event could be merged into a row its lane no longer owns.
      if (row.seq == previous && row.reason == code && row.lane == lane && same_facts(row, facts, lane)) {
        // The count stops at its maximum instead of wrapping to 0.
        row.count = row.count == ~std::uint64_t{0} ? row.count : row.count + 1;
        row.last_us = now_us;
        row.last_context = context;
        // Copied while the slot is still locked; once it is released, another lane may overwrite
        // it.
        Row written = row;
        slot.unlock();
        return written;
      }
      slot.unlock();
    }
  }
  // Also reached when the previous slot was busy, so an identical event then gets a row of its own
  // instead of being lost.
  const std::uint64_t s = next_row.fetch_add(1, std::memory_order_relaxed);
  // Row kRing + 1 is the first to land on a slot used before, that of row 1.
  if (s > kRing) overwritten.fetch_add(1, std::memory_order_relaxed);
  const Row row{.facts = facts,
                .seq = s,
                .first_us = now_us,
                .last_us = now_us,
                .count = 1,
                .reason = code,
                .lane = lane,
                .last_context = context};
  // The number s is already spent, so a failed write leaves a gap that the export counts as
  // skipped. The lane's last still names the older row, which the next event may merge into.
  if (!ring[(s - 1) % kRing].write(row)) {
    drop();
    return std::nullopt;
  }
  lanes[lane].last.store(s, std::memory_order_relaxed);
  return row;
}

// The first three facts identify a claim, so seeing the same three again leaves the stored row and
// the count as they are.
void JoinedTimeline::Capture::claim_observed(const Row& row) {
  std::uint8_t free = 0;
  // Slot operations lock one at a time, so this extra lock keeps the read, the comparison and the
  // write together. Without it two observers of one new claim could both count it.
  if (claim_lock.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
    const auto held = claim.read();
    const bool same =
        held && held->facts[0] == row.facts[0] && held->facts[1] == row.facts[1] && held->facts[2] == row.facts[2];
    if (!same) {
      if (claim.write(row)) {
        claims.fetch_add(1, std::memory_order_relaxed);
      } else {
        drop();
      }
    }
    claim_lock.store(0, std::memory_order_release);
  } else {
    drop();
  }
  // Set even for a repeated or dropped claim: the working rows must stay as they were until the
  // claim settles.
  working_latched.store(true);
}

// Receives merged rows as well as new ones, so a repeated landmark event renews its stamp although
// it adds no row to the ring.
void JoinedTimeline::Capture::boundary(const Row& row, std::uint64_t now_us) {
  switch (row.reason) {
    case kEvidenceAccepted:
      evidence_at.store(now_us);
      copy_to(evidence_source, row);
      break;
    case kPermissionOpen:
      permission_at.store(now_us);
      copy_to(permission_source, row);
      break;
    case kPhysicalComplete:
      // A completion counts only when fact 0 is 0, fact 5 is present and fact 6 is 1. Others leave
      // the earlier stamp and row in place.
      if (row.facts[0] == 0 && row.facts[5] != kAbsent && row.facts[6] == 1) {
        physical_at.store(now_us);
        copy_to(physical_source, row);
      }
      break;
    case kControllerContext: copy_to(controller, row); break;
    case kPlanHistoryCut:
    case kPermissionCut:
      // With 0 here refresh_working gives up until the permission opens again. That also keeps the
      // refresh at the end of this same record call from clearing the cut saved below.
      permission_at.store(0);
      // The working row is tested first, so a cut that arrives before there is a working set does
      // not use up the flag. After that only the first cut is kept, until a new working set resets
      // the flag.
      if (working[0].read() && !first_cut_taken.exchange(true)) {
        if (row.facts[15] == 1) working_latched.store(true);
        copy_to(first_cut, row);
        // Saves the controller row as it stands at the cut, since later events will overwrite it.
        if (const auto context = controller.read()) copy_to(first_cut_controller, *context);
      }
      break;
    case kClaimObserved: claim_observed(row); break;
    case kClaimSettled:
      successes.fetch_add(1, std::memory_order_relaxed);
      // Lifts the latch, so the refresh that follows in the same record call may already take a
      // new working set.
      working_latched.store(false);
      break;
    default: break;
  }
}

// Copies the three landmark rows into working when all three are recent. With now at 900,000 and
// stamps 700,000, 660,000 and 640,000 the last is 260,000 µs old, so nothing changes; at 650,000
// it would be 250,000 and the set is taken.
void JoinedTimeline::Capture::refresh_working(std::uint64_t now_us) {
  if (working_latched.load()) return;
  const std::array<std::uint64_t, 3> stamps = {permission_at.load(), physical_at.load(), evidence_at.load()};
  for (const std::uint64_t at : stamps) {
    if (at == 0) return;
    // Another lane may have stored a stamp read from the clock after now_us. Its age counts as 0,
    // because the unsigned subtraction would wrap to a huge value.
    const std::uint64_t before = at > now_us ? 0 : now_us - at;
    if (before >= kWorkingWindowUs) return;
  }
  const std::array<Slot*, 3> sources = {&permission_source, &physical_source, &evidence_source};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto row = sources[i]->read();
    // A source that can't be read leaves the earlier working row at that index, and the loop goes
    // on with the others.
    if (!row) {
      drop();
      continue;
    }
    copy_to(working[i], *row);
  }
  if (const auto context = controller.read()) copy_to(working_controller, *context);
  // A new working set opens a new round: the next cut counts as the first again, and the rows of
  // the previous cut are blanked, which makes them read as empty.
  first_cut_taken.store(false);
  first_cut.write(Row{});
  first_cut_controller.write(Row{});
}

JoinedTimeline::JoinedTimeline(Clock clock) : clock_(std::move(clock)) {}

// Defaulted here because Capture is a complete type only in this file, and deleting one needs
// that.
JoinedTimeline::~JoinedTimeline() = default;

// The acquire load pairs with the release store at the end of register_root, so a thread that sees
// the key also sees the finished capture. 0 and kReserved are turned away first, or they would
// match free and half-built entries.
JoinedTimeline::Capture* JoinedTimeline::find(std::uint64_t key) const {
  if (key == 0 || key == kReserved) return nullptr;
  for (std::size_t i = 0; i < kRoots; ++i) {
    if (owners_[i].load(std::memory_order_acquire) == key) return captures_[i].get();
  }
  return nullptr;
}

// Microseconds since registration plus one, so 0 stays free to mean "never": an event at the start
// gets 1 and one 1,499 µs later gets 1,500. A clock reading before the start also gives 1.
std::uint64_t JoinedTimeline::stamp_now(const Capture& capture) const {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_() - capture.start).count();
  if (us < 0) return 1;
  const auto u = static_cast<std::uint64_t>(us);
  return u == ~std::uint64_t{0} ? 0 : u + 1;
}

// Reserves a free entry, builds the capture and publishes the key last. Returns false when timing
// is off, the key is 0 or kReserved, or all entries are taken.
bool JoinedTimeline::register_root(std::uint64_t key, std::int64_t anchor_us) {
  if (!timing_on() || key == 0 || key == kReserved) return false;
  // Set before a slot is found, so events of a root that got no slot are counted as unregistered.
  roots_made_.store(true);
  for (std::size_t i = 0; i < kRoots; ++i) {
    std::uint64_t free = 0;
    // The reserved mark keeps other registrations off this entry while find still can't return it.
    if (!owners_[i].compare_exchange_strong(free, kReserved)) continue;
    auto capture = std::make_unique<Capture>();
    capture->start = clock_();
    // A negative anchor becomes 0 before the cast, which would otherwise turn -5 into a number
    // near 2^64.
    capture->anchor_us = capture->anchor_end_us = static_cast<std::uint64_t>(std::max<std::int64_t>(anchor_us, 0));
    // Written without taking the slot locks, which works only because the key is not published yet
    // and no other thread can reach this capture.
    for (auto& slot : capture->ring) slot.row().facts.fill(kAbsent);
    for (auto& slot : capture->paid) slot.row().facts.fill(kAbsent);
    captures_[i] = std::move(capture);
    owners_[i].store(key, std::memory_order_release);
    return true;
  }
  TAVRIC_WARN(kTarget, "native joined timeline root capacity exhausted; capture incomplete", {"allocator", key});
  return false;
}

// Stores one event and updates what depends on it, under the lane's lock from the merge to the
// working refresh. Different lanes run side by side, while two events on one lane at the same
// moment cost the second its row.
void JoinedTimeline::record(std::uint64_t key, std::uint8_t lane, std::uint8_t code,
                            std::span<const std::int64_t> values) {
  Capture* c = find(key);
  if (!c) {
    // Counted only once a registration has got past the timing check, so with timing off a call
    // ends after the scan of the owners.
    if (roots_made_.load()) unregistered_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::uint64_t now_us = stamp_now(*c);
  // Raised before frozen is read. An event that slips past a freeze is then either included in the
  // count taken by do_freeze or already finished.
  c->in_flight.fetch_add(1);
  const auto done = [c] { c->in_flight.fetch_sub(1); };
  if (c->frozen.load()) return done();
  // Has to come before the copy into the fixed array and the lane lookup, both of which rely on
  // these limits.
  if (values.size() > kFacts || lane >= kLanes) {
    c->drop();
    return done();
  }
  auto& lane_state = c->lanes[lane];
  lane_state.attempts.fetch_add(1, std::memory_order_relaxed);
  std::uint8_t free = 0;
  if (!lane_state.lock.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
    c->drop();
    return done();
  }
  std::array<std::int64_t, 20> facts;
  // Facts the caller did not pass stay absent, so they print as null and compare equal when the
  // next event is just as short.
  facts.fill(kAbsent);
  std::ranges::copy(values, facts.begin());
  const std::int64_t context = lane == 41 ? facts[2] : facts[1];
  // An event whose row was dropped does not reach boundary, so it sets no stamp and counts no
  // claim.
  if (const auto row = c->write_row(lane, code, facts, context, now_us)) c->boundary(*row, now_us);
  // Runs after boundary so that the event which completes the three landmarks can form the working
  // set itself.
  c->refresh_working(now_us);
  lane_state.lock.store(0, std::memory_order_release);
  done();
}

// Gives a signed offset from the capture's start without the extra one that stamp_now adds. An
// instant 2 ms before the start gives -2,000. The clamp keeps the result off the smallest int64
// value.
std::optional<std::int64_t> JoinedTimeline::stamp(std::uint64_t key, Instant at) {
  const Capture* c = find(key);
  if (!c) return std::nullopt;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - c->start).count();
  return std::max<std::int64_t>(us, -std::numeric_limits<std::int64_t>::max());
}

void JoinedTimeline::freeze(std::uint64_t key) {
  if (Capture* c = find(key)) c->do_freeze();
}

// Sequences that are kPaid apart share an entry, and the newer one replaces the older.
void JoinedTimeline::paid_sent(std::uint64_t key, std::uint64_t sequence, std::int64_t a, std::int64_t b) {
  Capture* c = find(key);
  if (!c || c->frozen.load()) return;
  Slot& slot = c->paid[sequence % kPaid];
  if (!slot.try_lock()) {
    c->drop();
    return;
  }
  Row& row = slot.row();
  // Only a different sequence counts as an eviction; sending the same one again just updates its
  // two values. An entry with seq 0 has not been used yet.
  if (row.seq != 0 && row.facts[0] != static_cast<std::int64_t>(sequence)) c->evictions.fetch_add(1);
  row.facts[0] = static_cast<std::int64_t>(sequence);
  row.facts[1] = a;
  row.facts[2] = b;
  row.seq = c->next_paid.fetch_add(1);
  slot.unlock();
}

void JoinedTimeline::fail(std::uint64_t key) { (void)export_capture(key, true); }

// Ends a root that has not been exported. The frozen flag is read before the export sets it, so a
// capture that was frozen earlier is reported as failed and one still recording is not.
void JoinedTimeline::end(std::uint64_t key) {
  const Capture* c = find(key);
  if (!c || c->exported.load()) return;
  (void)export_capture(key, c->frozen.load());
}

// The values are loaded one after another, so while events are still arriving they need not belong
// to the same moment.
std::optional<JoinedTimeline::Counters> JoinedTimeline::counters(std::uint64_t key) const {
  const Capture* c = find(key);
  if (!c) return std::nullopt;
  return Counters{.dropped = c->dropped.load(),
                  .overwritten = c->overwritten.load(),
                  .claims = c->claims.load(),
                  .successes = c->successes.load(),
                  .evictions = c->evictions.load()};
}

namespace {

// The rows of the export window as JSON arrays of at most 64 KiB, logged
// one by one, within the output cap.
struct Chunker {
  std::uint64_t key;
  std::string chunk = "[";
  std::size_t rows_in_chunk = 0;
  std::uint64_t chunks = 0;
  ExportSummary summary;

  // The closing bracket is added before the size is counted, so emitted_bytes covers the complete
  // text of the chunk.
  void log_chunk() {
    chunk += ']';
    TAVRIC_INFO(kTarget, "native joined recovery rows", {"allocator", key}, {"format_version", 2}, {"chunk", chunks},
                {"rows", chunk});
    summary.emitted_bytes += chunk.size();
    ++chunks;
    chunk = "[";
    rows_in_chunk = 0;
  }
  void add(const std::string& row) {
    const std::size_t comma = rows_in_chunk == 0 ? 0 : 1;
    // A row that would reach the output cap is left out, but the caller goes on, so a shorter row
    // after it may still fit. The cap takes in the bytes already logged as well as the open chunk.
    if (summary.emitted_bytes + chunk.size() + comma + row.size() >= JoinedTimeline::kOutputCap - 2) return;
    // The row count is checked so that an empty array is not logged; a row larger than the chunk
    // cap therefore goes out in a chunk of its own.
    if (rows_in_chunk != 0 && chunk.size() + comma + row.size() >= JoinedTimeline::kChunkCap) log_chunk();
    // Tested again instead of using comma, because log_chunk may just have started a new chunk.
    if (rows_in_chunk != 0) chunk += ',';
    chunk += row;
    ++rows_in_chunk;
    ++summary.exported;
  }
};

std::string json_or_null(const Slot& slot) { return slot_json(slot).value_or("null"); }

}  // namespace

// Freezes the root, logs its rows in chunks and then one summary line. Returns nullopt both for an
// unknown key and for a root exported before. The entry in owners_ stays taken.
std::optional<ExportSummary> JoinedTimeline::export_capture(std::uint64_t key, bool failed) {
  Capture* c = find(key);
  if (!c) return std::nullopt;
  c->do_freeze();
  // The exchange lets only one caller through when fail and end arrive together.
  if (c->exported.exchange(true)) return std::nullopt;
  const std::uint64_t total = c->next_row.load();
  // total is the next unused number, so the last row is total - 1. With total at 4 the window is
  // rows 1 to 3; with total at kRing + 5 it is rows 5 to kRing + 4.
  const std::uint64_t first = total > kRing ? total - kRing : 1;
  Chunker out{.key = key};
  out.summary.window = total - first;
  out.summary.in_flight_at_freeze = c->in_flight_at_freeze.load();
  std::optional<std::uint64_t> first_us, last_us;
  for (std::uint64_t j = first; j < total; ++j) {
    const auto row = c->ring[(j - 1) % kRing].read();
    // The slot may be busy, hold a row from another lap of the ring, or have missed its write.
    // Events still in flight at the freeze can cause this while the export runs.
    if (!row || row->seq != j) {
      ++out.summary.skipped;
      continue;
    }
    const std::uint64_t before = out.summary.exported;
    out.add(row_json(*row, true));
    // add reports nothing, so an unchanged count shows that the row did not fit. The retained
    // times then cover only rows that were logged.
    if (out.summary.exported == before) continue;
    // Rows are numbered by when they took a slot, and merging moves last_us on, so neither time
    // has to rise with the row number.
    first_us = std::min(first_us.value_or(row->first_us), row->first_us);
    last_us = std::max(last_us.value_or(row->last_us), row->last_us);
  }
  if (out.rows_in_chunk != 0) out.log_chunk();
  ExportSummary& sum = out.summary;
  // Rows that were neither exported nor skipped are the ones the output cap left out.
  sum.truncated = sum.exported + sum.skipped < sum.window;
  std::string working =
      "[" + json_or_null(c->working[0]) + "," + json_or_null(c->working[1]) + "," + json_or_null(c->working[2]) + "]";
  std::string lanes = "[";
  // The position in this array is the lane number, and lanes without events appear as 0.
  for (std::size_t i = 0; i < kLanes; ++i) {
    if (i != 0) lanes += ',';
    lanes += std::to_string(c->lanes[i].attempts.load());
  }
  lanes += ']';
  const std::string first_cut = json_or_null(c->first_cut), working_controller = json_or_null(c->working_controller),
                    first_cut_controller = json_or_null(c->first_cut_controller);
  // "none" tells an export without logged rows from one whose first row has a small stamp.
  const std::string first_retained = first_us ? std::to_string(*first_us) : "none";
  const std::string last_retained = last_us ? std::to_string(*last_us) : "none";
  // Logged after the rows, so its totals describe the chunks already written. The chunk count is
  // reported as at least 1 even when no row was logged, and the transitions are total - 1 because
  // numbering starts at 1.
  TAVRIC_WARN(kTarget, "native joined recovery timeline", {"allocator", key}, {"format_version", 2}, {"failed", failed},
              {"session_anchor_us", c->anchor_us}, {"session_anchor_end_us", c->anchor_end_us},
              {"instant_anchor_age_us", stamp_now(*c)}, {"chunks", std::max<std::uint64_t>(out.chunks, 1)},
              {"emitted_bytes", sum.emitted_bytes}, {"working", working}, {"first_cut", first_cut},
              {"working_controller", working_controller}, {"first_cut_controller", first_cut_controller},
              {"first_retained_us", first_retained}, {"last_retained_us", last_retained},
              {"total_transitions", total - 1}, {"exported", sum.exported}, {"dropped", c->dropped.load()},
              {"overwritten", c->overwritten.load()}, {"skipped", sum.skipped}, {"output_truncated", sum.truncated},
              {"claims", c->claims.load()}, {"successes", c->successes.load()},
              {"in_flight_at_freeze", sum.in_flight_at_freeze}, {"root_memory_bytes", kRootMemoryBytes},
              {"output_cap_bytes", kOutputCap}, {"expected_boundary_mask", kBoundaryMask},
              {"paid_correlation_evictions", c->evictions.load()}, {"observed_boundary_counts", lanes},
              {"unregistered_root_events", unregistered()});
  return sum;
}

}  // namespace tavric_host::native_recovery_timeline
