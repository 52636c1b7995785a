// Fatal assertions of the host-control actor.
//
// A broken internal promise (affine custody returned twice, a reducer that
// met a state its classification excluded) is a programming fault, not an
// error value. It is the runtime's panic: it unwinds only the task it
// happens in, whose handle reports it with the rule's text, and the RAII
// guards on the way out still run. Nothing catches it to carry on.
#pragma once

#include <string>

#include "platform/runtime/panic.h"

namespace tavric_host_control::fault {

using FatalAssertion = platform::runtime::Panic;

[[noreturn]] void fatal(const std::string& message);

// The prefix every "cannot happen" branch carries, followed by its rule.
[[noreturn]] void unreachable(const std::string& rule);

}  // namespace tavric_host_control::fault
