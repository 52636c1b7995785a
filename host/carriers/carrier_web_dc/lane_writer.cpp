/*
 * Sends media units, plain buffers and repair chunks as messages on one data channel, with a
 * single send in flight per writer. A write copies the caller's buffer, turns it into numbered,
 * enveloped and stamped units, and spawns send_units, which cuts the units into chunks and passes
 * them to send_message; settle() joins that task and updates the lane's state. Because the task is
 * spawned, a write() call dropped midway can be resumed with the same buffer, or ended through
 * abandon_inflight(), which reports how much was handed over. Atomic counters shared between
 * writer and task carry the progress, backlog and pacing figures. Queued repair requests go out
 * from flush(), through the same in-flight slot.
 */
#include "host/carriers/carrier_web_dc/lane_writer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "host/viewer_feedback/dc_repair/unit_format.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_dc {

namespace rt = platform::runtime;
using carrier::IoErrorKind;
using carrier::LaneIoError;
using carrier::LanePriority;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kWriterTarget = "tavric_host::carrier_webrtc";
// Compared for equality in unit_operation: a lane with exactly this packet lifetime can arm
// sequence rollback and expedite its keys, and one with another lifetime cannot.
constexpr std::uint32_t kShortLifetimeMs = 150;
// How much of a buffer's start is kept to recognise it when a dropped write() call is resumed; the
// length is compared as well.
constexpr std::size_t kHeadBytes = 16;

LaneIoError invalid_geometry() {
  return LaneIoError{"invalid negotiated chunk geometry", false, IoErrorKind::invalid_data};
}

std::uint64_t wall_now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Waits while the plan's pause holds the write; fails once its owner gives
// the unit up.
rt::Task<std::expected<void, LaneIoError>> pause_wait(const carrier::MediaWritePlan& plan,
                                                      const std::optional<WorkReservation>& work) {
  // Lives until the coroutine returns, so the work reservation stays paused for the whole wait and
  // not just for one turn of the loop.
  std::optional<WorkPause> work_pause;
  if (work) work_pause.emplace(work->pause());
  const rt::Instant start = rt::now();
  plan.pause->begin(start);
  for (;;) {
    if (!plan.pause->is_paused_now()) break;
    // While this mark is set plan_liveness answers false, so a capacity unit noted under this plan
    // does not count as live during the pause.
    plan.pause->set_retired(true);
    if (!plan.owner_live()) {
      plan.pause->end(rt::now());
      co_return std::unexpected(carrier::kOwnerRetired.error());
    }
    // The wait's result is dropped on purpose: the loop tests the pause and the owner again either
    // way. The 10 ms limit matters because the owner can give up without a release being
    // signalled, and that must still be noticed.
    if (const auto& release = plan.pause->release()) {
      (void)co_await rt::timeout(10ms, release->notified());
    } else {
      co_await rt::sleep(10ms);
    }
  }
  // begin() is matched by end() on both ways out, here and in the branch for a retired owner.
  plan.pause->end(rt::now());
  co_return std::expected<void, LaneIoError>{};
}

// The media plan's liveness as the capacity book checks it: its owner still
// wants the unit, and no pause the writer marked retired holds it.
std::function<bool()> plan_liveness(const carrier::MediaWritePlan& plan) {
  // Captures the two handles and not the plan, since the check is stored in the note and may be
  // called after the plan is gone. A missing or empty still_wanted counts as wanted.
  return [wanted = plan.still_wanted, pause = plan.pause] {
    const bool live = !wanted || !*wanted || (*wanted)();
    return live && !(pause && pause->retired());
  };
}

// A committed write of the session's explicit capacity probe goes into the
// probe's book at its wire size.
void register_capacity_unit(const std::optional<CapacityAnnotation>& a, const lane::WireBytes& wire,
                            const std::optional<carrier::MediaWritePlan>& plan) {
  // Ordinary media carries no explicit probe and is left out of the book.
  if (!a || !a->explicit_probe || !a->feedback) return;
  std::function<bool()> plan_live;
  // A write without a plan leaves plan_live empty.
  if (plan) plan_live = plan_liveness(*plan);
  a->feedback->normalize_dc_capacity_unit(CapacityUnitNote{
      .probe = *a->explicit_probe,
      .unit_class = static_cast<std::uint16_t>(a->unit_class),
      .probe_seq = a->probe_seq,
      .unit_word = a->unit_word,
      .physical = a->physical,
      .total_wire = wire.total,
      .last_unit_wire = wire.last_unit,
      .payload = a->payload_bytes,
      .profile = a->profile,
      .plan_live = std::move(plan_live),
      .still_valid = a->still_valid,
  });
}

// A base key handed whole tells the session what its source sends, while
// the annotation still holds and the unit is still wanted in time (a unit
// no longer wanted is not an error here: it only goes unnoted).
void note_source_geometry(const std::optional<CapacityAnnotation>& a, const lane::WireBytes& wire,
                          const std::optional<carrier::MediaWritePlan>& plan) {
  // A missing still_valid counts as no longer valid, so geometry is noted only when its validity
  // can be confirmed now.
  if (!a || !a->base_key || !a->feedback || !a->still_valid || !a->still_valid()) return;
  if (plan) {
    const rt::Instant now = rt::now();
    // Here the deadline itself is already too late: a unit that finishes exactly on it goes
    // unnoted.
    if (now >= plan->effective_deadline(now) || !plan->owner_live()) return;
  }
  // Enhancement lanes have a profile too, but their sizes say nothing about the base source, so
  // the unit class is checked as well.
  if (!a->profile || a->unit_class != CapacityAnnotation::UnitClass::BaseMedia) return;
  a->feedback->note_dc_source_geometry(SourceGeometryNote{.profile = *a->profile,
                                                          .init_current = a->profile_current,
                                                          .physical = a->physical,
                                                          .payload = a->payload_bytes,
                                                          .total_wire = wire.total,
                                                          .sid = a->sid,
                                                          .epoch = a->epoch,
                                                          .unit_word = a->unit_word});
}

