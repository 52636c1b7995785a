// The primary (reference) base lane after its start-up: the primary chain's
// base units, one by one, framed onto the base lane behind the byte budget
// gate, and the lane's end.
//
// The loop keeps the viewer decodable: after any disruption (a lag, a held
// or gated unit, a declined recovery note, an owner change, a retired write)
// it drops deltas until a key or recovery key has gone out, asks the chain
// for loss recovery, and announces the stream again (INIT) whenever the
// key's codec, size or reference owner changes. It ends on the session's
// stop, another lane's latched transport failure, the watchdog, the end of
// the units or a failed write; whatever the reason, the ending stops the
// whole session, closes the lanes within 2 s and turns the reason into the
// lane's result.
//
//   PrimaryLoop<Writer, StopSignal> loop(std::move(run), std::move(gate));
//   LoopEnd end = co_await loop.run();
//   Outcome out = co_await finish_primary(writer, end, std::move(chroma), *stop);
//
// The loop waits only on the stop, the latch, the watchdog's wake-up and the
// units, and reads the clock of the runtime, so it runs on virtual time in
// tests. What it asks of the capture and feedback side comes through
// `LoopHooks`.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/lanes/lane_pump/chroma_lane.h"
#include "host/lanes/lane_pump/dc_primary.h"
#include "host/lanes/lane_pump/dc_pump.h"
#include "host/lanes/lane_pump/deadline.h"
#include "host/lanes/lane_pump/lane_gate.h"
#include "host/lanes/lane_pump/media_write_plan.h"
#include "host/media/video_au/base_au.h"
#include "host/media/wire/lane_frame.h"
#include "host/media/wire/stream_init.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "platform/log/log.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::dc_primary {

inline constexpr std::string_view kSourceChangeReason = "reference-source-change";
// How long a recovery request waits for the viewer to acknowledge the key already sent.
inline constexpr std::chrono::seconds kKeyInFlight{3};
inline constexpr std::chrono::seconds kCadenceEvery{5};
inline constexpr std::chrono::seconds kCloseBound{2};

inline constexpr std::string_view kWriteFailedEnd = "primary transport write failure ended the lane";
inline constexpr std::string_view kOtherLaneFailedEnd = "primary lane ended on another lane's transport failure: ";
inline constexpr std::string_view kCloseFailed = "primary base lane close failed: ";
inline constexpr std::string_view kChromaAbnormal = "primary chroma task did not complete normally: ";
inline constexpr std::string_view kChromaNotClosed = "primary chroma lane was not definitively closed";
inline constexpr std::string_view kCloseWedged =
    "primary lane close did not complete within its bound (wedged transport)";

// Why the loop ended.
enum class PrimaryExit : std::uint8_t { Unsubscribed, Reaped, Ended, WriteFailed, LaneFailed };

// The lane's latest viewer acknowledgement and its hold flag, as the
// session's feedback handling keeps them.
struct AckRecord {
  std::mutex mu;
  lane_gate::AckSnapshot ack;
  bool hold = false;
};

// Set by other tasks of the session; the loop reads and takes them.
struct LoopShared {
  std::shared_ptr<std::atomic<bool>> watchdog = std::make_shared<std::atomic<bool>>(false);
  // Notified by whoever sets `watchdog`: a loop waiting for a unit reads the
  // flag at once instead of at the next unit, which a still screen never sends.
  std::shared_ptr<platform::runtime::Notify> watchdog_wake = std::make_shared<platform::runtime::Notify>();
  std::shared_ptr<std::atomic<bool>> recovery_request = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> lag = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<AckRecord> ack = std::make_shared<AckRecord>();
  feedback::SharedLedger ledger = std::make_shared<feedback::LedgerCell>();
};

