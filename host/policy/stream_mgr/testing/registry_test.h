// The base of the stream manager's test fixtures: each test starts from an
// empty process-wide registry with the global log recorded at info, and
// leaves the registry empty and the log put back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "host/policy/stream_mgr/stream_mgr.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::stream_mgr::testing {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    reset();
  }
  // The registry's row of stream `id`, which the test expects to exist.
  static StreamDesc row(std::uint32_t id) { return get(StreamId(id)).value(); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

}  // namespace tavric_host::stream_mgr::testing