// Sends one repair chunk as one message under its own plan; the bytes sent,
// or the refusal (none: a send failure) that ends the request.
rt::Task<std::expected<std::uint64_t, std::optional<dc_repair::Refusal>>> send_repair_chunk(
    std::shared_ptr<RepairSource> source, dc_repair::Ticket ticket, std::vector<std::uint8_t> chunk,
    LaneIdentity identity, std::shared_ptr<LaneChannel> channel, std::shared_ptr<AssociationAdmission> admission,
    std::shared_ptr<DcPacer> pacer, LanePriority priority) {
  // Read before the chunk is moved into the message below, which leaves the vector without its
  // bytes.
  const std::uint64_t len = chunk.size();
  // The unit counts as wanted as long as validate() returns no refusal for the ticket, so
  // cancelling the request also retires a send that is already under way. The 10 s deadline is an
  // outer limit; repair_dispatch sets a tighter one from the age of the data.
  carrier::MediaWritePlan plan{.still_wanted = std::make_shared<const std::function<bool()>>(
                                   [source, ticket] { return !source->validate(ticket).has_value(); }),
                               .deadline = rt::checked_add(rt::now(), 10s).value_or(rt::Instant::max()),
                               .work_budget = lane::kChunkPayload + lane::kChunkHeader};
  // Turns a retired plan into the reason the source gives for it. If the ticket still validates,
  // the request was not withdrawn and time must have run out, hence Expired.
  const auto retired_as = [&]() -> std::optional<dc_repair::Refusal> {
    return source->validate(ticket).value_or(dc_repair::Refusal::Expired);
  };
  std::optional<WorkReservation> work;
  if (admission) {
    auto committed = admission->commit(len, plan);
    if (!committed) {
      // Two kinds of failure are kept apart here and below: a retired plan returns a refusal,
      // anything else returns an empty one, which the caller treats as a transport failure.
      if (carrier::media_write_retired(committed.error())) co_return std::unexpected(retired_as());
      co_return std::unexpected(std::nullopt);
    }
    work.emplace(std::move(*committed));
  }
  auto unit = co_await lane_physical_unit(identity, plan.deadline, work ? &*work : nullptr, plan,
                                          channel->packet_lifetime_ms(), 3, channel.get());
  if (!unit) {
    if (carrier::media_write_retired(unit.error())) co_return std::unexpected(retired_as());
    co_return std::unexpected(std::nullopt);
  }
  MessageSend m{.channel = channel,
                .message = std::move(chunk),
                .deadline = plan.deadline,
                .admission = admission,
                .pacer = pacer,
                .plan = plan,
                .unit = *unit,
                .priority = priority};
  auto sent = co_await send_message(std::move(m));
  if (!sent) {
    if (carrier::media_write_retired(sent.error())) co_return std::unexpected(retired_as());
    co_return std::unexpected(std::nullopt);
  }
  co_return len;
}

// Finishes the request `Cancelled` unless finished first.
class DispatchGuard {
 public:
  // Owned by the dispatch coroutine, so the ticket is finished even when the task is dropped at a
  // co_await and its frame destroyed.
  DispatchGuard(std::shared_ptr<RepairSource> source, dc_repair::Ticket ticket)
      : source_(std::move(source)), ticket_(ticket) {}
  // Each copy would carry its own finished_ flag and finish the same ticket a second time.
  DispatchGuard(const DispatchGuard&) = delete;
  DispatchGuard& operator=(const DispatchGuard&) = delete;
  ~DispatchGuard() { finish(dc_repair::Refusal::Cancelled); }
  void charge(std::uint64_t bytes) { source_->charge(ticket_, bytes); }
  void finish(std::optional<dc_repair::Refusal> outcome) {
    // The first outcome stands: after an explicit finish() the destructor's Cancelled has no
    // effect.
    if (std::exchange(finished_, true)) return;
    source_->finish(ticket_, outcome);
  }

 private:
  std::shared_ptr<RepairSource> source_;
  dc_repair::Ticket ticket_;
  bool finished_ = false;
};

// Serves one queued repair request.
rt::Task<std::expected<void, LaneIoError>> repair_dispatch(std::shared_ptr<RepairSource> source, LaneIdentity identity,
                                                           std::shared_ptr<LaneChannel> channel,
                                                           std::shared_ptr<AssociationAdmission> admission,
                                                           std::shared_ptr<DcPacer> pacer, LanePriority priority) {
  auto request = source->next_request();
  // An empty queue is a success with nothing sent, so the lane carries on.
  if (!request) co_return std::expected<void, LaneIoError>{};
  DispatchGuard guard(source, request->ticket);
  const std::vector<std::uint16_t> indexes = request->indexes;
  // Stays empty when all indexes were sent in full; an empty outcome is what finish() gets for a
  // completed request.
  std::optional<dc_repair::Refusal> outcome;
  for (std::uint16_t index : indexes) {
    auto cut = source->cut(*request, index, rt::now());
    if (!cut) {
      outcome = cut.error();
      break;
    }
    // The ticket is checked again for each index, because earlier chunks were awaited and the
    // request may have been withdrawn meanwhile.
    if (auto refused = source->validate(request->ticket)) {
      outcome = refused;
      break;
    }
    const std::uint64_t len = cut->chunk.size();
    // The limit runs from when the unit was retained, not from now: a chunk cut from a unit
    // retained 700 ms ago has about 300 ms left to be sent.
    const rt::Instant bound = rt::checked_add(cut->retained_at, 1s).value_or(rt::Instant::max());
    // Announced before the send starts, and taken back through unsent() only when a refusal shows
    // that the chunk did not leave.
    source->sending(request->ticket, len);
    auto sending = send_repair_chunk(source, request->ticket, std::move(cut->chunk), identity, channel, admission,
                                     pacer, priority);
    auto sent = co_await rt::timeout_at(bound, std::move(sending));
    // The outer result is the timeout's. The send was cut off at an unknown point, so the
    // sending() mark is left in place.
    if (!sent) {
      outcome = dc_repair::Refusal::Expired;
      break;
    }
    if (!*sent) {
      // A refusal means the chunk never left; a send failure may have sent it.
      if (sent->error()) source->unsent(request->ticket);
      outcome = sent->error().value_or(dc_repair::Refusal::Send);
      break;
    }
    const std::uint64_t n = **sent;
    // A count larger than the chunk cannot be right, so it is rejected before anything is charged.
    // A smaller count is charged for what went out and then ends the request.
    if (n > len) {
      outcome = dc_repair::Refusal::Send;
      break;
    }
    guard.charge(n);
    if (n != len) {
      outcome = dc_repair::Refusal::Send;
      break;
    }
  }
  guard.finish(outcome);
  // Only a transport failure becomes a lane error, which makes settle() run lane_failure(). An
  // expired or refused request ends by itself and leaves the lane usable for media.
  if (outcome == dc_repair::Refusal::Send)
    co_return std::unexpected(LaneIoError{"DC repair transport send failed", false, IoErrorKind::other});
  co_return std::expected<void, LaneIoError>{};
}

}  // namespace

