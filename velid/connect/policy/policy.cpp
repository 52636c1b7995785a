/*
 * Carries one call to an answer or a final error over as many attempts as the policy allows. Each
 * round of Call::run chooses a target, backs off when the last failure calls for it, asks the
 * node's breakers for a Pass, then dials and runs the step; on_failure has the error classified
 * and decides whether another round may follow. What a failure teaches goes both into the shared
 * Peer, for other calls, and into the Call's own fields, for the next round.
 */
#include "velid/connect/policy/policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace velid::connect::policy {

using namespace std::chrono_literals;
using platform::runtime::Instant;
using platform::runtime::now;

namespace {

constexpr std::string_view kTarget = "velid::rpc::client";

bool has_detail(const error::Rpc& r, std::string_view key, std::optional<std::string_view> value) {
  return std::any_of(r.details.begin(), r.details.end(),
                     [&](const error::Detail& d) { return d.first == key && (!value || d.second == *value); });
}

// 200 ms at r = 0.25 becomes 180 ms; NaN or a period too long for Duration gives the maximum.
Duration scaled(Duration d, double r) {
  const double secs = std::chrono::duration<double>(d).count() * (0.8 + 0.4 * r);
  const double max_secs = std::chrono::duration<double>(Duration::max()).count();
  if (!(secs < max_secs)) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

// A lease refused before dispatch, kept until the next back_off, which uses it to see whether the
// same holder at the same epoch was chosen again.
struct Hint {
  std::string node;
  std::string resource;
  std::uint64_t epoch = 0;
};

// How one step of the loop ends the call: none to finish with the last
// error (or the deadline error), or the error to end with.
using Stop = std::optional<Error>;
using Flow = std::expected<Pick, Stop>;
using Reply = std::expected<Bytes, Error>;

// State of a single call, used for one run. It keeps references to source, policy and step and a
// view of the service name, so all of them must outlive it.
class Call {
 public:
  Call(Source& source, const CallPolicy& policy, CallInputs in, const AttemptStep& step)
      : source_(source), policy_(policy), service_(in.service), report_(std::move(in.report)), step_(step) {
    deadline_ = in.deadline ? in.deadline : policy.deadline;
    // A session call is not repeated once it may have run, whatever the caller declared.
    idempotent_ = in.idempotent && !in.session;
    failover_ = policy.failover;
    if (in.session && failover_ == Failover::Any) failover_ = Failover::SameNode;
    cap_ = failover_ == Failover::None ? 1 : std::max<std::uint32_t>(policy.max_attempts, 1);
  }

  Task<Reply> run();

 private:
  // No value means no deadline; a spent deadline gives zero, not a negative time.
  Timeout left() const {
    if (!deadline_) return std::nullopt;
    const Duration spent = now() - start_;
    return spent >= *deadline_ ? Duration(0) : *deadline_ - spent;
  }
  bool past_deadline() const { return deadline_ && now() - start_ >= *deadline_; }
  Error finish() const { return last_error_ ? *last_error_ : deadline_error(service_); }
  void push(const peers::Peer& node, std::uint8_t kind, Instant since) {
    if (report_) report_->push(node.key(), kind, now() - since);
  }

  Flow from_choice(std::expected<Choice, Error> c) const;
  Task<Flow> target();
  Task<Flow> back_off(Pick pick);
  Timeout time_limit() const;
  void record(peers::Peer& node, bool connection);
  Task<std::optional<Reply>> attempt(const Pick& pick, peers::Pass pass);
  std::optional<Reply> on_failure(const Pick& pick, AttemptFailure failure, Instant attempt_start,
                                  Instant request_start);

  Source& source_;
  const CallPolicy& policy_;
  std::string_view service_;
  std::shared_ptr<report::CallReport> report_;
  const AttemptStep& step_;
  Timeout deadline_;
  bool idempotent_ = false;
  Failover failover_ = Failover::Any;
  std::uint32_t cap_ = 1;

  Instant start_{};
  std::uint32_t attempts_ = 0;
  std::uint32_t backoffs_ = 0;
  std::uint32_t streak_ = 0;
  std::set<std::string> tried_;
  std::optional<Pick> previous_;
  std::optional<Error> last_error_;
  std::optional<Hint> hint_;
  bool retryable_seen_ = false;
  bool not_holder_seen_ = false;
};

// A failed choice ends the call, and otherwise a pick wins. With neither, the earlier attempt's
// error is returned if the source prefers it, then the source's own error, then no_candidate.
Flow Call::from_choice(std::expected<Choice, Error> c) const {
  if (!c) return std::unexpected(Stop(std::move(c.error())));
  if (c->pick) return std::move(*c->pick);
  if (c->prefer_earlier_error && last_error_) return std::unexpected(Stop(*last_error_));
  if (c->error) return std::unexpected(Stop(std::move(*c->error)));
  return std::unexpected(Stop(selection_error("no_candidate", fmt::format("{}: no target", service_))));
}

Task<Flow> Call::target() {
  // Sticks to the earlier pick, lease included, unless that node said it does not hold the lease;
  // then a new choice is needed even in SameNode mode.
  if (failover_ == Failover::SameNode && previous_ && !not_holder_seen_) co_return *previous_;
  auto c = co_await source_.choose(left(), tried_);
  co_return from_choice(std::move(c));
}

// Back-off before this attempt, and the re-choice after repeating a refused holder.
Task<Flow> Call::back_off(Pick pick) {
  const bool same_node = previous_ && previous_->node->key() == pick.node->key();
  // Taken out at once, so a refusal affects one back-off only.
  const std::optional<Hint> hint = std::exchange(hint_, std::nullopt);
  const bool repeats = pick.lease && hint && hint->node == pick.node->key() &&
                       hint->resource == *pick.lease->resource && hint->epoch == pick.lease->epoch;
  if (!repeats) streak_ = 0;
  // A different node is tried at once unless retryable_seen_ is set; the same node gets a delay
  // first.
  if (attempts_ == 0 || !(same_node || retryable_seen_ || repeats)) co_return pick;
  Duration delay = backoff(policy_, backoffs_, source_.random());
  if (repeats) {
    // Waits grow with each repeat of the refused holder: 250 ms, 500 ms, 1 s and so on. The shift
    // stops at 16 to keep the product in range, and max_backoff still caps the floor.
    const Duration floor = Duration(250ms) * (std::uint64_t{1} << std::min<std::uint32_t>(streak_, 16));
    delay = std::min(std::max(delay, floor), policy_.max_backoff);
    streak_ += 1;
  }
  backoffs_ += 1;
  // The delay would use up the time left, so the empty Stop ends the call with its last error now
  // instead of sleeping into the deadline.
  if (deadline_ && *left() <= delay) co_return std::unexpected(Stop());
  co_await platform::runtime::sleep(delay);
  if (!repeats) co_return pick;
  // The lease in hand is the one that was refused, so after the wait the source is told again and
  // asked for a fresh choice.
  source_.not_holder(*pick.lease);
  std::expected<Choice, Error> again = std::unexpected(deadline_error(service_));
  if (deadline_) {
    auto choosing = source_.choose(left(), tried_);
    auto timed = co_await platform::runtime::timeout(*left(), std::move(choosing));
    if (!timed || past_deadline()) co_return std::unexpected(Stop());
    again = std::move(*timed);
  } else {
    again = co_await source_.choose(std::nullopt, tried_);
  }
  Flow next = from_choice(std::move(again));
  if (!next) co_return next;
  // The streak goes on only while the same node holds the same epoch.
  const bool kept = next->lease && next->node->key() == pick.node->key() && next->lease->epoch == pick.lease->epoch;
  if (!kept) streak_ = 0;
  co_return std::move(*next);
}

Timeout Call::time_limit() const {
  const Timeout l = left();
  if (!l) return policy_.attempt_timeout;
  if (!policy_.attempt_timeout) return l;
  return std::min(*l, *policy_.attempt_timeout);
}

void Call::record(peers::Peer& node, bool connection) {
  const bool tripped = node.record_failure(service_, connection, policy_.breaker_after_failures,
                                           policy_.breaker_open_for, source_.random());
  if (tripped) {
    TAVRIC_INFO(kTarget, "node ejected after repeated failures", {"node", node.key()}, {"service", service_});
  }
}

// Lowers the node's in-flight count when the attempt ends, however it ends.
class InFlight {
 public:
  explicit InFlight(peers::Peer& p) : p_(p) { p_.inflight().fetch_add(1, std::memory_order_relaxed); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { p_.inflight().fetch_sub(1, std::memory_order_relaxed); }

 private:
  peers::Peer& p_;
};

// The pass is held until the attempt ends, so a dropped call releases it with everything else.
Task<std::optional<Reply>> Call::attempt(const Pick& pick, [[maybe_unused]] peers::Pass pass) {
  peers::Peer& node = *pick.node;
  // Counted and marked as tried before dialling, so a failed dial uses up an attempt as well.
  attempts_ += 1;
  tried_.insert(node.key());
  previous_ = pick;
  const Instant attempt_start = now();
  const Timeout limit = time_limit();
  auto conn = co_await source_.connect(pick, limit);
  if (!conn) {
    push(node, report::kDialFailed, attempt_start);
    record(node, true);
    TAVRIC_DEBUG(kTarget, "dial failed", {"node", node.key()}, {"service", service_}, {"err", conn.error().display()});
    // The step never ran, so a failed dial may be followed by another attempt even when the call
    // is not idempotent.
    last_error_ = std::move(conn.error());
    co_return std::nullopt;
  }
  // Starts after the dial, so a node being dialled does not look busier to cost.
  InFlight in_flight(node);
  const Instant request_start = now();
  auto result = co_await step_(**conn, limit, left(), pick.lease, attempts_);
  if (result) {
    node.record_latency(now() - request_start);
    node.record_answer(service_);
    push(node, report::kAnswered, attempt_start);
    co_return Reply(std::move(*result));
  }
  co_return on_failure(pick, std::move(result.error()), attempt_start, request_start);
}

// Records the failure against the node and returns the reply that ends the call, or nothing when
// run may go on with last_error_ kept. A request that was refused unrun is retried without regard
// to idempotence; one that may have run needs it.
std::optional<Reply> Call::on_failure(const Pick& pick, AttemptFailure failure, Instant attempt_start,
                                      Instant request_start) {
  peers::Peer& node = *pick.node;
  Outcome o = classify(failure.error, failure.sent);
  // The NotHolder case below dereferences pick.lease, so without a lease it is recast: final if
  // the request was dispatched, else a plain refusal.
  if (o.kind == Outcome::Kind::NotHolder && !pick.lease)
    o = o.dispatched ? Outcome::final_() : Outcome::refused(false, false);
  TAVRIC_DEBUG(kTarget, "attempt failed", {"node", node.key()}, {"service", service_}, {"attempt", attempts_},
               {"outcome", o.debug()}, {"err", failure.error.display()});
  push(node, o.report_kind(), attempt_start);
  bool retry = false;
  switch (o.kind) {
    case Outcome::Kind::Refused:
      // No breaker counts a draining refusal. In SameNode mode there is no retry, as it would meet
      // the same draining node.
      if (o.draining) {
        node.mark_draining();
        retry = failover_ != Failover::SameNode;
      } else {
        record(node, o.connection);
        retry = true;
      }
      break;
    case Outcome::Kind::DrainCut:
      node.mark_draining();
      retry = failover_ != Failover::SameNode && idempotent_;
      break;
    case Outcome::Kind::Ambiguous:
      // Time spent without a clear answer still counts as latency, which raises the cost of a slow
      // node.
      if (!o.connection) node.record_latency(now() - request_start);
      record(node, o.connection);
      retry = idempotent_;
      break;
    case Outcome::Kind::Retryable:
      if (o.counts) {
        record(node, false);
      } else {
        node.record_answer(service_);
      }
      retry = idempotent_;
      // Makes the next back_off wait even if another node is picked.
      retryable_seen_ = idempotent_;
      break;
    case Outcome::Kind::NotHolder:
      source_.not_holder(*pick.lease);
      not_holder_seen_ = true;
      if (o.dispatched) {
        node.record_answer(service_);
        retry = idempotent_;
      } else {
        // Set only for an undispatched refusal; back_off compares it with the next pick.
        hint_ = Hint{node.key(), *pick.lease->resource, pick.lease->epoch};
        retry = true;
      }
      break;
    case Outcome::Kind::Final:
      if (failure.sent) node.record_answer(service_);
      break;
  }
  if (!retry) return Reply(std::unexpected(std::move(failure.error)));
  last_error_ = std::move(failure.error);
  return std::nullopt;
}

Task<Reply> Call::run() {
  if (report_) report_->clear();
  start_ = now();
  for (;;) {
    // Leaving the loop returns the last error, or the deadline error when no attempt has failed
    // yet.
    if (attempts_ >= cap_ || past_deadline()) break;
    Flow chosen = co_await target();
    if (!chosen) {
      if (chosen.error()) co_return std::unexpected(std::move(*chosen.error()));
      break;
    }
    Flow ready = std::move(chosen);
    if (attempts_ > 0 || hint_) {  // the first attempt never backs off
      ready = co_await back_off(std::move(*ready));
      if (!ready) {
        if (ready.error()) co_return std::unexpected(std::move(*ready.error()));
        break;
      }
    }
    // Cleared only now, because target and back_off above read what the previous attempt left.
    retryable_seen_ = false;
    not_holder_seen_ = false;
    std::optional<peers::Pass> pass = ready->node->admit(service_, now());
    if (!pass) {
      // A refused admission uses no attempt, so tried_ bounds the loop: a new node is added and
      // another chosen, but if it was already there the call ends.
      if (failover_ == Failover::Any && tried_.insert(ready->node->key()).second) continue;
      co_return std::unexpected(last_error_ ? *last_error_ : ejected(service_, *ready->node));
    }
    auto done = co_await attempt(*ready, std::move(*pass));
    if (done) co_return std::move(*done);
  }
  co_return std::unexpected(finish());
}

}  // namespace

std::string Outcome::debug() const {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  switch (kind) {
    case Kind::Refused:
      return fmt::format("Refused {{ connection: {}, draining: {} }}", flag(connection), flag(draining));
    case Kind::DrainCut: return "DrainCut";
    case Kind::Ambiguous: return fmt::format("Ambiguous {{ connection: {} }}", flag(connection));
    case Kind::Retryable: return fmt::format("Retryable {{ counts: {} }}", flag(counts));
    case Kind::NotHolder: return fmt::format("NotHolder {{ dispatched: {} }}", flag(dispatched));
    case Kind::Final: return "Final";
  }
  return "Final";
}

std::uint8_t Outcome::report_kind() const {
  switch (kind) {
    case Kind::Refused: return draining ? report::kDraining : report::kRefused;
    case Kind::DrainCut: return report::kDraining;
    case Kind::Ambiguous: return report::kAmbiguous;
    case Kind::NotHolder: return dispatched ? report::kFailed : report::kRefused;
    case Kind::Retryable:
    case Kind::Final: return report::kFailed;
  }
  return report::kFailed;
}

std::vector<error::Detail> LeaseTag::metadata() const {
  return {{"velid.lease.resource", resource ? *resource : std::string()}, {"velid.lease.epoch", std::to_string(epoch)}};
}

// The order of the tests matters. Holder and draining details come before the general undispatched
// case, which would hide them. An undispatched error is then no connection fault, while an unsent
// code 14 blames the whole node; after sending, the same code is retryable and counts against the
// service, and code 10 is retryable without counting.
Outcome classify(const Error& e, bool sent) {
  const auto* r = e.get<error::Rpc>();
  const std::optional<int> code = r ? std::optional<int>(static_cast<int>(*e.rpc_code())) : std::nullopt;
  const bool not_dispatched = e.is_not_dispatched();
  if (code == 9 && has_detail(*r, "velid.lease.not_holder", "true")) return Outcome::not_holder(!not_dispatched);
  if (code == 14 && has_detail(*r, "velid.draining", std::nullopt)) {
    return not_dispatched ? Outcome::refused(false, true) : Outcome::drain_cut();
  }
  if (not_dispatched) return Outcome::refused(false, false);
  if (code == 14) return sent ? Outcome::retryable(true) : Outcome::refused(true, false);
  if (code == 8 && sent) return Outcome::retryable(true);
  if (code == 10 && sent) return Outcome::retryable(false);
  if (e.get<error::Connection>() || e.get<error::Transport>()) {
    return sent ? Outcome::ambiguous(true) : Outcome::refused(true, false);
  }
  if (code == 1 && has_detail(*r, "velid.server_closed", "true")) return Outcome::ambiguous(true);
  if (code == 4) return Outcome::ambiguous(false);
  return Outcome::final_();
}

// A base of 100 ms after three earlier back-offs gives 800 ms, which max_backoff may cut. Jitter
// comes last, so the result can exceed max_backoff by up to a fifth.
Duration backoff(const CallPolicy& policy, std::uint32_t taken, double r) {
  const unsigned shift = std::min<std::uint32_t>(taken, 31);
  Duration d = Duration::max();
  // Checked before multiplying, so a large base becomes the maximum instead of overflowing.
  if (policy.backoff.count() <= (Duration::max().count() >> shift)) d = policy.backoff * (std::int64_t{1} << shift);
  d = std::min(d, policy.max_backoff);
  return scaled(d, r);
}

Error ejected(std::string_view service, const peers::Peer& node) {
  return Error::rpc(14,
                    fmt::format("{}: node {} is ejected after repeated failures", service, node.key().substr(0, 10)),
                    {{"velid.selection", "ejected"}});
}

Error selection_error(std::string_view value, std::string message) {
  return Error::rpc(14, std::move(message), {{"velid.selection", std::string(value)}});
}

Error deadline_error(std::string_view service) {
  return Error::rpc(4, fmt::format("{}: the call deadline passed before a node answered", service));
}

// The state must not be 0, which maps to itself; 1 gives 1082269761.
std::uint64_t xorshift(std::uint64_t s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

Task<std::expected<Bytes, Error>> run(Source& source, const CallPolicy& policy, CallInputs inputs,
                                      const AttemptStep& step) {
  Call call(source, policy, std::move(inputs), step);
  co_return co_await call.run();
}

}  // namespace velid::connect::policy
