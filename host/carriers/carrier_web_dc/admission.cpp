/*
 * Rations the bytes that lanes may put into one SCTP association and accounts for the work
 * committed to it. A lane joins the queue through waiter(), and try_reserve() then weighs the
 * transport's snapshot plus the shared counters against a limit. commit() separately bounds media
 * work. The handles they return undo their own entry when dropped, so State stays balanced through
 * destructors. State sits behind one mutex, while route, feedback and framing have their own.
 * SelectedRoute numbers each new candidate pair, and readers that combine several sources compare
 * that number to detect a route change midway.
 */
#include "host/carriers/carrier_web_dc/admission.h"

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>

#include "host/carriers/carrier_web_dc/physical.h"
#include "host/platform/process_ids/process_ids.h"
#include "platform/runtime/panic.h"

namespace tavric_host::carrier_web_dc {

namespace rt = platform::runtime;
using carrier::LaneIoError;

namespace {

// Pins an overflowing sum at the maximum, so a limit check refuses it; a wrapped sum would look
// small and be admitted.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Lower numbers are served first. The values also choose the limit: try_reserve() holds classes 2
// and up to media_limit(), while control and audio may fill the whole capacity.
std::uint8_t class_of(carrier::LanePriority p, bool expedite) {
  switch (p) {
    case carrier::LanePriority::Control: return 0;
    case carrier::LanePriority::Audio: return 1;
    case carrier::LanePriority::Video: return expedite ? 2 : 3;
    case carrier::LanePriority::VideoEnhancement: return 4;
    case carrier::LanePriority::Bulk: return 5;
  }
  return 5;
}

std::uint64_t capacity_of(const OutboundSnapshot& s) { return std::min<std::uint64_t>(s.pending_capacity, kWindowCap); }

}  // namespace

// Worked case: capacity 262144, rate 1000000 bytes per second and budget 150 ms give a window of
// 150000; adding the headroom makes 166384, below the ceiling of 245760, so 166384 is the limit. A
// capacity of 16384 or less gives 0, which leaves media no room at all.
std::uint64_t media_limit(std::uint64_t capacity, std::uint64_t rate, std::uint16_t budget_ms) {
  const std::uint64_t budget = std::min<std::uint64_t>(budget_ms, kBudgetCapMs);
  const std::uint64_t headroom_base = capacity < kMediaHeadroom ? 0 : capacity - kMediaHeadroom;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(rate, budget, &product)) product = std::numeric_limits<std::uint64_t>::max();
  // The product is in bytes times milliseconds per second, so dividing by 8 and then 125 is the
  // division by 1000.
  const std::uint64_t window = product / 8 / 125;
  return std::min(std::min(window, headroom_base) + kMediaHeadroom, headroom_base);
}

// --- SelectedRoute ---

SelectedRoute::Change SelectedRoute::note_pair(std::string text) {
  std::lock_guard lk(mu_);
  // Repeating the same pair must not move the identity, because a new one invalidates the quotes
  // and accounting tied to the old.
  if (pair_ && *pair_ == text) return {};
  const bool had = pair_.has_value();
  pair_ = std::move(text);
  const std::uint64_t id = identity_.load(std::memory_order_relaxed);
  // Identity 0 means that no pair is selected and identities must not repeat, so the counter may
  // not wrap.
  if (id == std::numeric_limits<std::uint64_t>::max()) rt::panic("selected route identity exhausted");
  // The quote carries the identity about to be published. A reader that fetches it early sees a
  // route different from the current one and can discard it.
  quote_ = quote_pair_text(*pair_, id + 1);
  // Clearing the route first makes lock-free readers get none while the kind is replaced;
  // otherwise they could pair the old route with the new kind.
  quoted_route_.store(0);
  quoted_kind_.store(quote_ ? static_cast<std::uint8_t>(quote_->kind) : std::uint8_t{0xFF});
  identity_.store(id + 1, std::memory_order_release);
  quoted_route_.store(quote_ ? id + 1 : 0);
  return {true, had};
}

