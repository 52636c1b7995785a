// One batch of lane messages (zero or more prefix messages, then one media
// unit) written to a lane writer, and what became of it.
//
// Direct mode (no plan): every message through the bounded write, then a
// bounded flush. Planned mode: the batch goes under a `MediaWritePlan` that
// the data-channel writer's custody enforces; the write may be paused (its
// deadline then stretches by the paused time) or retired, and when the
// deadline passes the writer gives up its in-flight unit.
//
//   MediaWriteOutcome out = co_await write_media_with_plan(writer, {init, mask}, unit, plan);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "host/capture/pump_b3/dc_pump.h"
#include "host/capture/pump_b3/media_write_plan.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::pump_b3::chroma_lane {

inline constexpr std::string_view kChromaLaneTarget = "tavric_host::pump_b3::chroma_lane";

struct MediaWriteOutcome {
  enum class Kind : std::uint8_t { Handed, Retired, Failed };
  Kind kind = Kind::Failed;
  std::optional<dc_pump::AbandonReceipt> retired;  // Retired

  static MediaWriteOutcome handed() { return {Kind::Handed, std::nullopt}; }
  static MediaWriteOutcome failed() { return {Kind::Failed, std::nullopt}; }
};

namespace internal {

template <dc_pump::LaneWriter W>
platform::runtime::Task<std::expected<void, dc_pump::LaneIoError>> physical_write(
    W& writer, std::vector<std::span<const std::uint8_t>> prefix, std::span<const std::uint8_t> unit) {
  for (std::span<const std::uint8_t> message : prefix) {
    if (auto r = co_await dc_pump::internal::write_all(writer, message); !r) co_return r;
  }
  if (auto r = co_await dc_pump::internal::write_all(writer, unit); !r) co_return r;
  co_return co_await writer.flush();
}

// Ends once the plan's deadline, stretched by the time the write spent
// paused, has passed; re-armed whenever a pause pushed it further.
platform::runtime::Task<void> planned_deadline(platform::runtime::Instant deadline,
                                               std::shared_ptr<MediaWritePause> pause);

}  // namespace internal

template <typename W>
requires dc_pump::LaneWriter<W> platform::runtime::Task<MediaWriteOutcome> write_media_with_plan(
    W& writer, std::vector<std::span<const std::uint8_t>> prefix, std::span<const std::uint8_t> unit,
    std::optional<MediaWritePlan> plan) {
  namespace rt = platform::runtime;
  if (!plan) {
    for (std::span<const std::uint8_t> message : prefix) {
      if (!co_await dc_pump::write_bounded(writer, message, "media-prefix")) co_return MediaWriteOutcome::failed();
    }
    if (!co_await dc_pump::write_bounded(writer, unit, "media-au")) co_return MediaWriteOutcome::failed();
    if (!co_await dc_pump::flush_bounded(writer, "media-flush")) co_return MediaWriteOutcome::failed();
    co_return MediaWriteOutcome::handed();
  }
  if constexpr (!AbandonWrite<W>) {
    co_return MediaWriteOutcome::failed();  // a plan only goes with a writer that takes plans
  } else {
    std::shared_ptr<MediaWritePause> pause = plan->pause;
    const rt::Instant deadline = plan->deadline;
    writer.prepare_media_write(std::move(*plan));
    // Neither side is preferred when both are ready at once.
    auto won = co_await rt::select_random(internal::physical_write(writer, std::move(prefix), unit),
                                          internal::planned_deadline(deadline, pause));
    if (won.index() == 0) {
      auto& written = std::get<0>(won);
      if (written) co_return MediaWriteOutcome::handed();
      if (!written.error().media_write_retired) {
        // The viewer's departure ends the lane without a fault.
        if (written.error().kind == carrier::IoErrorKind::closed_by_peer) {
          TAVRIC_INFO(kChromaLaneTarget, "media physical write failed", {"error", written.error().text});
        } else {
          TAVRIC_WARN(kChromaLaneTarget, "media physical write failed", {"error", written.error().text});
        }
        co_return MediaWriteOutcome::failed();
      }
    }
    // The physical write is already dropped here: the writer is borrowed by
    // one operation at a time, so its custody keeps the in-flight unit itself.
    std::optional<dc_pump::AbandonReceipt> receipt = writer.abandon_inflight();
    if (!receipt) co_return MediaWriteOutcome::failed();
    co_return MediaWriteOutcome{MediaWriteOutcome::Kind::Retired, *receipt};
  }
}

}  // namespace tavric_host::pump_b3::chroma_lane
