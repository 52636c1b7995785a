// Installing a recovery as the watch's lease, and the watch around the pump.
#include "host/viewer_feedback/native_recovery/watch.h"

#include "platform/log/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_recovery {
namespace {

namespace rp = recovery_publication;
namespace rt = platform::runtime;
constexpr std::string_view kRunTarget = "tavric_host::native_recovery";

std::string printed_current(const Current& v) {
  if (!v) return "None";
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(v->second.time_since_epoch()).count();
  return "Some((" + std::to_string(v->first) + ", " + std::to_string(us) + "us))";
}

}  // namespace

bool Watch::install(const NativeReceipt& receipt, Authority authority, Instant now) {
  WatchState& w = *state_;
  const rp::NativeReceiptState snap = receipt.snapshot();
  TAVRIC_INFO(kRunTarget, "native recovery attempt observed", {"attempt", snap.serial}, {"source", snap.source},
              {"accepted_us", snap.accepted_us}, {"deadline_us", snap.claim_deadline_us});
  const auto refuse = [&] {
    w.replaced_.store(true, std::memory_order_release);
    w.touch_current();
    return false;
  };
  const std::optional<rp::Owner> owner = receipt.owner();
  if (!owner) return refuse();
  if (const std::optional<rp::Owner> held = w.owner_now(); held && !held->same(*owner)) {
    if (held->service(now)) return refuse();
  }
  {
    auto o = w.owner_.lock_or_panic("native recovery owner");
    *o = rp::WeakOwner(*owner);
  }
  {
    auto l = w.lease();
    *l = Lease{.anchor = std::nullopt,
               .mappings = {},
               .claim_deadline = snap.claim_deadline,
               .evidence = std::nullopt,
               .fresh_progress = std::nullopt,
               .receipt = receipt,
               .authority = std::move(authority),
               .key = snap.serial,
               .presentation = {},
               .outcome = WatchOutcome::Open};
  }
  w.current_.send_replace(Current{{snap.serial, snap.claim_deadline}});
  return true;
}

std::optional<std::string> Watch::vouch(WatchState& w, const Current& v, std::optional<rp::Owner>& owner) {
  if (w.replaced_.load(std::memory_order_acquire)) {
    TAVRIC_ERROR(kRunTarget, "native recovery Watch ending before child drop", {"reason", "binding-error"},
                 {"deadline", printed_current(v)});
    return std::string("native recovery owner replaced before prior source retirement");
  }
  std::optional<rp::WeakOwner> weak;
  {
    auto o = w.owner_.lock_or_panic("native recovery owner");
    weak = *o;
  }
  owner = weak ? weak->upgrade() : std::nullopt;
  if (weak && !owner) {
    {
      auto o = w.owner_.lock_or_panic("native recovery owner");
      o->reset();
    }
    if (v) {
      w.finish(v->first);
      TAVRIC_ERROR(kRunTarget, "native recovery Watch ending before child drop", {"reason", "producer-owner-retired"},
                   {"serial", v->first}, {"deadline", printed_current(v)});
      return std::string("native recovery producer owner retired");
    }
  }
  return std::nullopt;
}

// The watch's side of the pump's run: a turn each time the watched
// recovery, its owner's deadlines, its output or the owner's wake-up moves,
// until a turn finds the recovery can no longer be vouched for.
rt::Task<std::string> Watch::turns(std::shared_ptr<WatchState> state) {
  WatchState& w = *state;
  auto current = w.current_.subscribe();
  // Stand-ins for the subscriptions a turn may not have; never changed.
  auto [idle_deadline_tx, idle_deadline_rx] = rt::watch::channel<std::optional<rp::Deadline>>(std::nullopt);
  auto [idle_output_tx, idle_output_rx] = rt::watch::channel<rp::NativeOutput>(rp::NativeOutput::Pending);
  for (;;) {
    const Current v = *current.borrow_and_update();
    std::optional<rp::Owner> owner;
    if (auto failed = vouch(w, v, owner)) co_return std::move(*failed);
    auto deadlines = owner ? owner->subscribe() : idle_deadline_rx;
    std::optional<rt::watch::Receiver<rp::NativeOutput>> watched = v ? w.subscribe(v->first) : std::nullopt;
    auto output = watched ? std::move(*watched) : idle_output_rx;
    const Instant now = rt::now();
    if (owner) owner->service(now);
    if (v && w.reconcile(v->first, now, true) == WatchOutcome::Expired) {
      co_return std::string("native recovery observation exceeded original claim safety deadline");
    }
    std::optional<Instant> wake;
    if (owner) {
      if (const auto at = owner->wake_at()) wake = at->at;
    }
    const bool has_owner = owner.has_value();
    owner.reset();
    auto current_changed = current.changed();
    auto deadline_changed = deadlines.changed();
    auto output_changed = output.changed();
    rt::Sleep timer(wake);
    (void)co_await rt::select_biased(current_changed, rt::when(has_owner, deadline_changed), timer,
                                     rt::when(v.has_value(), output_changed));
  }
}

rt::Task<PumpResult> Watch::run(rt::Task<PumpResult> pump) {
  // A watch that can no longer vouch for its recovery lets no pump start.
  {
    const Current v = *state_->current_.subscribe().borrow();
    std::optional<rp::Owner> owner;
    if (auto failed = vouch(*state_, v, owner)) {
      pump = {};
      co_return std::unexpected(std::move(*failed));
    }
  }
  // The pump stays in this task, polled first: a pump that finished is the
  // result even when the watch failed in the same poll, and leaving this
  // body by any path (the watch's error, or this task dropped) drops the
  // pump here and now, before anything the caller gave it goes.
  auto won = co_await rt::select_biased(std::move(pump), turns(state_));
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::unexpected(std::move(std::get<1>(won)));
}

}  // namespace tavric_host::native_recovery
