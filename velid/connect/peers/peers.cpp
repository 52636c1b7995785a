/*
 * Turns what is known about a node into decisions: whether an attempt may start, what the node
 * costs and which status it shows. An attempt enters through admit, which hands back a Pass, and
 * its outcome returns through the record_ methods, which move the breakers, the back-off and the
 * latency. All of this sits in state_ under mu_, a plain mutex, so a method holding it must not
 * call one that locks again.
 */
#include "velid/connect/peers/peers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace velid::connect::peers {

using namespace std::chrono_literals;
using platform::runtime::now;

namespace {

constexpr Duration kFresh = 10s;
constexpr Duration kDescribed = 15s;
constexpr Duration kDrainingFor = 15s;
constexpr Duration kMaxUnreachable = 30s;

// Jitter: r from 0 to 1 maps to a factor from 0.8 to 1.2, so 30 s becomes 24 s at r = 0 and stays
// 30 s at r = 0.5.
Duration scaled(Duration d, double r) {
  const double secs = std::chrono::duration<double>(d).count() * (0.8 + 0.4 * r);
  // Negated so that NaN also takes this branch; casting a double outside the range of Duration
  // would be undefined.
  if (!(secs < std::chrono::duration<double>(Duration::max()).count())) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

// `at + d`, or the farthest instant when that does not fit.
Instant later(Instant at, Duration d) { return platform::runtime::checked_add(at, d).value_or(Instant::max()); }

// Fewer than `limit` whole seconds have passed since `at`.
bool within(Instant at, Instant t, Duration limit) {
  // Both sides are cut to whole seconds, so with a limit of 10 s an age of 9.9 s is within and
  // 10.0 s is not.
  return std::chrono::floor<std::chrono::seconds>(t - at) < std::chrono::floor<std::chrono::seconds>(limit);
}

std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool is_open(const RpcConnection& c) { return !c.conn().close_info().has_value(); }

std::optional<std::vector<std::string>> service_names(const std::string& text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::string> attr_text(const std::optional<platform::serial::baseline::Value>& value) {
  namespace b = platform::serial::baseline;
  if (!value) return std::nullopt;
  if (const auto* i = std::get_if<b::IntValue>(&value->alt)) return std::to_string(i->value);
  if (const auto* f = std::get_if<b::FloatValue>(&value->alt)) return float_text(f->value);
  if (const auto* t = std::get_if<b::BoolValue>(&value->alt)) return std::string(t->value ? "true" : "false");
  if (const auto* s = std::get_if<b::TextValue>(&value->alt)) return s->value;
  return std::nullopt;
}

}  // namespace

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, ec == std::errc() ? end : buf);
}

// While open_until is set the count does not matter: a single failure trips again, as a failed
// trial should. When closed, threshold 5 gives false four times and true on the fifth; threshold 0
// acts as 1.
bool Breaker::failure(std::uint32_t threshold, Duration period, double r, Instant at) {
  probing = false;
  failures += 1;
  if (failures < std::max<std::uint32_t>(threshold, 1) && !open_until) return false;
  open_until = later(at, scaled(period, r));
  failures = 0;
  return true;
}

void Breaker::reset() {
  probing = false;
  open_until.reset();
  failures = 0;
}

Pass& Pass::operator=(Pass&& o) noexcept {
  if (this != &o) {
    // Frees the trial this pass still holds while its own ticket and service are intact; after the
    // assignments below they would be the other pass's.
    release();
    probe_ = o.probe_;
    ticket_ = o.ticket_;
    service_ = std::move(o.service_);
    peer_ = std::move(o.peer_);
  }
  return *this;
}

// Clearing peer_ makes a second call do nothing; a moved-from pass is inert because its shared_ptr
// is null.
void Pass::release() noexcept {
  if (peer_ && probe_) peer_->release_trial(ticket_, service_);
  peer_.reset();
}

Record Record::from_identity(const platform::serial::baseline::NodeIdentity& identity) {
  Record r;
  r.tags = identity.tags;
  if (!identity.node_name.empty()) r.name = identity.node_name;
  if (!identity.status.empty()) r.status = identity.status;
  r.fetched_at = now();
  for (const auto& a : identity.attributes) {
    if (a.name == "velid.services") {
      const auto* text = a.value ? std::get_if<platform::serial::baseline::TextValue>(&a.value->alt) : nullptr;
      // The last velid.services entry decides: one that is not text or not a JSON array clears a
      // list read earlier.
      r.services = text ? service_names(text->value) : std::nullopt;
      continue;
    }
    if (a.name.starts_with("velid.")) continue;
    if (auto t = attr_text(a.value)) r.attrs.insert_or_assign(a.name, std::move(*t));
  }
  return r;
}

