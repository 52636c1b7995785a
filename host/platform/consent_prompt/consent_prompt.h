// The owner's consent dialog: a system dialog (osascript) that names the
// visitor and asks "No", "Allow once" or "Always allow", then a local
// authentication in which the owner confirms with Touch ID or the account
// password. Anything but a confirmed approval is a refusal: a dialog that
// cannot be shown, an unknown answer, a failed or silent confirmation.
//
//   auto outcome = consent_prompt::show_consent_prompt("ada@example.com", "google", "203.0.113.9",
//                                                      "London, UK", ConsentMode::Control, false);
//
// Both calls block their thread for the whole dialog; call them off the
// shell's loop and off the runtime's workers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "host/platform/consent/consent.h"

namespace tavric_host::consent_prompt {

inline constexpr std::string_view kTitle = "Tavric Desktop \u2014 Remote access";
// How long the owner has to confirm.
inline constexpr std::chrono::seconds kConfirmWait{60};

consent::ConsentOutcome show_consent_prompt(std::string_view email, std::string_view provider, std::string_view address,
                                            std::string_view location, consent::ConsentMode mode, bool offer_link);

// The owner confirms with Touch ID or the account password; false on a
// failure, a raise, or no reply within `wait`.
bool biometric_ok(std::string_view reason, std::chrono::milliseconds wait = kConfirmWait);

// The dialog's text: who asks, from where, for what.
std::string prompt_message(std::string_view email, std::string_view provider, std::string_view address,
                           std::string_view location, consent::ConsentMode mode);

}  // namespace tavric_host::consent_prompt
