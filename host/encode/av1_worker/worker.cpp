#include "host/encode/av1_worker/worker.h"

#include <algorithm>
#include <cstdio>

namespace tavric_host::av1_worker {
namespace {

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The damaged share of a frame in per mille; 1000 when it has no rectangles
// or no area.
std::uint64_t damaged_permille(const media_core::frame::Frame& f) {
  const std::uint64_t area = std::uint64_t{f.width} * f.height;
  if (f.damage_rects.empty() || area == 0) return 1000;
  std::uint64_t sum = 0;
  for (const auto& r : f.damage_rects) sum = sat_add(sum, std::uint64_t{r.width} * r.height);
  return std::min<std::uint64_t>(1000, sum >= UINT64_MAX / 1000 ? 1000 : sum * 1000 / area);
}

}  // namespace

std::optional<WorkerInput> take_staged(Av1LoopAdapter& adapter) {
  const std::uint64_t now = adapter.now_us();
  const std::uint64_t last = adapter.last_stage_us();
  std::uint64_t interval = 1;
  auto taken = adapter.slot().take_if([&](const Av1Work& work) {
    interval = std::max<std::uint64_t>(adapter.take_interval_us(work.frame), 1);
    if (work.want_kf) return true;
    return sat_sub(now, last) >= interval - interval / 8;
  });
  if (!taken) return std::nullopt;
  auto accepted = adapter.accept_staged(std::move(taken->work));
  if (!accepted) return std::nullopt;

  // Frames at the cadence keep their ideal slots, so small delays of the
  // worker do not accumulate into a slower rate.
  std::uint64_t stage = now;
  if (!accepted->want_kf && last != 0) {
    const std::uint64_t ideal = sat_add(last, interval);
    const std::uint64_t off = ideal > now ? ideal - now : now - ideal;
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

std::optional<std::chrono::microseconds> Av1Worker::turn() {
  if (auto input = take_staged(adapter_)) {
    encode(std::move(*input));
    return std::nullopt;
  }
  if (!adapter_.codec_current()) {
    adapter_.clear_retained();
    return kWorkerPoll;
  }
  const auto asked = backend_.quiet(adapter_.now_us());
  const auto sooner = [&](std::chrono::microseconds wait) {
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
  if (!staged) return sooner(kWorkerPoll);
  const std::uint64_t due = sat_add(adapter_.last_stage_us(), interval - interval / 8);
  const std::uint64_t wait =
      std::clamp<std::uint64_t>(sat_sub(due, adapter_.now_us()), 1, static_cast<std::uint64_t>(kWorkerPoll.count()));
  return sooner(std::chrono::microseconds(wait));
}

void Av1Worker::encode(WorkerInput input) {
  // The codec may have moved on while the frame waited.
  if (input.kind == WorkerInputKind::Staged && !adapter_.codec_current()) return;
  if (!backend_.prepare(input)) return;
  const WorkerInput kept{{}, {}, input.kind, input.src_gen, input.fid, input.want_kf, input.damage_unknown};
  const std::uint64_t interval = std::max<std::uint64_t>(adapter_.take_interval_us(input.frame), 1);
  const auto outcome = backend_.submit(std::move(input));
  if (outcome.kind == SubmitOutcome::Kind::Failed) backend_.submit_failed(kept, outcome.error);
  if (outcome.kind == SubmitOutcome::Kind::Submitted && ring_ != nullptr) {
    const auto fps = static_cast<std::uint32_t>(std::max<std::uint64_t>(1'000'000 / interval, 1));
    (void)ring_->push({adapter_.now_us(), 0, 0, 0, 0, tier_select::kAv1Submission, fps});
  }
}

void record_av1_output(tier_select::Av1Ring& ring, const Av1OutputEvidence& unit, std::uint64_t now_us) {
  constexpr std::uint8_t kKey = 1;
  (void)ring.push(
      {now_us, unit.bytes, unit.age_us, unit.qp, unit.rate_bps, unit.key ? kKey : tier_select::kAv1Delta, unit.fps});
}

void run_worker(Av1LoopAdapter& adapter, EncoderBackend& backend, tier_select::Av1Ring* ring) {
  Av1Worker worker(adapter, backend, ring);
  while (adapter.producer_live()) {
    const std::uint64_t seen = adapter.slot().stage_count();
    if (const auto wait = worker.turn()) adapter.slot().wait_new_stage(seen, *wait);
  }
}

}  // namespace tavric_host::av1_worker
