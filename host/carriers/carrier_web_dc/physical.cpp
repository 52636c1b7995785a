#include "host/carriers/carrier_web_dc/physical.h"

#include <limits>
#include <string>
#include <utility>

namespace tavric_host::carrier_web_dc::physical {

namespace rt = platform::runtime;
using custody::PrepareError;

namespace {

constexpr carrier::MediaWriteRetired kUnitRetired{"physical unit retired"};
constexpr carrier::MediaWriteRetired kContinuationExhausted{"physical unit continuation exhausted"};

bool route_matches(const AssociationAdmission& a, bool bound, std::uint64_t route) {
  const std::uint64_t r = a.current_route();
  return r != 0 ? (bound && route == r) : !bound;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b, bool& saturated) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out) || out == std::numeric_limits<std::uint64_t>::max()) {
    saturated = true;
    return std::numeric_limits<std::uint64_t>::max();
  }
  return out;
}

}  // namespace

std::uint8_t route_kind_for(const AssociationAdmission& admission, bool route_bound, std::uint64_t route) {
  if (!route_bound) return 2;
  auto kind = admission.quoted_kind(route);
  if (!kind) return 2;
  return *kind == PathKind::Udp ? 0 : 1;
}

std::expected<std::optional<Unit>, carrier::LaneIoError> physical_unit(const WorkReservation& work,
                                                                       std::function<bool()> owner_current,
                                                                       std::uint8_t unit_kind,
                                                                       std::optional<carrier::MediaWritePlan> plan,
                                                                       rt::Instant deadline, rt::Duration) {
  if (auto ok = AssociationAdmission::check(plan); !ok) return std::unexpected(ok.error());
  // The native source work's owner, when the session runs the native path,
  // joins the unit here; without native send statistics there is none.
  auto unit = std::make_shared<UnitInner>();
  const std::uint64_t route = work.admission()->current_route();
  unit->route_bound = route != 0;
  unit->route = route;
  unit->deadline = deadline;
  unit->plan = std::move(plan);
  unit->admission = work.admission();
  unit->owner_current = std::move(owner_current);
  unit->kind = unit_kind;
  unit->remaining = work.bytes();
  return std::optional<Unit>(std::move(unit));
}

namespace {

// A unit's deadline, plan and owner, its route aside.
bool wanted(const UnitInner& u) {
  const rt::Instant now = rt::now();
  rt::Instant effective = u.deadline;
  if (u.plan && u.plan->pause)
    effective = rt::checked_add(u.deadline, u.plan->pause->paused_for(now)).value_or(rt::Instant::max());
  if (now >= effective) return false;
  if (u.owner_current && !u.owner_current()) return false;
  return !(u.plan && (now >= u.plan->effective_deadline(now) || !u.plan->owner_live()));
}

}  // namespace

bool UnitInner::current() const { return wanted(*this) && route_matches(*admission, route_bound, route); }

bool UnitInner::only_route_moved() const { return !route_matches(*admission, route_bound, route) && wanted(*this); }

std::expected<std::shared_ptr<MessageAccount>, carrier::LaneIoError> UnitInner::prepare(
    std::uint64_t message_bytes, std::vector<custody::FragmentGeometry> geometry, std::vector<std::uint64_t> quotes) {
  if (!current()) return std::unexpected(kUnitRetired.error());
  std::uint64_t user = 0;
  bool bad = geometry.empty() || geometry.size() != quotes.size();
  for (std::uint64_t q : quotes)
    if (q == 0) bad = true;
  for (const auto& g : geometry)
    if (__builtin_add_overflow(user, g.user_bytes, &user)) bad = true;
  if (bad || user != message_bytes)
    return std::unexpected(
        carrier::LaneIoError{"physical fragment geometry mismatch", false, carrier::IoErrorKind::invalid_data});
  {
    std::lock_guard lk(mu);
    if (remaining < message_bytes) return std::unexpected(kContinuationExhausted.error());
    remaining -= message_bytes;
  }
  return std::make_shared<MessageAccount>(shared_from_this(), std::move(geometry), std::move(quotes),
                                          Prepared(shared_from_this(), message_bytes));
}

Prepared::~Prepared() {
  if (!unit_ || consumed_) return;
  std::lock_guard lk(unit_->mu);
  unit_->remaining += bytes_;
}

