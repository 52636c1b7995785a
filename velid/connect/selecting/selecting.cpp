/*
 * Finds, for one call, the peer to send it to, and dials that peer. A plain selector runs passes
 * that gather candidates, judge them and pick one, sleeping in between while nodes are unread; a
 * holder selector looks up the lease holder and vets that single node. Either path ends in a
 * Choice with a pick or an error, while failures that stop the search outright come back as
 * unexpected. A refusal given to not_holder sets an atomic flag that the next holder lookup uses
 * up. The channel state at the end builds one such source per call.
 */
#include "velid/connect/selecting/selecting.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace velid::connect::selecting {

namespace rt = platform::runtime;
using platform::runtime::Instant;
using selection::Gathered;
using selection::Judged;
using selection::PeerList;
using selection::PeerRef;

namespace {

constexpr std::string_view kTarget = "velid::rpc::client";

// Clamped at zero because a pass may overrun: 3 s of budget after 3.2 s leaves 0, not a negative
// time.
Duration left_of(Instant start, Duration budget) { return std::max(Duration::zero(), budget - (rt::now() - start)); }

// Compares against max / n before multiplying, since the product itself could overflow. Were the
// maximum 10 ticks and n 3, the limit would be 3: d = 3 gives 9, d = 4 gives the maximum. Zero
// returns d and keeps the division valid.
Duration saturating_times(Duration d, std::uint32_t n) {
  if (n == 0) return d;
  if (d.count() > Duration::max().count() / static_cast<Duration::rep>(n)) return Duration::max();
  return d * n;
}

// The call owns the channel and everything it is given until it ends.
Task<std::expected<rpc::client::Bytes, Error>> call_on(channel::Channel ch, rpc::client::StreamHeader header,
                                                       rpc::client::Bytes request, CallOptions options,
                                                       std::uint8_t mark) {
  co_return co_await ch.unary_marked(header, std::move(request), options, mark);
}

Choice none(Error e, bool prefer_earlier) {
  Choice c;
  c.error = std::move(e);
  c.prefer_earlier_error = prefer_earlier;
  return c;
}

}  // namespace

// Exactly one of the two is set: choose_holder dereferences the reason whenever there is no
// choice.
struct Selecting::HolderCheck {
  std::optional<std::string> reason;  // wait and look again
  std::optional<Choice> choice;       // the answer
};

// Lists the candidates and, if the registry had not loaded, waits up to registry_wait and lists
// them again. When the wait fails, the first listing is returned with not_loaded still set, which
// lets pass tell "not loaded" from "nobody there".
Task<std::expected<Gathered, Error>> Selecting::gather(Duration registry_wait) {
  const std::vector<std::string> registered;
  auto g = co_await selection_->candidates(service_, target_, registered);
  if (!g) co_return g;
  if (g->not_loaded && selection_->registry()) {
    if (co_await selection_->registry()->wait_loaded(registry_wait)) {
      g = co_await selection_->candidates(service_, target_, registered);
    }
  }
  co_return g;
}

Task<std::expected<PassResult, Error>> Selecting::pass(Timeout left, const std::set<std::string>& tried) {
  const Duration attempt = target_->policy.attempt_timeout.value_or(selection::kDefaultAttempt);
  // Registry wait and probe are each cut to the call's time left: a 2 s attempt with 0.5 s left
  // waits 0.5 s.
  const Duration bounded = left ? std::min(attempt, *left) : attempt;
  auto gathered = co_await gather(bounded);
  if (!gathered) co_return std::unexpected(std::move(gathered).error());
  if (gathered->candidates.empty()) {
    if (gathered->not_loaded) co_return PassResult{PassResult::NotLoaded{}};
    co_return PassResult{PassResult::NoCandidate{0, 0}};
  }
  PeerList candidates = selection_->subset(std::move(gathered->candidates), selector_);
  const std::vector<std::string> registered;
  Judged j = selection_->judge(service_, selector_, target_->trust_published, candidates, tried, registered);
  // Probing costs time, so it is awaited only when no peer is ready. The second judgement is
  // needed because the first one predates what the probe read.
  if (j.ready.empty() && !j.unread.empty()) {
    co_await selection_->probe(j.unread, bounded);
    j = selection_->judge(service_, selector_, target_->trust_published, candidates, tried, registered);
  }
  const auto unread = selection_->still_unread(service_, selector_, j.unread, j.unreachable);
  // Falls back in order: ready peers, then degraded ones, then unreachable ones the selector does
  // not exclude. An unreachable peer is thus still tried when it is all there is.
  PeerList list = !j.ready.empty() ? j.ready : j.degraded;
  if (list.empty()) {
    for (const PeerRef& p : j.unreachable) {
      if (!selector_.explain(p->candidate(service_), target_->trust_published)) list.push_back(p);
    }
  }
  if (list.empty()) {
    if (unread) co_return PassResult{PassResult::Wait{unread->wait, unread->count, candidates.size()}};
    co_return PassResult{PassResult::NoCandidate{candidates.size(), 0}};
  }
  PeerRef chosen = selection_->pick(service_, *target_, list);
  // Not awaited: the pick is returned without waiting for the nodes that are still unread.
  if (!j.unread.empty()) selection_->probe_behind(j.unread, attempt);
  if (target_->warm_connections != 0) selection_->warm(service_, target_, chosen, list, j.unread);
  co_return PassResult{std::move(chosen)};
}