std::optional<PathKind> SelectedRoute::quoted_kind(std::uint64_t route) const noexcept {
  // Sequentially consistent throughout: a kind read between two reads of
  // the same quoted route belongs to that route (a rewrite clears the route
  // before it stores the kind, and route identities never repeat).
  if (route == 0 || quoted_route_.load() != route) return std::nullopt;
  const std::uint8_t kind = quoted_kind_.load();
  if (quoted_route_.load() != route || kind == 0xFF) return std::nullopt;
  return static_cast<PathKind>(kind);
}

std::optional<PathQuote> SelectedRoute::quote() const {
  std::lock_guard lk(mu_);
  return quote_;
}

std::optional<std::string> SelectedRoute::pair_text() const {
  std::lock_guard lk(mu_);
  return pair_;
}

bool SelectedRoute::bind_feedback(std::weak_ptr<AdmissionFeedback> feedback) {
  std::lock_guard lk(mu_);
  // An expired hub still counts as bound, so a second bind is refused even after the first hub is
  // gone.
  if (feedback_) return false;
  feedback_ = std::move(feedback);
  return true;
}

std::shared_ptr<AdmissionFeedback> SelectedRoute::feedback() const {
  std::lock_guard lk(mu_);
  return feedback_ ? feedback_->lock() : nullptr;
}

// --- path quote ---

std::optional<PathQuote> quote_pair_text(std::string_view text, std::uint64_t route) {
  // Works on the local side alone: a text starting "(local) udp host" with an IPv4 address quotes
  // 28 bytes, the 20-byte IPv4 header plus 8 for UDP. IPv6 headers are 20 bytes longer, hence 48.
  constexpr std::string_view kLocal = "(local) ";
  const std::size_t arrow = text.find(" <-> ");
  // Without an arrow, find() gives npos and the whole text is taken as the local side.
  const std::string_view local = text.substr(0, arrow);
  if (local.size() < kLocal.size() || !local.starts_with(kLocal)) return std::nullopt;
  std::istringstream in{std::string(local.substr(kLocal.size()))};
  std::string proto, type, addr;
  if (!(in >> proto >> type >> addr)) return std::nullopt;
  // Cutting at the first colon strips the port from an IPv4 address. An IPv6 address is cut short
  // there, fails inet_pton and so takes the larger overhead, as does a host name.
  const std::string host = addr.substr(0, addr.find(':'));
  in_addr v4{};
  const bool ipv4 = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
  // Relay is tested before the protocol, so a relayed candidate costs 107 whether it says udp or
  // tcp.
  if (type == "relay") return PathQuote{route, 107, PathKind::Relay};
  if (proto == "udp") return PathQuote{route, ipv4 ? 28u : 48u, PathKind::Udp};
  if (proto == "tcp") return PathQuote{route, ipv4 ? 82u : 102u, PathKind::Tcp};
  return std::nullopt;
}

// --- handles ---

bool AssociationAdmission::State::any_blocked() const {
  // Call with the state lock held; it scans the live queue.
  return std::any_of(waiters.begin(), waiters.end(), [](const WaiterEntry& w) { return w.blocked_since.has_value(); });
}

MessageReservation::~MessageReservation() {
  // A moved-from handle has a null admission and must give nothing back, or the bytes would be
  // subtracted twice.
  if (!admission_) return;
  auto l = admission_->lock();
  l.state.reserved_bytes -= bytes_;
}

Waiter::~Waiter() {
  if (!admission_) return;
  bool was_blocked = false;
  {
    auto l = admission_->lock();
    auto& q = l.state.waiters;
    // The blocked mark has to be read before the entry is erased, since the wake-up below depends
    // on it.
    for (const auto& w : q)
      if (w.id == id_ && w.blocked_since) was_blocked = true;
    std::erase_if(q, [&](const AssociationAdmission::WaiterEntry& w) { return w.id == id_; });
  }
  // Called after the lock's scope ends: the mutex is not recursive, so a hub that reads
  // observation() from its wake-up would deadlock if the lock were still held.
  if (was_blocked) admission_->notify_policy();
}