// What the loop asks of the capture and feedback side. Absent hooks do nothing.
struct LoopHooks {
  // Loss recovery on the primary chain (a long-term reference refresh where
  // the encoder can, else a key).
  std::function<void()> request_recover;
  std::function<void(std::string_view reason)> force_key;
  // The chain generation a unit of this lane was written from.
  std::function<void(std::uint64_t src_gen, std::uint32_t fid)> note_generation;
  // Bytes the session's other lanes wrote so far.
  std::function<std::uint64_t()> nonbase_total;
  // Why the key being handed was made (`tier_select::KeyReason`'s byte);
  // absent: the key is recorded without a reason.
  std::function<std::uint8_t()> take_key_reason;
  // The unit's write plan and reference owner; absent: owner 0, direct writes.
  std::function<std::pair<MediaWritePlan, std::uint64_t>(const video_au::BaseAu& unit, platform::runtime::Instant now)>
      plan_and_owner;
  // The lane's recovery service (the data-channel primary's): told of every
  // unit that may start or continue the viewer's picture, with the unit's
  // still-wanted question; false declines it. Absent: the lane runs without one.
  using ServiceNote = std::function<bool(std::uint32_t fid, std::uint64_t src_gen, std::uint64_t owner,
                                         platform::runtime::Instant now, std::function<bool()> still_wanted)>;
  ServiceNote service_note;
  // Wall clock in µs for the ledger; absent: the system clock.
  std::function<std::uint64_t()> wall_us;
};

template <typename S>
concept LoopStop = requires(S& s, const S& cs) {
  { cs.is_set() } -> std::convertible_to<bool>;
  { cs.notified() } -> std::same_as<platform::runtime::Notified>;
  s.trigger();
};

template <typename W, typename Stop>
struct PrimaryLoopRun {
  W* writer = nullptr;  // borrowed for the loop's life
  platform::runtime::broadcast::Receiver<video_au::BaseAu> units;
  wire::StreamIdent lane;
  std::shared_ptr<Stop> stop;
  lane_gate::LaneFailure failure;
  LoopShared shared;
  LoopHooks hooks;
  // The session takes the 4:4:4 chroma lane beside this one.
  bool chroma444 = false;
  // The writer takes write plans (the data-channel writer's capability).
  bool planned = false;
  // What the start-up seeded the viewer with, if anything.
  std::optional<Seed> seed;
};

struct LoopEnd {
  PrimaryExit exit = PrimaryExit::Ended;
  std::string lane_failure;  // LaneFailed
  std::uint64_t written = 0;
};

namespace internal {

std::uint64_t system_wall_us();
// "avg/max" of the gaps, in whole milliseconds; "0/0" when none was counted.
std::string cadence_text(std::uint32_t count, double total_ms, double max_ms);
// The loop's result from its exit and the close's error, if any.
Outcome primary_result(const LoopEnd& end, const std::optional<std::string>& close_error);

template <typename W>
platform::runtime::Task<std::optional<std::string>> close_lanes(
    W& writer, std::optional<platform::runtime::JoinHandle<bool>> chroma) {
  if constexpr (carrier::ClosableLaneWriter<W>) {
    if (auto shut = co_await writer.shutdown(); !shut) co_return std::string(kCloseFailed) + shut.error().text;
  }
  if (chroma) {
    platform::runtime::JoinResult<bool> joined = co_await std::move(*chroma);
    if (!joined) co_return std::string(kChromaAbnormal) + joined.error().text();
    if (!*joined) co_return std::string(kChromaNotClosed);
  }
  co_return std::nullopt;
}

}  // namespace internal

template <dc_pump::LaneWriter W, LoopStop Stop>
class PrimaryLoop {
 public:
  using Run = PrimaryLoopRun<W, Stop>;

  PrimaryLoop(Run run, lane_gate::BudgetGate gate) : run_(std::move(run)), gate_(std::move(gate)) {
    if (run_.seed) {
      init_sent_ = true;
      init_width_ = run_.seed->width;
      init_height_ = run_.seed->height;
      if (run_.hooks.service_note) init_owner_ = run_.seed->owner;
      last_key_ = KeyMark{run_.seed->fid, run_.seed->handed_at};
    }
  }