// --- the capacity profile ---

void CapacityProfile::changed() {
  // A compare-and-swap loop instead of a plain add, so the maximum is caught before it wraps. A
  // revision that came round again would let an old current_check() match a newer profile.
  std::uint64_t r = revision_.load(std::memory_order_acquire);
  do {
    if (r == std::numeric_limits<std::uint64_t>::max()) rt::panic("DC INIT revision exhausted");
  } while (!revision_.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel));
  // Comes after the increment, so a woken policy already sees the new revision.
  wake();
}

void CapacityProfile::close() {
  // The exchange lets only the first close wake the policy; shutdown() and lane_failure() may both
  // call this.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  wake();
}

void CapacityProfile::bind_feedback(const std::weak_ptr<AdmissionFeedback>& feedback) {
  std::lock_guard lk(mu_);
  // The first feedback bound stays for the profile's life; later calls change nothing, even if
  // that feedback has since expired.
  if (!feedback_) feedback_ = feedback;
}

void CapacityProfile::wake() const {
  // Filled under the lock and used after it is released, so wake_policy() runs without mu_ held
  // and can call back into the profile.
  std::shared_ptr<AdmissionFeedback> fb;
  {
    std::lock_guard lk(mu_);
    if (feedback_) fb = feedback_->lock();
  }
  if (fb && fb->alive()) fb->wake_policy();
}

// Takes a snapshot of the revision for later comparison. A check made at revision 4 turns false
// once changed() moves the profile to 5, or when the profile is retired or destroyed. The weak
// pointer keeps stored checks from extending the profile's life.
std::function<bool()> CapacityProfile::current_check(const std::shared_ptr<CapacityProfile>& profile) {
  return [weak = std::weak_ptr<CapacityProfile>(profile), revision = profile->revision()] {
    auto p = weak.lock();
    return p && !p->retired() && p->revision() == revision;
  };
}

// --- the unit send path ---

rt::Task<std::expected<void, LaneIoError>> send_units(UnitWrite w) {
  // The size of all units on the wire is worked out first, so bad geometry fails before any
  // reservation is made or any chunk is sent.
  const auto wire = lane::units_wire_bytes(w.repair_version, w.units);
  if (!wire) co_return std::unexpected(invalid_geometry());
  std::optional<WorkReservation> work;
  if (w.admission) {
    // One reservation covers the whole write, including an init unit sent ahead of a key, and is
    // held until this coroutine ends.
    auto committed = w.admission->commit(wire->total, w.plan);
    if (!committed) co_return std::unexpected(committed.error());
    work.emplace(std::move(*committed));
  }
  // Tested again after the commit, so a plan that has lapsed stops here, before the probe book is
  // touched or older backlog is thrown away.
  if (auto ok = AssociationAdmission::check(w.plan); !ok) co_return std::unexpected(ok.error());
  register_capacity_unit(w.annotation, *wire, w.plan);
  const rt::Instant deadline = w.plan ? w.plan->deadline : rt::checked_add(rt::now(), 10s).value_or(rt::Instant::max());
  const auto lifetime = w.channel->packet_lifetime_ms();
  auto unit = co_await lane_physical_unit(w.identity, deadline, work ? &*work : nullptr, w.plan, lifetime,
                                          w.progress ? 0 : 1, w.channel.get());
  if (!unit) co_return std::unexpected(unit.error());

  // Must run before the first chunk of this key is sent: the queue then holds only older data, and
  // a later call would discard part of the key itself.
  if (w.with_hooks) {
    if (auto hooks = w.hooks.lock()) {
      const std::uint64_t retired = co_await hooks->abandon_stream_backlog(w.channel->stream_id());
      // Starts the count afresh. settle() adds this key's own bytes once the write completes, so
      // the next key has them to retire.
      w.backlog_bytes->store(0, std::memory_order_release);
      if (retired != 0)
        TAVRIC_INFO(kWriterTarget, "webrtc: superseding key retired queued stream backlog at commit",
                    {"label", w.channel->label()}, {"stream", w.channel->stream_id()}, {"retired_bytes", retired});
    }
  }

  const auto version = w.repair_version ? dc_repair::Version::L4R2 : dc_repair::Version::L4R1;
  std::uint64_t paced_total = 0;
  std::size_t sent_chunks = 0;
  for (std::size_t u = 0; u < w.units.size(); ++u) {
    const auto& [seq, bytes] = w.units[u];
    // In a key write with an init in front, the key is the last unit; this is what separates init
    // bytes from the rest in the progress counters.
    const bool last = u + 1 == w.units.size();
    const auto chunks = lane::unit_chunks(w.repair_version, bytes);
    if (!chunks) co_return std::unexpected(invalid_geometry());
    const bool large = bytes.size() >= lane::kLargeUnit;
    const rt::Instant handoff_start = rt::now();
    const std::uint64_t handoff_wall = large ? wall_now_us() : 0;
    const std::uint64_t buffered_start = large ? w.channel->buffered() : 0;
    std::optional<std::uint32_t> unit_lifetime;
    // Applies only to enhancement lanes whose channel already has a packet lifetime. Without hints
    // the bitrate passed on is 0.
    if (w.priority == LanePriority::VideoEnhancement && lifetime) {
      const std::uint32_t chroma = w.hints ? w.hints->chroma_bitrate.load(std::memory_order_relaxed) : 0;
      unit_lifetime = lane::enhancement_unit_lifetime(*lifetime, chroma, bytes.size());
    }
    for (std::uint16_t i = 0; i < *chunks; ++i) {
      auto chunk = dc_repair::chunk(version, seq, i, bytes);
      // unit_chunks accepted these same bytes above, so a failed cut means the two geometry rules
      // disagree, which is a program error and not bad input.
      if (!chunk) rt::panic("validated chunk geometry");
      const std::size_t len = chunk->size();
      // Pauses take effect between chunks; a message already passed to send_message is not held
      // back here.
      if (w.plan && w.plan->pause && w.plan->pause->is_paused_now()) {
        auto waited = co_await pause_wait(*w.plan, work);
        if (!waited) co_return std::unexpected(waited.error());
      }
      // A plan that can pause is asked for its deadline again before each chunk; the others keep
      // the one fixed at the start.
      const rt::Instant chunk_deadline = w.plan && w.plan->pause ? w.plan->effective_deadline(rt::now()) : deadline;
      // The probe flag goes along only while nothing has been handed over. Once a chunk is out,
      // its sequence number is used and abandon_inflight() must not roll it back.
      const bool untouched = w.progress && (*w.progress)[0].load(std::memory_order_acquire) == 0;
      MessageSend m{.channel = w.channel,
                    .message = std::move(*chunk),
                    .unit_lifetime_ms = unit_lifetime,
                    .deadline = chunk_deadline,
                    .admission = w.admission,
                    .pacer = w.pacer,
                    .plan = w.plan,
                    .probe_flag = untouched ? w.probe_flag : nullptr,
                    .unit = *unit,
                    .expedite = w.expedite,
                    .priority = w.priority};
      auto sent = co_await send_message(std::move(m));
      if (!sent) co_return std::unexpected(sent.error());
      paced_total += sent->paced_us;
      // Slot 0 counts all chunk bytes handed over and slot 1 just those of units before the last.
      // An init sent as 60 bytes and a key sent as 1000 leave 1060 and 60.
      if (w.progress) {
        (*w.progress)[0].fetch_add(len, std::memory_order_acq_rel);
        if (!last) (*w.progress)[1].fetch_add(len, std::memory_order_acq_rel);
      }
      // Gives other tasks a turn after chunks 4, 8, 12 and so on. The count runs across units, so
      // a short init shifts where it falls within the key.
      if (++sent_chunks % 4 == 0) co_await rt::yield_now();
    }
    if (large) {
      const auto handoff_ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::now() - handoff_start).count();
      TAVRIC_INFO(kWriterTarget, "webrtc: large unit handed to SCTP", {"label", w.channel->label()}, {"seq", seq},
                  {"bytes", bytes.size()}, {"chunks", *chunks}, {"handoff_start_wall_us", handoff_wall},
                  {"handoff_ms", handoff_ms}, {"buffered_start", buffered_start},
                  {"buffered_end", w.channel->buffered()}, {"plt_ms", lifetime.value_or(0)},
                  {"unit_lifetime_ms", unit_lifetime.value_or(0)});
    }
  }
  // Reached only when all chunks were accepted; a write that failed midway does not report its
  // source geometry.
  note_source_geometry(w.annotation, *wire, w.plan);
  w.paced_us->store(paced_total, std::memory_order_release);
  co_return std::expected<void, LaneIoError>{};
}

