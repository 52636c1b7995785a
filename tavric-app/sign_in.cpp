/*
 * Picks the sign-in lines by deployment kind first and by the account's password state second. A
 * container returns early, so the directory is not asked about an account that plays no part
 * there.
 */
#include "tavric-app/sign_in.h"

#include <fmt/format.h>

namespace tavric_app {

namespace od = ::platform::mac::opendirectory;

std::vector<std::string> sign_in_guidance(od::Directory& directory,
                                          const tavric_host::deployment::Resolved& deployment) {
  if (deployment.kind == tavric_host::deployment::Resolved::Kind::container) {
    return {
        "Sign in with the session password of this container deployment (the text of the file "
        "TAVRIC_SESSION_PASSWORD_FILE names)."};
  }
  const std::string user = directory.user_name();
  // Only a definite none rules the account out. A state the host cannot read still gets the login
  // line, since the password may well exist.
  if (directory.password_state(user) != od::PasswordState::none) {
    return {fmt::format("Sign in with the login password of the Linux account \"{}\" that runs this host.", user)};
  }
  return {
      fmt::format("The Linux account \"{}\" that runs this host has no usable password (it is locked or empty), so "
                  "no sign-in with it can work.",
                  user),
      fmt::format("Either give it one with `passwd` (run as \"{}\"), then sign in with that password,", user),
      "or stop this host and start it with TAVRIC_DEPLOYMENT=container and TAVRIC_SESSION_PASSWORD_FILE naming a "
      "file that holds a session password, then sign in with that.",
  };
}

}  // namespace tavric_app
