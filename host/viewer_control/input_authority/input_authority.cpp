#include "host/viewer_control/input_authority/input_authority.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/thread.h"

namespace tavric_host::input_authority {

namespace internal {

struct Retire {
  std::string why;
  RetireKey key;
};

// The retirement channel: bounded, never waited on by a sender.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Retire> items;
  bool closed = false;

  bool try_send(Retire item) {
    std::lock_guard lock(mu);
    if (closed || items.size() >= kRetireQueue) return false;
    items.push_back(std::move(item));
    cv.notify_one();
    return true;
  }
  std::optional<Retire> recv() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !items.empty(); });
    if (items.empty()) return std::nullopt;
    Retire r = std::move(items.front());
    items.pop_front();
    return r;
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

struct Pending {
  std::mutex mu;
  std::map<RetireKey, std::shared_ptr<Slot>> in_flight;
  std::deque<std::pair<RetireKey, Completion>> ring;  // oldest first

  void settle(const RetireKey& key, Completion code) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu);
      const auto it = in_flight.find(key);
      if (it == in_flight.end()) return;
      slot = it->second;
      in_flight.erase(it);
      ring.emplace_back(key, code);
      while (ring.size() > kCompletionRing) ring.pop_front();
    }
    slot->publish(code);
  }
};

struct Control {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;

  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
};

struct Coordinator {
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  std::shared_ptr<Control> control = std::make_shared<Control>();
  std::uint64_t generation = 0;
  platform::runtime::Thread<void> worker;
};

}  // namespace internal

namespace {

constexpr const char* kTarget = "tavric_host::input_authority";
using OK = Ownership::Kind;

std::string describe(const RetireKey& k, const std::string& why) {
  return "sid " + std::to_string(k.sid) + " gen " + std::to_string(k.confirm_gen) + " (" + why + ")";
}

std::string_view recovery_name(Recovery::Kind k) {
  switch (k) {
    case Recovery::Kind::Recovered: return "Recovered";
    case Recovery::Kind::Incomplete: return "Incomplete";
    case Recovery::Kind::Superseded: return "Superseded";
    case Recovery::Kind::Abandoned: break;
  }
  return "Abandoned";
}

}  // namespace

std::string Ownership::debug() const {
  switch (kind) {
    case OK::Vacant: return "Vacant";
    case OK::Starting: return "Starting(" + std::to_string(generation) + ")";
    case OK::Active: return "Active(" + std::to_string(generation) + ")";
    case OK::Stopping: return "Stopping(" + std::to_string(generation) + ")";
    case OK::Lost: break;
  }
  return "Lost";
}

void Slot::publish(Completion code) {
  std::lock_guard lock(mu_);
  if (code_) return;
  code_ = code;
  cv_.notify_all();
}

std::optional<Completion> Slot::code() {
  std::lock_guard lock(mu_);
  return code_;
}

Completion Slot::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return code_.has_value(); });
  return *code_;
}

Authority::Authority(AuthorityOptions options) : options_(std::move(options)) {}

Authority::~Authority() { drop_coordinator(); }

void Authority::set_env(std::shared_ptr<InjectorEnv> env) {
  std::lock_guard lock(slot_mu_);
  options_.env = std::move(env);
}

bool Authority::quarantine_locked(std::uint64_t epoch, std::string reason) {
  std::uint64_t expected = kLiveBit | epoch;
  if (!state_.compare_exchange_strong(expected, epoch, std::memory_order_acq_rel)) return false;
  TAVRIC_ERROR(kTarget,
               "input: QUARANTINED — the physical state of the remote keyboard and mouse is unknown, so no further "
               "input is accepted until an acknowledged neutralisation settles it",
               {"epoch", epoch}, {"reason", reason});
  quarantined_epoch_ = epoch;
  reason_ = std::move(reason);
  return true;
}

bool Authority::quarantine(std::uint64_t epoch, std::string reason) {
  std::lock_guard lock(transition_);
  return quarantine_locked(epoch, std::move(reason));
}