Task<std::expected<Choice, Error>> Selecting::choose(Timeout left, const std::set<std::string>& tried) {
  if (auto resource = selector_.holder_resource()) co_return co_await choose_holder(std::move(*resource), left);
  const Duration attempt = target_->policy.attempt_timeout.value_or(selection::kDefaultAttempt);
  // Without a call deadline the budget is one attempt time-out per allowed attempt, so 2 s and 3
  // attempts give 6 s; max_attempts of 0 counts as 1.
  const Duration budget =
      left ? *left : saturating_times(attempt, std::max<std::uint32_t>(1, target_->policy.max_attempts));
  const Instant start = rt::now();
  for (;;) {
    const Timeout pass_left = left ? Timeout(left_of(start, *left)) : std::nullopt;
    auto result = co_await pass(pass_left, tried);
    if (!result) co_return std::unexpected(std::move(result).error());
    if (auto* chosen = std::get_if<PeerRef>(&result->value)) {
      Choice c;
      c.pick = policy::Pick{std::move(*chosen), std::nullopt};
      co_return c;
    }
    if (const auto* w = std::get_if<PassResult::Wait>(&result->value)) {
      // Sleeps only if the wait ends inside the budget. A 500 ms wait with 400 ms left falls
      // through and reports the error now, as no later pass could run in time.
      if (w->wait < left_of(start, budget)) {
        co_await rt::sleep(w->wait);
        continue;
      }
    }
    // Only a finished search that found nobody sets the flag; an unloaded registry or unread nodes
    // leave it false.
    const bool no_candidate = std::holds_alternative<PassResult::NoCandidate>(result->value);
    co_return none(selection_->no_candidate(service_, selector_, *result), no_candidate);
  }
}

// Vets the node the authority named. Conditions that may pass, such as ejection or draining,
// return a reason and are looked at again; an exclusion by the selector returns a choice and ends
// the search.
Task<std::expected<Selecting::HolderCheck, Error>> Selecting::check_holder(const std::string& resource,
                                                                           const std::string& holder,
                                                                           std::uint64_t epoch) {
  const std::string short_id = holder.substr(0, 8);
  const Duration attempt = target_->policy.attempt_timeout.value_or(selection::kDefaultAttempt);
  auto gathered = co_await gather(attempt);
  if (!gathered) co_return std::unexpected(std::move(gathered).error());
  PeerRef node;
  for (const PeerRef& p : gathered->candidates) {
    if (p->key() == holder) node = p;
  }
  if (!node) co_return HolderCheck{fmt::format("holder {}… is not a candidate", short_id), std::nullopt};
  if (node->known_not_to_serve(service_)) {
    co_return HolderCheck{fmt::format("holder {}… does not serve {}", short_id, service_), std::nullopt};
  }
  if (node->is_ejected(service_, rt::now())) {
    co_return HolderCheck{fmt::format("holder {}… is ejected after failures", short_id), std::nullopt};
  }
  // A lease for the service is enough unless the selector has terms that need the node's own
  // record; only then, or with no lease, is an undescribed holder probed.
  if (!node->is_described() && (channel::needs_record(selector_.terms()) || !node->has_lease(service_))) {
    const PeerList alone{node};
    co_await selection_->probe(alone, attempt);
    if (!node->is_described()) co_return HolderCheck{fmt::format("holder {}… is unreachable", short_id), std::nullopt};
  }
  if (auto conn = node->open_connection()) selection_->refresh_record(node, *conn);
  select::Candidate view = node->candidate(service_);
  // The authority's answer is what proves the holding, so it is written into the view before
  // matching. With "holder=job-1, node.tag=gpu" the first term then holds and the tag decides.
  view.holds = {resource};
  if (selector_.explain(view, target_->trust_published)) {
    co_return HolderCheck{
        std::nullopt,
        none(policy::selection_error("no_candidate", fmt::format("{}: holder {}… excluded by selector \"{}\"", service_,
                                                                 short_id, selector_.to_string())),
             false)};
  }
  const std::string status = view.status.value_or(std::string());
  if (status == "starting" || status == "draining") {
    co_return HolderCheck{fmt::format("holder {}… is {}", short_id, status), std::nullopt};
  }
  Choice c;
  c.pick = policy::Pick{node, policy::LeaseTag{std::make_shared<const std::string>(resource), epoch}};
  co_return HolderCheck{std::nullopt, std::move(c)};
}

