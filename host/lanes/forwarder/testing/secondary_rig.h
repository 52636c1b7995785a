// What the secondary forwarder's tests share: a lane body and a chroma pump
// that note how they were run, one stream's inputs on a carrier, and the
// fixture (the log recorded, a runtime on virtual time).
//
//   std::vector<rt::broadcast::Sender<video_au::BaseAu>> senders;   // feed the base lane
//   TestLane lane;
//   const TestPump pump;
//   Result r = co_await run_secondary_forwarder_with_gate<CarrierKind::WebTransport>(
//       inputs_for(carrier, 0, senders, feedback::SessionFeedback::create()), lane, pump);
//   EXPECT_EQ(text_of(r), "ok");
//   EXPECT_EQ(lane.saw->runs, 1);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/forwarder/secondary_forwarder.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::forwarder::testing {

namespace rt = platform::runtime;
using carrier::testing::MemoryUniWriter;

inline std::string text_of(const Result& r) { return r ? "ok" : r.error().text; }

// What a lane body was started with.
struct LaneSaw {
  int runs = 0;
  LaneSwitches switches;
  bool capacity = false;
  bool hold = false;
  bool stopped = false;  // its stop was set when it ended
};

// A lane that writes a start message and forwards each base unit's frame id
// as one message, until its stop or until its broadcast closes; `end` is
// its result. With `alone`, it ends after its start message.
struct TestLane {
  std::shared_ptr<LaneSaw> saw = std::make_shared<LaneSaw>();
  Result end;
  bool alone = false;
  rt::Task<Result> operator()(SecondaryLane<MemoryUniWriter> lane) const {
    return run(std::move(lane), saw, end, alone);
  }
  static rt::Task<Result> run(SecondaryLane<MemoryUniWriter> lane, std::shared_ptr<LaneSaw> saw, Result end,
                              bool alone) {
    ++saw->runs;
    saw->switches = lane.switches;
    saw->capacity = lane.capacity_feedback != nullptr;
    saw->hold = lane.hold != nullptr;
    const std::vector<std::uint8_t> start = {0, 0, 0, 0, 1, static_cast<std::uint8_t>(lane.ident.sid)};
    (void)co_await lane.writer.write(start);
    while (!alone) {
      auto ev = co_await rt::select_biased(lane.stop->wait(), lane.base.recv());
      if (ev.index() == 0) break;
      auto unit = std::get<1>(std::move(ev));
      if (!unit && unit.error().is_closed()) break;
      if (!unit) continue;
      const std::vector<std::uint8_t> msg = {2, 0, 0, 0, 1, static_cast<std::uint8_t>(unit->fid)};
      (void)co_await lane.writer.write(msg);
    }
    saw->stopped = lane.stop->is_set();
    (void)co_await lane.writer.shutdown();
    co_return end;
  }
};

struct PumpSaw {
  int runs = 0;
  bool stopped = false;
  bool gate_held = false;
};

// A chroma pump that writes one message and runs until its stop.
struct TestPump {
  std::shared_ptr<PumpSaw> saw = std::make_shared<PumpSaw>();
  bool closes = true;
  rt::Task<bool> operator()(ChromaPumpRun<MemoryUniWriter> run) const { return go(std::move(run), saw, closes); }
  static rt::Task<bool> go(ChromaPumpRun<MemoryUniWriter> run, std::shared_ptr<PumpSaw> saw, bool closes) {
    ++saw->runs;
    saw->gate_held = run.gate->enhancement_held();
    const std::vector<std::uint8_t> msg = {2, 0, 0, 0, 1, 44};
    (void)co_await run.writer.write(msg);
    co_await run.stop->wait();
    saw->stopped = true;
    (void)co_await run.writer.inner().shutdown();
    co_return closes;
  }
};

template <typename C>
SecondaryInputs<C> inputs_for(std::shared_ptr<const C> carrier, std::uint32_t sid,
                              std::vector<rt::broadcast::Sender<video_au::BaseAu>>& keep,
                              const std::shared_ptr<feedback::SessionFeedback>& book) {
  auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
  keep.push_back(std::move(tx));
  auto ledger = book->publish_lane(sid, 1);
  return SecondaryInputs<C>{.carrier = std::move(carrier),
                            .ident = wire::StreamIdent{sid, 1, {}},
                            .base = std::move(rx),
                            .stop = StopSignal::create(),
                            .ledger = std::move(ledger),
                            .gate = std::make_shared<ReferenceLaneGate>(),
                            .feedback = book};
}

// Sets `stop` after `after` on the runtime's clock, as the owner stopping
// the forwarder.
inline void stop_after(std::shared_ptr<StopSignal> stop, rt::Duration after) {
  rt::spawn([](std::shared_ptr<StopSignal> s, rt::Duration d) -> rt::Task<void> {
    co_await rt::sleep(d);
    s->trigger();
  }(std::move(stop), after))
      .detach();
}

// The log at info, recorded; a runtime on virtual time.
class SecondaryForwarderTest : public ::testing::Test {
 public:
  rt::Runtime rt_ = rt::Runtime::virtual_time();
  // The global log recorded at info while the test lives.
  platform::log::testing::ScopedCapture capture_;
  const std::shared_ptr<platform::log::testing::RecordingReceiver>& log_ = capture_.receiver();
};

}  // namespace tavric_host::forwarder::testing