// --- the writer ---

struct DcWriter::State {
  // The last unit of a media write exactly as stamped. It waits here until settle() sees the write
  // succeed and gives it to the repair lane; a failed or abandoned write drops it.
  struct Retained {
    dc_repair::StampedUnit unit;
    std::uint32_t seq = 0;
    bool key = false;
  };
  // Remembers how closing the channel went, so a repeated shutdown() returns the same result
  // without closing again.
  enum class Closing : std::uint8_t { not_started, done, failed };

  std::shared_ptr<LaneChannel> channel;
  // Set when units must be wrapped in an envelope. It starts equal to capacity_ident, which
  // identifies the lane for annotations, identity and rollback but adds nothing to the wire.
  std::optional<wire::StreamIdent> chunk_ident;
  std::optional<wire::StreamIdent> capacity_ident;
  Closing closing = Closing::not_started;
  std::optional<LaneIoError> close_error;
  // Taken by the next aligned media write; an init written in between leaves it waiting.
  std::optional<carrier::MediaWritePlan> next_plan;
  std::optional<Retained> retained;
  // Shared with the send task, which receives it only for a write that may be rolled back.
  // abandon_inflight() reads it to learn whether the sequence numbers can be reused.
  std::shared_ptr<std::atomic<bool>> probe_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CapacityProfile> profile = std::make_shared<CapacityProfile>();
  // Media bytes of writes completed since a key last had the stream's queue abandoned. A nonzero
  // value is what makes the next key do so.
  std::shared_ptr<std::atomic<std::uint64_t>> backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> paced_us = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Resetting this aborts a send that is still running, so that must happen only after a join or
  // when the write is really given up.
  std::optional<rt::AbortOnDrop<std::expected<void, LaneIoError>>> inflight;
  // The length of the caller's buffer, without envelope, stamp or chunk headers; it is what
  // write() returns.
  std::uint64_t inflight_len = 0;
  std::vector<std::uint8_t> inflight_head;  // the first bytes of the buffer the send carries
  std::uint64_t inflight_media = 0;         // its media bytes, for the backlog once it completes
  std::uint64_t inflight_route = 0;         // the admission's selected route when its write began
  // Present only for aligned media writes. Its presence also tells settle() that a retired write
  // can be closed with a receipt instead of failing the lane.
  std::shared_ptr<std::array<std::atomic<std::uint64_t>, 2>> progress;
  std::shared_ptr<AssociationAdmission> admission;
  // The latest aligned init frame, sent again as a separate unit in front of each aligned key.
  std::optional<std::vector<std::uint8_t>> init_message;
  std::shared_ptr<dc_repair::LaneHandle> repair;
  std::shared_ptr<RepairSource> repair_source;
  std::optional<feedback::LocalQueueLease> queue_lease;
  std::shared_ptr<rt::Notify> outage_notify;
  std::function<std::optional<platform::webrtc::peer_connection::OutageHole>()> outage_probe;
  std::function<bool()> outage_forming;
  std::weak_ptr<RecoveryTransportHooks> hooks;
  bool has_hooks = false;
  std::shared_ptr<DcPacer> pacer;
  std::shared_ptr<const chain_api::ChainHints> hints;
  // While armed, rollback_point holds the unit and envelope numbers from before the write in
  // flight took its own.
  bool rollback_armed = false;
  std::pair<std::uint32_t, std::uint32_t> rollback_point{0, 0};
  std::uint32_t unit_seq = 0;
  std::uint32_t envelope_seq = 0;
  // Set when a media write was retired midway. write() and flush() then refuse to go on until
  // abandon_inflight() has collected the receipt.
  bool retired = false;
  bool chunked = false;
  bool repair_dispatch = false;
  bool video_lane = false;
  bool repair_version = false;
  bool enhancement_lane = false;
  LanePriority priority = LanePriority::Video;

  // Balances the enhancement_lane_opened() made in set_pacer, so the pacer's view of open lanes
  // stays right when a writer is destroyed.
  ~State() {
    if (enhancement_lane && pacer) pacer->enhancement_lane_closed();
    if (repair) repair->close();
  }

  LaneIdentity identity() const {
    LaneIdentity id;
    // The repair lane's source generation takes precedence; without a repair lane the owner is
    // derived from the stored init, and before the first init it keeps its default.
    if (repair) {
      id.owner = repair->identity().source_gen;
    } else if (init_message) {
      id.owner = lane::init_source_owner(*init_message);
    }
    id.current = CapacityProfile::current_check(profile);
    if (capacity_ident) {
      id.sid = capacity_ident->sid;
      id.epoch = capacity_ident->epoch;
    }
    return id;
  }

