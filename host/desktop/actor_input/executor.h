// The "actor-input" thread's side of actor-mode input: applies one viewer
// batch to the platform backend under the installed route and answers its
// receipt, books every applied press in the held-input ledger under its
// route, and releases what is held on a hand-off, a neutralisation, a
// route's retirement, a recovery and at exit.
//
// Only the thread calls it, so its own state has no lock; the platform work
// of a batch runs under the `Installed` lock, so admission checks wait for it.
//
//   Executor ex(std::move(backend), resolver, installed);
//   ex.install(request);                               // the actor's route table
//   ApplyOutcome out = ex.apply_with_receipt(batch, received);
//   ex.release_all();                                  // on hand-off: nothing stays down
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "host/desktop/actor_input/batch.h"
#include "host/desktop/actor_input/installed.h"
#include "host/desktop/input_dispatch/input_dispatch.h"
#include "host/viewer_control/input/held_input.h"

namespace tavric_host::actor_input {

using Instant = std::chrono::steady_clock::time_point;
using Ledger = input::HeldInput<RouteKey>;

// Whole milliseconds from receipt to application of an applied button press.
std::optional<std::uint64_t> press_apply_delay_ms(const input::ClientMessage& message, std::optional<Instant> received,
                                                  Instant now);

// The backend of a host that applies no remote input: pointer and keyboard
// messages are unsupported, while raising and reaching a captured window
// still work (a viewer may bring a window forward without controlling it).
class InputDisabled final : public input_dispatch::InputDispatch {
 public:
  TAVRIC_INPUT_DISPATCH_OVERRIDES
};

// Called with text the owner is about to write to the pasteboard, so the
// clipboard watch does not send it back to the viewer, and with an empty text
// when that write did not happen (nothing is to be held back then).
using PasteboardNote = std::function<void(std::string_view text)>;

// The owner's backend: "clipboard" messages are written to the general
// pasteboard here (a refused write or a raised platform exception answers
// ambiguous); everything else goes to the wrapped backend.
class PhysicalBox final : public input_dispatch::InputDispatch {
 public:
  PhysicalBox(std::unique_ptr<input_dispatch::InputDispatch> inner, PasteboardNote note = {})
      : inner_(std::move(inner)), note_(std::move(note)) {}

  input_dispatch::DispatchOutcome dispatch(const input::ClientMessage& message) override;
  input_dispatch::DispatchOutcome dispatch_with_target(const input::ClientMessage& message,
                                                       const control::AimResolution& aim) override;
  input_dispatch::DispatchOutcome dispatch_gnome_window(const input::ClientMessage& message) override {
    return inner_->dispatch_gnome_window(message);
  }
  input_dispatch::ResizeResult resize_gnome_window(std::uint64_t window, std::uint32_t width,
                                                   std::uint32_t height) override {
    return inner_->resize_gnome_window(window, width, height);
  }
  bool raw_focus_barrier() override { return inner_->raw_focus_barrier(); }
  bool is_supported(const input::ClientMessage& message) override { return inner_->is_supported(message); }
  input_dispatch::DispatchOutcome raise(const control::AimResolution& aim) override { return inner_->raise(aim); }
  input_dispatch::DispatchOutcome make_reachable(control::AimResolution& aim) override {
    return inner_->make_reachable(aim);
  }
  input_dispatch::ResizeResult resize(const control::AimResolution& aim, std::uint32_t width,
                                      std::uint32_t height) override {
    return inner_->resize(aim, width, height);
  }
  void note_window_resize(const control::AimResolution& aim, std::uint32_t sid, std::uint32_t width,
                          std::uint32_t height) override {
    inner_->note_window_resize(aim, sid, width, height);
  }
  std::uint32_t spare_query() override { return inner_->spare_query(); }
  bool spare_flag() override { return inner_->spare_flag(); }

 private:
  input_dispatch::DispatchOutcome write_pasteboard(const input::ClientMessage::Clipboard& clip);

  std::unique_ptr<input_dispatch::InputDispatch> inner_;
  PasteboardNote note_;
};

class Executor {
 public:
  Executor(std::unique_ptr<input_dispatch::InputDispatch> backend, std::shared_ptr<TargetResolver> resolver,
           std::shared_ptr<Installed> installed);

  // Installs the actor's route table unless a thread operation has failed.
  bool install(const pd::ReconcileInputRoutesRequest& request);
  ApplyOutcome apply_with_receipt(const Batch& batch, std::optional<Instant> received);
  // Releases every applied button, key and modifier, clears a modifier owed
  // but never applied, and replays owed compensations; false (and
  // quarantined) when anything stays down or owed.
  bool release_all();
  // Releases the buttons pressed under `route`; false (and quarantined) when one stays down.
  bool retire(const RouteKey& route);
  // Books the releases the unapplied tail from `first` on leaves owed, and
  // keeps its last aim message for replay.
  void remember_batch_tail(const Batch& batch, std::size_t first);
  bool owns_recovery_epoch(std::uint64_t epoch);

  // For tests and diagnostics.
  Ledger& ledger() noexcept { return ledger_; }
  std::size_t compensations() const noexcept { return compensations_.size(); }
  bool has_pending_aim() const noexcept { return pending_aim_.has_value(); }

 private:
  struct PendingAim {
    input::ClientMessage message;
    std::shared_ptr<const handles::InputApplyGuard> guard;
    Stamp stamp;
  };
  struct RecentRaise {
    RouteKey route;
    Instant at;
  };

  ApplyOutcome apply_locked(const Batch& batch, std::optional<Instant> received, InstalledState& state,
                            std::optional<control::AimResolution> aim, bool needs_aim, const RouteKey& rk);
  // The steps of one batch's application under the record's lock.
  bool settle_earlier(const Batch& batch, bool needs_aim, bool has_aim_message, const RouteKey& rk);
  std::optional<ApplyOutcome> replay_pending_aim(const Batch& batch, InstalledState& state);
  std::optional<ApplyOutcome> aim_backend(const Batch& batch, InstalledState& state, control::AimResolution& aim,
                                          const RouteKey& rk);
  ApplyOutcome dispatch_messages(const Batch& batch, std::optional<Instant> received, InstalledState& state,
                                 const control::AimResolution* aim, const RouteKey& rk);
  ApplyOutcome refocus(std::optional<control::AimResolution>& aim, InstalledState& state, const RouteKey& rk);
  input_dispatch::DispatchOutcome dispatch_timed(const input::ClientMessage& message,
                                                 const control::AimResolution* aim);
  void note_aim_applied(const input::ClientMessage& message, InstalledState& state);
  void push_compensation(const input::ClientMessage& message);

  std::unique_ptr<input_dispatch::InputDispatch> backend_;
  std::shared_ptr<TargetResolver> resolver_;
  std::shared_ptr<Installed> installed_;
  Ledger ledger_;
  std::vector<input::ClientMessage> compensations_;
  std::optional<PendingAim> pending_aim_;
  std::optional<RouteKey> last_route_;
  std::optional<control::ResolvedAim> resolved_;
  std::vector<RecentRaise> recent_raises_;
};

}  // namespace tavric_host::actor_input
