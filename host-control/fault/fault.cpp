#include "host-control/fault/fault.h"

namespace tavric_host_control::fault {

void fatal(const std::string& message) { platform::runtime::panic(message); }

void unreachable(const std::string& rule) { fatal("internal error: entered unreachable code: " + rule); }

}  // namespace tavric_host_control::fault
