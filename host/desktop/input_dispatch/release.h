// The synthetic releases that keep the held-input ledger true to what the
// platform accepted: release one button, settle a list of buttons, settle the
// owed key releases and modifier correction, or release everything (on a
// hand-off, a disconnect, a release-all item or a recovery).
//
// Release order is always buttons ascending, then keys ascending, then the
// modifiers. A release the platform refuses stays in the ledger (owed when
// the caller says it must happen) and the operation answers false; the caller
// decides what that means.
//
//   if (!settle_keyboard_debt_with_ledger(backend, ledger)) abandon();
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "host/desktop/input_dispatch/input_dispatch.h"
#include "host/platform/input_telemetry/histogram.h"
#include "host/viewer_control/input/client_message.h"
#include "host/viewer_control/input/held_input.h"

namespace tavric_host::input_dispatch {

// Counts an outcome other than `Applied` under its platform counter.
void count_unapplied(DispatchOutcome outcome) noexcept;

// One synthetic dispatch, measured.
DispatchOutcome dispatch_measured(InputDispatch& backend, const input::ClientMessage& message);

namespace internal {
void warn_button_not_released(std::uint32_t button, bool unconditional);
void warn_key_not_released(std::uint32_t key);
void warn_mods_not_corrected(std::uint32_t desired);
void log_release_everything(std::size_t buttons, std::size_t keys, bool had_mods);
}  // namespace internal

template <typename K>
bool release_button_with_ledger(InputDispatch& backend, input::HeldInput<K>& ledger, std::uint32_t button,
                                bool unconditional) {
  const auto out = dispatch_measured(backend, input::ClientMessage(input::ClientMessage::PointerButton{button, 0}));
  if (out == DispatchOutcome::Applied) {
    ledger.forget_button(button);
    return true;
  }
  count_unapplied(out);
  if (unconditional) ledger.mark_release_owed(button);
  internal::warn_button_not_released(button, unconditional);
  return false;
}

template <typename K>
bool settle_buttons_with_ledger(InputDispatch& backend, input::HeldInput<K>& ledger,
                                const std::vector<std::pair<std::uint32_t, bool>>& buttons) {
  bool all = true;
  for (const auto& [button, owed] : buttons) all = release_button_with_ledger(backend, ledger, button, owed) && all;
  return all;
}

template <typename K>
bool settle_keyboard_debt_with_ledger(InputDispatch& backend, input::HeldInput<K>& ledger) {
  const auto keys = ledger.keys_owed();
  const bool debt = ledger.mods_debt();
  const std::uint32_t desired = ledger.owed_mods();
  if (keys.empty() && !debt) return true;
  input_telemetry::bump(input_telemetry::Counter::ReleaseRetried);
  bool ok = true;
  for (const auto key : keys) {
    const auto out = dispatch_measured(backend, input::ClientMessage(input::ClientMessage::Key{key, 0}));
    if (out == DispatchOutcome::Applied) {
      ledger.forget_applied_key(key);
    } else {
      count_unapplied(out);
      internal::warn_key_not_released(key);
      ok = false;
    }
  }
  if (debt) {
    const auto out = dispatch_measured(backend, input::ClientMessage(input::ClientMessage::Mods{desired}));
    if (out == DispatchOutcome::Applied) {
      ledger.mods_applied(desired);
    } else {
      count_unapplied(out);
      internal::warn_mods_not_corrected(desired);
      ok = false;
    }
  }
  return ok;
}

template <typename K>
bool release_everything_with_ledger(InputDispatch& backend, input::HeldInput<K>& ledger) {
  const auto buttons = ledger.all_applied_buttons();
  const auto keys = ledger.all_keys();
  const std::uint32_t mods = ledger.applied_mods();
  // A modifier owed but never applied is the old controller's wish: it must
  // not be pressed for whoever comes next, so the hand-off clears it too.
  const bool mods_owed = ledger.mods_debt() && ledger.owed_mods() != 0;
  if (buttons.empty() && keys.empty() && mods == 0 && !mods_owed) return true;
  internal::log_release_everything(buttons.size(), keys.size(), mods != 0);
  bool ok = true;
  for (const auto button : buttons) ok = release_button_with_ledger(backend, ledger, button, true) && ok;
  for (const auto key : keys) {
    const auto out = dispatch_measured(backend, input::ClientMessage(input::ClientMessage::Key{key, 0}));
    if (out == DispatchOutcome::Applied) {
      ledger.forget_applied_key(key);
    } else {
      count_unapplied(out);
      ledger.mark_key_release_owed(key);
      ok = false;
    }
  }
  if (mods != 0 || mods_owed) {
    const auto out = dispatch_measured(backend, input::ClientMessage(input::ClientMessage::Mods{}));
    if (out == DispatchOutcome::Applied) {
      ledger.mods_applied(0);
    } else {
      count_unapplied(out);
      if (ledger.applied_mods() != 0 || ledger.mods_debt()) ledger.owe_mods(0);
      ok = false;
    }
  }
  return ok;
}

}  // namespace tavric_host::input_dispatch
