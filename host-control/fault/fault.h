// Fatal assertions of the host-control actor.
//
// A broken internal promise (affine custody returned twice, a reducer that
// met a state its classification excluded) is a programming fault, not an
// error value. It unwinds the task it happens in as a FatalAssertion carrying
// the rule's text, so the task's handle reports it as a panic and the RAII
// guards on the way out still run. Nothing catches it to carry on.
#pragma once

#include <stdexcept>
#include <string>

namespace tavric_host_control::fault {

class FatalAssertion : public std::logic_error {
 public:
  explicit FatalAssertion(const std::string& message) : std::logic_error(message) {}
};

[[noreturn]] void fatal(const std::string& message);

// The prefix every "cannot happen" branch carries, followed by its rule.
[[noreturn]] void unreachable(const std::string& rule);

}  // namespace tavric_host_control::fault
