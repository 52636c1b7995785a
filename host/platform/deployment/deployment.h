// How this host is deployed: on a desktop (viewers sign in with the account
// password) or in a container (with a session password read from a file).
// Worked out once per process from TAVRIC_DEPLOYMENT and
// TAVRIC_SESSION_PASSWORD_FILE, then fixed.
//
//   const Resolved& mode = deployment::resolved();
//   if (mode.kind == Resolved::Kind::error) stop(mode.error);
//   Resolved r = deployment::resolve("container", "/run/secrets/pw");   // pure
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavric_host::deployment {

struct Resolved {
  enum class Kind { desktop, container, error };
  Kind kind = Kind::desktop;
  std::string session_password;  // container only; never logged
  std::string error;             // error only: why the mode could not be used
};

// The mode from the two variables' texts (nothing: unset or not text); reads
// the password file for "container" only.
Resolved resolve(std::optional<std::string_view> mode, std::optional<std::string_view> password_file);
// Resolves from the environment now (tests; `resolved` calls it once).
Resolved resolve_now();
// The process-wide mode, resolved on first use.
const Resolved& resolved();

// The session password in the container mode; nothing otherwise.
std::optional<std::string> session_password();

// True only when `candidate` is not empty, holds no NUL and its SHA-256
// equals that of `expected`, compared in constant time.
bool session_password_matches(std::string_view expected, std::string_view candidate);

// The session layout the viewer page reads; nothing records one yet, so it
// is always nothing (the page gets two empty texts).
std::optional<std::pair<std::string, std::string>> session_layout();

}  // namespace tavric_host::deployment