  void clear_after_write() {
    progress.reset();
    rollback_armed = false;
    probe_flag->store(false, std::memory_order_release);
    repair_dispatch = false;
  }

  // Ends the lane's bookkeeping after an error it cannot recover from. Closing the profile wakes
  // the policy, and closing the repair lane stops it from offering units of a broken stream.
  void lane_failure() {
    profile->close();
    clear_after_write();
    retained.reset();
    if (repair) repair->close();
  }

  bool same_buffer(std::span<const std::uint8_t> bytes) const {
    // The length test must come first: the stored head is no longer than inflight_len, so equal
    // lengths guarantee that std::equal does not read past the caller's bytes.
    if (bytes.size() != inflight_len) return false;
    return std::equal(inflight_head.begin(), inflight_head.end(), bytes.begin());
  }

  std::optional<CapacityAnnotation> annotate(std::span<const std::uint8_t> frame) const;
  // Drives the write in flight to its end and settles it.
  rt::Task<std::expected<void, LaneIoError>> settle();
  rt::Task<std::expected<void, LaneIoError>> unit_operation(std::vector<std::uint8_t> buffer);
};

// Requires a send in flight. On success it clears the per-write state, adds to the backlog and
// hands over the retained unit; on failure it either marks the write retired or fails the lane.
rt::Task<std::expected<void, LaneIoError>> DcWriter::State::settle() {
  // Awaited by reference: a call dropped here leaves the send in flight.
  auto& handle = inflight->handle();
  auto joined = co_await rt::Timeout<rt::JoinHandle<std::expected<void, LaneIoError>>&>(std::nullopt, handle);
  inflight.reset();
  std::expected<void, LaneIoError> outcome =
      *joined ? **joined : std::unexpected(LaneIoError{joined->error().text(), false, IoErrorKind::other});
  if (outcome) {
    clear_after_write();
    // Counted whichever call saw the write complete, so the next key still
    // retires what this one left queued.
    backlog->fetch_add(std::exchange(inflight_media, 0), std::memory_order_acq_rel);
    if (auto r = std::exchange(retained, std::nullopt); r && repair) repair->retain(r->seq, std::move(r->unit), r->key);
    co_return outcome;
  }
  inflight_media = 0;
  // Progress, rollback point and retained unit are left in place here, because abandon_inflight()
  // builds its receipt from them. A retired write without progress has no receipt to give and
  // fails the lane below.
  if (carrier::media_write_retired(outcome.error()) && progress) {
    retired = true;
    co_return outcome;
  }
  lane_failure();
  co_return outcome;
}

// Turns one chunked write's buffer into its units and their send.
rt::Task<std::expected<void, LaneIoError>> DcWriter::State::unit_operation(std::vector<std::uint8_t> buffer) {
  // A misaligned buffer is logged and still sent, but it gets no annotation, progress, plan or
  // rollback, since its leading byte cannot be relied on to describe the rest.
  const bool aligned = lane::frame_aligned(buffer);
  if (!aligned)
    TAVRIC_ERROR(kWriterTarget,
                 "webrtc chunked writer got a non-frame-aligned buffer — partial-reliability framing assumption "
                 "violated",
                 {"label", channel->label()}, {"len", buffer.size()});
  // Reading the first byte is valid because write() returns early for an empty buffer.
  const std::uint8_t kind = buffer[0];
  const bool media = lane::is_media_kind(kind);
  const auto lifetime = channel->packet_lifetime_ms();
  const bool short_lifetime = lifetime && *lifetime == kShortLifetimeMs;
  if (kind == static_cast<std::uint8_t>(lane::FrameKind::Init) && repair) repair->invalidate_wire();
  // Limited to delta frames, which make a single unit, so undoing one write means giving back one
  // unit number and at most one envelope number.
  rollback_armed = aligned && kind == static_cast<std::uint8_t>(lane::FrameKind::Delta) && capacity_ident.has_value() &&
                   video_lane && short_lifetime;
  // Must be recorded before the units below take their numbers.
  rollback_point = {unit_seq, envelope_seq};

  lane::Units units;
  if (aligned && kind == static_cast<std::uint8_t>(lane::FrameKind::Init)) {
    // Repeating an identical init does not raise the revision, so checks and annotations made
    // against the current profile stay valid.
    if (!init_message || *init_message != buffer) {
      profile->set_init_wire_bytes(lane::init_wire_size(buffer.size(), chunk_ident.has_value(), repair_version));
      profile->changed();
    }
    init_message = buffer;
  }
  // The init takes the lower number: with unit_seq at 7 it becomes unit 7, the key becomes 8, and
  // the next write starts at 9.
  if (aligned && kind == static_cast<std::uint8_t>(lane::FrameKind::Key) && init_message)
    units.emplace_back(unit_seq++, *init_message);
  std::optional<CapacityAnnotation> annotation;
  // Done while the buffer still holds its bytes, as the next step moves them away, and before
  // envelope or stamp shift the offsets that annotate() reads.
  if (aligned) annotation = annotate(buffer);
  units.emplace_back(unit_seq++, std::move(buffer));
  if (chunk_ident) {
    for (auto& [seq, unit] : units) unit = lane::envelope(chunk_ident->sid, chunk_ident->epoch, envelope_seq++, unit);
  }

  // The repair header goes in front of what the envelope wrapped.
  const auto stamp_unit = [&](std::vector<std::uint8_t>& unit, bool last_unit) {
    if (repair) {
      // When the repair lane has no metadata for the unit, the stamp with zero fields below keeps
      // the layout that repair_version requires.
      if (auto stamped = repair->frame_metadata(unit, last_unit)) {
        unit = *stamped;
        return;
      }
    }
    if (repair_version) unit = dc_repair::stamp(dc_repair::Version::L4R2, unit, 0, 0, 0);
  };
  // Without repair_version only the media unit itself may carry repair metadata; with it, all
  // units are stamped, init included.
  if (media && !repair_version) {
    if (repair) {
      if (auto stamped = repair->frame_metadata(units.back().second, true)) units.back().second = *stamped;
    }
  } else if (repair_version) {
    // Only the final unit of a media write is marked as last; a lone init is stamped without that
    // mark.
    for (std::size_t i = 0; i < units.size(); ++i) stamp_unit(units[i].second, media && i + 1 == units.size());
  }

  if (repair && media) {
    const bool key = lane::is_key_kind(kind);
    // prepare_retention() stands first so that it runs for keys too; a key is then kept whatever
    // it answers.
    if (repair->prepare_retention(units.back().second.size()) || key) {
      retained =
          Retained{std::make_shared<const std::vector<std::uint8_t>>(units.back().second), units.back().first, key};
    }
  }
  // Cleared before the new send can see it, so a mark left by an earlier write cannot permit a
  // rollback of this one.
  probe_flag->store(false, std::memory_order_release);
  if (aligned && media) {
    progress = std::make_shared<std::array<std::atomic<std::uint64_t>, 2>>();
  } else {
    progress.reset();
  }
  const bool expedite =
      aligned && lane::is_key_kind(kind) && capacity_ident && init_message && video_lane && short_lifetime;
  std::optional<carrier::MediaWritePlan> plan;
  // Non-media and misaligned writes do not use up the plan.
  if (progress) plan = std::exchange(next_plan, std::nullopt);
  // Asked for only when a key follows media that is still counted as backlog; with an empty
  // backlog there is nothing to supersede.
  const bool with_hooks = aligned && kind == static_cast<std::uint8_t>(lane::FrameKind::Key) &&
                          backlog->load(std::memory_order_acquire) != 0 && has_hooks;
  // Counts the units after envelope and stamp but without chunk headers. The sum reaches the
  // backlog only if the write completes.
  if (media)
    for (const auto& [seq, unit] : units) inflight_media += unit.size();
  // identity() is taken here, after a new init has raised the revision, so the check it carries
  // matches the profile this write belongs to.
  return send_units(UnitWrite{.identity = identity(),
                              .units = std::move(units),
                              .plan = std::move(plan),
                              .channel = channel,
                              .paced_us = paced_us,
                              .progress = progress,
                              .probe_flag = rollback_armed ? probe_flag : nullptr,
                              .admission = admission,
                              .pacer = pacer,
                              .hints = hints,
                              .annotation = std::move(annotation),
                              .hooks = hooks,
                              .with_hooks = with_hooks,
                              .backlog_bytes = backlog,
                              .repair_version = repair_version,
                              .expedite = expedite,
                              .priority = priority});
}

