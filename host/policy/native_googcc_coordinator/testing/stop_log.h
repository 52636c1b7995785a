// Test helpers of the native sender: the log captured at info level while a
// test runs, with the stop reasons it holds, and a response sink that keeps
// nothing.
#pragma once

#include <cstddef>
#include <string>

#include "host/policy/native_googcc_coordinator/coordinator.h"
#include "platform/log/testing/scoped_capture.h"

namespace tavric_host::native_googcc_coordinator::testing {

struct Logged : platform::log::testing::ScopedCapture {
  // How often the sender was stopped first with `reason`.
  std::size_t stops(const std::string& reason) const {
    return count("native sender stop requested reason=\"" + reason + "\"");
  }
  std::size_t all_stops() const { return count("native sender stop requested"); }
};

struct NullSink final : ResponseSink {
  Result<void> observe(const tavric_googcc::Response&) override { return {}; }
};

}  // namespace tavric_host::native_googcc_coordinator::testing
