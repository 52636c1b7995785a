// The global log recorded while a test's scope lives, at the levels its filter
// lets through ("info" unless told), and put back when the scope ends.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace platform::log::testing {

class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter = "info") { replace_global(log_, Filter::parse(filter).value()); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  ~ScopedCapture() { reset_global(); }

  const std::shared_ptr<RecordingReceiver>& receiver() const { return log_; }
  std::vector<std::string> lines() const { return log_->lines(); }
  // How many lines start with `prefix`.
  std::size_t count(std::string_view prefix) const { return log_->count(prefix); }
  // Whether a line that starts with `prefix` holds `part`.
  bool has(std::string_view prefix, std::string_view part) const {
    for (const std::string& line : log_->lines()) {
      if (line.starts_with(prefix) && line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The last line that starts with `prefix`, empty when none does.
  std::string last(std::string_view prefix) const {
    std::string out;
    for (const std::string& line : log_->lines()) {
      if (line.starts_with(prefix)) out = line;
    }
    return out;
  }

 private:
  std::shared_ptr<RecordingReceiver> log_ = std::make_shared<RecordingReceiver>();
};

}  // namespace platform::log::testing