std::optional<MessageReservation> Waiter::try_reserve(std::size_t bytes, bool has_budget, std::uint16_t budget_ms) {
  // An oversized message is turned away before the state is touched, so it neither marks the
  // waiter blocked nor wakes the policy.
  if (bytes > kLargestMessage) return std::nullopt;
  // Read before taking the state lock because it calls into the feedback hub. With no usable rate,
  // 262144 bytes per second stands in.
  const std::uint64_t rate = admission_->service_bytesps().value_or(kWindowCap);
  bool notify = false;
  std::optional<MessageReservation> out;
  {
    auto l = admission_->lock();
    auto& s = l.state;
    if (s.waiters.empty()) return std::nullopt;
    const AssociationAdmission::WaiterEntry* head = &s.waiters.front();
    for (const auto& w : s.waiters)
      if (w.cls < head->cls || (w.cls == head->cls && w.id < head->id)) head = &w;
    // Waiters behind the head are refused without being marked blocked, so pressure reflects the
    // head's wait for room and not a place in the queue.
    if (head->id != id_) return std::nullopt;
    auto snap = admission_->snapshot();
    if (!snap) return std::nullopt;
    const std::uint64_t capacity = capacity_of(*snap);
    std::uint64_t limit = capacity;
    if (class_ >= 2) {
      const std::uint16_t budget = has_budget ? budget_ms : kDefaultBudgetMs;
      // Keeps the smallest budget asked for, with 0 meaning none yet. It is updated even when the
      // attempt is then refused, and observation() reports it.
      s.budget_floor_ms = s.budget_floor_ms == 0 ? budget : std::min(s.budget_floor_ms, budget);
      limit = media_limit(capacity, rate, budget);
    }
    // Counts bytes already queued, promised to other reservations and left pending, plus this
    // message. With a limit of 166384, 100000 queued, 50000 reserved and none left pending, a
    // 16384-byte message lands exactly on the limit and is admitted; one more queued byte refuses
    // it.
    const std::uint64_t demand =
        sat_add(sat_add(sat_add(snap->queued_bytes, s.reserved_bytes), s.left_pending_bytes), bytes);
    // The entry must exist, because the head found above carries this waiter's id.
    auto entry = std::find_if(s.waiters.begin(), s.waiters.end(),
                              [&](const AssociationAdmission::WaiterEntry& w) { return w.id == id_; });
    if (demand > limit) {
      // The first refusal alone sets the time and bumps the generation. Retries keep the original
      // time, so observation() can tell how long the head has waited.
      if (!entry->blocked_since) {
        entry->blocked_since = rt::now();
        if (s.pressure_generation == std::numeric_limits<std::uint64_t>::max())
          rt::panic("association pressure generation exhausted");
        ++s.pressure_generation;
        notify = true;
      }
    } else {
      notify = entry->blocked_since.has_value();
      entry->blocked_since.reset();
      s.reserved_bytes += bytes;
      // The temporary is moved from, which nulls its admission. Its destructor therefore returns
      // early instead of locking the mutex already held here.
      out.emplace(MessageReservation(admission_, bytes));
    }
  }
  if (notify) admission_->notify_policy();
  return out;
}

WorkReservation::~WorkReservation() {
  if (!admission_) return;
  bool notify = false;
  {
    auto l = admission_->lock();
    l.state.committed_work_bytes -= bytes_;
    l.state.work_starts.erase(work_id_);
    // Pressure at commit, a generation bumped since, or a waiter blocked now each mean that
    // someone may be waiting for this release. The generation catches blocking that began and
    // ended in between.
    notify = pressured_ || l.state.pressure_generation != generation_ || l.state.any_blocked();
  }
  if (notify) admission_->notify_policy();
}

