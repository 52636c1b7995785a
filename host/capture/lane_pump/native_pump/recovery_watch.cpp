#include "host/capture/lane_pump/native_pump/recovery_watch.h"

#include <chrono>
#include <utility>
#include <variant>

#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump {
namespace {
namespace rt = platform::runtime;
constexpr std::string_view kWatchTarget = "tavric_host::pump_b3::native_pump";

// The claim deadline as milliseconds from now ("none" without a claim).
std::string deadline_text(const std::optional<rt::Instant>& deadline) {
  if (!deadline) return "none";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - rt::now()).count();
  return std::to_string(ms) + "ms";
}

// One look at the watch: a failure that ends the pump, or the owner's next
// wake-up.
std::expected<std::optional<rt::Instant>, PumpError> watch_round(RecoveryWatch& watch) {
  const WatchReading r = watch.read();
  if (r.ending) {
    const std::string deadline = deadline_text(r.claim_deadline);
    TAVRIC_ERROR(kWatchTarget, "native recovery Watch ending before child drop", {"reason", *r.ending},
                 {"deadline", deadline});
    return std::unexpected(PumpError("native recovery owner replaced before prior source retirement"));
  }
  auto owner = watch.owner();
  if (!owner) {
    watch.forget_owner();
    if (r.claim_pending) {
      watch.finish();
      const std::string deadline = deadline_text(r.claim_deadline);
      TAVRIC_ERROR(kWatchTarget, "native recovery Watch ending before child drop",
                   {"reason", std::string_view("producer-owner-retired")}, {"serial", r.serial},
                   {"deadline", deadline});
      return std::unexpected(PumpError("native recovery producer owner retired"));
    }
  }
  const auto now = rt::now();
  if (r.claim_pending) watch.subscribe_claim();
  if (owner) owner->service(now);
  if (r.claim_pending && watch.reconcile(now) == kReconcilePastSafetyDeadline) {
    return std::unexpected(PumpError("native recovery observation exceeded original claim safety deadline"));
  }
  return owner ? owner->wake_at() : std::nullopt;
}

// The watch's side of the combined wait: a round each time a recovery
// input moves, until one fails.
rt::Task<PumpError> watch_rounds(RecoveryWatch& watch, std::optional<rt::Instant> wake) {
  for (;;) {
    auto moved = watch.changed(wake);
    co_await std::move(moved);
    auto next = watch_round(watch);
    if (!next) co_return std::move(next.error());
    wake = *next;
  }
}

}  // namespace

rt::Task<std::expected<void, PumpError>> run_under_recovery_watch(std::shared_ptr<RecoveryWatch> watch,
                                                                  rt::Task<std::expected<void, PumpError>> body) {
  if (!watch) {
    auto ended = co_await std::move(body);
    co_return ended;
  }
  auto first = watch_round(*watch);
  if (!first) {
    body = {};
    co_return std::unexpected(std::move(first.error()));
  }
  // The body first: a body that finished is the result even when the watch
  // failed in the same poll.
  auto won = co_await rt::select_biased(std::move(body), watch_rounds(*watch, *first));
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::unexpected(std::move(std::get<1>(won)));
}

}  // namespace tavric_host::lane_pump::native_pump