DcWriter DcWriter::plain(std::shared_ptr<LaneChannel> channel) {
  auto s = std::make_unique<State>();
  s->channel = std::move(channel);
  return DcWriter(std::move(s));
}

DcWriter DcWriter::chunked(std::shared_ptr<LaneChannel> channel, std::optional<wire::StreamIdent> ident) {
  DcWriter w = plain(std::move(channel));
  // Copied first and moved on the next line; swapping the kinds of transfer would leave one of the
  // two idents moved from.
  w.s_->chunk_ident = ident;
  w.s_->capacity_ident = std::move(ident);
  w.s_->chunked = true;
  return w;
}

DcWriter::DcWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
DcWriter::DcWriter(DcWriter&&) noexcept = default;
DcWriter& DcWriter::operator=(DcWriter&&) noexcept = default;
DcWriter::~DcWriter() = default;

void DcWriter::set_admission(std::shared_ptr<AssociationAdmission> admission) { s_->admission = std::move(admission); }
void DcWriter::set_priority(LanePriority priority) {
  s_->priority = priority;
  // Enhancement lanes do not count as video lanes here, which keeps rollback and expediting to the
  // base video lane.
  s_->video_lane = priority == LanePriority::Video;
}
void DcWriter::set_pacer(std::shared_ptr<DcPacer> pacer, bool enhancement) {
  // The old pacer is told first, so opened and closed calls stay paired when the pacer is
  // replaced. An enhancement lane given no pacer is not counted at all.
  if (s_->enhancement_lane && s_->pacer) s_->pacer->enhancement_lane_closed();
  s_->pacer = std::move(pacer);
  s_->enhancement_lane = enhancement && s_->pacer;
  if (s_->enhancement_lane) s_->pacer->enhancement_lane_opened();
}
void DcWriter::set_hints(std::shared_ptr<const chain_api::ChainHints> hints) { s_->hints = std::move(hints); }
void DcWriter::set_hooks(std::weak_ptr<RecoveryTransportHooks> hooks) {
  s_->hooks = std::move(hooks);
  s_->has_hooks = true;
}
void DcWriter::set_repair_version(bool repair_version) { s_->repair_version = repair_version; }
void DcWriter::set_repair(std::shared_ptr<dc_repair::LaneHandle> repair) { s_->repair = std::move(repair); }
namespace {

// The caller must make sure that at + 4 does not exceed the size; annotate() checks the frame
// length before each use.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

}  // namespace

std::optional<CapacityAnnotation> DcWriter::capacity_annotation(std::span<const std::uint8_t> frame) const {
  return s_->annotate(frame);
}