// Taking the start out of the map hides the work from the oldest-work search. A second pause finds
// no entry, so its destructor restores nothing.
WorkPause WorkReservation::pause() const {
  std::optional<rt::Instant> start;
  {
    auto l = admission_->lock();
    if (auto it = l.state.work_starts.find(work_id_); it != l.state.work_starts.end()) {
      start = it->second;
      l.state.work_starts.erase(it);
    }
  }
  return WorkPause(admission_, work_id_, start, rt::now());
}

WorkPause::~WorkPause() {
  if (!admission_ || !start_) return;
  const auto elapsed = rt::now() - paused_at_;
  auto l = admission_->lock();
  // Moves the start forward by the pause length: work started at 10 s, paused at 14 s and resumed
  // at 20 s gets a start of 16 s, so its age is still 4 s. Drop the pause before its
  // WorkReservation, whose destructor is what erases this entry.
  l.state.work_starts[work_id_] = *start_ + elapsed;
}

// --- the admission ---

std::shared_ptr<AssociationAdmission> AssociationAdmission::create(std::weak_ptr<AssociationPort> transport,
                                                                   AdmissionConfig config) {
  const std::uint64_t id = process_ids::next();
  return std::shared_ptr<AssociationAdmission>(new AssociationAdmission(std::move(transport), std::move(config), id));
}