Completion Authority::escalate(std::uint64_t epoch, std::string reason) {
  std::lock_guard lock(transition_);
  if (quarantine_locked(epoch, std::move(reason))) return Completion::Escalated;
  if (epoch_of(state_.load(std::memory_order_acquire)) != epoch) {
    TAVRIC_DEBUG(kTarget, "input: escalation superseded — the authority already moved on", {"for_epoch", epoch});
    return Completion::Superseded;
  }
  TAVRIC_DEBUG(kTarget, "input: escalation on an already-quarantined epoch", {"for_epoch", epoch});
  return Completion::Escalated;
}

void Authority::lose_ownership(std::uint64_t generation, Ownership next, const char* reason) {
  std::lock_guard lock(transition_);
  if (ownership_ != Ownership{OK::Active, generation}) return;
  ownership_ = next;
  const std::uint64_t s = state_.load(std::memory_order_acquire);
  if (is_live(s)) quarantine_locked(epoch_of(s), reason);
}

std::expected<void, StartRefused> Authority::install_process_coordinator() {
  std::lock_guard slot(slot_mu_);
  if (coordinator_) return {};
  const std::uint64_t g = next_generation_.fetch_add(1);
  {
    std::lock_guard lock(transition_);
    switch (ownership_.kind) {
      case OK::Vacant:
      case OK::Lost: ownership_ = {OK::Starting, g}; break;
      case OK::Starting: return std::unexpected(StartRefused{StartRefused::Kind::Starting, ownership_.generation});
      case OK::Active: return std::unexpected(StartRefused{StartRefused::Kind::Active, ownership_.generation});
      case OK::Stopping: return std::unexpected(StartRefused{StartRefused::Kind::Stopping, ownership_.generation});
    }
  }
  auto c = std::make_unique<internal::Coordinator>();
  c->generation = g;
  std::error_code spawn_error;
  try {
    if (options_.fail_spawn) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    c->worker = platform::runtime::spawn_thread("tavric-retire", [this, raw = c.get()] { worker_body(*raw); });
  } catch (const std::system_error& e) {
    spawn_error = e.code();
  }
  if (spawn_error) {
    TAVRIC_ERROR(kTarget, "input: could not start the retirement worker", {"error", spawn_error.message()});
    std::lock_guard lock(transition_);
    if (ownership_ == Ownership{OK::Starting, g}) ownership_ = {OK::Lost, 0};
    const std::uint64_t s = state_.load(std::memory_order_acquire);
    if (is_live(s)) quarantine_locked(epoch_of(s), "the retirement worker could not be started; no policy can run");
    return std::unexpected(StartRefused{StartRefused::Kind::WorkerUnavailable, 0, spawn_error});
  }
  {
    std::lock_guard lock(transition_);
    if (ownership_ == Ownership{OK::Starting, g}) ownership_ = {OK::Active, g};
  }
  TAVRIC_INFO(kTarget, "input: retirement coordinator installed");
  coordinator_ = std::move(c);
  return {};
}

std::uint8_t Authority::submit_retirement(std::uint32_t sid, std::uint32_t confirm_gen, std::uint64_t epoch,
                                          std::string why) {
  std::lock_guard slot(slot_mu_);
  if (!options_.env->installed()) return 1;
  if (!coordinator_) return 2;
  {
    std::lock_guard lock(transition_);
    if (ownership_ != Ownership{OK::Active, coordinator_->generation}) {
      TAVRIC_WARN(kTarget, "input: refusing retirement submission — this coordinator does not own policy", {"sid", sid},
                  {"confirm_gen", confirm_gen}, {"owner", ownership_.debug()});
      return 2;
    }
  }
  const RetireKey key{sid, confirm_gen, epoch};
  auto& pending = *coordinator_->pending;
  std::shared_ptr<Slot> fresh;
  {
    std::lock_guard lock(pending.mu);
    if (pending.in_flight.contains(key)) return 0;
    for (auto it = pending.ring.rbegin(); it != pending.ring.rend(); ++it) {
      if (it->first == key) return 0;
    }
    fresh = std::make_shared<Slot>();
    pending.in_flight.emplace(key, fresh);
  }
  if (coordinator_->channel->try_send({std::move(why), key})) return 0;
  {
    std::lock_guard lock(pending.mu);
    pending.in_flight.erase(key);
  }
  fresh->publish(Completion::Cancelled);
  return 2;
}