  platform::runtime::Task<LoopEnd> run() {
    namespace rt = platform::runtime;
    last_write_end_ = rt::now();
    stats_since_ = last_write_end_;
    for (;;) {
      if (run_.shared.watchdog->load(std::memory_order_acquire)) {
        TAVRIC_WARN(kDcPrimaryTarget, "B3 zero-copy(mac) pump reaped — client ACKs stalled (watchdog)");
        co_return end(PrimaryExit::Reaped);
      }
      pass_recovery_request();
      rt::Notified stopped = run_.stop->notified();
      stopped.enable();
      if (run_.stop->is_set()) co_return end(PrimaryExit::Unsubscribed);
      rt::Notified woken = run_.shared.watchdog_wake->notified();
      auto ev = co_await rt::select_biased(stopped, run_.failure.wait(), woken, run_.units.recv());
      if (ev.index() == 0) co_return end(PrimaryExit::Unsubscribed);
      if (ev.index() == 2) continue;  // the watchdog is read at the top
      if (ev.index() == 1) {
        std::string why = std::move(std::get<1>(ev));
        TAVRIC_WARN(kDcPrimaryTarget, "ending session on a transport-class lane failure", {"lane", why});
        LoopEnd e = end(PrimaryExit::LaneFailed);
        e.lane_failure = std::move(why);
        co_return e;
      }
      auto& received = std::get<3>(ev);
      if (!received) {
        if (received.error().is_closed()) co_return end(PrimaryExit::Ended);
        TAVRIC_INFO(kDcPrimaryTarget, "B3 zero-copy(mac) subscriber lagged; forcing keyframe",
                    {"lagged", received.error().skipped});
        run_.shared.lag->fetch_add(1, std::memory_order_relaxed);
        synced_ = false;
        recovery_pending_ = true;
        continue;
      }
      const video_au::BaseAu unit = std::move(*received);
      auto writing = take_unit(unit);
      if (!co_await std::move(writing)) co_return end(PrimaryExit::WriteFailed);
    }
  }

  // For tests.
  bool synced() const noexcept { return synced_; }
  bool recovery_pending() const noexcept { return recovery_pending_; }

 private:
  struct KeyMark {
    std::uint32_t fid = 0;
    platform::runtime::Instant at;
  };

  LoopEnd end(PrimaryExit exit) const { return LoopEnd{exit, {}, written_}; }
  std::uint64_t wall_us() const { return run_.hooks.wall_us ? run_.hooks.wall_us() : internal::system_wall_us(); }
  bool with_service() const { return static_cast<bool>(run_.hooks.service_note); }
  void disrupt() {
    synced_ = false;
    recovery_pending_ = true;
  }

  // Step 2: a pending recovery goes to the chain unless the viewer has yet
  // to acknowledge a key sent less than 3 s ago.
  void pass_recovery_request() {
    namespace rt = platform::runtime;
    if (run_.shared.recovery_request->exchange(false, std::memory_order_acq_rel)) recovery_pending_ = true;
    if (!recovery_pending_) return;
    if (last_key_) {
      std::uint32_t acked = 0;
      {
        std::lock_guard lock(run_.shared.ack->mu);
        acked = run_.shared.ack->ack.acked_fid;
      }
      if (acked < last_key_->fid && rt::now() - last_key_->at <= kKeyInFlight) return;
    }
    recovery_pending_ = false;
    TAVRIC_INFO(kDcPrimaryTarget, "recovery -> ZC_RECOVER", {"why", "recovery-trigger"});
    if (run_.hooks.request_recover) run_.hooks.request_recover();
  }

  // Step 6: false drops the unit.
  bool budget_passes(const video_au::BaseAu& unit) {
    lane_gate::AckSnapshot ack;
    {
      std::lock_guard lock(run_.shared.ack->mu);
      if (run_.shared.ack->hold) {
        synced_ = false;
        return false;
      }
      ack = run_.shared.ack->ack;
    }
    const bool key = unit.kind == wire::KIND_KEY || unit.kind == wire::KIND_RKEY;
    const std::uint64_t nonbase = run_.hooks.nonbase_total ? run_.hooks.nonbase_total() : 0;
    switch (gate_.check(key, unit.data.size(), ack, *run_.shared.ledger, nonbase)) {
      case lane_gate::BudgetVerdict::Pass: return true;
      case lane_gate::BudgetVerdict::Skip: return false;
      case lane_gate::BudgetVerdict::Engage: synced_ = false; return false;
      case lane_gate::BudgetVerdict::Resume:
        TAVRIC_INFO(kDcPrimaryTarget, "recovery requested", {"why", "budget-gate-resume"});
        disrupt();
        return false;
      case lane_gate::BudgetVerdict::WriteOff: {
        {
          auto locked = run_.shared.ledger->lock();
          locked.ledger.write_off(ack.acked_fid, wall_us());
        }
        TAVRIC_WARN(kDcPrimaryTarget, "budget gate drain stalled — wrote off unACKable backlog, forcing recovery",
                    {"rfid", ack.acked_fid}, {"why", "budget-gate-writeoff"});
        disrupt();
        return false;
      }
    }
    return false;
  }

