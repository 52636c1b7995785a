/*
 * Runs statements inside a shared transaction and decides what each failure does to it. The
 * ambient units form a thread-local stack that `enter` pushes and the returned scope's destructor
 * pops. `run_fragment` first turns work away if a failure is recorded, then executes under the
 * transaction lock, and only after releasing it records an ending failure and counts a write.
 * `take` empties the unit, so statements get the finished error until `restore` puts a transaction
 * back.
 */
#include "velid-webdata/exec/unit.h"

#include <algorithm>
#include <string>
#include <utility>

#include "velid-webdata/ir/plan_copy.h"

namespace velid_webdata_exec::unit {
namespace {

using Kind = ir::plan::PlanNode::Kind;

// The per-thread stack of entered units, innermost last.
std::vector<std::shared_ptr<Unit>>& ambient() {
  thread_local std::vector<std::shared_ptr<Unit>> units;
  return units;
}

// Looks only at nodes reachable from the root, at whatever depth.
bool plan_writes(const ir::fragment::Fragment& f) {
  const auto nodes = ir::plan::reachable(f.plan, f.root);
  return std::ranges::any_of(nodes, [&](ir::id::PlanId n) {
    const Kind k = f.plan.node(n).kind_of();
    return k == Kind::Insert || k == Kind::Update || k == Kind::Delete || k == Kind::Upsert;
  });
}

bool conflict(const BackendError& e) {
  // The kind is checked first because `std::get` throws when the payload holds another
  // alternative.
  if (e.kind() != BackendError::Kind::Db) return false;
  const auto k = std::get<ir::failure::DbFailure>(e.payload()).kind;
  return k == ir::failure::DbFailure::Kind::SerializationFailure || k == ir::failure::DbFailure::Kind::Deadlock;
}

}  // namespace

// A kind not listed ends the transaction, so a kind added later does too until it is named here.
bool keeps_transaction(const BackendError& e) {
  using K = BackendError::Kind;
  return e.kind() == K::Unsupported || e.kind() == K::PreconditionFailed || e.kind() == K::QueryTooExpensive ||
         e.kind() == K::CheckFailed;
}

Scope Unit::enter(const std::shared_ptr<Unit>& unit) {
  ambient().push_back(unit);
  return Scope();
}

Scope::~Scope() {
  auto& units = ambient();
  if (!units.empty()) units.pop_back();
}

std::shared_ptr<Unit> ambient_top() {
  const auto& units = ambient();
  return units.empty() ? nullptr : units.back();
}

std::optional<BackendError> Unit::refusal() const {
  auto recorded = failure();
  if (!recorded) return std::nullopt;
  // A conflict stays a conflict, so the group's retry still sees it.
  if (conflict(*recorded)) return recorded;
  return BackendError::other("the transaction was ended by an earlier failed statement (" + recorded->to_string() +
                             "); nothing more can run in it");
}

BackendError Unit::finished() { return BackendError::internal("the unit's transaction is finished"); }

std::expected<std::unique_ptr<ir::fragment::RowStream>, BackendError> Unit::run_fragment(
    const ir::fragment::Backend& backend, const ir::fragment::Fragment& fragment,
    std::vector<ir::fragment::InputBatch> batches, const ir::exec::ExecContext& context) {
  if (auto refused = refusal()) return std::unexpected(std::move(*refused));
  std::expected<std::unique_ptr<ir::fragment::RowStream>, BackendError> out;
  {
    const std::scoped_lock lock(tx_mu_);
    if (!tx_) return std::unexpected(finished());
    out = backend.execute(fragment, std::move(batches), context, tx_.get());
  }
  const bool ends = !out && !keeps_transaction(out.error());
  if (ends) poison(out.error());
  // A write that failed with a conflict counts, as it ended the transaction; one refused as
  // unsupported does not.
  if ((out || ends) && plan_writes(fragment)) writes_.fetch_add(1, std::memory_order_acq_rel);
  return out;
}

std::unique_ptr<ir::fragment::Transaction> Unit::take() {
  const std::scoped_lock lock(tx_mu_);
  return std::move(tx_);
}

void Unit::restore(std::unique_ptr<ir::fragment::Transaction> tx) {
  // Declared before the lock so that it is destroyed after it: the replaced transaction's
  // destructor runs with the mutex released.
  std::unique_ptr<ir::fragment::Transaction> old;
  const std::scoped_lock lock(tx_mu_);
  old = std::exchange(tx_, std::move(tx));
}

void Unit::poison(BackendError error) {
  const std::scoped_lock lock(failure_mu_);
  if (!failure_) failure_ = std::move(error);
}

std::optional<BackendError> Unit::failure() const {
  const std::scoped_lock lock(failure_mu_);
  return failure_;
}

}  // namespace velid_webdata_exec::unit