Completion Authority::run_policy(const RetireKey& key, const std::string& why, internal::Control& control) {
  for (int attempt = 1; attempt <= kRetireAttempts; ++attempt) {
    if (epoch_of(state_.load(std::memory_order_acquire)) != key.epoch) {
      TAVRIC_DEBUG(kTarget, "input: retirement superseded by recovery", {"sid", key.sid},
                   {"confirm_gen", key.confirm_gen}, {"for_epoch", key.epoch});
      return Completion::Superseded;
    }
    const auto deadline = std::chrono::steady_clock::now() + kRetireDeadline;
    switch (options_.env->retire_route_bounded(key.sid, key.confirm_gen, key.epoch, deadline)) {
      case RetireAnswer::Retired:
        if (attempt > 1) {
          TAVRIC_INFO(kTarget, "input: route retired on retry", {"sid", key.sid}, {"confirm_gen", key.confirm_gen},
                      {"why", why}, {"attempt", attempt});
        }
        return Completion::Retired;
      case RetireAnswer::Superseded: return Completion::Superseded;
      case RetireAnswer::NotAcknowledged:
        return escalate(key.epoch, describe(key, why) + ": retirement was never acknowledged");
      case RetireAnswer::StillHeld: break;
    }
    TAVRIC_WARN(kTarget, "input: retired route still holds a button; retrying", {"sid", key.sid},
                {"confirm_gen", key.confirm_gen}, {"why", why}, {"attempt", attempt});
    if (attempt == kRetireAttempts) {
      return escalate(key.epoch, describe(key, why) + ": still holding a pointer button after " +
                                     std::to_string(kRetireAttempts) + " attempts");
    }
    if (control.is_stopping()) return Completion::Cancelled;
    options_.sleep(std::chrono::milliseconds(20 * attempt));
    if (control.is_stopping()) return Completion::Cancelled;
  }
  return Completion::Cancelled;
}

void Authority::run_recovery_chain(std::uint64_t epoch, internal::Control& control) {
  if (control.is_stopping()) {
    TAVRIC_DEBUG(kTarget, "input: recovery not started — coordinator is stopping", {"for_epoch", epoch});
    return;
  }
  std::uint32_t attempts = 0;
  for (;;) {
    const std::uint64_t s = state_.load(std::memory_order_acquire);
    if (is_live(s) || epoch_of(s) != epoch) return;
    const auto r = options_.env->recover_bounded(epoch, std::chrono::steady_clock::now() + kRecoverDeadline);
    if (r.kind == Recovery::Kind::Recovered) {
      TAVRIC_INFO(kTarget, "input: quarantine lifted by owned recovery policy", {"from", epoch}, {"epoch", r.epoch},
                  {"attempts", attempts + 1});
      return;
    }
    if (r.kind == Recovery::Kind::Superseded) {
      TAVRIC_DEBUG(kTarget, "input: recovery superseded before it could publish", {"for_epoch", epoch});
      return;
    }
    if (attempts < UINT32_MAX) ++attempts;
    TAVRIC_WARN(kTarget, "input: neutralisation did not complete; retrying", {"for_epoch", epoch},
                {"attempt", attempts}, {"outcome", recovery_name(r.kind)});
    std::unique_lock lock(control.mu);
    const bool stopped =
        control.stopping || control.cv.wait_for(lock, std::chrono::milliseconds(50) * std::min(attempts, 10u),
                                                [&] { return control.stopping; });
    if (stopped) {
      TAVRIC_INFO(kTarget, "input: recovery cancelled by coordinator shutdown", {"for_epoch", epoch},
                  {"attempt", attempts});
      return;
    }
  }
}