Task<std::expected<Choice, Error>> Selecting::choose_holder(std::string resource, Timeout left) {
  if (!target_->holder_via) {
    co_return std::unexpected(
        Error(error::InvalidArgument{fmt::format("{}: a holder= selector needs holder_via on its target", service_)}));
  }
  auto authority = selection_->holders().authority(*target_->holder_via, selection_->node_id(), client_);
  if (!authority) co_return std::unexpected(std::move(authority).error());
  const std::string key = target_->holder_via->as_string();
  const Instant start = rt::now();
  const Duration budget = left ? *left : target_->policy.attempt_timeout.value_or(selection::kDefaultAttempt);
  std::string reason = "no holder yet";
  Duration pause = kHolderFirstPause;
  for (;;) {
    // Reads and clears the flag in one step, so one refusal forces one fresh lookup and later
    // passes may use the cache again.
    const bool refresh = holder_stale_.exchange(false, std::memory_order_acq_rel);
    const Duration lookup_left = left_of(start, budget);
    // Two layers of result: the outer one is empty on time-out, the inner one carries the lookup's
    // own error. On a time-out no branch below runs and the previous reason stands.
    auto found =
        co_await rt::timeout(lookup_left, selection_->holders().cache().resolve(key, *authority, resource, refresh));
    if (found && !*found) {
      TAVRIC_DEBUG(kTarget, "holder lookup failed", {"service", service_}, {"resource", resource},
                   {"err", found->error().display()});
      reason = "holder lookup failed: " + found->error().display();
    } else if (found && !(*found)->holder) {
      reason = "no holder yet";
    } else if (found) {
      auto checked = co_await check_holder(resource, *(*found)->holder, (*found)->epoch);
      if (!checked) co_return std::unexpected(std::move(checked).error());
      if (checked->choice) co_return std::move(*checked->choice);
      reason = std::move(*checked->reason);
    }
    // Checked after the pass, not before, so the sleep that is cut to the time left is followed by
    // one last pass at the deadline. A 2.3 s budget looks at 0, 0.5, 1.5 and 2.3 s.
    const Duration wait_left = left_of(start, budget);
    if (wait_left == Duration::zero()) {
      co_return none(policy::selection_error(
                         "pending", fmt::format("candidates pending for {}: {}: {}", service_, resource, reason)),
                     false);
    }
    co_await rt::sleep(std::min(wait_left, pause));
    pause = std::min(pause * 2, kHolderMaxPause);
  }
}

// Vacates the cached answer at the refused epoch, then raises the flag, which makes the next
// lookup ask for a refresh even when there was nothing to vacate.
void Selecting::not_holder(const policy::LeaseTag& lease) {
  if (target_->holder_via && lease.resource) {
    selection_->holders().cache().vacate({target_->holder_via->as_string(), *lease.resource}, lease.epoch);
  }
  holder_stale_.store(true, std::memory_order_release);
}

Task<std::expected<std::shared_ptr<const rpc::client::RpcConnection>, Error>> Selecting::connect(
    const policy::Pick& pick, Timeout limit) {
  const Duration d = limit.value_or(target_->policy.attempt_timeout.value_or(selection::kDefaultAttempt));
  auto conn = co_await selection_->dial(pick.node, d);
  if (!conn) co_return std::unexpected(std::move(conn).error());
  co_return std::make_shared<const rpc::client::RpcConnection>(std::move(*conn));
}

// The object has to be owned by a shared_ptr: channel() and client_call() get their pointers from
// it, and shared_from_this throws without an owner.
std::shared_ptr<SelectingChannel> SelectingChannel::create(std::shared_ptr<selection::Selection> selection) {
  return std::make_shared<SelectingChannel>(Private{}, std::move(selection));
}

holder::ClientCall SelectingChannel::client_call() {
  // Held weakly, because this channel owns the selection and a strong pointer kept there would be
  // a cycle. Once the channel is gone the function returns nullopt; a call it did hand out keeps
  // the channel alive.
  std::weak_ptr<SelectingChannel> weak = weak_from_this();
  return [weak]() -> std::optional<rpc::lease::UnaryCall> {
    std::shared_ptr<SelectingChannel> state = weak.lock();
    if (!state) return std::nullopt;
    return rpc::lease::UnaryCall([state](const rpc::client::StreamHeader& header, rpc::client::Bytes request,
                                         const rpc::client::CallOptions& options, std::uint8_t mark) {
      CallOptions o;
      // Copies only the base part; what the channel's options add keeps its defaults.
      static_cast<rpc::client::CallOptions&>(o) = options;
      return call_on(state->channel(), header, std::move(request), std::move(o), mark);
    });
  };
}

std::unique_ptr<channel::SelectingSource> SelectingChannel::source(std::string_view service,
                                                                   const CallOptions& options) {
  std::shared_ptr<const ResolvedTarget> target = selection_->target(service);
  std::vector<select::Term> terms = target->selector.terms();
  // The call's terms are added to a copy of the target's, so a call cannot drop a term its target
  // sets and the shared target stays unchanged.
  if (options.selector) terms.insert(terms.end(), options.selector->terms().begin(), options.selector->terms().end());
  return std::make_unique<Selecting>(select::Selector(std::move(terms)), selection_, std::string(service),
                                     std::move(target), client_call());
}

}  // namespace velid::connect::selecting
