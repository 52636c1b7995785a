// The owner's consent dialog: a system dialog (osascript) that names the
// visitor and asks "No", "Allow once" or "Always allow", then a local
// authentication in which the owner confirms with Touch ID or the account
// password. Anything but a confirmed approval is a refusal: a dialog that
// cannot be shown, an unknown answer, a failed or silent confirmation.
//
//   auto outcome = consent_prompt::show_consent_prompt("ada@example.com", "google", "203.0.113.9",
//                                                      "London, UK", ConsentMode::Control, false);
//
// Where osascript is not on the system (Linux), the desktop shell asks in a
// dialog of its own, through a `ShellDialog` the program hands in:
//
//   auto outcome = consent_prompt::ask_owner(shell_dialog, "ada@example.com", "google", "", "",
//                                            ConsentMode::View, false);
//
// The calls block their thread for the whole dialog; call them off the
// shell's loop and off the runtime's workers.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform/consent/consent.h"

namespace tavric_host::consent_prompt {

inline constexpr std::string_view kTitle = "Tavric Desktop \u2014 Remote access";
// How long the owner has to confirm.
inline constexpr std::chrono::seconds kConfirmWait{60};
// How long the shell's dialog waits for the owner before it is taken down
// and counts as "No": the consent driver's own limit, so a dialog nobody
// answers never outlives the request it was shown for.
inline constexpr std::chrono::seconds kShellDialogWait{90};

inline constexpr std::string_view kNo = "No";
inline constexpr std::string_view kAllowOnce = "Allow once";
inline constexpr std::string_view kAlwaysAllow = "Always allow";
inline constexpr std::string_view kLinkOption = "Link this computer";

// What the shell's dialog shows: the buttons left to right, and the check
// box (ticked at start) when the visitor offers to link this computer.
struct ShellQuestion {
  std::string title;
  std::string message;
  std::vector<std::string> choices;
  std::optional<std::string> option;
};

// The owner's answer there: the chosen button's label (empty when the dialog
// was closed without one) and whether the check box was ticked.
struct ShellReply {
  std::string choice;
  bool option = false;
};

// Puts the question to the owner and waits up to `wait`: nothing when no
// answer came in time, an error when no dialog could be shown (no shell, or
// its loop ended).
using ShellDialog = std::function<std::expected<std::optional<ShellReply>, std::string>(
    const ShellQuestion& question, std::chrono::milliseconds wait)>;

consent::ConsentOutcome show_consent_prompt(std::string_view email, std::string_view provider, std::string_view address,
                                            std::string_view location, consent::ConsentMode mode, bool offer_link);

// The consent dialog through the shell, then the owner's confirmation. Any
// answer but "Allow once" or "Always allow" in time is a refusal.
consent::ConsentOutcome show_shell_consent_prompt(const ShellDialog& dialog, std::string_view email,
                                                  std::string_view provider, std::string_view address,
                                                  std::string_view location, consent::ConsentMode mode, bool offer_link,
                                                  std::chrono::milliseconds wait = kShellDialogWait);

// The system's dialog where osascript is on this system, otherwise the
// shell's (a refusal without one).
consent::ConsentOutcome ask_owner(const ShellDialog& dialog, std::string_view email, std::string_view provider,
                                  std::string_view address, std::string_view location, consent::ConsentMode mode,
                                  bool offer_link);

// The owner confirms with Touch ID or the account password; false on a
// failure, a raise, or no reply within `wait`.
bool biometric_ok(std::string_view reason, std::chrono::milliseconds wait = kConfirmWait);

// The dialog's text: who asks, from where, for what.
std::string prompt_message(std::string_view email, std::string_view provider, std::string_view address,
                           std::string_view location, consent::ConsentMode mode);

}  // namespace tavric_host::consent_prompt
