/*
 * Records what a capture callback is doing in atomic counters and time stamps, and turns them into
 * log values, a verdict and a rebuild decision. Entering returns a guard whose destructor records
 * the exit, so both counts stay paired on every return path, and each step change stamps its start
 * time. The heartbeat is a block on the observed queue itself, so its age grows when that queue
 * stops running blocks. The verdict and the rebuild rule are plain functions of the values passed
 * in. The process sample runs on a thread of its own, at most once per diagnostic.
 */
#include "host/capture/capture_mac/diag.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "host/capture/capture_mac/source_recorder.h"
#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/process.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/thread.h"

namespace tavric_host::capture_mac::diag {
namespace {

// A stamp of 0 means the event never happened and gives kNeverMs, which counts as stale in the
// threshold checks. A stamp ahead of now, possible when the wall clock is set back, gives 0 where
// the subtraction would wrap. Otherwise whole milliseconds: 1'000'000 to 3'500'000 gives 2500.
std::uint64_t age_ms(std::uint64_t stamp_us, std::uint64_t now_us) {
  if (stamp_us == 0) return kNeverMs;
  return now_us > stamp_us ? (now_us - stamp_us) / 1000 : 0;
}

// Runs the program (its output streams are this process's) and reports
// whether it exited successfully. Called on its own thread, so it runs a
// small runtime of its own to wait.
bool run_and_wait(std::string program, std::vector<std::string> args) {
  namespace rt = platform::runtime;
  rt::Runtime runtime = rt::Runtime::current_thread();
  return runtime.block_on([](rt::Command cmd) -> rt::Task<bool> {
    // The command is a by-value parameter, not a capture, so the coroutine frame owns it for as
    // long as the wait lasts.
    auto child = rt::Child::spawn(cmd);
    if (!child) co_return false;
    auto status = co_await child->wait();
    co_return status && status->success();
  }(rt::Command{.program = std::move(program), .args = std::move(args), .stderr_to_null = false}));
}

}  // namespace

const char* zc_op::name(std::uint8_t code) noexcept {
  // Indexed by step code, so the order must follow the constants in zc_op. The eleven names cover
  // codes 0 to 10; a larger code gives "?" and never reads past the table.
  static constexpr const char* kNames[] = {"idle",        "entry",       "flush-stash",    "verify",
                                           "av1-handoff", "scaled-lock", "scaled-rebuild", "scaled-submit",
                                           "full-lock",   "full-submit", "chroma-handoff"};
  return code < std::size(kNames) ? kNames[code] : "?";
}

ZcCallbackGuard::~ZcCallbackGuard() {
  // A guard that was moved from holds null, so each entry is matched by exactly one exit. The
  // guard does not own the diagnostic, which must outlive it.
  if (diag_) diag_->exit();
}

void StallSampling::set_program(std::string path) {
  std::lock_guard lock(mutex_);
  program_ = std::move(path);
}

std::string StallSampling::program() const {
  // The text is copied under the lock, so the caller keeps no reference to a string that
  // set_program may replace.
  std::lock_guard lock(mutex_);
  return program_;
}

std::shared_ptr<ZcDiag> ZcDiag::create(std::shared_ptr<StallSampling> sampling) {
  // The constructor is private, which rules out make_shared. The object must be owned by a shared
  // pointer because the heartbeat calls shared_from_this.
  std::shared_ptr<ZcDiag> d(new ZcDiag());
  d->sampling_ = sampling ? std::move(sampling) : std::make_shared<StallSampling>();
  d->recorder_source_ = source_recorder::register_source();
  return d;
}

ZcDiag::~ZcDiag() { source_recorder::unregister_source(recorder_source_); }

// Counts the entry before the callback does any work, so one that hangs at once already shows as
// entered > exited. The caller has to keep the returned guard for the whole callback; dropping it
// records the exit immediately.
ZcCallbackGuard ZcDiag::enter(std::uint64_t stream) {
  source_recorder::event(source_recorder::ENTER, recorder_source_, stream, 0, 0, 0);
  stream_.store(stream, std::memory_order_relaxed);
  entered_.fetch_add(1, std::memory_order_relaxed);
  set_op(zc_op::ENTRY);
  return ZcCallbackGuard(*this);
}

void ZcDiag::exit() {
  source_recorder::event(source_recorder::EXIT, recorder_source_, stream_.load(std::memory_order_relaxed), 0, 0, 0);
  exited_.fetch_add(1, std::memory_order_relaxed);
  set_op(zc_op::IDLE);
}

void ZcDiag::set_op(std::uint8_t code) {
  source_recorder::event(source_recorder::OP, recorder_source_, code, 0, 0, 0);
  op_.store(code, std::memory_order_relaxed);
  // Each step restarts the clock, so a snapshot shows how long the current step has lasted and not
  // the whole callback.
  op_since_us_.store(media_core::frame::wallclock_us(), std::memory_order_relaxed);
}

void ZcDiag::heartbeat(platform::mac::dispatch::Queue& queue) {
  // The exchange lets one caller through until the block has run. On a blocked queue the calls in
  // between would otherwise pile up a block each.
  if (hb_pending_.exchange(true, std::memory_order_relaxed)) return;
  // The block keeps the diagnostic alive until it has run (or is dropped with the queue).
  queue.async([self = shared_from_this()] {
    source_recorder::event(source_recorder::HEARTBEAT, self->recorder_source_, 0, 0, 0, 0);
    self->heartbeat_us_.store(media_core::frame::wallclock_us(), std::memory_order_relaxed);
    // The epoch is read when the block runs, not when it was queued. A block queued in epoch 0
    // that runs after the switch to 1 therefore stores 1 and counts for the new episode.
    self->heartbeat_completed_epoch_.store(self->serving_epoch_.load(std::memory_order_relaxed),
                                           std::memory_order_relaxed);
    self->hb_pending_.store(false, std::memory_order_relaxed);
  });
}

bool ZcDiag::heartbeat_current_epoch() const noexcept {
  // Both epochs start at 0, so this holds before the first serving episode even though no
  // heartbeat has run.
  return heartbeat_completed_epoch_.load(std::memory_order_relaxed) == serving_epoch_.load(std::memory_order_relaxed);
}

Snapshot ZcDiag::snapshot() const {
  // One reading of the clock serves both ages, which keeps them comparable.
  const std::uint64_t now = media_core::frame::wallclock_us();
  Snapshot s;
  s.stream = stream_.load(std::memory_order_relaxed);
  s.entered = entered_.load(std::memory_order_relaxed);
  s.exited = exited_.load(std::memory_order_relaxed);
  std::uint8_t op = op_.load(std::memory_order_relaxed);
  s.step = zc_op::name(op);
  // An idle queue reports 0; otherwise the quiet time since the last callback would look like a
  // step that hangs.
  s.step_age_ms = op == zc_op::IDLE ? 0 : age_ms(op_since_us_.load(std::memory_order_relaxed), now);
  s.heartbeat_age_ms = age_ms(heartbeat_us_.load(std::memory_order_relaxed), now);
  s.submits = submits_.load(std::memory_order_relaxed);
  return s;
}

std::string stall_sample_folder(const char* log_file, const char* home) {
  if (log_file != nullptr) {
    std::filesystem::path p(log_file);
    // A bare file name such as "host.log" has no parent folder and falls through to the home
    // folder, as a null log file does.
    if (p.has_parent_path()) return p.parent_path().string();
  }
  return (std::filesystem::path(home ? home : "") / "Library" / "Logs").string();
}

void ZcDiag::sample_once() {
  // The latch is set before anything else and never reset, so a sample that fails is not tried
  // again.
  if (sampled_.exchange(true, std::memory_order_relaxed)) return;
  sampling_->note_started();
  auto secs = media_core::frame::wallclock_us() / 1'000'000;
  std::string file = (std::filesystem::path(stall_sample_folder(platform::env::read("TAVRIC_LOG_FILE").c_str(),
                                                                platform::env::read("HOME").c_str())) /
                      ("tavric-sck-stall-" + std::to_string(secs) + ".txt"))
                         .string();
  std::string program = sampling_->program();
  // Arguments in the form the sample tool takes: this process, three seconds, and the file to
  // write.
  std::vector<std::string> args{std::to_string(::getpid()), "3", "-file", file};
  try {
    // The capture thread never waits for the sample; dropping the handle
    // leaves the thread running unjoined.
    (void)platform::runtime::spawn_thread(
        "tavric-sck-stall-sample", [program = std::move(program), args = std::move(args), file]() mutable {
          // The file name has its own copy in the closure because args is moved away here and the
          // log line still needs the name.
          bool ok = run_and_wait(std::move(program), std::move(args));
          TAVRIC_WARN("tavric_support", "SCK(zc) stall: process sample written", {"file", file}, {"ok", ok});
        });
  } catch (...) {
    // A thread that cannot start is ignored.
  }
}

// A fresh heartbeat outweighs a callback in flight: entered 5, exited 4 and an age of 1500 give
// "queue alive", while 2500 gives "callback blocked". An age of exactly 2000 still counts as
// alive.
const char* zc_stall_verdict(std::uint64_t entered, std::uint64_t exited, std::uint64_t heartbeat_age_ms) {
  if (entered > exited && heartbeat_age_ms > kHeartbeatStaleMs) return "callback blocked (queue heartbeat stopped)";
  if (heartbeat_age_ms <= kHeartbeatStaleMs) return "queue alive, no callback entered (delivery/lifecycle upstream)";
  return "queue heartbeat stale, no callback in flight";
}

// Decides in two branches, by whether the idle path refuses the audience. An "av1" refusal does
// not count as one: it is treated as responsive and takes the lower branch.
bool zc_zero_callback_rebuild(const ZeroCallbackTick& t) {
  if (!t.is_display || t.subscribers == 0) return false;
  const bool refused = t.idle_refusal && *t.idle_refusal != "av1";
  const bool pending = t.request_pending && refused;
  const bool responsive = t.responsive_idle_allowed || (t.idle_refusal && *t.idle_refusal == "av1");
  const bool in_flight = t.entered > t.exited;
  const bool stale = t.heartbeat_age_ms > kHeartbeatStaleMs;
  if (refused) {
    // The short way: a refused audience with a pending request is rebuilt after 2 dead ticks, well
    // before a threshold of, say, 10. It needs a stream that has already called back, no callback
    // in flight and a latch that is not set.
    if (pending && !t.short_deadline_latch && t.stream_callbacks >= 1 && !in_flight &&
        t.dead_ticks >= SHORT_DEADLINE_TICKS) {
      return true;
    }
    if (t.dead_ticks < t.threshold) return false;
    // Once the latch is set, a pending request waits for the full threshold but then rebuilds
    // whatever the heartbeat says.
    if (pending && t.short_deadline_latch) return true;
    // A callback still running is torn into only when the heartbeat is stale too; with a live one
    // the rule keeps waiting.
    if (in_flight) return stale;
    return t.stream_callbacks == 0 || stale;
  }
  if (t.dead_ticks < t.threshold) return false;
  if (!responsive) return true;
  // No heartbeat has completed since this serving episode began, so its age says nothing about the
  // present and the stream is rebuilt.
  if (!t.heartbeat_current_epoch) return true;
  if (in_flight) return stale;
  return t.stream_callbacks == 0 || stale;
}

}  // namespace tavric_host::capture_mac::diag