// key_ must be declared before id_: members are initialised in declaration order, and lowered has
// to copy id before it is moved from.
Peer::Peer(Private, std::string id) : key_(lowered(id)), id_(std::move(id)) {}

std::shared_ptr<Peer> Peer::create(std::string id) { return std::make_shared<Peer>(Private{}, std::move(id)); }

// Both the node's breaker and the service's must let the attempt in. One ticket serves both, so a
// single attempt can be the trial of the two at once.
std::optional<Pass> Peer::admit(std::string_view service, Instant at) {
  const std::uint64_t ticket = tickets_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  Breaker* own = nullptr;
  if (auto it = state_.breakers.find(std::string(service)); it != state_.breakers.end()) own = &it->second;
  if (state_.breaker.refuses(at) || (own && own->refuses(at))) return std::nullopt;
  bool probe = false;
  for (Breaker* b : {&state_.breaker, own}) {
    // Neither breaker refuses here, so a set open_until means its period is over and no trial is
    // running: this attempt becomes the trial.
    if (b && b->open_until) {
      b->probing = true;
      b->probe_ticket = ticket;
      probe = true;
    }
  }
  return Pass(probe, ticket, std::string(service), shared_from_this());
}

// The ticket tells whether the trial still belongs to this pass. If ticket 3 was answered and
// ticket 7 is now on trial, dropping pass 3 leaves the breaker alone.
void Peer::release_trial(std::uint64_t ticket, const std::string& service) {
  std::lock_guard lk(mu_);
  if (state_.breaker.probing && state_.breaker.probe_ticket == ticket) state_.breaker.probing = false;
  if (auto it = state_.breakers.find(service); it != state_.breakers.end()) {
    if (it->second.probing && it->second.probe_ticket == ticket) it->second.probing = false;
  }
}

bool Peer::is_ejected(std::string_view service, Instant at) {
  std::lock_guard lk(mu_);
  if (state_.refused_until && at < *state_.refused_until) return true;
  if (state_.breaker.refuses(at)) return true;
  auto it = state_.breakers.find(std::string(service));
  return it != state_.breakers.end() && it->second.refuses(at);
}

void Peer::record_answer(std::string_view service) {
  std::lock_guard lk(mu_);
  // An answer proves the node reachable, so the node-wide marks go too; breakers of its other
  // services stay.
  state_.unreachable_until.reset();
  state_.breaker.reset();
  if (auto it = state_.breakers.find(std::string(service)); it != state_.breakers.end()) it->second.reset();
}

void Peer::record_latency(Duration d) {
  const double sample = std::chrono::duration<double, std::milli>(d).count();
  const Instant t = now();
  std::lock_guard lk(mu_);
  double value = sample;
  if (state_.latency_at && state_.latency_ms && within(*state_.latency_at, t, kFresh)) {
    // Moving average with weight 0.3: 100 ms followed by 200 ms gives 130 ms. A sample that finds
    // the old value stale replaces it.
    value = *state_.latency_ms + 0.3 * (sample - *state_.latency_ms);
  }
  state_.latency_ms = value;
  state_.latency_at = t;
}

void Peer::record_success(std::string_view service, Duration d) {
  record_latency(d);
  record_answer(service);
}

bool Peer::record_failure(std::string_view service, bool whole_node, std::uint32_t threshold,
                          std::optional<Duration> period, double r) {
  if (whole_node) {
    // Called before the lock below because mark_unreachable locks mu_ itself. It and the
    // connection reset apply even with no period, which only turns the breaker off.
    mark_unreachable(r);
    std::lock_guard lk(mu_);
    state_.connection.reset();
    if (!period) return false;
    return state_.breaker.failure(threshold, *period, r, now());
  }
  if (!period) return false;
  std::lock_guard lk(mu_);
  const bool tripped = state_.breakers[std::string(service)].failure(threshold, *period, r, now());
  // An ejected node's trial dials afresh: attempts that time out on a cached connection may be waiting on a node
  // that died, which the transport notices only at its idle time-out.
  if (tripped) state_.connection.reset();
  return tripped;
}

void Peer::mark_unreachable(double r) {
  const Instant t = now();
  std::lock_guard lk(mu_);
  // Failures during a running period count as one outage, so parallel attempts do not double it
  // several times.
  if (state_.unreachable_until && t < *state_.unreachable_until) return;
  // An expired unreachable_until stays set until an answer clears it, which marks the next period
  // as a continuation: 1, 2, 4, 8, 16, 30, 30 s before jitter.
  const Duration period =
      state_.unreachable_until ? std::min<Duration>(2 * state_.unreachable_backoff, kMaxUnreachable) : Duration(1s);
  state_.unreachable_until = later(t, scaled(period, r));
  // Stored without jitter, so the doubling does not compound the random factor.
  state_.unreachable_backoff = period;
}