std::optional<CapacityAnnotation> DcWriter::State::annotate(std::span<const std::uint8_t> frame) const {
  const State& s = *this;
  if (!s.admission) return std::nullopt;
  auto feedback = s.admission->feedback();
  const auto physical = s.admission->physical_identity();
  // An annotation ties a unit to a lane and a physical path, so without feedback, path or lane
  // ident there is none.
  if (!feedback || !physical || !s.capacity_ident) return std::nullopt;
  CapacityAnnotation a;
  a.sid = s.capacity_ident->sid;
  a.epoch = s.capacity_ident->epoch;
  a.explicit_probe = feedback->explicit_capacity_id(a.sid, a.epoch);
  if (frame.empty()) return std::nullopt;
  using lane::FrameKind;
  const auto kind = static_cast<FrameKind>(frame[0]);
  if (kind == FrameKind::Probe) {
    const auto& probe = a.explicit_probe;
    // A probe frame counts only if it carries the id of the probe now running: three words at
    // bytes 5, 9 and 13, followed by a two-byte sequence number, 19 bytes in all. Trailing bytes
    // 01 02 give probe_seq 258.
    if (!probe || frame.size() < 19 || be32(frame, 5) != (*probe)[0] || be32(frame, 9) != (*probe)[1] ||
        be32(frame, 13) != (*probe)[2])
      return std::nullopt;
    a.unit_class = CapacityAnnotation::UnitClass::CapacityProbe;
    a.probe_seq = static_cast<std::uint16_t>((std::uint16_t{frame[17]} << 8) | frame[18]);
  } else {
    if (kind == FrameKind::Key) {
      // Keys on the base video lane are annotated even when no probe runs, because
      // note_source_geometry() learns the source from them.
      a.base_key = s.priority == LanePriority::Video;
      if (!a.base_key && !a.explicit_probe) return std::nullopt;
    } else if ((kind != FrameKind::Delta && kind != FrameKind::Rkey) || !a.explicit_probe) {
      return std::nullopt;  // other media kinds count only while probing
    }
    // Eighteen bytes are the 17 in front of the payload and at least one byte of payload. Without
    // a stored init there is no codec or picture size to describe.
    if (frame.size() < 18 || !s.init_message) return std::nullopt;
    const auto geometry = lane::init_geometry(*s.init_message);
    if (!geometry) return std::nullopt;
    const bool enhancement = s.priority == LanePriority::VideoEnhancement;
    a.profile = AnnotatedProfile{.owner = s.identity().owner,
                                 .codec = geometry->codec,
                                 .width = geometry->width,
                                 .height = geometry->height,
                                 .enhancement = enhancement,
                                 .repair_version = s.repair_version,
                                 .enveloped = s.chunk_ident.has_value()};
    a.unit_class =
        enhancement ? CapacityAnnotation::UnitClass::EnhancementMedia : CapacityAnnotation::UnitClass::BaseMedia;
    a.unit_word = be32(frame, 5);
    // A frame of 1017 bytes has a payload of 1000.
    a.payload_bytes = frame.size() - 17;
  }
  // Bound before the annotation goes out, so a later profile change can wake the policy that will
  // use it.
  s.profile->bind_feedback(feedback);
  a.profile_current = CapacityProfile::current_check(s.profile);
  // True only while the profile is at the same revision and the admission still reports the
  // physical identity captured here. The admission is held weakly, so a stored annotation does not
  // keep it alive.
  a.still_valid = [current = a.profile_current, admission = std::weak_ptr<AssociationAdmission>(s.admission),
                   captured = *physical] {
    if (!current()) return false;
    const auto adm = admission.lock();
    if (!adm) return false;
    const auto now = adm->physical_identity();
    return now && *now == captured;
  };
  a.physical = *physical;
  a.feedback = std::move(feedback);
  return a;
}

void DcWriter::set_repair_source(std::shared_ptr<RepairSource> source) { s_->repair_source = std::move(source); }

void DcWriter::set_queue_lease(feedback::LocalQueueLease lease) {
  s_->queue_lease.reset();
  s_->queue_lease.emplace(std::move(lease));
}

bool DcWriter::has_queue_lease() const { return s_->queue_lease.has_value(); }

void DcWriter::set_outage(OutageSource source) {
  s_->outage_notify = std::move(source.notify);
  s_->outage_probe = std::move(source.holes);
  s_->outage_forming = std::move(source.forming);
}

bool DcWriter::observes_outages() const { return static_cast<bool>(s_->outage_probe); }
const std::shared_ptr<rt::Notify>& DcWriter::outage_notifier() const { return s_->outage_notify; }

OutagePoll DcWriter::poll_outage() const {
  const State& s = *s_;
  if (!s.outage_probe) return {};
  // A hole that has been found takes precedence over one still forming.
  if (auto hole = s.outage_probe()) return OutagePoll{.kind = OutagePoll::Kind::hole, .hole = std::move(hole)};
  if (s.outage_forming && s.outage_forming()) return OutagePoll{.kind = OutagePoll::Kind::pending};
  return {};
}

LaneIdentity DcWriter::physical_identity() const { return s_->identity(); }
const std::shared_ptr<CapacityProfile>& DcWriter::profile() const { return s_->profile; }
const std::shared_ptr<LaneChannel>& DcWriter::channel() const { return s_->channel; }
bool DcWriter::is_chunked() const { return s_->chunked; }
bool DcWriter::is_retired() const { return s_->retired; }
const std::optional<wire::StreamIdent>& DcWriter::capacity_ident() const { return s_->capacity_ident; }
bool DcWriter::has_repair() const { return s_->repair != nullptr; }
const std::shared_ptr<dc_repair::LaneHandle>& DcWriter::repair_handle() const { return s_->repair; }
bool DcWriter::write_in_flight() const { return s_->inflight.has_value(); }
bool DcWriter::repair_version() const { return s_->repair_version; }
std::uint32_t DcWriter::unit_seq() const { return s_->unit_seq; }
std::uint32_t DcWriter::envelope_seq() const { return s_->envelope_seq; }
std::uint64_t DcWriter::backlog_bytes() const { return s_->backlog->load(std::memory_order_acquire); }
void DcWriter::set_sequences(std::uint32_t unit_seq, std::uint32_t envelope_seq) {
  s_->unit_seq = unit_seq;
  s_->envelope_seq = envelope_seq;
}

// A call dropped while waiting leaves the send running; calling again with the same buffer waits
// for that send and returns its length, without sending the bytes twice.
rt::Task<std::expected<std::size_t, LaneIoError>> DcWriter::write(std::span<const std::uint8_t> bytes) {
  State* s = s_.get();
  if (s->retired) co_return std::unexpected(kReceiptNotConsumed.error());
  // What is in flight then is a repair request, not an earlier buffer of the caller, so it has to
  // finish before this write can start.
  if (s->repair_dispatch) {
    auto flushed = co_await flush();
    if (!flushed) co_return std::unexpected(flushed.error());
  }
  if (s->inflight) {
    // The send in flight carries the buffer of an earlier call; another
    // buffer would be reported as written without ever being sent.
    if (!s->same_buffer(bytes)) {
      s->inflight.reset();
      s->inflight_media = 0;
      s->lane_failure();
      co_return std::unexpected(
          LaneIoError{"lane write resumed with a different buffer than the one in flight", false, IoErrorKind::other});
    }
    // Saved before settling, as the member belongs to whichever write is current.
    const std::uint64_t len = s->inflight_len;
    auto settled = co_await s->settle();
    if (!settled) co_return std::unexpected(settled.error());
    co_return len;
  }
  if (bytes.empty()) co_return 0;
  // One write takes up to two numbers. From 0xFFFFFFFD an init and a key use that and 0xFFFFFFFE
  // and leave the counter at 0xFFFFFFFF, so it does not wrap; from 0xFFFFFFFE on, a lane with
  // repair refuses.
  if (s->repair && s->unit_seq >= 0xFFFFFFFEU) {
    s->repair->close();
    co_return std::unexpected(LaneIoError{"repair owner sequence exhausted", false, IoErrorKind::other});
  }
  // The send runs in its own task and can outlive this call, so it needs its own copy of the
  // bytes.
  std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
  s->inflight_len = buffer.size();
  s->inflight_head.assign(buffer.begin(),
                          buffer.begin() + static_cast<std::ptrdiff_t>(std::min(kHeadBytes, buffer.size())));
  s->inflight_media = 0;
  // Noted at the start so that abandon_inflight() can tell whether the route changed during the
  // write.
  s->inflight_route = s->admission ? s->admission->current_route() : 0;

  rt::Task<std::expected<void, LaneIoError>> op;
  if (!s->chunked) {
    std::uint8_t kind = 1;
    if (s->priority == LanePriority::Video || s->priority == LanePriority::VideoEnhancement) {
      kind = lane::is_media_kind(buffer[0]) ? 0 : 1;
    } else if (s->priority == LanePriority::Bulk) {
      kind = 2;
    }
    op = send_all(s->identity(), std::exchange(s->next_plan, std::nullopt), s->channel, std::move(buffer), s->admission,
                  s->pacer, kind, s->priority);
  } else {
    op = s->unit_operation(std::move(buffer));
  }
  // Spawned instead of awaited directly, so dropping the caller does not stop the send halfway
  // through a unit.
  s->inflight.emplace(rt::spawn(std::move(op)));
  const std::uint64_t len = s->inflight_len;
  auto settled = co_await s->settle();
  if (!settled) co_return std::unexpected(settled.error());
  co_return len;
}