std::uint64_t AssociationAdmission::wallclock_us() const {
  if (config_.wallclock_us) return config_.wallclock_us();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::optional<OutboundSnapshot> AssociationAdmission::snapshot() const {
  auto t = transport_.lock();
  if (!t) return std::nullopt;
  return t->outbound_queue_snapshot();
}

// The caller holds the state lock. Waiters and work share this counter, which starts at 0, so 0 is
// a valid id.
std::uint64_t AssociationAdmission::take_id(State& s, const char* fatal) const {
  if (s.next_id == std::numeric_limits<std::uint64_t>::max()) rt::panic(fatal);
  return s.next_id++;
}

Waiter AssociationAdmission::waiter(carrier::LanePriority priority, bool expedite) {
  const std::uint8_t cls = class_of(priority, expedite);
  auto l = lock();
  // Drawing the id and queueing under one lock makes ids follow arrival order, which try_reserve()
  // relies on to serve the oldest of a class.
  const std::uint64_t id = take_id(l.state, "association admission identity exhausted");
  l.state.waiters.push_back(WaiterEntry{id, cls, std::nullopt});
  return Waiter(shared_from_this(), id, cls);
}

std::expected<void, LaneIoError> AssociationAdmission::check(const std::optional<carrier::MediaWritePlan>& plan) {
  return check(plan, rt::now());
}

std::expected<void, LaneIoError> AssociationAdmission::check(const std::optional<carrier::MediaWritePlan>& plan,
                                                             rt::Instant now) {
  if (!plan) return {};
  // A deadline equal to now has already expired. When the owner is retired as well, the deadline
  // error is the one returned.
  if (now >= plan->effective_deadline(now)) return std::unexpected(carrier::kDeadlineExpired.error());
  if (!plan->owner_live()) return std::unexpected(carrier::kOwnerRetired.error());
  return {};
}

std::expected<WorkReservation, LaneIoError> AssociationAdmission::commit(
    std::uint64_t bytes, const std::optional<carrier::MediaWritePlan>& plan) {
  std::uint64_t limit = kFrozenWorkLimit;
  if (plan) {
    if (auto ok = check(plan); !ok) return std::unexpected(ok.error());
    limit = std::min(plan->work_budget, kFrozenWorkLimit);
  }
  constexpr carrier::MediaWriteRetired kFrozen{"unit exceeds frozen work commitment"};
  auto l = lock();
  auto& s = l.state;
  // Two bounds apply: the unit against its own limit, and the total against the frozen limit. With
  // 12000000 bytes committed, a unit of 5000000 is refused, since 17000000 exceeds 16777216.
  if (bytes > limit || sat_add(s.committed_work_bytes, bytes) > kFrozenWorkLimit)
    return std::unexpected(kFrozen.error());
  s.committed_work_bytes += bytes;
  const std::uint64_t id = take_id(s, "association work identity exhausted");
  s.work_starts[id] = rt::now();
  return WorkReservation(shared_from_this(), bytes, id, s.pressure_generation, s.any_blocked());
}

std::optional<std::uint64_t> AssociationAdmission::service_bytesps() const {
  auto fb = feedback();
  if (!fb) return std::nullopt;
  const std::uint64_t now = wallclock_us();
  std::uint64_t sum = 0;
  for (const LaneRate& r : fb->live_lane_rates()) {
    // Negative and NaN rates fail the comparison and become 0, which avoids an undefined
    // conversion to unsigned.
    auto rate = r.bytes_per_s > 0 ? static_cast<std::uint64_t>(r.bytes_per_s) : 0;
    // A sample exactly 5 s old still counts. Testing that it lies before now keeps the unsigned
    // subtraction from wrapping; samples from the future are dropped by the next check.
    if (r.sample_us != 0 && r.sample_us < now && now - r.sample_us > kRateFreshnessUs) rate = 0;
    if (r.valid && r.sample_us <= now && rate != 0) sum = sat_add(sum, rate);
  }
  // A zero sum is reported as unknown, so callers use their fallback rate instead of a window of
  // zero.
  if (sum == 0) return std::nullopt;
  return sum;
}

void AssociationAdmission::notify_policy() const {
  if (auto fb = feedback()) fb->wake_policy();
}

bool AssociationAdmission::bind_route(std::shared_ptr<SelectedRoute> route) {
  std::lock_guard lk(slots_mu_);
  if (route_) return false;
  route_ = std::move(route);
  // The release store pairs with the acquire loads in current_route() and quoted_kind(), which
  // read the pointer without slots_mu_.
  route_ptr_.store(route_.get(), std::memory_order_release);
  return true;
}

bool AssociationAdmission::bind_feedback(std::weak_ptr<AdmissionFeedback> feedback) {
  std::lock_guard lk(slots_mu_);
  if (feedback_) return false;
  feedback_ = std::move(feedback);
  return true;
}

std::shared_ptr<SelectedRoute> AssociationAdmission::route() const {
  std::lock_guard lk(slots_mu_);
  return route_;
}

std::shared_ptr<AdmissionFeedback> AssociationAdmission::feedback() const {
  std::shared_ptr<AdmissionFeedback> fb;
  {
    std::lock_guard lk(slots_mu_);
    if (feedback_) fb = feedback_->lock();
  }
  // The hub is asked after slots_mu_ is released, so its code does not run under that lock.
  if (fb && !fb->alive()) return nullptr;
  return fb;
}

std::uint64_t AssociationAdmission::current_route() const {
  const SelectedRoute* r = route_ptr_.load(std::memory_order_acquire);
  return r ? r->identity() : 0;
}

std::optional<PathKind> AssociationAdmission::quoted_kind(std::uint64_t route) const noexcept {
  const SelectedRoute* r = route_ptr_.load(std::memory_order_acquire);
  return r ? r->quoted_kind(route) : std::nullopt;
}

std::optional<PathQuote> AssociationAdmission::path_quote() const {
  auto r = route();
  if (!r) return std::nullopt;
  return r->quote();
}

namespace {

void drop_dead(std::vector<LaneFraming>& list) {
  std::erase_if(list, [](const LaneFraming& f) {
    auto owner = f.owner.lock();
    return !owner || owner->retired();
  });
}

}  // namespace

std::expected<void, LaneIoError> AssociationAdmission::register_framing(LaneFraming entry) {
  {
    std::lock_guard lk(framing_mu_);
    // Pruning before the count keeps dead or retired owners from using up the 32 places.
    drop_dead(framing_);
    if (framing_.size() >= kMaxFramingOwners)
      return std::unexpected(LaneIoError{"too many live DC framing owners", false, carrier::IoErrorKind::other});
    framing_.push_back(std::move(entry));
  }
  notify_policy();
  return {};
}

// Builds one conservative model for lanes that may differ: the smallest payload and fragment with
// the largest header, unit and datagram overhead. Payloads of 1100 and 1000 give 1000, while
// headers of 16 and 20 give 20.
std::optional<ladder_alloc::network::DcFraming> AssociationAdmission::framing_projection(
    std::uint32_t frames_per_second) {
  auto quote = path_quote();
  if (!quote) return std::nullopt;
  std::uint64_t payload = std::numeric_limits<std::uint64_t>::max(), header = 0, unit = 0;
  std::uint64_t fragment = std::numeric_limits<std::uint64_t>::max(), datagram = 0;
  bool overflow = false;
  {
    std::lock_guard lk(framing_mu_);
    drop_dead(framing_);
    // Without an owner the minimums would still hold their starting maximum, so there is no model
    // to give.
    if (framing_.empty()) return std::nullopt;
    for (const auto& f : framing_) {
      auto owner = f.owner.lock();
      // An owner can expire after the pruning above; its INIT size then counts as 0.
      const std::uint64_t init = owner ? owner->init_wire_bytes() : 0;
      payload = std::min(payload, f.chunk_payload);
      header = std::max(header, f.chunk_header);
      std::uint64_t u = 0;
      if (__builtin_add_overflow(f.message_base, init, &u)) overflow = true;
      unit = std::max(unit, u);
      fragment = std::min(fragment, f.largest_fragment);
      std::uint64_t d = 0;
      if (__builtin_add_overflow(f.record_overhead, quote->overhead, &d) || __builtin_add_overflow(d, 31u, &d))
        overflow = true;
      datagram = std::max(datagram, d);
    }
  }
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  // The overheads belong to the quote's route, so a route change during the scan voids the result.
  if (overflow || current_route() != quote->route) return std::nullopt;
  if (payload > kU32 || header > kU32 || unit > kU32 || fragment > kU32 || datagram > kU32) return std::nullopt;
  return ladder_alloc::network::DcFraming::make(static_cast<std::uint32_t>(payload), static_cast<std::uint32_t>(header),
                                                static_cast<std::uint32_t>(unit), static_cast<std::uint32_t>(fragment),
                                                static_cast<std::uint32_t>(datagram), frames_per_second);
}

// Binds the accounting to the route quoted now. Once the route moves, the installed preparer
// yields no overhead, so this has to run again for the new route. With no transport or quote,
// nothing is installed.
void AssociationAdmission::refresh_physical_accounting() {
  auto t = transport_.lock();
  if (!t) return;
  auto quote = path_quote();
  if (!quote) return;
  const std::uint64_t route = quote->route;
  const std::uint64_t overhead = quote->overhead;
  // The native path's owner comes with the native send statistics; until the
  // session has them the account has none.
  auto account = std::make_shared<physical::ControlAccount>(route, weak_from_this());
  // A weak reference keeps the installed preparer from extending the admission's life; after that
  // life ends it returns an error.
  std::weak_ptr<AssociationAdmission> weak = weak_from_this();
  custody::Preparer preparer =
      [weak, route,
       overhead](std::span<const std::size_t>) -> std::expected<std::optional<std::uint64_t>, custody::PrepareError> {
    auto a = weak.lock();
    if (!a) return std::unexpected(custody::PrepareError{"physical association retired"});
    if (a->current_route() == route) return overhead;
    return std::nullopt;
  };
  t->set_physical_accounting(custody::PhysicalAccounting{std::move(account), std::move(preparer)});
}

std::optional<PhysicalIdentity> AssociationAdmission::physical_identity() const {
  auto fb = feedback();
  if (!fb) return std::nullopt;
  const std::uint64_t route = current_route();
  if (route == 0) return std::nullopt;
  return PhysicalIdentity{fb->session_value(), association_, route};
}

PhysicalCounters AssociationAdmission::physical_counters() const {
  PhysicalCounters out;
  const std::uint64_t r0 = current_route();
  out.route_present = r0 != 0;
  out.route = r0;
  auto quote = path_quote();
  out.route_kind = 2;
  if (quote && out.route_present && quote->route == r0) out.route_kind = quote->kind == PathKind::Udp ? 0 : 1;
  {
    auto l = lock();
    out.wallclock_us = wallclock_us();
    out.stats = l.state.stats;
    out.sticky = l.state.sticky;
  }
  // A route change while the counters were gathered makes the kind unknown, so they are not
  // credited to the wrong path.
  if (current_route() != r0) out.route_kind = 2;
  if (auto fb = feedback()) out.session_value = fb->session_value();
  out.association = association_;
  return out;
}

std::optional<AdmissionObservation> AssociationAdmission::observation() const {
  auto fb = feedback();
  if (!fb) return std::nullopt;
  auto snap = snapshot();
  if (!snap) return std::nullopt;
  AdmissionObservation o;
  o.route = current_route();
  o.route_present = o.route != 0;
  o.service_bytesps = service_bytesps();
  {
    auto l = lock();
    const auto& s = l.state;
    o.now = rt::now();
    o.budget_ms = std::min<std::uint16_t>(s.budget_floor_ms == 0 ? kDefaultBudgetMs : s.budget_floor_ms, kBudgetCapMs);
    if (!s.work_starts.empty()) {
      o.oldest_work_start =
          std::min_element(s.work_starts.begin(), s.work_starts.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
          })->second;
    }
    for (const auto& w : s.waiters)
      if (w.blocked_since && (!o.oldest_blocked_since || *w.blocked_since < *o.oldest_blocked_since))
        o.oldest_blocked_since = w.blocked_since;
    o.left_pending_bytes = s.left_pending_bytes;
    o.message_charge_bytes = s.message_charge_bytes;
    o.required_charge_bytes = s.required_charge_bytes;
    o.reserved_bytes = s.reserved_bytes;
    o.committed_work_bytes = s.committed_work_bytes;
  }
  const std::uint64_t after = current_route();
  // The values were read in several steps, so a route that moved between the first and last read
  // discards the whole observation.
  if (after != o.route) return std::nullopt;
  o.session_value = fb->session_value();
  o.association = association_;
  o.snapshot = *snap;
  o.capacity = capacity_of(*snap);
  // Uses the smallest budget seen, so this can be lower than the limit a waiter with a larger
  // budget gets.
  o.media_limit = media_limit(o.capacity, o.service_bytesps.value_or(kWindowCap), o.budget_ms);
  o.largest_message = std::min(o.capacity, kLargestMessage);
  return o;
}

AdmissionCounters AssociationAdmission::counters() const {
  // One lock covers the whole copy, so the counters agree with each other. The budget floor is
  // given raw, 0 when unset.
  auto l = lock();
  const auto& s = l.state;
  AdmissionCounters c;
  c.left_pending_bytes = s.left_pending_bytes;
  c.message_charge_bytes = s.message_charge_bytes;
  c.required_charge_bytes = s.required_charge_bytes;
  c.reserved_bytes = s.reserved_bytes;
  c.committed_work_bytes = s.committed_work_bytes;
  c.pressure_generation = s.pressure_generation;
  c.budget_floor_ms = s.budget_floor_ms;
  c.stats = s.stats;
  c.sticky = s.sticky;
  return c;
}

}  // namespace tavric_host::carrier_web_dc
