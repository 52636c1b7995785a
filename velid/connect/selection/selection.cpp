/*
 * Decides which node should take a call to a service, and dials it. A target resolved from the
 * live configuration names the sources from which candidates are gathered; these are cut to a
 * subset, judged on health and selector, and one is picked by locality, cost and load. What is
 * learned about a node (address, leases, admission, connection, record, failures) lives in one
 * shared Peer per node id, so dials, probes and warming report through it instead of handing
 * results around. Background tasks hold a shared pointer to the Selection, which must therefore be
 * made through create().
 */
#include "velid/connect/selection/selection.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "platform/log/log.h"
#include "platform/runtime/time.h"
#include "velid/connect/channel/channel.h"
#include "velid/connect/policy/policy.h"
#include "velid/ticket/ticket.h"

namespace velid::connect::selection {

namespace rt = platform::runtime;
using config::connect::CandidateSource;
using config::connect::RankBy;

namespace {

// The log target of the messages below; it has nothing to do with the service targets.
constexpr std::string_view kTarget = "velid::rpc::client";

// Folds ASCII letters only, so the result does not depend on the locale. Node ids are compared and
// stored as map keys in this form.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts either case, since ids are folded later. It keeps a lease with a malformed id from
// creating a Peer.
bool hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The result is a view into `s` and must not outlive its text.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

template <typename T>
bool has(const std::vector<T>& list, T v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A claim that is absent and one with an empty value list both give nullopt, so callers treat them
// alike.
std::optional<std::string> first_claim(const peers::Admitted& a, const std::string& key) {
  auto it = a.claims.find(key);
  if (it == a.claims.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// The hold-off follows a refused admission and ends at `refused_until` itself: a check at exactly
// that instant already returns false.
bool in_hold_off(Peer& p, Instant t) {
  auto l = p.lock();
  return l.state.refused_until && t < *l.state.refused_until;
}

}  // namespace

std::uint64_t random_seed() {
  std::uint64_t s = 0;
  if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
    // The clock stands in when the system gives no, or too few, random bytes.
    s = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
  // Xorshift maps zero to zero for ever, so the lowest bit is forced on.
  return s | 1U;
}

// True when the selector demands one particular node by id, holder or name. Only equality counts;
// other operators on the same keys may still match many nodes.
bool pins_node(const select::Selector& selector) {
  return std::any_of(selector.terms().begin(), selector.terms().end(), [](const select::Term& t) {
    return t.op == select::Op::Equals && (t.key.kind == select::KeyKind::Id || t.key.kind == select::KeyKind::Holder ||
                                          t.key.kind == select::KeyKind::NodeName);
  });
}

// A non-zero seed makes the sequence of picks repeatable; zero asks for a random one.
Selection::Selection(Private, SelectionOptions options)
    : o_(std::move(options)), holders_(o_.holder_capacity), rng_(o_.seed != 0 ? o_.seed : random_seed()) {}

std::shared_ptr<Selection> Selection::create(SelectionOptions options) {
  return std::make_shared<Selection>(Private{}, std::move(options));
}

// Steps the shared generator without a lock. Load and store are separate, so two threads may now
// and then draw the same number, which costs a little variety and nothing else.
double Selection::random() {
  const std::uint64_t s = policy::xorshift(rng_.load(std::memory_order_relaxed));
  rng_.store(s, std::memory_order_relaxed);
  return policy::unit(s);
}

std::shared_ptr<const ResolvedTarget> Selection::target(std::string_view service) {
  const std::shared_ptr<const config::connect::ConnectConfig> section = o_.live->current();
  const std::lock_guard lock(targets_mu_);
  // The cache belongs to one configuration object and is emptied as soon as a reload puts another
  // in its place. Keeping the shared pointer also keeps the old object alive, so a new one cannot
  // turn up at the same address and pass for it.
  if (targets_from_ != section) {
    targets_.clear();
    targets_from_ = section;
  }
  if (auto it = targets_.find(service); it != targets_.end()) return it->second;
  auto resolved = std::make_shared<const ResolvedTarget>(section->resolve(service, o_.endpoint_addr));
  targets_.emplace(std::string(service), resolved);
  return resolved;
}

// The key is the ticket text exactly as configured, before trimming. A copy is returned so that
// nothing points into the map once the lock is gone.
std::optional<id::NodeAddr> Selection::parsed_ticket(const std::string& text) {
  const std::lock_guard lock(tickets_mu_);
  auto it = tickets_.find(text);
  if (it == tickets_.end()) return std::nullopt;
  return it->second;
}

// Creates the Peer on first sight. Spellings that differ only in case reach the same Peer, which
// keeps the id as it was first spelled.
PeerRef Selection::peer(std::string_view id) {
  std::string key = lowered(id);
  const std::lock_guard lock(peers_mu_);
  auto& slot = peers_[key];
  if (!slot) slot = Peer::create(std::string(id));
  return slot;
}

// A snapshot, so that callers can lock the peers one by one without holding up lookups in the map.
PeerList Selection::known_peers() {
  const std::lock_guard lock(peers_mu_);
  PeerList out;
  out.reserve(peers_.size());
  for (const auto& [key, p] : peers_) out.push_back(p);
  return out;
}

// Sources are read in the order registered, static, registry, and a node found twice keeps its
// first place. One unreadable ticket or a failed registry read fails the whole gathering instead
// of returning a partial list.
Task<std::expected<Gathered, Error>> Selection::candidates(std::string service,
                                                           std::shared_ptr<const ResolvedTarget> target,
                                                           std::vector<std::string> registered) {
  Gathered g;
  std::set<std::string> seen;
  auto add = [&g, &seen](const PeerRef& p) {
    if (seen.insert(p->key()).second) g.candidates.push_back(p);
  };
  const std::string self = lowered(o_.node_id);
  if (has(target->sources, CandidateSource::Registered)) {
    for (const auto& id : registered) add(peer(id));
  }
  if (has(target->sources, CandidateSource::Static)) {
    for (const auto& text : target->endpoint_addrs) {
      std::optional<id::NodeAddr> known = parsed_ticket(text);
      if (!known) {
        // Parsing happens outside the lock. Two callers may parse the same text at once, and the
        // later insert then just overwrites an equal entry.
        auto t = ticket::Ticket::from_base58(trimmed(text));
        if (!t) co_return std::unexpected(std::move(t).error());
        known = t->to_node_addr();
        const std::lock_guard lock(tickets_mu_);
        tickets_.insert_or_assign(text, *known);
      }
      const id::NodeAddr& addr = *known;
      if (lowered(addr.node_id) == self) continue;
      PeerRef p = peer(addr.node_id);
      // A configured address replaces whatever the peer had, whereas a lease further down only
      // fills a gap.
      p->lock().state.addr = addr.to_core();
      add(p);
    }
  }
  if (has(target->sources, CandidateSource::Registry) && o_.registry) {
    auto leases = co_await o_.registry->read(service);
    if (!leases) co_return std::unexpected(std::move(leases).error());
    std::set<std::string> leased;
    for (const auto& l : *leases) leased.insert(lowered(l.endpoint_id));
    // A node whose lease for this service has gone from the registry must lose its copy too, or
    // judge() would go on trusting an old status. This covers all known peers, not just this
    // target's candidates.
    for (const PeerRef& p : known_peers()) {
      if (!leased.contains(p->key())) p->lock().state.leases.erase(service);
    }
    for (const auto& l : *leases) {
      if (!hex64(l.endpoint_id) || lowered(l.endpoint_id) == self) continue;
      PeerRef p = peer(l.endpoint_id);
      {
        auto locked = p->lock();
        std::optional<std::string> alpn;
        if (!l.alpn.empty()) alpn = l.alpn;
        locked.state.leases.insert_or_assign(service,
                                             peers::LeaseStatus{l.health_status, alpn, l.load, l.updated_at_epoch_ms});
        // A lease without addresses leaves the node without one, so a later lease that has some gives it.
        if (!locked.state.addr && (l.relay_url || !l.direct_addrs.empty())) {
          locked.state.addr = velid_transport_core::CoreNodeAddr{lowered(l.endpoint_id), l.direct_addrs, l.relay_url};
        }
      }
      add(p);
    }
  }
  // Tells "nothing found yet" from "nothing there": a single candidate from any source is enough
  // to clear it.
  g.not_loaded = g.candidates.empty() && o_.registry && !o_.registry->is_loaded();
  co_return g;
}

// Keeps the kSubsetSize nodes with the lowest hash of "own id/node key". Different callers thus
// spread over different nodes, while each caller keeps its own set from call to call. If a node
// outside the set disappears nothing changes; if one inside does, only the next lowest hash moves
// in. A selector that pins a node skips the cut, which might otherwise remove the very node asked
// for.
PeerList Selection::subset(PeerList candidates, const select::Selector& selector) const {
  if (candidates.size() <= kSubsetSize || pins_node(selector)) return candidates;
  std::vector<std::pair<std::uint64_t, PeerRef>> keyed;
  keyed.reserve(candidates.size());
  for (auto& p : candidates) {
    keyed.emplace_back(channel::fnv1a64(fmt::format("{}/{}", o_.node_id, p->key())), std::move(p));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  PeerList out;
  out.reserve(kSubsetSize);
  for (std::size_t i = 0; i < kSubsetSize; ++i) out.push_back(std::move(keyed[i].second));
  return out;
}

// Sorts candidates into ready, degraded, unread and unreachable; a node ruled out appears in none
// of them. Entries of `left_out` and `registered` must be spelled like Peer::key(), as they are
// compared with it directly.
Judged Selection::judge(std::string_view service, const select::Selector& selector, select::Trust trust,
                        const PeerList& candidates, const std::set<std::string>& left_out,
                        const std::vector<std::string>& registered) {
  const Instant t = rt::now();
  // When the selector has terms that need a node's record, a lease or registration is not enough
  // to judge by, and an undescribed node goes to `unread`.
  const bool record_needed = channel::needs_record(selector.terms());
  Judged j;
  for (const PeerRef& p : candidates) {
    if (left_out.contains(p->key())) continue;
    const bool is_registered = has(registered, p->key());
    // An explicit registration outweighs the earlier finding that the node does not serve this.
    if (p->known_not_to_serve(service) && !is_registered) continue;
    if (p->is_ejected(service, t)) continue;
    bool unreachable = false;
    {
      auto l = p->lock();
      unreachable = l.state.unreachable_until && t < *l.state.unreachable_until;
    }
    if (unreachable) {
      j.unreachable.push_back(p);
      continue;
    }
    // The refresh runs in the background, so this pass still judges by the record already held.
    if (auto conn = p->open_connection()) refresh_record(p, *conn);
    const select::Candidate view = p->candidate(service);
    if (p->is_described() || (!record_needed && (p->has_lease(service) || is_registered))) {
      // explain() yields a value when the selector does not match, so a truthy result drops the
      // node.
      if (selector.explain(view, trust)) continue;
      const std::string status = view.status.value_or(std::string());
      // A missing or unfamiliar status counts as ready; only these two exclude a node.
      if (status == "starting" || status == "draining") continue;
      (status == "degraded" ? j.degraded : j.ready).push_back(p);
    } else {
      j.unread.push_back(p);
    }
  }
  return j;
}

// Counts the nodes that still cannot be judged and suggests how long to wait before trying again.
// Nodes refused admission are not counted, since waiting for a record would not help them.
std::optional<Unread> Selection::still_unread(std::string_view service, const select::Selector& selector,
                                              const PeerList& unread, const PeerList& unreachable) const {
  const Instant t = rt::now();
  const bool record_needed = channel::needs_record(selector.terms());
  std::size_t count = 0;
  std::optional<Duration> smallest;
  auto consider = [&](const PeerRef& p) {
    std::optional<Instant> until;
    {
      auto l = p->lock();
      if (l.state.refused_until && t < *l.state.refused_until) return;
      until = l.state.unreachable_until;
    }
    if (p->is_described()) return;
    if (!record_needed && p->has_lease(service)) return;
    ++count;
    // An unreachable node can be tried again once its mark runs out; one whose mark has already
    // run out gives zero here, raised to the minimum below.
    const Duration wait = until ? std::max(Duration::zero(), *until - t) : kUnreadWait;
    smallest = smallest ? std::min(*smallest, wait) : wait;
  };
  for (const auto& p : unread) consider(p);
  for (const auto& p : unreachable) consider(p);
  if (count == 0) return std::nullopt;
  // `smallest` is set whenever `count` is above zero. With kUnreadWait as the floor, unreachable
  // marks of 5 s and 3 s give the larger of 3 s and kUnreadWait, and one node without a mark
  // brings the result down to kUnreadWait.
  return Unread{count, std::max(*smallest, kUnreadWait)};
}

// 0 is the same zone, 1 the same region, 2 anything else or unknown. For a caller in "eu"/"eu-1",
// a node claiming "eu"/"eu-2" ranks 1 and one claiming "us" ranks 2. Without a region of its own
// every node ranks 2, so locality then decides nothing.
int Selection::locality_rank(Peer& peer) const {
  if (!o_.region) return 2;
  std::optional<peers::Admitted> admitted = peer.lock().state.admitted;
  if (!admitted) return 2;
  const bool same_region = first_claim(*admitted, "velid.locality.region") == o_.region;
  if (!o_.zone) return same_region ? 1 : 2;
  if (!same_region) return 2;
  const auto zone = first_claim(*admitted, "velid.locality.zone");
  return zone && *zone == *o_.zone ? 0 : 1;
}

// `list` must not be empty. Locality first narrows it to the best rank present, then two different
// nodes are drawn at random and the better one wins. Comparing just two, and not the whole list,
// keeps callers from all rushing to the same cheapest node.
PeerRef Selection::pick(std::string_view service, const ResolvedTarget& target, const PeerList& list) {
  PeerList l = list;
  if (has(target.rank, RankBy::Locality)) {
    std::vector<int> ranks;
    ranks.reserve(l.size());
    for (const auto& p : l) ranks.push_back(locality_rank(*p));
    const int best = *std::min_element(ranks.begin(), ranks.end());
    PeerList kept;
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (ranks[i] == best) kept.push_back(l[i]);
    }
    l = std::move(kept);
  }
  if (l.size() == 1) return l.front();
  const double r1 = random();
  const double r2 = random();
  const std::size_t n = l.size();
  const std::size_t i = static_cast<std::size_t>(std::floor(r1 * static_cast<double>(n))) % n;
  // Draws from n - 1 places and steps over `i`, so the two always differ. With n = 3, r1 = 0.5 and
  // r2 = 0.5, `i` is 1 and `j` starts at 1, then moves to 2; r2 = 0.2 gives 0 and stays. The
  // remainder keeps the index in range even for a draw of 1.0.
  std::size_t j = static_cast<std::size_t>(std::floor(r2 * static_cast<double>(n - 1))) % (n - 1);
  if (j >= i) ++j;
  const PeerRef& a = l[i];
  const PeerRef& b = l[j];
  if (has(target.rank, RankBy::Observed)) {
    const double ca = a->cost();
    const double cb = b->cost();
    // Equal costs fall through to load, and a tie there to the first draw.
    if (ca < cb) return a;
    if (ca > cb) return b;
  }
  if (has(target.rank, RankBy::Load)) {
    // A node that reports no load counts as the most loaded, so it loses to one that reports a
    // lower figure.
    const float la = a->lease_load(service).value_or(std::numeric_limits<float>::max());
    const float lb = b->lease_load(service).value_or(std::numeric_limits<float>::max());
    if (lb < la) return b;
  }
  return a;
}

// Opens at most one spare connection per call, looking only at the first `warm_connections` nodes
// after the picked one. With 2 and the order A (open), B, C (both closed), B is dialled and C is
// not considered. Unread nodes come last.
void Selection::warm(std::string service, std::shared_ptr<const ResolvedTarget> target, const PeerRef& picked,
                     const PeerList& list, const PeerList& unread) {
  const std::uint32_t w = target->warm_connections;
  if (w == 0) return;
  std::vector<std::tuple<int, double, PeerRef>> ordered;
  for (const auto& p : list) {
    if (p->key() != picked->key()) ordered.emplace_back(locality_rank(*p), p->cost(), p);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    // A strong order ranks every double, NaN included, which the sort needs for a consistent
    // comparison.
    return std::is_lt(std::strong_order(std::get<1>(a), std::get<1>(b)));
  });
  PeerList sequence;
  for (auto& e : ordered) sequence.push_back(std::get<2>(e));
  for (const auto& p : unread) {
    if (p->key() != picked->key()) sequence.push_back(p);
  }
  const Instant t = rt::now();
  PeerRef chosen;
  for (std::size_t i = 0; i < sequence.size() && i < w; ++i) {
    if (!sequence[i]->open_connection() && !in_hold_off(*sequence[i], t)) {
      chosen = sequence[i];
      break;
    }
  }
  // `chosen` is tested first, so the flag is never raised without a task that will lower it.
  if (!chosen || warming_.exchange(true, std::memory_order_seq_cst)) return;
  static_cast<void>(rt::spawn(warm_task(shared_from_this(), std::move(service), std::move(target), chosen)));
}

Task<void> Selection::warm_task(std::shared_ptr<Selection> self, std::string service,
                                std::shared_ptr<const ResolvedTarget> target, PeerRef peer) {
  const Duration limit = target->policy.attempt_timeout.value_or(kDefaultAttempt);
  auto dialled = co_await self->dial(peer, limit);
  if (!dialled) {
    // A failed dial concerns every service on the node, hence the failure is recorded for the
    // whole node.
    self->note_failure(*peer, service, *target, true);
    TAVRIC_DEBUG(kTarget, "warming a connection failed", {"node", peer->key()}, {"err", dialled.error().display()});
  }
  // Must be reached on success and failure alike; while the flag stays up, warm() starts nothing.
  self->warming_.store(false, std::memory_order_release);
}

// The outcome is read from the Peer: a connection and record after success, a hold-off or
// unreachable mark after most failures.
Task<void> Selection::dial_and_drop(std::shared_ptr<Selection> self, PeerRef peer, Duration limit) {
  auto dialled = co_await self->dial(std::move(peer), limit);
  static_cast<void>(dialled);
}

// Dials in groups of kProbeGroup and waits for a whole group before starting the next, which caps
// the dials this probe has running at once.
Task<void> Selection::probe(PeerList nodes, Duration limit) {
  for (std::size_t start = 0; start < nodes.size(); start += kProbeGroup) {
    std::vector<rt::JoinHandle<void>> group;
    for (std::size_t i = start; i < nodes.size() && i < start + kProbeGroup; ++i) {
      group.push_back(rt::spawn(dial_and_drop(shared_from_this(), nodes[i], limit)));
    }
    for (auto& h : group) static_cast<void>(co_await std::move(h));
  }
}

Task<void> Selection::probe_behind_task(std::shared_ptr<Selection> self, PeerList nodes, Duration limit) {
  co_await self->probe(std::move(nodes), limit);
  self->probing_behind_.store(false, std::memory_order_release);
}

// One background probe at a time: a call made while another runs is dropped along with its nodes,
// not queued.
void Selection::probe_behind(PeerList nodes, Duration limit) {
  if (probing_behind_.exchange(true, std::memory_order_seq_cst)) return;
  static_cast<void>(rt::spawn(probe_behind_task(shared_from_this(), std::move(nodes), limit)));
}

Task<peers::Record> Selection::describe(RpcConnection conn, PeerRef peer) {
  auto identity = co_await o_.network->describe(peer->id(), std::move(conn));
  if (identity) co_return peers::Record::from_identity(*identity);
  // An empty record judged ready: the node answered the dial, only its description is missing.
  TAVRIC_DEBUG(kTarget, "describe failed", {"node", peer->key()}, {"err", identity.error().display()});
  peers::Record empty;
  // The stamp makes refresh_record() wait a full kRefreshEvery before asking this node again.
  empty.fetched_at = rt::now();
  co_return empty;
}

// Admission comes first, then the connection, then the record. A grant is stored on the peer at
// once, so even if a later step fails or times out, the next dial does not ask the hook again.
Task<std::expected<Selection::Dialled, Error>> Selection::connection_steps(PeerRef p) {
  if (o_.admission && o_.admission->hook) {
    std::optional<velid_transport_core::CoreNodeAddr> addr;
    bool admitted = false;
    {
      auto l = p->lock();
      admitted = l.state.admitted.has_value();
      addr = l.state.addr;
    }
    if (!admitted) {
      velid_transport_core::CoreNodeAddr asked;
      asked.endpoint_id = p->id();
      if (addr) asked = std::move(*addr);
      auto granted = co_await o_.admission->hook(std::move(asked));
      if (!granted) {
        // If the sum would overflow, the hold-off lasts until the end of the clock. dial() also
        // uses this mark to tell a refusal from an unreachable node.
        p->lock().state.refused_until = rt::checked_add(rt::now(), kAdmissionHoldOff).value_or(Instant::max());
        co_return std::unexpected(
            Error::connection(fmt::format("admission with {} failed: {}", p->key(), granted.error().display())));
      }
      p->lock().state.admitted = std::move(*granted);
    }
  }
  auto conn = co_await o_.network->connect(p->id());
  if (!conn) {
    Error e = std::move(conn).error();
    // Other kinds of error are rewrapped, so a failed connect reaches the caller as a transport
    // error.
    if (e.get<error::Transport>() == nullptr) e = Error::transport(e.display());
    co_return std::unexpected(std::move(e));
  }
  peers::Record record = co_await describe(*conn, p);
  co_return Dialled{std::move(*conn), std::move(record)};
}

// Returns the open connection if there is one, and otherwise makes a single attempt per peer at a
// time. `limit` covers admission, connecting and describing together, but not the wait for the
// gate.
Task<std::expected<RpcConnection, Error>> Selection::dial(PeerRef p, Duration limit) {
  if (auto open = p->open_connection()) {
    refresh_record(p, *open);
    co_return std::move(*open);
  }
  auto gate = co_await p->dial_gate().acquire();
  // Whoever held the gate before may have connected or been refused in the meantime, so both are
  // checked again before any work is repeated.
  if (auto open = p->open_connection()) co_return std::move(*open);
  if (in_hold_off(*p, rt::now())) co_return std::unexpected(Error::connection("admission refused by " + p->key()));
  std::optional<velid_transport_core::CoreNodeAddr> addr = p->lock().state.addr;
  if (addr) {
    if (auto ok = o_.network->add_node_addr(*addr); !ok) co_return std::unexpected(std::move(ok).error());
  }
  auto steps = co_await rt::timeout(limit, connection_steps(p));
  std::expected<Dialled, Error> result =
      steps ? std::move(*steps) : std::unexpected(Error::connection(fmt::format("dialing {} timed out", p->key())));
  if (result) {
    {
      // Connection and record change under one lock, so no reader sees the new connection with the
      // old record.
      auto l = p->lock();
      l.state.unreachable_until.reset();
      l.state.connection = result->conn;
      l.state.record = std::move(result->record);
      l.state.draining.reset();
    }
    if (o_.admission && o_.admission->hook && o_.admission->on_dial) o_.admission->on_dial(p->id());
    co_return std::move(result->conn);
  }
  // A refusal already has its own hold-off; only other failures, time-outs included, mark the node
  // unreachable.
  if (!in_hold_off(*p, rt::now())) p->mark_unreachable(random());
  co_return std::unexpected(std::move(result).error());
}

void Selection::refresh_record(const PeerRef& peer, const RpcConnection& conn) {
  const Instant t = rt::now();
  {
    auto l = peer->lock();
    if (!l.state.record || t - l.state.record->fetched_at < kRefreshEvery) return;
    // Stamped before the task starts, so further callers in the meantime see a recent record and
    // do not start a second refresh.
    l.state.record->fetched_at = t;
  }
  static_cast<void>(rt::spawn(refresh_task(shared_from_this(), peer, conn)));
}

Task<void> Selection::refresh_task(std::shared_ptr<Selection> self, PeerRef peer, RpcConnection conn) {
  peers::Record record = co_await self->describe(std::move(conn), peer);
  peer->lock().state.record = std::move(record);
}

// Returns true only when this failure opened the breaker, which is also the only time it is
// logged.
bool Selection::note_failure(Peer& peer, std::string_view service, const ResolvedTarget& target, bool whole_node) {
  const double r = random();
  const bool tripped =
      peer.record_failure(service, whole_node, target.policy.breaker_after_failures, target.policy.breaker_open_for, r);
  if (tripped) {
    TAVRIC_INFO(kTarget, "node ejected after repeated failures", {"node", peer.key()},
                {"service", std::string(service)});
  }
  return tripped;
}

// "pending" means a later try may succeed, because the registry or some records are still unread;
// "no_candidate" means the nodes were judged and none fits. A result that holds a chosen node must
// not be passed in and trips the assertion.
Error Selection::no_candidate(std::string_view service, const select::Selector& selector,
                              const PassResult& result) const {
  if (std::holds_alternative<PassResult::NotLoaded>(result.value)) {
    return policy::selection_error("pending",
                                   fmt::format("candidates pending for {}: the registry has not loaded yet", service));
  }
  if (const auto* w = std::get_if<PassResult::Wait>(&result.value)) {
    return policy::selection_error(
        "pending",
        fmt::format("candidates pending for {} matching \"{}\": {} of {} not read yet (admission or record dial "
                    "timed out; retry)",
                    service, selector.to_string(), w->unread, w->gathered));
  }
  const auto* n = std::get_if<PassResult::NoCandidate>(&result.value);
  rt::assert_that(n != nullptr, "no_candidate is never given a chosen node");
  return policy::selection_error(
      "no_candidate", select::NoCandidate{std::string(service), selector, n->found, n->eligible}.to_string());
}

}  // namespace velid::connect::selection