MessageAccount::MessageAccount(Unit unit, std::vector<custody::FragmentGeometry> geometry,
                               std::vector<std::uint64_t> quotes, Prepared prepared)
    : unit_(std::move(unit)), state_(PreparedState{std::move(geometry), std::move(quotes), std::move(prepared)}) {}

std::expected<std::vector<custody::ChargeBox>, PrepareError> MessageAccount::reserve_message(
    std::span<const custody::FragmentGeometry> geometry) {
  std::optional<PreparedState> st;
  {
    std::lock_guard lk(mu_);
    if (state_) {
      st.emplace(std::move(*state_));
      state_.reset();
    }
  }
  if (!st) return std::unexpected(PrepareError{"physical message already consumed"});
  if (!unit_->current() || geometry.size() != st->geometry.size() ||
      !std::equal(geometry.begin(), geometry.end(), st->geometry.begin()))
    return std::unexpected(PrepareError{"physical message owner or geometry retired"});
  std::uint64_t total = 0;
  for (std::uint64_t q : st->quotes)
    if (__builtin_add_overflow(total, q, &total)) return std::unexpected(PrepareError{"physical quote overflow"});
  const auto& admission = unit_->admission;
  bool pressured = false;
  std::uint64_t generation = 0;
  {
    auto l = admission->lock();
    pressured = l.state.any_blocked();
    generation = l.state.pressure_generation;
  }
  // Made unarmed: until the counter below holds their bytes, dropping them
  // (on a failure) has no effect.
  std::vector<custody::ChargeBox> made = ChargeBlock::make(admission,
                                                           PhysicalCharge::Init{.route_bound = unit_->route_bound,
                                                                                .route = unit_->route,
                                                                                .generation = generation,
                                                                                .pressured = pressured,
                                                                                .route_kind = 2,
                                                                                .cls = message_class(unit_->kind)},
                                                           geometry, st->quotes);
  {
    auto l = admission->lock();
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(l.state.message_charge_bytes, total, &sum))
      return std::unexpected(PrepareError{"physical work overflow"});
    l.state.message_charge_bytes = sum;
  }
  for (auto& c : made) static_cast<PhysicalCharge&>(*c).arm();
  st->prepared.consume();
  return made;
}

std::expected<custody::ChargeBox, PrepareError> MessageAccount::independent_attempt(custody::AttemptKind kind,
                                                                                    std::uint64_t bytes) {
  const auto& a = unit_->admission;
  const std::uint64_t r = a->current_route();
  return required_attempt(a, r != 0, r, kind, bytes);
}

std::expected<std::vector<custody::ChargeBox>, PrepareError> ControlAccount::reserve_message(
    std::span<const custody::FragmentGeometry>) {
  return std::unexpected(PrepareError{"protocol owner cannot mint media admission"});
}

std::expected<custody::ChargeBox, PrepareError> ControlAccount::independent_attempt(custody::AttemptKind kind,
                                                                                    std::uint64_t bytes) {
  auto a = admission_.lock();
  if (!a) return std::unexpected(PrepareError{"physical association retired"});
  if (bytes > kMaxProtocolAttempt) return std::unexpected(PrepareError{"physical SCTP record exceeds framing bound"});
  return required_attempt(a, true, route_, kind, bytes);
}

std::expected<custody::ChargeBox, PrepareError> required_attempt(const std::shared_ptr<AssociationAdmission>& admission,
                                                                 bool route_bound, std::uint64_t route,
                                                                 custody::AttemptKind kind, std::uint64_t bytes) {
  if (bytes == 0) return std::unexpected(PrepareError{"zero physical attempt cost"});
  if (!route_matches(*admission, route_bound, route)) return custody::ChargeBox{};
  const std::uint8_t route_kind = route_kind_for(*admission, route_bound, route);
  bool pressured = false;
  std::uint64_t generation = 0;
  {
    auto l = admission->lock();
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(l.state.required_charge_bytes, bytes, &sum))
      return std::unexpected(PrepareError{"required work overflow"});
    l.state.required_charge_bytes = sum;
    pressured = l.state.any_blocked();
    generation = l.state.pressure_generation;
  }
  return custody::ChargeBox(new PhysicalCharge(
      admission, PhysicalCharge::Init{.route_bound = route_bound,
                                      .route = route,
                                      .bytes = bytes,
                                      .user_bytes = 0,
                                      .generation = generation,
                                      .required = true,
                                      .armed = true,
                                      .repriced = true,
                                      .pressured = pressured,
                                      .route_kind = route_kind,
                                      .cls = kind == custody::AttemptKind::Resend ? kResendClass : kProtocolClass}));
}

