// What the host tells the person who started it about signing in: the
// account password on a desktop, the session password in a container. An
// account without a usable password (root on Debian and in most containers
// is locked) can never sign in, so the host says so and names the ways in
// that do work instead of pointing at a password that does not exist.
//
//   for (const auto& line : sign_in_guidance(*system_directory(), deployment::resolved())) tell(out, line);
#pragma once

#include <string>
#include <vector>

#include "host/platform/deployment/deployment.h"
#include "platform/mac/opendirectory/directory.h"

namespace tavric_app {

// One or more lines to print; never a password.
std::vector<std::string> sign_in_guidance(::platform::mac::opendirectory::Directory& directory,
                                          const tavric_host::deployment::Resolved& deployment);

}  // namespace tavric_app