  // Step 8.2-8.3 for a key: the INIT it needs, if any; an empty vector when
  // none is needed; none when it cannot be framed.
  std::optional<std::vector<std::uint8_t>> key_init(const video_au::BaseAu& unit, std::uint64_t owner,
                                                    bool owner_changed) {
    const std::string codec = seed_codec(unit);
    const bool av1 = codec.size() >= 4 && codec.starts_with("av01");
    const bool same = !owner_changed && init_sent_ && unit.width == init_width_ && unit.height == init_height_ &&
                      init_codec_ && *init_codec_ == codec;
    if (same) return std::vector<std::uint8_t>{};
    auto init = dc_pump::reference_base_init_owned(codec, unit.width, unit.height, !av1 && run_.chroma444, run_.lane,
                                                   with_service(), owner);
    if (!init) return std::nullopt;
    init_sent_ = true;
    init_width_ = unit.width;
    init_height_ = unit.height;
    init_codec_ = codec;
    if (with_service()) init_owner_ = owner;
    TAVRIC_INFO(kDcPrimaryTarget, "B3 zero-copy(mac) base init", {"codec", codec}, {"w", unit.width},
                {"h", unit.height}, {"av1", av1});
    return init;
  }

  void book_handed(const video_au::BaseAu& unit, std::size_t framed, bool key_record) {
    const std::uint64_t now_us = wall_us();
    auto locked = run_.shared.ledger->lock();
    locked.ledger.count_ingested();
    locked.ledger.record_handed_after_ingest(unit.fid, framed, unit.ts_us, now_us, true);
    if (key_record) {
      const std::uint8_t reason = run_.hooks.take_key_reason ? run_.hooks.take_key_reason() : feedback::kNoKeyReason;
      locked.ledger.note_handed_full_key(unit.fid, framed, unit.src_gen, true, now_us, reason, now_us);
    }
  }

  // Steps 4 to 14 for one unit; false when a write failed.
  platform::runtime::Task<bool> take_unit(const video_au::BaseAu& unit) {
    namespace rt = platform::runtime;
    const rt::Instant now = rt::now();
    std::optional<MediaWritePlan> plan;
    std::function<bool()> still_wanted = [] { return true; };
    std::uint64_t owner = 0;
    if (run_.hooks.plan_and_owner) {
      auto [p, o] = run_.hooks.plan_and_owner(unit, now);
      owner = o;
      if (p.still_wanted) still_wanted = *p.still_wanted;
      if constexpr (AbandonWrite<W>) {
        if (run_.planned) plan = std::move(p);
      }
    }
    const bool key = unit.kind == wire::KIND_KEY;
    const bool rkey = unit.kind == wire::KIND_RKEY;
    bool owner_changed = false;
    if (with_service()) {
      owner_changed = !init_owner_ || *init_owner_ != owner;
      if (init_owner_ && *init_owner_ != owner && !key) {
        if (synced_ && run_.hooks.force_key) run_.hooks.force_key(kSourceChangeReason);
        disrupt();
        co_return true;
      }
    }
    if (!budget_passes(unit)) co_return true;
    if ((synced_ || key || rkey) && with_service() &&
        !run_.hooks.service_note(unit.fid, unit.src_gen, owner, now, still_wanted)) {
      disrupt();
      co_return true;
    }
    std::vector<std::vector<std::uint8_t>> prefix;
    bool announced = false;  // the batch carries an INIT
    if (rkey) synced_ = true;
    if (key) {
      std::optional<std::vector<std::uint8_t>> init = key_init(unit, owner, owner_changed);
      if (!init) co_return false;
      if (!init->empty()) {
        if (!plan && !co_await dc_pump::write_bounded(*run_.writer, *init, "reference-base-init")) co_return false;
        if (plan) {
          prefix.push_back(std::move(*init));
          announced = true;
        }
      }
      synced_ = true;
    }
    if (!synced_) co_return true;
    const rt::Instant write_call_at = rt::now();
    if (run_.hooks.note_generation) run_.hooks.note_generation(unit.src_gen, unit.fid);
    std::optional<std::vector<std::uint8_t>> framed = framed_unit(unit);
    if (!framed) co_return false;
    if (!plan) book_handed(unit, framed->size(), false);
    if (unit.damage_mask) {
      std::optional<std::vector<std::uint8_t>> mask =
          wire::frame_message(wire::KIND_MASK, wire::mask_payload(unit.fid, *unit.damage_mask));
      if (mask && !plan && !co_await dc_pump::write_bounded(*run_.writer, *mask, "mac-base-mask")) co_return false;
      if (mask && plan) prefix.push_back(std::move(*mask));
    }
    if (!plan) {
      if (!co_await dc_pump::write_bounded(*run_.writer, *framed, "mac-base-au")) co_return false;
      if (!co_await dc_pump::flush_bounded(*run_.writer, "mac-base-flush")) co_return false;
    } else {
      std::vector<std::span<const std::uint8_t>> spans(prefix.begin(), prefix.end());
      auto writing = chroma_lane::write_media_with_plan(*run_.writer, std::move(spans), *framed, std::move(plan));
      const chroma_lane::MediaWriteOutcome out = co_await std::move(writing);
      switch (out.kind) {
        case chroma_lane::MediaWriteOutcome::Kind::Failed: co_return false;
        case chroma_lane::MediaWriteOutcome::Kind::Retired:
          if (out.retired) dc_pump::note_reference_retirement(run_.lane, unit.fid, *out.retired);
          disrupt();
          last_key_.reset();
          // The viewer may never have seen the INIT that went with the
          // unit: the next key announces the stream again.
          if (announced) init_sent_ = false;
          co_return true;
        case chroma_lane::MediaWriteOutcome::Kind::Handed: book_handed(unit, framed->size(), key); break;
      }
    }
    if (key || rkey) {
      last_key_ = KeyMark{unit.fid, rt::now()};
      recovery_pending_ = false;
    }
    note_cadence(write_call_at);
    co_return true;
  }

