// Records every velid log event at debug level while it lives (tests only).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace velid::rpc::testing {

struct Logs {
  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  Logs() { platform::log::testing::replace_global(log, platform::log::Filter::parse("velid=debug").value()); }
  ~Logs() { platform::log::testing::reset_global(); }
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;

  std::vector<std::string> lines() const { return log->lines(); }
  // How many lines hold the text.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool has(std::string_view text) const { return count(text) > 0; }
};

}  // namespace velid::rpc::testing
