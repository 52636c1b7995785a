/*
 * Publishes the exposed names and keeps them published. `start` awaits one `run_pass` and then
 * spawns a loop that runs another after a change of the set or, after a failure, when the back-off
 * ends. A pass puts the names into the identity, then has `Leases::sync` bring the registry in
 * line through the sink. Passes and `withdraw` share one mutex and hold it across their awaits, so
 * they cannot interleave; once `withdraw` has taken the leases out, no pass can publish again.
 */
#include "velid/expose/advertise.h"

#include <algorithm>

#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "velid/rpc/surface.h"

namespace velid::expose::advertise {

namespace rt = platform::runtime;

namespace {

constexpr std::string_view kServerTarget = "velid::rpc::server";

rpc::leases::LeaseSpec spec_of(const std::string& name, const std::string& alpn) {
  return rpc::leases::LeaseSpec{pseudo_service(name), std::string(kContractId), alpn, {}, 0};
}

// Both sets must iterate in ascending order for `set_difference`; {a, b} minus {b} gives {a}.
Names minus(const Names& a, const Names& b) {
  Names out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

rt::Task<void> advertise_loop(ExposeAdvertiser::SharedState state, rt::watch::Receiver<Names> exposed, bool ok) {
  std::chrono::nanoseconds backoff = kFirstRetry;
  for (;;) {
    auto changed = exposed.changed();
    auto waiting = rt::sleep(backoff);
    // The timer takes part only after a failed pass; after a success the loop waits for a change
    // alone.
    auto first = co_await rt::select_random(std::move(changed), rt::when(!ok, std::move(waiting)));
    if (first.index() == 0) {
      if (!std::get<0>(first)) co_return;  // the exposed set's sender is gone
    } else {
      // Doubled after the wait has run out, so the waits are 1, 2, 4, 8 and then 15 s, since 16 is
      // capped. A wake-up by a change leaves the value alone.
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxRetry);
    }
    auto passing = run_pass(state, exposed);
    ok = co_await std::move(passing);
    if (ok) backoff = kFirstRetry;
  }
}

}  // namespace

std::string pseudo_service(const std::string& name) { return "http:" + name; }

Keys keys(const Names& names) {
  Keys out;
  out.reserve(names.size());
  for (const auto& n : names) out.emplace_back(pseudo_service(n), std::string(kContractId));
  return out;
}

rt::Task<Result<void>> PublisherSink::open() {
  auto opening = rpc::surface::publication_registry(*node_, reference_);
  auto doc = co_await std::move(opening);
  if (!doc) co_return std::unexpected(doc.error());
  // Set only on success, so after a failure `is_open` stays false and the next sync with fresh
  // names tries again.
  doc_.emplace(std::move(*doc));
  co_return Result<void>{};
}

rt::Task<Result<void>> PublisherSink::add(std::vector<rpc::leases::LeaseSpec> specs) {
  auto adding = publisher_->add_specs(node_, *doc_, std::move(specs), {});
  co_return co_await std::move(adding);
}

rt::Task<Result<void>> PublisherSink::withdraw(Keys keys) {
  auto withdrawing = publisher_->withdraw_keys(*doc_, std::move(keys));
  co_return co_await std::move(withdrawing);
}

rt::Task<bool> Leases::sync(Names wanted) {
  const Names stale = minus(current, wanted);
  const Names fresh = minus(wanted, current);
  if (!stale.empty()) {
    for (const auto& n : stale) current.erase(n);
    if (sink->is_open()) {
      auto withdrawing = sink->withdraw(keys(stale));
      if (auto w = co_await std::move(withdrawing); !w)
        TAVRIC_WARN(kServerTarget, "http lease not withdrawn; it expires", {"error", w.error().display()});
    }
  }
  // A failed withdrawal does not reach the result, so it causes no retry; with no fresh names the
  // document need not be opened.
  if (fresh.empty()) co_return true;
  if (!sink->is_open()) {
    auto opening = sink->open();
    if (auto o = co_await std::move(opening); !o) {
      TAVRIC_WARN(kServerTarget, "http leases not published: no registry doc", {"error", o.error().display()});
      co_return false;
    }
  }
  std::vector<rpc::leases::LeaseSpec> specs;
  for (const auto& n : fresh) specs.push_back(spec_of(n, alpn));
  auto adding = sink->add(std::move(specs));
  if (auto a = co_await std::move(adding); !a) {
    TAVRIC_WARN(kServerTarget, "http leases not published; trying again", {"error", a.error().display()});
    // The failed add may have written part of the specs, so all fresh names are taken back. They
    // are not in `current`, so the next sync finds them fresh again.
    auto undoing = sink->withdraw(keys(fresh));
    (void)co_await std::move(undoing);
    co_return false;
  }
  current.insert(fresh.begin(), fresh.end());
  co_return true;
}

rt::Task<bool> run_pass(const ExposeAdvertiser::SharedState& state, rt::watch::Receiver<Names>& exposed) {
  // Marks this value as seen, so a change that comes during the pass still wakes the loop
  // afterwards.
  Names names = *exposed.borrow_and_update();
  auto locking = state->lock();
  auto guard = co_await std::move(locking);
  if (guard->identity) {
    std::vector<std::string> pseudo;
    for (const auto& n : names) pseudo.push_back(pseudo_service(n));
    guard->identity->set_pseudo_services(std::move(pseudo));
  }
  // True, not false: with no leases to write there is nothing to retry.
  if (!guard->leases) co_return true;
  auto syncing = guard->leases->sync(std::move(names));
  co_return co_await std::move(syncing);
}

rt::Task<std::unique_ptr<ExposeAdvertiser>> ExposeAdvertiser::start(SharedState state,
                                                                    rt::watch::Receiver<Names> exposed) {
  auto passing = run_pass(state, exposed);
  const bool ok = co_await std::move(passing);
  auto task = rt::spawn(advertise_loop(state, std::move(exposed), ok));
  co_return std::unique_ptr<ExposeAdvertiser>(new ExposeAdvertiser(std::move(state), task.abort_handle()));
}

rt::Task<std::optional<docs::Doc>> ExposeAdvertiser::withdraw() {
  // Aborted before locking, so that the loop is already told to stop while this waits for a lock
  // that a pass may hold.
  task_.abort();
  auto locking = state_->lock();
  auto guard = co_await std::move(locking);
  std::optional<Leases> leases = std::exchange(guard->leases, std::nullopt);
  if (!leases) co_return std::nullopt;
  if (!leases->current.empty() && leases->sink->is_open()) {
    auto withdrawing = leases->sink->withdraw(keys(leases->current));
    if (auto w = co_await std::move(withdrawing); !w)
      TAVRIC_WARN(kServerTarget, "http leases not all withdrawn; they expire", {"error", w.error().display()});
  }
  co_return leases->sink->registry();
}

}  // namespace velid::expose::advertise
