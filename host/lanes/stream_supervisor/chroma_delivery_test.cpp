/*
 * Runs the chroma delivery on a virtual-time runtime, against a writer that keeps its bytes in
 * memory and a pump that records the run it is given. The record goes through a shared PumpSaw,
 * because the run itself is moved into the pump and out of the test's reach. The tests cover when
 * a mixed-tracking observation is attached, which writes the book reports count, and how the
 * pump's answer becomes the delivery's result. The pump ends only on its stop, so each delivery
 * needs that stop triggered before or during the await.
 */
#include "host/lanes/stream_supervisor/chroma_delivery.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;
using lane_pump::dc_pump::LaneIoError;
using BoolSwitch = platform::env::Switch<bool>;

// The bytes sit behind a shared pointer because the writer itself is moved into the delivery; a
// copy of the pointer taken beforehand still shows what was written.
struct MemoryWriter {
  std::shared_ptr<std::vector<std::uint8_t>> bytes = std::make_shared<std::vector<std::uint8_t>>();
  rt::Task<std::expected<std::size_t, LaneIoError>> write(std::span<const std::uint8_t> b) {
    bytes->insert(bytes->end(), b.begin(), b.end());
    co_return b.size();
  }
  rt::Task<std::expected<void, LaneIoError>> flush() { co_return std::expected<void, LaneIoError>{}; }
};

// What the pump was handed.
struct PumpSaw {
  std::optional<MixedTracking> mixed;
  wire::StreamIdent ident;
  std::shared_ptr<LaneGate> gate;
  bool stopped_when_ended = false;
  bool live = false;
};

// A pump that writes `writes` chroma messages, then runs until its stop and
// answers `closes`.
struct ScriptedPump {
  std::shared_ptr<PumpSaw> saw;
  int writes = 1;
  bool closes = true;
  rt::Task<bool> operator()(ChromaPumpRun<MemoryWriter> run) const {
    // The arguments go to a lambda without captures, so the task keeps them in its own frame and
    // never refers back to this pump object.
    return
        [](ChromaPumpRun<MemoryWriter> run, std::shared_ptr<PumpSaw> saw, int writes, bool closes) -> rt::Task<bool> {
          saw->mixed = run.mixed;
          saw->ident = run.ident;
          saw->gate = run.gate;
          saw->live = run.live->load();
          const std::vector<std::uint8_t> message = {2, 0, 0, 0, 1, 9};
          for (int i = 0; i < writes; ++i) (void)co_await run.writer.write(message);
          co_await run.stop->wait();
          saw->stopped_when_ended = run.stop->is_set();
          co_return closes;
        }(std::move(run), saw, writes, closes);
  }
};

// Parks the sender in the caller's vector so the channel keeps a sender after this function
// returns. The live flag starts true and the permit false, so the recorded live value also shows
// that the two were not swapped on the way.
ChromaDelivery chroma_source(std::vector<rt::broadcast::Sender<video_au::ChromaAu>>& keep) {
  auto [tx, rx] = rt::broadcast::channel<video_au::ChromaAu>(8);
  keep.push_back(std::move(tx));
  return ChromaDelivery{std::move(rx), std::make_shared<std::atomic<bool>>(true),
                        std::make_shared<std::atomic<bool>>(false)};
}

