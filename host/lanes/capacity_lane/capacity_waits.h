// The waits from which a lane's capacity sends (markers of a capacity train,
// probes of a diagnostic train) are built: the write step (all bytes, then a
// flush), the write race (the write step, its deadline, the lane's source)
// and the send-time wait of a diagnostic probe (the stop signal, the source,
// the send time). Both races poll in a fixed order, so a write that completes
// in the pass where its deadline passes counts as written, and a stop wins
// over a unit waiting in the source.
//
// The write step and the deadline stay in place across races: when a race
// ends with a source result, the send handles it and races again with the
// same write and the same deadline. A write is never restarted and a
// deadline never renewed within one send; dropping the step abandons the
// write where it stands.
//
//   auto step = start_write_step(writer, std::move(framed));
//   auto deadline = rt::sleep_until(rt::now() + 250ms);
//   for (;;) {
//     auto r = co_await write_race(step, deadline, rx);
//     if (auto* unit = std::get_if<SourceResult>(&r)) { take(*unit); continue; }
//     ...
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "host/lanes/lane_pump/dc_pump.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/video_au/base_au.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::capacity_lane {

using lane_pump::dc_pump::LaneIoError;
using SourceResult = std::expected<video_au::BaseAu, platform::runtime::broadcast::RecvError>;
using SourceReceiver = platform::runtime::broadcast::Receiver<video_au::BaseAu>;
using StepResult = std::expected<void, LaneIoError>;

struct Written {
  StepResult result;
};
struct DeadlinePassed {};
using RaceResult = std::variant<Written, DeadlinePassed, SourceResult>;

struct Stopped {};
struct SendTimeReached {};
using SendTimeResult = std::variant<Stopped, SourceResult, SendTimeReached>;

// Every byte of `message`, continuing after partial writes, then a flush;
// done only after the flush.
template <lane_pump::dc_pump::LaneWriter W>
platform::runtime::Task<StepResult> write_step(std::shared_ptr<W> writer, std::vector<std::uint8_t> message) {
  std::span<const std::uint8_t> rest(message);
  while (!rest.empty()) {
    auto n = co_await writer->write(rest);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A writer that takes nothing would never let the step end.
    if (*n == 0 || *n > rest.size()) co_return std::unexpected(LaneIoError{"the writer took no bytes"});
    rest = rest.subspan(*n);
  }
  co_return co_await writer->flush();
}

// A write step in flight; dropping it abandons the write.
using WriteStep = platform::runtime::AbortOnDrop<StepResult>;

template <lane_pump::dc_pump::LaneWriter W>
WriteStep start_write_step(std::shared_ptr<W> writer, std::vector<std::uint8_t> message) {
  return WriteStep(platform::runtime::spawn(write_step(std::move(writer), std::move(message))));
}

// Polled in order: the write step, the deadline, the source.
inline platform::runtime::Task<RaceResult> write_race(WriteStep& step, platform::runtime::Sleep& deadline,
                                                      SourceReceiver& source) {
  auto r = co_await platform::runtime::select_biased(step.handle(), deadline, source.recv());
  switch (r.index()) {
    case 0: {
      auto joined = std::move(std::get<0>(r));
      if (!joined) co_return Written{std::unexpected(LaneIoError{joined.error().text()})};
      co_return Written{std::move(*joined)};
    }
    case 1: co_return DeadlinePassed{};
    default: co_return SourceResult(std::move(std::get<2>(r)));
  }
}

// Polled in order: the stop signal, the source, the send time. The stop
// wait is taken afresh each time; the signal is a latch, so nothing is lost.
inline platform::runtime::Task<SendTimeResult> send_time_wait(const stream_supervisor::StopSignal& stop,
                                                              SourceReceiver& source,
                                                              platform::runtime::Sleep& send_time) {
  if (stop.is_set()) co_return Stopped{};
  auto r = co_await platform::runtime::select_biased(stop.wait(), source.recv(), send_time);
  switch (r.index()) {
    case 0: co_return Stopped{};
    case 1: co_return SourceResult(std::move(std::get<1>(r)));
    default: co_return SendTimeReached{};
  }
}

}  // namespace tavric_host::capacity_lane
