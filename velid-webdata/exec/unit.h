// A transaction unit: one open transaction of one backend, shared by every
// statement a write group runs on that backend. It serialises the statements'
// use of the transaction, remembers the first failure that ended it (later
// statements are refused with a message naming it) and counts the statements
// that wrote.
//
//   auto u = std::make_shared<unit::Unit>(backend_id, std::move(tx));
//   {
//     unit::Scope in = unit::Unit::enter(u);   // graph runs on this thread use it
//     auto out = run_graph(graph, backends, ctx);
//   }
//
// A unit may be shared between threads; `tx` and `failure` each have their
// own lock and `writes` is atomic. The ambient stack is per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/fragment_backend.h"

namespace velid_webdata_exec::unit {

namespace ir = velid_webdata_ir;
using ir::fragment::BackendError;

class Scope;

class Unit {
 public:
  Unit(ir::source::BackendId backend, std::unique_ptr<ir::fragment::Transaction> tx)
      : backend_(std::move(backend)), tx_(std::move(tx)) {}

  const ir::source::BackendId& backend() const { return backend_; }

  // Makes `unit` the calling thread's innermost ambient unit until the scope ends.
  [[nodiscard]] static Scope enter(const std::shared_ptr<Unit>& unit);

  // Runs `work(transaction&)`, which answers std::expected<T, BackendError>,
  // holding the transaction for its whole length; `work` must not reach this
  // unit again. Records no failure itself.
  template <class F>
  auto with_tx(F&& work) -> std::invoke_result_t<F, ir::fragment::Transaction&> {
    if (auto refused = refusal()) return std::unexpected(std::move(*refused));
    const std::scoped_lock lock(tx_mu_);
    if (!tx_) return std::unexpected(finished());
    return std::forward<F>(work)(*tx_);
  }

  // One fragment inside the transaction; its rows are read later, outside the lock.
  std::expected<std::unique_ptr<ir::fragment::RowStream>, BackendError> run_fragment(
      const ir::fragment::Backend& backend, const ir::fragment::Fragment& fragment,
      std::vector<ir::fragment::InputBatch> batches, const ir::exec::ExecContext& context);

  std::unique_ptr<ir::fragment::Transaction> take();
  void restore(std::unique_ptr<ir::fragment::Transaction> tx);
  // Keeps the first failure only.
  void poison(BackendError error);
  std::optional<BackendError> failure() const;
  // Statements that wrote (success or a failure that ended the transaction).
  std::uint64_t writes() const { return writes_.load(std::memory_order_acquire); }

 private:
  std::optional<BackendError> refusal() const;
  static BackendError finished();

  ir::source::BackendId backend_;
  std::mutex tx_mu_;
  std::unique_ptr<ir::fragment::Transaction> tx_;
  std::atomic<std::uint64_t> writes_{0};
  mutable std::mutex failure_mu_;
  std::optional<BackendError> failure_;
};

// Ends one `Unit::enter`; scopes end in the reverse order of entering.
class Scope {
 public:
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  Scope(Scope&&) = delete;
  Scope& operator=(Scope&&) = delete;
  ~Scope();

 private:
  friend class Unit;
  Scope() = default;
};

// The calling thread's innermost ambient unit, or none.
std::shared_ptr<Unit> ambient_top();

// Statement failures that refuse the statement but leave its transaction usable.
bool keeps_transaction(const BackendError& e);

}  // namespace velid_webdata_exec::unit