TEST(ChromaDelivery, TheCapacityObservationFollowsTheLaneAndTheProcessSwitches) {
  struct Case {
    const char* name;
    bool capacity;  // the lane is registered for capacity probing
    ChromaObservation flags;
    bool mixed_switch;   // TAVRIC_MIXED_CHROMA_CAPACITY
    bool single_switch;  // TAVRIC_WT_SINGLE_MIXED_CAPACITY
    bool want_mixed;
  };
  // Row five, traced: a partial-probe lane counts as observed, the mixed switch is off, and the
  // single switch is on but single_mixed is false, so no observation results. Row six differs only
  // in the lane's flag and gets one.
  const std::vector<Case> cases = {
      {"no capacity feedback", false, {.frame_probe = true}, true, true, false},
      {"capacity, not observed", true, {}, true, true, false},
      {"observed, both switches off", true, {.partial_probe = true}, false, false, false},
      {"mixed switch wins whatever single-mixed says", true, {.frame_probe = true}, true, false, true},
      {"single switch alone needs a single-mixed lane", true, {.partial_probe = true}, false, true, false},
      {"single switch on a single-mixed lane", true, {.single_mixed = true}, false, true, true},
  };
  for (const Case& c : cases) {
    BoolSwitch::ScopedOverride mixed(feedback::CAPACITY_SWITCHES.mixed_chroma, c.mixed_switch);
    BoolSwitch::ScopedOverride single(feedback::CAPACITY_SWITCHES.wt_single_mixed, c.single_switch);
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto book = feedback::SessionFeedback::create();
      (void)book->publish_lane(0, 3);
      std::vector<rt::broadcast::Sender<video_au::ChromaAu>> senders;
      auto stop = StopSignal::create();
      // Triggered before the delivery starts, since nothing else in this test would end the pump's
      // wait.
      stop->trigger();
      auto saw = std::make_shared<PumpSaw>();
      MemoryWriter writer;
      auto lane_bytes = writer.bytes;
      // The book always goes in as the general feedback; only the capacity argument is withheld,
      // and that alone must suppress the observation.
      std::shared_ptr<feedback::SessionFeedback> capacity = c.capacity ? book : nullptr;
      auto hold = EnhancementHold::create();
      auto gate = std::make_shared<HeldChromaGate>(std::make_shared<ReferenceLaneGate>(), hold);
      // Named, not braced in the call: g++ 12 destroys a braced temporary of
      // a co_await expression twice.
      const wire::StreamIdent ident{0, 3, {}};
      const ScriptedPump pump{saw};
      Result r = co_await run_chroma_delivery(ident, std::move(writer), chroma_source(senders), stop, gate, capacity,
                                              nullptr, book, c.flags, pump);
      EXPECT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(saw->mixed.has_value(), c.want_mixed) << c.name;
      if (saw->mixed) {
        EXPECT_EQ(saw->mixed->feedback, book) << c.name;
        EXPECT_EQ(saw->mixed->frame_probe, c.flags.frame_probe) << c.name;
      }
      EXPECT_EQ(lane_bytes->size(), 6u) << c.name;  // the write reached the lane either way
      EXPECT_EQ(saw->gate, gate) << c.name;
      EXPECT_TRUE(saw->live) << c.name;
    }(c));
  }
}

TEST(ChromaDelivery, ReportsCountOnlyThePrimaryStreamsCurrentLane) {
  auto book = feedback::SessionFeedback::create();
  (void)book->publish_lane(0, 3);
  (void)book->publish_lane(2, 1);
  // Stream 0 was published at epoch 3, so only the call with (0, 3) passes both the stream and the
  // epoch check, and the count ends at 1.
  BookNonbaseWrites reports(book);
  reports.note_wt_nonbase_write(0, 3);
  reports.note_wt_nonbase_write(0, 2);  // an older lane of stream 0
  reports.note_wt_nonbase_write(2, 1);  // another stream
  EXPECT_EQ(reports.nonbase_writes(), 1u);
}

TEST(ChromaDelivery, ThePumpsAnswerBecomesTheResult) {
  struct Case {
    bool closes;
    Result want;
  };
  const std::vector<Case> cases = {{true, Result{}}, {false, fail(std::string(kChromaCloseFailed))}};
  for (const Case& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      std::vector<rt::broadcast::Sender<video_au::ChromaAu>> senders;
      auto stop = StopSignal::create();
      auto saw = std::make_shared<PumpSaw>();
      // The pump runs until the lane stop; the forwarder triggers it later.
      rt::spawn([](std::shared_ptr<StopSignal> s) -> rt::Task<void> {
        co_await rt::yield_now();
        s->trigger();
      }(stop))
          .detach();
      const wire::StreamIdent ident{4, 2, {}};
      MemoryWriter writer;
      const ChromaObservation flags{};
      // With no capacity book and zero writes, the outcome rests on the pump's answer alone.
      const ScriptedPump pump{saw, 0, c.closes};
      Result r =
          co_await run_chroma_delivery(ident, std::move(writer), chroma_source(senders), stop,
                                       std::make_shared<ReferenceLaneGate>(), nullptr, nullptr, nullptr, flags, pump);
      EXPECT_EQ(r, c.want);
      EXPECT_TRUE(saw->stopped_when_ended);
      EXPECT_EQ(saw->ident.sid, 4u);
      EXPECT_EQ(saw->ident.epoch, 2u);
    }(c));
  }
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
