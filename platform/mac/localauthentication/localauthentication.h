// Stand-in for the system's local authentication (`LAContext
// evaluatePolicy:localizedReason:reply:`): the owner confirms with Touch ID
// or the account password. As on the Mac the reply arrives later on another
// thread; tests script what it says, or that it never comes, or that the
// call raises.
//
//   localauthentication::evaluate_policy(kDeviceOwnerAuthentication, "approve the viewer",
//       [](bool ok, std::string error) { ... });   // on another thread
//
// Every function is thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mac::localauthentication {

// The system's policy numbers: 1 biometrics only, 2 biometrics or password.
inline constexpr int kDeviceOwnerAuthenticationWithBiometrics = 1;
inline constexpr int kDeviceOwnerAuthentication = 2;

using ReplyFn = std::function<void(bool success, std::string error)>;

// Starts an evaluation; `reply` runs later on a thread of its own (never,
// when scripted so). An error value stands for the call raising.
std::expected<void, std::string> evaluate_policy(int policy, std::string_view reason, ReplyFn reply);

namespace testing {

enum class Outcome { success, failure, no_reply, raises };

// Every evaluation answers success.
void reset();
// Later evaluations end so; `error` is the failure's or the raise's text.
void script(Outcome outcome, std::string error = {});
// The reasons of the evaluations so far, oldest first.
std::vector<std::string> reasons();

}  // namespace testing

}  // namespace platform::mac::localauthentication