  void note_cadence(platform::runtime::Instant write_call_at) {
    namespace rt = platform::runtime;
    const rt::Instant now = rt::now();
    const double gap = std::chrono::duration<double, std::milli>(now - last_write_end_).count();
    ++gap_count_;
    gap_total_ms_ += gap;
    if (gap > gap_max_ms_) gap_max_ms_ = gap;
    last_write_end_ = now;
    ++written_;
    if (now - stats_since_ < kCadenceEvery) return;
    const double call_ms = std::chrono::duration<double, std::milli>(now - write_call_at).count();
    char call_text[32];
    std::snprintf(call_text, sizeof call_text, "%.1f", call_ms);
    TAVRIC_INFO(kDcPrimaryTarget, "B3 zero-copy(mac) pump write cadence (gap avg/max)",
                {"write_gap_ms", internal::cadence_text(gap_count_, gap_total_ms_, gap_max_ms_)},
                {"last_write_call_ms", std::string(call_text)}, {"budget_skips", gate_.skips()},
                {"budget_gating", gate_.gating()});
    gap_count_ = 0;
    gap_total_ms_ = 0;
    gap_max_ms_ = 0;
    stats_since_ = now;
  }

  Run run_;
  lane_gate::BudgetGate gate_;
  bool synced_ = false;
  bool recovery_pending_ = false;
  std::optional<KeyMark> last_key_;
  bool init_sent_ = false;
  std::optional<std::string> init_codec_;
  std::uint32_t init_width_ = 0;
  std::uint32_t init_height_ = 0;
  std::optional<std::uint64_t> init_owner_;
  std::uint32_t gap_count_ = 0;
  double gap_total_ms_ = 0;
  double gap_max_ms_ = 0;
  platform::runtime::Instant last_write_end_;
  platform::runtime::Instant stats_since_;
  std::uint64_t written_ = 0;
};

// The ending, whatever the exit: the session's stop, then the base writer's
// shutdown and the chroma writer's join within 2 s, then the lane's result.
template <dc_pump::LaneWriter W, LoopStop Stop>
platform::runtime::Task<Outcome> finish_primary(W& writer, LoopEnd end,
                                                std::optional<platform::runtime::JoinHandle<bool>> chroma, Stop& stop) {
  namespace rt = platform::runtime;
  stop.trigger();
  const rt::Instant deadline = bounded_deadline(rt::now(), kCloseBound);
  auto closed = co_await rt::timeout_at(deadline, internal::close_lanes(writer, std::move(chroma)));
  std::optional<std::string> close_error = closed ? std::move(*closed) : std::optional<std::string>(kCloseWedged);
  co_return internal::primary_result(end, close_error);
}

}  // namespace tavric_host::lane_pump::dc_primary