void Peer::mark_draining() {
  const Instant t = now();
  std::lock_guard lk(mu_);
  state_.draining = std::pair{std::string("draining"), t};
}

// The added 1 keeps latency in play for an idle node. Unknown or stale latency counts as 0.001 ms,
// so an unmeasured node looks cheap: two requests in flight cost 0.003.
double Peer::cost() {
  const double inflight = static_cast<double>(inflight_.load(std::memory_order_relaxed)) + 1.0;
  const Instant t = now();
  double latency = 0.001;
  std::lock_guard lk(mu_);
  if (state_.latency_ms && state_.latency_at && within(*state_.latency_at, t, kFresh) &&
      !std::isnan(*state_.latency_ms)) {
    latency = std::max(*state_.latency_ms, 0.001);
  }
  return inflight * latency;
}

std::optional<float> Peer::lease_load(std::string_view service) {
  std::lock_guard lk(mu_);
  auto it = state_.leases.find(std::string(service));
  if (it == state_.leases.end()) return std::nullopt;
  return it->second.load;
}

bool Peer::has_lease(std::string_view service) {
  std::lock_guard lk(mu_);
  return state_.leases.contains(std::string(service));
}

bool Peer::is_described() {
  const Instant t = now();
  std::lock_guard lk(mu_);
  if (!state_.record) return false;
  if (within(state_.record->fetched_at, t, kDescribed)) return true;
  return state_.connection && is_open(*state_.connection);
}

// Says yes only on evidence. A lease outranks the record, and the list counts only for the kind it
// mentions: with just alpha.Svc listed, beta.Svc is ruled out but http:web is not.
bool Peer::known_not_to_serve(std::string_view service) {
  std::lock_guard lk(mu_);
  if (state_.leases.contains(std::string(service))) return false;
  if (!state_.record || !state_.record->services || state_.record->services->empty()) return false;
  const bool http = service.starts_with("http:");
  const auto& list = *state_.record->services;
  const bool kind_listed =
      std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s.starts_with("http:") == http; });
  if (!kind_listed) return false;
  return std::find(list.begin(), list.end(), service) == list.end();
}

std::optional<RpcConnection> Peer::open_connection() {
  std::lock_guard lk(mu_);
  return open_connection_locked();
}

// The caller holds mu_. A close is acted on when the connection is asked for, so the draining mark
// carries the time of this call, not of the close.
std::optional<RpcConnection> Peer::open_connection_locked() {
  if (!state_.connection) return std::nullopt;
  const auto info = state_.connection->conn().close_info();
  if (!info) return *state_.connection;
  if (info->kind == velid_transport_core::CoreClosedKind::ApplicationClosed && info->code == 503) {
    state_.draining = std::pair{std::string("draining"), now()};
  }
  state_.connection.reset();
  return std::nullopt;
}

select::Candidate Peer::candidate(std::string_view service) {
  const Instant t = now();
  const auto wall_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::lock_guard lk(mu_);
  select::Candidate c;
  c.id = key_;
  if (state_.admitted) {
    c.roles = state_.admitted->roles;
    c.claims = state_.admitted->claims;
    c.admitted = true;
  }
  const Record* rec = state_.record ? &*state_.record : nullptr;
  if (rec) {
    c.tags = rec->tags;
    c.name = rec->name;
    c.attrs = rec->attrs;
  }
  const std::optional<Duration> record_age = rec ? std::optional<Duration>(t - rec->fetched_at) : std::nullopt;
  std::optional<Duration> lease_age;
  auto lease = state_.leases.find(std::string(service));
  if (lease != state_.leases.end()) {
    // Lease times are wall-clock while the others use the runtime clock, so ages are compared
    // rather than instants. A lease stamped ahead of the local clock counts as age 0.
    lease_age = std::chrono::milliseconds(std::max<std::int64_t>(wall_ms - lease->second.updated_at_ms, 0));
    if (rec && rec->status && *record_age < *lease_age) {
      c.status = rec->status;
      c.status_published = true;
    } else {
      c.status = lease->second.health;
    }
  } else if (rec && rec->status) {
    c.status = rec->status;
    c.status_published = true;
  }
  if (state_.draining && within(state_.draining->second, t, kDrainingFor)) {
    const Duration drain_age = t - state_.draining->second;
    // The mark wins ties, and loses to a younger record even if that record has no status.
    if ((!record_age || drain_age <= *record_age) && (!lease_age || drain_age <= *lease_age)) {
      c.status = "draining";
      c.status_published = true;
    }
  }
  return c;
}

}  // namespace velid::connect::peers
