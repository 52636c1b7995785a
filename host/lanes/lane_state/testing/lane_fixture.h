// A lane's context wired the way the lane loop wires it, over the recording
// doubles of the gate, ledger and owner, with the global log captured for the
// test. Fixtures of lane-state tests derive from it and add their queue,
// their lane state and whatever else the lane under test holds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "host/lanes/lane_queue/key_custody.h"
#include "host/lanes/lane_queue/lane_cx.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"

namespace tavric_host::lane_state::testing {

class LaneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cx_.id = {0, 1};
    cx_.stop = stream_supervisor::StopSignal::create();
    cx_.gate = gate_;
    cx_.ledger = ledger_;
    cx_.owner = owner_;
    cx_.key_in_delivery = &kid_;
  }

  std::shared_ptr<lane_queue::testing::FakeGate> gate_ = std::make_shared<lane_queue::testing::FakeGate>();
  std::shared_ptr<lane_queue::testing::FakeLedger> ledger_ = std::make_shared<lane_queue::testing::FakeLedger>();
  std::shared_ptr<lane_queue::testing::FakeOwner> owner_ = std::make_shared<lane_queue::testing::FakeOwner>();
  lane_queue::KeyInDelivery kid_{std::make_shared<std::atomic<bool>>(false),
                                 std::make_shared<std::atomic<bool>>(false)};
  lane_queue::LaneCx cx_;
  // The global log recorded at info while the test lives.
  platform::log::testing::ScopedCapture capture_;
  const std::shared_ptr<platform::log::testing::RecordingReceiver>& log_ = capture_.receiver();
};

}  // namespace tavric_host::lane_state::testing
