// Test helpers of the native sender: the log captured at info level while a
// test runs, with the stop reasons it holds, and a response sink that keeps
// nothing.
#pragma once

#include <memory>
#include <string>

#include "host/policy/native_googcc_coordinator/coordinator.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_googcc_coordinator::testing {

struct Logged {
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  Logged() { platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value()); }
  Logged(const Logged&) = delete;
  Logged& operator=(const Logged&) = delete;
  ~Logged() { platform::log::testing::reset_global(); }

  std::size_t count(const std::string& prefix) const { return log->count(prefix); }
  // How often the sender was stopped first with `reason`.
  std::size_t stops(const std::string& reason) const {
    return log->count("native sender stop requested reason=\"" + reason + "\"");
  }
  std::size_t all_stops() const { return log->count("native sender stop requested"); }
  // The last line that starts with `prefix`, empty when none does.
  std::string last(const std::string& prefix) const {
    std::string out;
    for (const auto& line : log->lines()) {
      if (line.starts_with(prefix)) out = line;
    }
    return out;
  }
};

struct NullSink final : ResponseSink {
  Result<void> observe(const tavric_googcc::Response&) override { return {}; }
};

}  // namespace tavric_host::native_googcc_coordinator::testing