void Authority::worker_body(internal::Coordinator& c) {
  // Whatever ends this thread fails closed unless the coordinator asked it to.
  struct WorkerExit {
    Authority& a;
    std::shared_ptr<internal::Pending> pending;
    std::shared_ptr<internal::Control> control;
    std::uint64_t generation;
    ~WorkerExit() {
      if (!control->is_stopping()) {
        TAVRIC_ERROR(kTarget, "input: the retirement worker exited on its own; failing closed");
        a.lose_ownership(generation, Ownership{OK::Lost, 0},
                         "the retirement worker exited on its own; no policy can run");
      }
      std::vector<RetireKey> keys;
      {
        std::lock_guard lock(pending->mu);
        for (const auto& [k, s] : pending->in_flight) keys.push_back(k);
      }
      for (const auto& k : keys) pending->settle(k, Completion::Cancelled);
    }
  } exit{*this, c.pending, c.control, c.generation};
  const auto channel = c.channel;
  while (auto item = channel->recv()) {
    if (c.control->is_stopping()) {
      c.pending->settle(item->key, Completion::Cancelled);
      continue;
    }
    c.pending->settle(item->key, run_policy(item->key, item->why, *c.control));
    const std::uint64_t s = state_.load(std::memory_order_acquire);
    if (!is_live(s) && epoch_of(s) == item->key.epoch) run_recovery_chain(item->key.epoch, *c.control);
    c.pending->settle(item->key, Completion::Cancelled);
  }
}

void Authority::drop_coordinator() {
  std::unique_ptr<internal::Coordinator> c;
  {
    std::lock_guard slot(slot_mu_);
    c = std::move(coordinator_);
  }
  if (!c) return;
  lose_ownership(c->generation, Ownership{OK::Stopping, c->generation}, kStoppingReason);
  {
    std::lock_guard lock(c->control->mu);
    c->control->stopping = true;
  }
  c->control->cv.notify_all();
  c->channel->close();
  (void)c->worker.join();  // a fault of the worker is swallowed
  std::lock_guard lock(transition_);
  if (ownership_ == Ownership{OK::Stopping, c->generation}) ownership_ = {OK::Lost, 0};
}

Recovery Authority::publish_recovered(std::uint64_t epoch) {
  std::lock_guard lock(transition_);
  if (ownership_.kind != OK::Active) {
    TAVRIC_WARN(kTarget, "input: refusing ordinary recovery — no coordinator can run policy",
                {"owner", ownership_.debug()});
  } else if (epoch < kLastEpoch) {
    std::uint64_t expected = epoch;
    if (state_.compare_exchange_strong(expected, kLiveBit | (epoch + 1), std::memory_order_acq_rel)) {
      if (auto why = std::exchange(reason_, std::nullopt)) {
        TAVRIC_INFO(kTarget, "input: quarantine lifted — held state settled", {"from", epoch}, {"epoch", epoch + 1},
                    {"reason", *why});
      }
      return Recovery::recovered(epoch + 1);
    }
  } else {
    TAVRIC_ERROR(kTarget, "input: epoch space exhausted — staying quarantined");
  }
  return epoch_of(state_.load(std::memory_order_acquire)) == epoch ? Recovery::incomplete() : Recovery::superseded();
}

Ownership Authority::ownership() {
  std::lock_guard lock(transition_);
  return ownership_;
}

std::optional<std::string> Authority::reason() {
  std::lock_guard lock(transition_);
  return reason_;
}

std::shared_ptr<Slot> Authority::slot_of(const RetireKey& key) {
  std::lock_guard slot(slot_mu_);
  if (!coordinator_) return nullptr;
  std::lock_guard lock(coordinator_->pending->mu);
  const auto it = coordinator_->pending->in_flight.find(key);
  return it == coordinator_->pending->in_flight.end() ? nullptr : it->second;
}

std::optional<Completion> Authority::completion_of(const RetireKey& key) {
  std::lock_guard slot(slot_mu_);
  if (!coordinator_) return std::nullopt;
  std::lock_guard lock(coordinator_->pending->mu);
  for (auto it = coordinator_->pending->ring.rbegin(); it != coordinator_->pending->ring.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

}  // namespace tavric_host::input_authority