std::vector<custody::ChargeBox> ChargeBlock::make(const std::shared_ptr<AssociationAdmission>& admission,
                                                  PhysicalCharge::Init init,
                                                  std::span<const custody::FragmentGeometry> geometry,
                                                  std::span<const std::uint64_t> quotes) {
  auto* block = new ChargeBlock(geometry.size());
  std::vector<custody::ChargeBox> out;
  out.reserve(geometry.size());
  for (std::size_t j = 0; j < geometry.size(); ++j) {
    init.bytes = quotes[j];
    init.user_bytes = geometry[j].user_bytes;
    PhysicalCharge& c = block->slots_.emplace_back(std::in_place, admission, init).value();
    c.block_ = block;
    c.slot_ = j;
    out.emplace_back(&c);
  }
  if (geometry.empty()) delete block;
  return out;
}

void ChargeBlock::release(PhysicalCharge* charge) noexcept {
  // Each slot is reset by its own charge's owner only; the count orders the
  // block's end after every charge's.
  slots_[charge->slot_].reset();
  if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void PhysicalCharge::release() noexcept {
  if (block_)
    block_->release(this);
  else
    delete this;
}

void PhysicalCharge::leave_pending() {
  if (left_ || c_.required || completed_) return;
  {
    auto l = admission_->lock();
    l.state.left_pending_bytes += c_.user_bytes;
  }
  left_ = true;
}

custody::PriceResult PhysicalCharge::reprice(std::uint64_t price) {
  if (!route_matches(*admission_, c_.route_bound, c_.route)) return custody::Priced::not_accountable;
  const std::uint8_t kind = route_kind_for(*admission_, c_.route_bound, c_.route);
  auto l = admission_->lock();
  std::uint64_t& counter = c_.required ? l.state.required_charge_bytes : l.state.message_charge_bytes;
  std::uint64_t out = 0;
  if (counter < c_.bytes || __builtin_add_overflow(counter - c_.bytes, price, &out))
    return std::unexpected(PrepareError{"physical repricing overflow"});
  counter = out;
  c_.bytes = price;
  c_.repriced = true;
  c_.route_kind = kind;
  return custody::Priced::ok;
}

void PhysicalCharge::complete(std::uint8_t outcome) {
  if (completed_) return;
  completed_ = true;
  if (!c_.armed) return;
  bool notify = false;
  {
    auto l = admission_->lock();
    auto& s = l.state;
    (c_.required ? s.required_charge_bytes : s.message_charge_bytes) -= c_.bytes;
    if (left_) s.left_pending_bytes -= c_.user_bytes;
    OutcomeStats& st = s.stats[c_.cls < kChargeClasses ? c_.cls : kChargeClasses - 1];
    bool saturated = false;
    switch (outcome) {
      case custody::kWritten:
        st.written_bytes = sat_add(st.written_bytes, c_.bytes, saturated);
        st.written = sat_add(st.written, 1, saturated);
        break;
      case custody::kFailed: st.failed = sat_add(st.failed, 1, saturated); break;
      case custody::kDropped: st.dropped = sat_add(st.dropped, 1, saturated); break;
      default: st.abandoned = sat_add(st.abandoned, 1, saturated); break;
    }
    if (saturated) s.sticky[3] = true;
    if (outcome != custody::kWritten && c_.repriced) s.sticky[0] = true;
    if (outcome == custody::kWritten) {
      if (!c_.repriced || c_.route_kind != 0) s.sticky[1] = true;
      if (!c_.repriced || c_.route_kind == 2) s.sticky[2] = true;
    }
    notify = c_.pressured || s.pressure_generation != c_.generation || s.any_blocked();
  }
  if (notify) admission_->notify_policy();
}

std::string PhysicalCharge::debug() const {
  return "DcPhysicalCharge { bytes: " + std::to_string(c_.bytes) + ", required: " + (c_.required ? "true" : "false") +
         " }";
}

}  // namespace tavric_host::carrier_web_dc::physical
