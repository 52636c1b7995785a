#include "host/viewer_feedback/link_tick/native_runner.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "host/viewer_feedback/link_tick/tick_common.h"
#include "host/viewer_feedback/link_tick/watchdogs.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::link_tick {
namespace {

namespace rt = platform::runtime;

constexpr std::chrono::seconds kNativeInterval{5};

class TickRunnerBook final : public NativeRunnerBook {
 public:
  explicit TickRunnerBook(std::shared_ptr<TickBook> book) : book_(std::move(book)) {}
  std::uint64_t wall_now_us() override { return book_->wall_now_us(); }
  bool hidden() override { return book_->hidden(); }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> measured_lanes() override { return book_->measured_lanes(); }
  PassEstimate assemble(std::uint64_t now_us, bool commit) override { return book_->assemble(now_us, commit); }
  void publish(std::uint32_t rate_bps, bool live, std::uint64_t evidence_us, const NativeRates& native) override {
    book_->publish_native(rate_bps, live, evidence_us, native);
  }
  std::uint64_t allocator_created_us() override { return book_->allocator_created_us(); }
  void log_dc_physical_cost() override { book_->log_dc_physical_cost(); }

 private:
  std::shared_ptr<TickBook> book_;
};

class Runner {
 public:
  Runner(std::shared_ptr<NativeRunnerBook> book, std::shared_ptr<std::atomic<bool>> reaped,
         std::shared_ptr<std::atomic<std::uint32_t>> painted, NativeRunnerInputs inputs)
      : book_(std::move(book)),
        reaped_(std::move(reaped)),
        painted_(std::move(painted)),
        inputs_(std::move(inputs)),
        dogs_(painted_->load()) {}

  void start() {
    const PassEstimate est = book_->assemble(book_->wall_now_us(), false);
    publish(est, true);
  }

  // One pass; a reason when a watchdog reaps.
  std::optional<std::string_view> pass(bool full) {
    const std::uint64_t now = book_->wall_now_us();
    const bool commit = full && activated;
    const PassEstimate est = book_->assemble(now, commit);
    const bool hidden = book_->hidden();
    // A hidden page paints nothing and acknowledges late; it is still a viewer.
    const bool live = est.ack_age_ms < kLiveAckMs || est.signal_flag || hidden;
    publish(est, live);
    if (!commit || hidden || book_->measured_lanes().empty()) return std::nullopt;
    if (hold_ > 0) {
      --hold_;
      return std::nullopt;
    }
    return dogs_.poll({est.painted_age_us, est.signal.undelivered_ms}, est.rfid, *painted_, *reaped_);
  }

  bool activated = false;

 private:
  // The session's link estimate, or its top rate before the viewer reports one.
  std::uint32_t rate_of(const PassEstimate& est) const {
    const std::uint64_t bps = sat_mul(est.signal.delivery_bytes_per_s, 8);
    if (bps == 0) return inputs_.base_top_bps;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, std::numeric_limits<std::uint32_t>::max()));
  }

  void publish(const PassEstimate& est, bool live) {
    // Chroma counts only while its lane runs and the session lets it send.
    const bool chroma = inputs_.shared.chroma_live->load(std::memory_order_acquire) &&
                        inputs_.shared.chroma_permit->load(std::memory_order_acquire);
    book_->publish(rate_of(est), live, est.evidence_us.value_or(book_->allocator_created_us()),
                   NativeRates{inputs_.base_top_bps, inputs_.chroma_top_bps, kNativeFrameRate, chroma});
  }

  std::shared_ptr<NativeRunnerBook> book_;
  std::shared_ptr<std::atomic<bool>> reaped_;
  std::shared_ptr<std::atomic<std::uint32_t>> painted_;
  NativeRunnerInputs inputs_;
  SessionWatchdogs dogs_;
  std::uint32_t hold_ = kNativeWatchdogHold;
};

}  // namespace

std::shared_ptr<NativeRunnerBook> native_runner_book(std::shared_ptr<TickBook> book) {
  return std::make_shared<TickRunnerBook>(std::move(book));
}

rt::Task<EstimatorEnd> run_selected_native_policy(std::shared_ptr<NativeRunnerBook> book,
                                                  std::shared_ptr<native_googcc_root::Activation> activation,
                                                  std::shared_ptr<rt::Notify> kick,
                                                  std::shared_ptr<std::atomic<bool>> reaped,
                                                  std::shared_ptr<std::atomic<std::uint32_t>> painted,
                                                  NativeRunnerInputs inputs) {
  Runner runner(book, reaped, std::move(painted), std::move(inputs));
  runner.start();
  rt::Interval interval = rt::interval(kNativeInterval);
  co_await interval.tick();  // the first tick is immediate
  // Awaited once: the wait lives across turns and ends with the runner.
  rt::AbortOnDrop ready(rt::spawn(activation->ready()));
  bool waiting = true;  // the activation is still undecided
  for (;;) {
    auto woke = co_await rt::select_random(rt::when(waiting, ready.handle()), kick->notified(), interval.tick());
    bool full = false;
    if (woke.index() == 0) {
      const auto joined = std::move(std::get<0>(woke));
      const auto result =
          joined ? *joined : std::expected<void, std::string>(std::unexpected(std::string("native activation closed")));
      if (!result && result.error() == native_googcc_root::kLifetimeEnded) {
        // The session's native root ended before the path came up (a viewer
        // gone at its answer, or the root's own failure, which its outcome
        // reports): the session is ending through it, so the runner does
        // not reap it too. It goes on publishing, never polls the
        // watchdogs, and ends with the session.
        TAVRIC_INFO(kLogTarget, "selected native policy activation ended with the native sender",
                    {"error", result.error()});
        waiting = false;
      } else if (!result) {
        TAVRIC_WARN(kLogTarget, "selected native policy activation failed", {"error", result.error()});
        reaped->store(true);
        co_return EstimatorEnd{"selected native controller unavailable"};
      } else {
        runner.activated = true;
        waiting = false;
      }
    } else if (woke.index() == 2) {
      book->log_dc_physical_cost();
      full = true;
    }
    if (const auto why = runner.pass(full)) co_return EstimatorEnd{*why};
  }
}

}  // namespace tavric_host::link_tick