// Finishes the write in flight, then serves at most one queued repair request. A failure of either
// is returned to the caller.
rt::Task<std::expected<void, LaneIoError>> DcWriter::flush() {
  State* s = s_.get();
  if (s->retired) co_return std::unexpected(kReceiptNotConsumed.error());
  if (s->inflight) {
    auto settled = co_await s->settle();
    if (!settled) co_return settled;
  }
  // One queued request per dispatch mark: the forwarder arms the source
  // again for the next.
  if (s->repair_source && s->repair_source->pending() && s->repair_source->take_dispatch_mark()) {
    // Set before the task starts: if this call is dropped, the next write() sees the mark and
    // finishes the repair first, and abandon_inflight() leaves it alone.
    s->repair_dispatch = true;
    s->inflight_len = 0;
    s->inflight_media = 0;
    s->inflight_head.clear();
    s->inflight.emplace(
        rt::spawn(repair_dispatch(s->repair_source, s->identity(), s->channel, s->admission, s->pacer, s->priority)));
    auto settled = co_await s->settle();
    if (!settled) co_return settled;
  }
  co_return std::expected<void, LaneIoError>{};
}

rt::Task<std::expected<void, LaneIoError>> DcWriter::shutdown() {
  State* s = s_.get();
  s->profile->close();
  if (s->repair) s->repair->close();
  // The channel is closed only after pending work has ended well. If the flush fails, closing
  // stays not_started and a later call tries again.
  auto flushed = co_await flush();
  if (!flushed) co_return flushed;
  switch (s->closing) {
    case State::Closing::done: co_return std::expected<void, LaneIoError>{};
    case State::Closing::failed: co_return std::unexpected(*s->close_error);
    case State::Closing::not_started: break;
  }
  auto closed = s->channel->close();
  if (!closed) {
    s->closing = State::Closing::failed;
    // Stored as well as returned, so later calls report the same failure.
    s->close_error = LaneIoError{closed.error().text, false, closed.error().kind};
    co_return std::unexpected(*s->close_error);
  }
  s->closing = State::Closing::done;
  co_return std::expected<void, LaneIoError>{};
}

void DcWriter::prepare_media_write(carrier::MediaWritePlan plan) {
  // A plain writer ignores the plan. On a chunked one, a second plan given before the next media
  // write replaces the first.
  if (s_->chunked) s_->next_plan = std::move(plan);
}

std::optional<carrier::AbandonReceipt> DcWriter::abandon_inflight() {
  State* s = s_.get();
  // No receipt for a repair dispatch, when nothing is in flight or retired, or for a write that
  // keeps no progress, such as an init.
  if (s->repair_dispatch || (!s->inflight && !s->retired) || !s->progress) return std::nullopt;
  auto progress = std::move(s->progress);
  const bool raised = s->probe_flag->exchange(false, std::memory_order_acq_rel);
  const std::uint64_t handed = (*progress)[0].load(std::memory_order_acquire);
  // Both conditions are needed: the flag was raised for this write and no chunk had been counted
  // as handed over.
  const bool untouched = raised && handed == 0;
  const bool route_moved = s->admission && s->admission->current_route() != s->inflight_route;
  s->inflight.reset();
  s->inflight_media = 0;
  // With the receipt taken, the writer accepts new writes again.
  s->retired = false;
  s->next_plan.reset();
  // Gives the numbers back so the receiver sees no gap: a delta that took unit 41 moved the
  // counter to 42, and the next unit becomes 41 again.
  if (s->rollback_armed && untouched) {
    s->unit_seq = s->rollback_point.first;
    s->envelope_seq = s->rollback_point.second;
  }
  s->rollback_armed = false;
  s->retained.reset();
  // The figures use different measures: framed_bytes is the caller's buffer, while the admitted
  // counts are chunk bytes with headers and any init in front, so they can exceed it.
  return carrier::AbandonReceipt{.framed_bytes = s->inflight_len,
                                 .admitted_bytes = handed,
                                 .admitted_init_bytes = (*progress)[1].load(std::memory_order_acquire),
                                 .uncertain_bytes = 0,
                                 .route_moved = route_moved};
}

std::uint64_t DcWriter::inflight_handed() const {
  const State* s = s_.get();
  // Zero also stands for no media write in flight, because progress is cleared once a write
  // settles.
  if (!s->progress) return 0;
  return (*s->progress)[0].load(std::memory_order_acquire);
}

std::optional<carrier::RecoveryTiming> DcWriter::recovery_timing() const {
  auto hooks = s_->hooks.lock();
  if (!hooks) return std::nullopt;
  const auto lifetime = s_->channel->packet_lifetime_ms();
  // A channel without a packet lifetime reports 0 ms, and a missing round-trip estimate is
  // replaced by 3 s.
  return carrier::RecoveryTiming{.packet_lifetime = std::chrono::milliseconds(lifetime.value_or(0)),
                                 .recovery = hooks->smoothed_rtt().value_or(3s)};
}

std::optional<std::uint64_t> DcWriter::sctp_abandoned_chunks() const {
  auto hooks = s_->hooks.lock();
  // No count means that the transport is gone, which differs from a count of zero.
  if (!hooks) return std::nullopt;
  return hooks->try_abandoned_chunks(s_->channel->stream_id());
}

}  // namespace tavric_host::carrier_web_dc
