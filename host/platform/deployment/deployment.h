// How this host is deployed: on a desktop (viewers sign in with the account
// password) or in a container (with a session password read from a file).
// Worked out once per process from TAVRIC_DEPLOYMENT and
// TAVRIC_SESSION_PASSWORD_FILE, then fixed.
#pragma once

#include <string>
#include <string_view>

namespace tavric_host::deployment {

struct Resolved {
  enum class Kind { desktop, container, error };
  Kind kind = Kind::desktop;
  std::string session_password;  // container only; never logged
  std::string error;             // error only: why the mode could not be used
};

// The process-wide mode, resolved on first use.
const Resolved& resolved();
// Resolves from the environment now (tests; `resolved` calls it once).
Resolved resolve_now();

// True only when `candidate` is not empty, holds no NUL and its SHA-256
// equals that of `expected`, compared in constant time.
bool session_password_matches(std::string_view expected, std::string_view candidate);

}  // namespace tavric_host::deployment
