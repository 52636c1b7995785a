/*
 * Runs the encoding loop: each turn submits at most one frame to the backend or says how long to
 * wait. A staged frame comes first; without one, a retained still may be read back as an idle key,
 * a settle refresh or a cadence frame, tried in that order. These paths all end in encode, which
 * prepares the backend and submits, and after_submit then updates the key and report state. The
 * ids of the last frame taken, the owed refresh time and the armed idle key carry over between
 * turns and decide what the next one may do.
 */
#include "host/encode/av1_worker/worker.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "host/encode/av1_worker/lifecycle.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "platform/log/log.h"

namespace tavric_host::av1_worker {
namespace {

constexpr std::string_view kWorkerTarget = "tavric_host::av1_worker";

// Stops at 0 so that a clock reading before the last stage time counts as no time passed; a
// wrapped difference would look like a long overdue frame.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The damaged share of a frame in per mille; 1000 when it has no rectangles
// or no area.
std::uint64_t damaged_permille(const media_core::frame::Frame& f) {
  const std::uint64_t area = std::uint64_t{f.width} * f.height;
  if (f.damage_rects.empty() || area == 0) return 1000;
  std::uint64_t sum = 0;
  for (const auto& r : f.damage_rects) sum = sat_add(sum, std::uint64_t{r.width} * r.height);
  // Overlapping rectangles are counted twice, hence the cap at 1000. The test before the product
  // keeps sum * 1000 from overflowing. One 960x540 rectangle in a 1920x1080 frame gives 250.
  return std::min<std::uint64_t>(1000, sum >= UINT64_MAX / 1000 ? 1000 : sum * 1000 / area);
}

// What the loop keeps of an input once the backend has its frame.
WorkerInput summary_of(const WorkerInput& in) {
  WorkerInput kept{{}, {}, in.kind, in.src_gen, in.fid, in.want_kf, in.damage_unknown};
  kept.source_fid = in.source_fid;
  kept.source_capture_us = in.source_capture_us;
  return kept;
}

}  // namespace

std::optional<WorkerInput> take_staged(Av1LoopAdapter& adapter, bool forced) {
  const std::uint64_t now = adapter.now_us();
  const std::uint64_t last = adapter.last_stage_us();
  std::uint64_t interval = 1;
  // The predicate also carries the interval out for the steps below. A key request or a forced
  // take skips the cadence test; other work may come an eighth early, so at 16,666 us it passes
  // from 14,583 us on.
  auto taken = adapter.slot().take_if([&](const Av1Work& work) {
    interval = std::max<std::uint64_t>(adapter.take_interval_us(work.frame), 1);
    if (forced || work.want_kf) return true;
    return sat_sub(now, last) >= interval - interval / 8;
  });
  if (!taken) return std::nullopt;
  if (forced) taken->work.want_kf = true;
  // The work has already left the slot here, so one that is not accepted is gone; the last stage
  // time stays as it was.
  auto accepted = adapter.accept_staged(std::move(taken->work));
  if (!accepted) return std::nullopt;

  // Frames at the cadence keep their ideal slots, so small delays of the
  // worker do not accumulate into a slower rate.
  std::uint64_t stage = now;
  if (!accepted->want_kf && last != 0) {
    const std::uint64_t ideal = sat_add(last, interval);
    const std::uint64_t off = ideal > now ? ideal - now : now - ideal;
    // With last at 1,000,000 and an interval of 16,666, a take at 1,018,000 is 1,334 us late,
    // within the 2,083 allowed, and is booked at 1,016,666. A larger gap starts a new rhythm from
    // now.
    if (off <= interval / 8) stage = ideal;
  }
  adapter.set_last_stage_us(stage);
  if (stage_trace_enabled())
    std::fprintf(stderr, "STAGE take fid=%u kind=Staged us=%llu permille=%llu iv=%llu\n", accepted->fid,
                 static_cast<unsigned long long>(now),
                 static_cast<unsigned long long>(damaged_permille(accepted->frame)),
                 static_cast<unsigned long long>(interval));
  return WorkerInput{
      std::move(accepted->frame), std::move(taken->gathered), WorkerInputKind::Staged, accepted->gen, accepted->fid,
      accepted->want_kf,          taken->damage_unknown};
}

// The settle origins are shared with the backend, so both sides see the same reservations. The
// ring may be null; encode checks it before each push.
Av1Worker::Av1Worker(Av1LoopAdapter& adapter, EncoderBackend& backend, tier_select::Av1Ring* ring)
    : adapter_(adapter), backend_(backend), ring_(ring), origins_(std::make_shared<SettleOrigins>()) {
  backend_.bind_settle_origins(origins_);
}

// A report is normally written at the start of the next turn, so the last one has to be written
// here.
Av1Worker::~Av1Worker() { log_settle_report(); }

// A rate of 0 counts as 1 frame per second, and a rate above 1,000,000 still gives 1 us. 60 gives
// 16,666.
std::uint64_t Av1Worker::frame_interval_us() {
  return std::max<std::uint64_t>(1'000'000 / std::max<std::uint32_t>(adapter_.fps(), 1), 1);
}

// Replaces any earlier due time, so each new frame pushes the refresh back and it comes only once
// the picture has been quiet for the delay.
void Av1Worker::owe_settle(std::uint64_t capture_us) {
  settle_attempted_ = false;
  settle_owed_ = sat_add(capture_us, kSettleDelayUs);
}

// Everything taken from the slot passes through here, which keeps the refresh time and the last
// ids in step with what is encoded.
std::optional<WorkerInput> Av1Worker::take(bool forced) {
  auto input = take_staged(adapter_, forced);
  if (!input) return std::nullopt;
  if (dump_) dump_->append(input->frame, input->gathered);
  owe_settle(input->frame.capture_wallclock_us);
  last_fid_ = input->fid;
  last_gen_ = input->src_gen;
  return input;
}

// No value means that the turn found something to do and the next may follow at once; otherwise
// the result is the longest time to wait for a new stage.
std::optional<std::chrono::microseconds> Av1Worker::turn() {
  log_settle_report();
  const bool forced = idle_.arm.armed() && !idle_.recovery_only;
  if (auto input = take(forced)) {
    encode(std::move(*input));
    return std::nullopt;
  }
  // Stills and an owed refresh belong to the codec that has ended, so both are dropped and the
  // loop just polls.
  if (!adapter_.codec_current()) {
    settle_attempted_ = true;
    settle_owed_.reset();
    adapter_.clear_retained();
    return kWorkerPoll;
  }
  // One snapshot serves all the quiet steps, so they judge by the same time, generation and still.
  Quiet q{adapter_.retained(), adapter_.gop_policy(), adapter_.current_generation(), adapter_.now_us()};
  // An idle key armed for another source generation or another owner of the GOP must not be spent
  // on this one.
  if (idle_.arm.armed() && (idle_.gen != q.gen || !idle_.gop.same_owner(q.gop))) idle_.arm.disarm();
  // The callback retained a newer frame than it staged, from real activity.
  if (q.still && fid_ahead(q.still->source_fid, last_fid_) && q.still->generation == last_gen_ &&
      q.still->generation == q.gen && q.still->activity_capture_us) {
    // The later of the two times is kept, so activity can put the refresh off but not bring it
    // forward.
    const std::uint64_t owed = sat_add(*q.still->activity_capture_us, kSettleDelayUs);
    settle_owed_ = settle_owed_ ? std::max(*settle_owed_, owed) : owed;
    settle_attempted_ = false;
  }
  if (q.still) arm_idle_key(q);
  // The first step that returns true ends the turn, so the later ones are not tried.
  if (idle_key(q) || settle(q) || cadence(q)) return std::nullopt;

  const auto asked = backend_.quiet(q.now);
  const auto sooner = [&](std::chrono::microseconds wait) {
    // The backend can shorten the wait but not lengthen it, and the lower bound of 1 us keeps it
    // above zero.
    return asked ? std::clamp(*asked, std::chrono::microseconds{1}, wait) : wait;
  };
  // A work that waits for its cadence slot is due at last + interval − interval/8;
  // the refusing look reads its interval under the slot lock.
  bool staged = false;
  std::uint64_t interval = 1;
  (void)adapter_.slot().take_if([&](const Av1Work& work) {
    staged = true;
    interval = std::max<std::uint64_t>(adapter_.take_interval_us(work.frame), 1);
    return false;
  });
  if (!staged) return sooner(quiet_wait(q, kWorkerPoll));
  const std::uint64_t due = sat_add(adapter_.last_stage_us(), interval - interval / 8);
  const std::uint64_t wait =
      std::clamp<std::uint64_t>(sat_sub(due, adapter_.now_us()), 1, static_cast<std::uint64_t>(kWorkerPoll.count()));
  return sooner(quiet_wait(q, std::chrono::microseconds(wait)));
}

// Arms the idle key from a forced request or a recovery owner's need, and notes the GOP and
// generation it is meant for, which turn and encode_idle compare again before it is used.
void Av1Worker::arm_idle_key(const Quiet& q) {
  // Under a finite native period an idle key is made only once the
  // reservation has had its own key; until then the forced key stays pending
  // on the chain.
  if (q.gop.kind == GopPolicy::Kind::NativeFinite &&
      last_native_key_ != std::pair<std::uint64_t, std::uint64_t>{q.gop.reservation, q.gen}) {
    return;
  }
  const bool forced = adapter_.take_idle_key_arm();
  const auto owner = adapter_.recovery_owner();
  const bool needed = owner && owner->needs_capture();
  if (!forced && !needed) return;
  // A forced key asks a key of its own; an episode's need alone leaves the
  // key to the owner, unless a forced key armed it first.
  if (forced) {
    idle_.recovery_only = false;
  } else if (!idle_.arm.armed()) {
    idle_.recovery_only = true;
  }
  idle_.arm.arm();
  idle_.gop = q.gop;
  idle_.gen = q.gen;
}

bool Av1Worker::idle_key(const Quiet& q) {
  if (!idle_.arm.armed() || q.now < idle_.retry_us || !adapter_.producer_live() || !q.still) return false;
  // Newer staged work is better than the still. Under a forced key it is taken at once and made a
  // key; under a recovery need alone it still has to meet its cadence.
  if (auto staged = take(!idle_.recovery_only)) {
    encode(std::move(*staged));
    return true;
  }
  if (q.still->generation != q.gen) return false;  // no key from an older source; no retry time either
  auto frame = adapter_.readback(*q.still);
  if (!frame) {
    // Without this pause the armed key would ask for a readback on every turn.
    idle_.retry_us = sat_add(q.now, kSettleDelayUs);
    return false;
  }
  WorkerInput input{std::move(*frame),    {},   WorkerInputKind::Idle, q.gen, adapter_.next_fid(),
                    !idle_.recovery_only, false};
  input.source_fid = q.still->source_fid;
  input.source_capture_us = q.still->capture_us;
  encode(std::move(input));
  return true;
}

bool Av1Worker::settle(const Quiet& q) {
  if (!settle_owed_ || settle_attempted_ || q.now < *settle_owed_ || q.now < next_settle_try_) return false;
  const std::uint64_t owed = *settle_owed_;
  // Cleared before the attempt, so that each way out below ends this refresh unless it sets the
  // time again, as take does for a newer frame.
  settle_attempted_ = true;
  settle_owed_.reset();
  if (!q.still || q.still->generation != q.gen) return false;  // abandoned
  if (auto staged = take(false)) {
    encode(std::move(*staged));
    return true;
  }
  const auto gop = backend_.encoder_gop();
  auto frame = gop ? adapter_.readback(*q.still) : std::nullopt;
  if (!frame) {
    // A missing encoder GOP or readback is retried one frame interval later, until one more settle
    // delay has passed since the due time; then the refresh is dropped.
    if (q.now < sat_add(owed, kSettleDelayUs)) {
      settle_owed_ = owed;
      settle_attempted_ = false;
      next_settle_try_ = sat_add(q.now, frame_interval_us());
    } else {
      TAVRIC_DEBUG(kWorkerTarget, "AV1 settle refresh dropped: no input by its bound", {"owed", owed},
                   {"now_us", q.now}, {"run_done", 0});
    }
    return false;
  }
  WorkerInput input{std::move(*frame),      {},   WorkerInputKind::Settle, q.gen, adapter_.next_fid(),
                    gop->settle_asks_key(), false};
  input.source_fid = q.still->source_fid;
  input.source_capture_us = q.still->capture_us;
  // The older report is written and the counts gathered so far are taken out before the new run
  // begins, so its report does not include them.
  log_settle_report();
  (void)origins_->take_settle_aus();
  // Set before encode, because after_submit finds the report by this frame id and fills in its
  // start phase.
  pending_report_ = SettleReport{q.now, input.fid, std::nullopt, "completed at the bound"};
  encode(std::move(input));
  return true;
}

// Due only when the retained still is newer than the last frame taken and of the same, still
// current generation. Before the first stage there is no rhythm to continue, so a last time of 0
// gives none.
std::optional<std::uint64_t> Av1Worker::cadence_due(const Quiet& q) const {
  if (!q.still || !fid_ahead(q.still->source_fid, last_fid_) || q.still->generation != last_gen_ ||
      q.still->generation != q.gen) {
    return std::nullopt;
  }
  const std::uint64_t last = adapter_.last_stage_us();
  if (last == 0) return std::nullopt;
  return sat_add(last, std::max<std::uint64_t>(1'000'000 / std::max<std::uint32_t>(adapter_.fps(), 1), 1));
}

bool Av1Worker::cadence(const Quiet& q) {
  const auto due = cadence_due(q);
  if (!due || q.now < *due) return false;
  // The slot and the frame id are booked before the readback, so a failed one is not repeated for
  // the same still. With the stage time just moved to now, the take below passes a key request at
  // once, while other work has to wait out its interval.
  adapter_.set_last_stage_us(q.now);
  last_fid_ = q.still->source_fid;
  last_gen_ = q.still->generation;
  if (auto staged = take(false)) {
    encode(std::move(*staged));
    return true;
  }
  auto frame = adapter_.readback(*q.still);
  // The source may have changed during the readback, so its generation is compared again.
  if (!frame || q.still->generation != adapter_.current_generation()) return false;
  WorkerInput input{
      std::move(*frame), {}, WorkerInputKind::Cadence, q.still->generation, q.still->source_fid, false, false};
  input.source_fid = q.still->source_fid;
  input.source_capture_us = q.still->capture_us;
  owe_settle(q.still->capture_us);
  encode(std::move(input));
  return true;
}

// Shortens the cap to the nearest coming event; times already past are ignored. With a cap of
// 5,000, a refresh due in 3,000 us and a retry in 4,000 us, the wait is 3,000.
std::chrono::microseconds Av1Worker::quiet_wait(const Quiet& q, std::chrono::microseconds cap) const {
  std::uint64_t wait = static_cast<std::uint64_t>(cap.count());
  const auto consider = [&](std::uint64_t at) {
    if (at > q.now) wait = std::min(wait, at - q.now);
  };
  if (settle_owed_ && !settle_attempted_) consider(std::max(*settle_owed_, next_settle_try_));
  if (idle_.arm.armed()) consider(idle_.retry_us);
  if (const auto due = cadence_due(q)) consider(*due);
  return std::chrono::microseconds(std::max<std::uint64_t>(wait, 1));
}

void Av1Worker::encode(WorkerInput input) {
  // The codec may have moved on while the frame waited.
  if (input.kind == WorkerInputKind::Staged && !adapter_.codec_current()) return;
  // A settle refresh repeats the last frame on the encoder as it is.
  if (input.kind == WorkerInputKind::Settle) {
    if (!backend_.encoder_gop()) return;
  } else if (!backend_.prepare(input)) {
    return;
  }
  // These frames repeat older pixels, so they are stamped with the present; the true capture time
  // stays in source_capture_us.
  if (input.kind == WorkerInputKind::Settle || input.kind == WorkerInputKind::Idle) {
    input.frame.capture_wallclock_us = adapter_.now_us();
  }
  // Only a frame of the source the owner serves may take its episode.
  const std::uint64_t owner_gen = adapter_.recovery_source_generation();
  backend_.set_recovery_owner(input.src_gen == owner_gen ? adapter_.recovery_owner() : nullptr, owner_gen);
  // Reserved before the submission, so that the id is already known when output for it appears. A
  // settle frame that asks for a key is not reserved.
  if (input.kind == WorkerInputKind::Settle && !input.want_kf) {
    origins_->reserve(input.fid);
  } else {
    origins_->discard(input.fid);
  }
  if (input.kind == WorkerInputKind::Idle) {
    // Copied out of the input before it is moved away in the next statement.
    const RetainedAv1Still still{input.source_fid, input.src_gen, input.source_capture_us, std::nullopt};
    (void)encode_idle(std::move(input), still);
    return;
  }
  const WorkerInput kept = summary_of(input);
  // Read while the frame is still here, since submit takes it.
  const std::uint64_t interval = std::max<std::uint64_t>(adapter_.take_interval_us(input.frame), 1);
  const auto outcome = backend_.submit(std::move(input));
  after_submit(kept, outcome);
  // Settle refreshes are left out of the ring, so it records the submissions of the other frames.
  // An interval of 16,666 us is entered as 60 frames per second.
  if (outcome.kind == SubmitOutcome::Kind::Submitted && ring_ != nullptr && kept.kind != WorkerInputKind::Settle) {
    const auto fps = static_cast<std::uint32_t>(std::max<std::uint64_t>(1'000'000 / interval, 1));
    (void)ring_->push({adapter_.now_us(), 0, 0, 0, 0, tier_select::kAv1Submission, fps});
  }
}

bool Av1Worker::encode_idle(WorkerInput input, const RetainedAv1Still& still) {
  const GopPolicy now_gop = adapter_.gop_policy();
  const auto enc_gop = backend_.encoder_gop();
  const std::uint64_t gen = adapter_.current_generation();
  // The GOP owner and generation noted at arming must still match the encoder, the adapter and
  // this input; otherwise the key is disarmed and nothing is submitted.
  if (!enc_gop || !idle_.gop.same_owner(*enc_gop) || !idle_.gop.same_owner(now_gop) || idle_.gen != input.src_gen ||
      idle_.gen != gen) {
    idle_.arm.disarm();
    return false;
  }
  bool staged = false;
  (void)adapter_.slot().take_if([&](const Av1Work&) {
    staged = true;
    return false;
  });
  const WorkerInput kept = summary_of(input);
  SubmitOutcome outcome;
  const auto result =
      idle_.arm.try_submit(IdleKeyFacts{staged, RetainedStill{still.generation, still.source_fid, still.capture_us},
                                        gen, adapter_.producer_live()},
                           [&] {
                             // The outcome is kept outside the callback because after_submit needs
                             // it in full. If no attempt is made it stays unset, and that case
                             // returns without reading it.
                             outcome = backend_.submit(std::move(input));
                             return outcome;
                           });
  switch (result.kind) {
    case IdleKeyResult::Kind::NotAttempted: return false;
    case IdleKeyResult::Kind::Refused:
      after_submit(kept, outcome);
      idle_.retry_us = sat_add(adapter_.now_us(), kSettleDelayUs);
      return false;
    case IdleKeyResult::Kind::Submitted:
      after_submit(kept, outcome);
      // The key shows the still anew, so no refresh is owed, and noting its source id keeps
      // cadence from sending it again.
      settle_attempted_ = true;
      settle_owed_.reset();
      last_fid_ = still.source_fid;
      last_gen_ = kept.src_gen;
      return true;
  }
  return false;
}

void Av1Worker::after_submit(const WorkerInput& input, const SubmitOutcome& outcome) {
  switch (outcome.kind) {
    case SubmitOutcome::Kind::Failed:
      backend_.submit_failed(input, outcome.error);
      if (input.kind == WorkerInputKind::Settle) origins_->discard(input.fid);
      return;
    case SubmitOutcome::Kind::Skipped:
      if (input.kind == WorkerInputKind::Settle) origins_->discard(input.fid);
      return;
    case SubmitOutcome::Kind::Submitted: break;
  }
  // A submitted key of whatever kind meets the idle request. Under a finite native period its
  // reservation and generation are noted too, which is what arm_idle_key waits for.
  if (input.want_kf) {
    idle_.arm.disarm();
    const auto gop = backend_.encoder_gop();
    if (gop && gop->kind == GopPolicy::Kind::NativeFinite) last_native_key_ = {{gop->reservation, input.src_gen}};
  }
  if (pending_report_ && pending_report_->fid == input.fid) {
    pending_report_->start_phase = backend_.settle_phase(input.fid);
    if (pending_report_->start_phase == 0u) pending_report_->outcome = "completed on the base layer";
  }
}

void Av1Worker::log_settle_report() {
  if (!pending_report_) return;
  // Emptied as it is read, so a report is written once even though several callers ask for it.
  const SettleReport report = *std::exchange(pending_report_, std::nullopt);
  const SettleAus aus = origins_->take_settle_aus();
  const auto opt = [](const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : std::string("None"); };
  const auto lo = [&](const auto& range) { return range ? std::to_string(range->first) : std::string("None"); };
  const auto hi = [&](const auto& range) { return range ? std::to_string(range->second) : std::string("None"); };
  TAVRIC_INFO(kWorkerTarget, "AV1 settle run", {"sid", "None"}, {"start_us", report.start_us},
              {"start_phase", opt(report.start_phase)}, {"coded", 1}, {"run", 1}, {"outcome", report.outcome},
              {"aus", aus.aus}, {"qp_min", lo(aus.qp)}, {"qp_max", hi(aus.qp)}, {"bytes", aus.bytes},
              {"preset_min", lo(aus.preset)}, {"preset_max", hi(aus.preset)});
}

void record_av1_output(tier_select::Av1Ring& ring, const Av1OutputEvidence& unit, std::uint64_t now_us) {
  constexpr std::uint8_t kKey = 1;
  (void)ring.push(
      {now_us, unit.bytes, unit.age_us, unit.qp, unit.rate_bps, unit.key ? kKey : tier_select::kAv1Delta, unit.fps});
}

void run_worker(Av1LoopAdapter& adapter, EncoderBackend& backend, tier_select::Av1Ring* ring) {
  Av1Worker worker(adapter, backend, ring);
  while (adapter.producer_live()) {
    // Read before the turn, so a frame staged while the turn runs already differs from the count
    // and does not have to wait out the pause.
    const std::uint64_t seen = adapter.slot().stage_count();
    if (const auto wait = worker.turn()) adapter.slot().wait_new_stage(seen, *wait);
  }
}

}  // namespace tavric_host::av1_worker
