/*
 * Keeps a lease alive on numbered challenges and their pongs, and ends the control work when they
 * stop. State sits in a mutex-guarded core; each change that moves a deadline also advances a
 * watched counter, which wakes the watcher and the outbox loop to read the state again. The
 * coroutines own the core but hold the signal weakly, so dropping the last lease closes the
 * counter and lets waiters notice. Hooks, probe and retirement are called with the lock released.
 */
#include "host/viewer_control/control/lease.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/crypto/hex.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"

namespace tavric_host::control_liveness {

namespace rt = platform::runtime;
using control::authority::ControlError;
using control::authority::ControlResult;

struct Lease::Core {
  std::string binding;
  // Never held across a wait; a holder cannot unwind with it (no code under
  // it throws), so there is nothing to poison.
  mutable std::mutex lock;
  State state;
  // Dereferenced at expiry without a check, so a lease that can expire needs a non-null one.
  std::shared_ptr<Retirement> retirement;
  Lease::LapseHook on_lapse;
  Lease::HeardProbe heard;
};

// The change signal: a counter every waiter of the lease watches.
struct Lease::Signal {
  // Owned through the Lease copies alone. A coroutine holding it strongly would keep the channel
  // open, and its own wait for the close would never end.
  rt::watch::Sender<std::uint64_t> tx;
  void advance() {
    tx.send_modify([](std::uint64_t& v) { ++v; });
  }
};

namespace {

constexpr std::string_view kLogTarget = "tavric_host::control_liveness";

using CorePtr = std::shared_ptr<Lease::Core>;
using WeakSignal = std::weak_ptr<Lease::Signal>;

void advance(const WeakSignal& signal) {
  if (auto s = signal.lock()) s->advance();
}

// Reads the transport's count (outside the lock) and notes when it moved.
void read_heard(const CorePtr& core) {
  if (!core->heard) return;
  // The probe runs before the lock is taken, so it may itself look at the lease.
  const std::optional<std::uint64_t> count = core->heard();
  const rt::Instant now = rt::now();
  std::lock_guard guard(core->lock);
  State& st = core->state;
  if (!st.ready || st.expired || !count) return;
  // The first reading starts the silence clock even if the count is zero; later an equal count
  // leaves `heard_at` alone. A missing count was skipped above and does not count as movement.
  if (!st.heard || *count != *st.heard || !st.heard_at) {
    st.heard = count;
    st.heard_at = now;
  }
}

bool transport_silent(const State& st, rt::Instant now) {
  // Without a probe `heard_at` stays empty, so such a lease is never cut short in its grace.
  return st.heard_at && now - *st.heard_at >= kTransportSilence;
}

// Takes two calls to expire a lease: one at or after the deadline starts the grace and returns
// false, a later one ends it. Ready at 0 s gives a deadline of 10 s; a call at 10 s sets the grace
// end to 70 s, and a call at 70 s expires.
bool expire_core(const CorePtr& core, const WeakSignal& signal) {
  read_heard(core);
  std::unique_lock guard(core->lock);
  State& st = core->state;
  if (st.expired) return true;
  const rt::Instant now = rt::now();
  if (!st.deadline || now < *st.deadline) return false;
  if (!st.grace) {
    st.grace = now + kLeaseGrace;
    // The mutex is not recursive, so the hook must run unlocked: one that took a snapshot would
    // otherwise deadlock.
    guard.unlock();
    TAVRIC_WARN(kLogTarget, "negotiated control liveness expired — holding session in grace",
                {"grace_s", std::uint64_t{60}});
    if (core->on_lapse) core->on_lapse(true);
    advance(signal);
    return false;
  }
  // Silence matters only from here on, once a grace is running; before the deadline it ends
  // nothing.
  const bool silent = transport_silent(st, now);
  if (now < *st.grace && !silent) return false;
  // Set before the lock is released, so a concurrent caller returns early above and the retirement
  // below runs once.
  st.expired = true;
  st.grace.reset();
  st.outstanding.clear();
  guard.unlock();
  if (silent) {
    TAVRIC_INFO(kLogTarget, "control liveness: the viewer's transport is silent — ending the session in its grace",
                {"silent_s", static_cast<std::uint64_t>(kTransportSilence.count())});
  }
  core->retirement->retire();
  advance(signal);
  return true;
}

std::string offer_json(const std::string& binding) {
  return R"({"binding":")" + binding + R"(","lease_ms":10000,"t":"control_cap","version":1})";
}

std::string challenge_json(const std::string& binding, std::uint64_t seq) {
  return R"({"binding":")" + binding + R"(","id":")" + std::to_string(seq) + R"(","t":"control_challenge"})";
}

std::optional<control::SessionFrame> next_frame_core(const CorePtr& core) {
  const rt::Instant now = rt::now();
  std::lock_guard guard(core->lock);
  State& st = core->state;
  if (st.expired) return std::nullopt;
  if (!st.ready) return Lease::frame(offer_json(core->binding));
  // Exactly 8 s old is kept, matching the window that a pong is judged by.
  std::erase_if(st.outstanding,
                [&](const Challenge& c) { return now > c.sent_at && now - c.sent_at > kChallengeWindow; });
  // At one challenge per 2 s the cap acts before the age does: at 8 s those of 0, 2, 4 and 6 s are
  // all still held, and the oldest makes room.
  if (st.outstanding.size() >= kMaxOutstanding) st.outstanding.pop_front();
  if (st.seq == UINT64_MAX) return std::nullopt;
  // Incremented before use, so ids start at 1 and zero is never sent.
  ++st.seq;
  st.outstanding.push_back(Challenge{st.seq, now});
  return Lease::frame(challenge_json(core->binding, st.seq));
}

// Accepts just the spelling that `challenge_json` writes: digits with no sign and no leading zero.
// Overflow is caught by from_chars, so 18446744073709551616 is refused, not wrapped.
std::optional<std::uint64_t> parse_id(std::string_view id) {
  if (id.empty() || id.front() == '0') return std::nullopt;
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return value;
}

rt::Task<ControlError> watch_lease(CorePtr core, WeakSignal signal, rt::watch::Receiver<std::uint64_t> changes) {
  for (;;) {
    // Marked before the state is read: a change that lands after this point completes `changed`
    // below. Marking after the read could swallow it and leave the sleep on an old deadline.
    changes.mark_unchanged();
    if (expire_core(core, signal)) co_return ControlError{std::string(kLeaseExpired)};
    std::optional<rt::Instant> wake;
    {
      std::lock_guard guard(core->lock);
      const State& st = core->state;
      // The grace end replaces the deadline, which has already passed. Before the viewer is ready
      // both are empty and the wait is left to the change signal.
      wake = st.grace ? st.grace : st.deadline;
      // The transport's count is read every 2 s while the viewer is ready.
      if (core->heard && st.ready) {
        const rt::Instant poll = rt::now() + kLeaseFrameInterval;
        if (!wake || poll < *wake) wake = poll;
      }
    }
    rt::Sleep timer(wake);
    auto changed = changes.changed();
    auto ev = co_await rt::select_biased(timer, changed);
    // False means the sender is gone, that is, the last Lease copy was dropped.
    if (ev.index() == 1 && !std::get<1>(ev)) co_return ControlError{std::string(kLeaseClosed)};
  }
}

rt::Task<ControlResult> run_under_lease(CorePtr core, WeakSignal signal, rt::watch::Receiver<std::uint64_t> changes,
                                        rt::Task<ControlResult> body) {
  // The watcher is polled before the work on every wake: a deadline that has
  // passed wins over work finishing at the same instant.
  auto watcher = watch_lease(std::move(core), std::move(signal), std::move(changes));
  auto won = co_await rt::select_biased(std::move(watcher), std::move(body));
  if (won.index() == 0) co_return std::unexpected(std::move(std::get<0>(won)));
  co_return std::move(std::get<1>(won));
}

rt::Task<void> outbox_loop(CorePtr core, [[maybe_unused]] WeakSignal signal, rt::watch::Receiver<std::uint64_t> changes,
                           rt::mpsc::Sender<control::SessionFrame> tx) {
  rt::Instant next_at = rt::now();
  bool last_ready = false;
  for (;;) {
    changes.mark_unchanged();
    bool ready = false;
    bool expired = false;
    {
      std::lock_guard guard(core->lock);
      ready = core->state.ready;
      expired = core->state.expired;
    }
    // Stays pending instead of returning, so expiry does not look like a closed outbox.
    if (expired) co_await rt::sleep_forever();
    const bool due = rt::now() >= next_at;
    // The change to ready sends at once; `last_ready` keeps later wakes, such as a pong's, from
    // sending before the interval is over.
    if (due || (ready && !last_ready)) {
      last_ready = ready;
      auto frame = next_frame_core(core);
      if (!frame) co_await rt::sleep_forever();
      auto sending = tx.send(std::move(*frame));
      const bool sent = static_cast<bool>(co_await std::move(sending));
      if (!sent) co_return;
      // Counted from the finished send, so a full outbox delays the next frame and does not cause
      // a burst afterwards.
      next_at = rt::now() + kLeaseFrameInterval;
    }
    auto timer = rt::sleep_until(next_at);
    auto changed = changes.changed();
    auto ev = co_await rt::select_random(timer, changed);
    if (ev.index() == 1 && !std::get<1>(ev)) co_return;
  }
}

}  // namespace

Lease::Lease(std::shared_ptr<Retirement> retirement, LapseHook on_lapse, HeardProbe heard) {
  auto entropy = platform::crypto::random_array<16>();
  if (!entropy) rt::panic("control-v1 binding entropy");
  auto [tx, rx] = rt::watch::channel<std::uint64_t>(0);
  signal_ = std::make_shared<Signal>(Signal{std::move(tx)});
  core_ = std::make_shared<Core>();
  core_->binding = platform::crypto::hex_encode(*entropy);
  core_->retirement = std::move(retirement);
  core_->on_lapse = std::move(on_lapse);
  core_->heard = std::move(heard);
}

// Read without the lock: the constructor sets it and nothing changes it later.
const std::string& Lease::binding() const { return core_->binding; }

State Lease::snapshot() const {
  std::lock_guard guard(core_->lock);
  return core_->state;
}

control::SessionFrame Lease::frame(std::string_view json) {
  auto bytes = std::make_shared<control::FrameBuf>();
  bytes->reserve(std::max<std::size_t>(128, json.size() + 4));
  const auto n = static_cast<std::uint32_t>(json.size());
  // Most significant byte first: a length of 300 becomes 0, 0, 1, 44.
  bytes->insert(bytes->end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  bytes->insert(bytes->end(), json.begin(), json.end());
  return control::SessionFrame{control::SessionFrame::Frame{std::move(bytes)}};
}

std::optional<control::SessionFrame> Lease::next_frame() const { return next_frame_core(core_); }

rt::Task<void> Lease::outbox(rt::mpsc::Sender<control::SessionFrame> tx) const {
  return outbox_loop(core_, signal_, signal_->tx.subscribe(), std::move(tx));
}

bool Lease::ready(std::uint32_t version, std::string_view binding) const {
  if (version != kLeaseVersion || binding != core_->binding) return false;
  {
    std::lock_guard guard(core_->lock);
    State& st = core_->state;
    if (st.expired) return false;
    // A repeated ready succeeds but does not move the deadline, so a viewer can extend its lease
    // only by answering challenges.
    if (st.ready) return true;
    st.ready = true;
    st.deadline = rt::now() + kLeaseLength;
  }
  // Must follow the block above: it takes the same lock, and it ignores counts until the lease is
  // ready. This starts the silence clock at acceptance.
  read_heard(core_);
  signal_->advance();
  return true;
}

bool Lease::pong(std::string_view binding, std::string_view id) const {
  if (binding != core_->binding) return false;
  auto seq = parse_id(id);
  if (!seq) return false;
  const rt::Instant now = rt::now();
  bool renewed = false;
  {
    std::lock_guard guard(core_->lock);
    State& st = core_->state;
    if (st.expired || !st.ready) return false;
    // The deadline has passed but no grace has begun. The pong is refused with its challenge kept,
    // so a renewal in grace always follows the hook's true with a false.
    if (!st.grace && st.deadline && now >= *st.deadline) return false;
    auto it =
        std::find_if(st.outstanding.begin(), st.outstanding.end(), [&](const Challenge& c) { return c.seq == *seq; });
    if (it == st.outstanding.end()) return false;
    const rt::Instant sent_at = it->sent_at;
    // Removed before its age is judged, so a late pong uses up its challenge and no id is accepted
    // twice.
    st.outstanding.erase(it);
    if (now > sent_at && now - sent_at > kChallengeWindow) return false;
    st.deadline = now + kLeaseLength;
    renewed = st.grace.has_value();
    st.grace.reset();
  }
  if (renewed && core_->on_lapse) core_->on_lapse(false);
  // Wakes the watcher so that it sleeps until the new deadline, not the old grace end.
  signal_->advance();
  return true;
}

bool Lease::expire() const { return expire_core(core_, signal_); }

rt::Task<ControlResult> Lease::run(rt::Task<ControlResult> body) const {
  return run_under_lease(core_, signal_, signal_->tx.subscribe(), std::move(body));
}

}  // namespace tavric_host::control_liveness
