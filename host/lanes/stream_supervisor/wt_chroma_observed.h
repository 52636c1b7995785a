// A chroma lane's writer that reports each write to the session's feedback
// book as non-base traffic, so that the base lane's capacity accounting sees
// what the chroma layer takes.
//
// The report is made on every write call that carries bytes: a write the
// inner writer takes in several pieces is reported once per call. While the
// book tracks mixed chroma capacity itself and the lane's delivery asked for
// it (`mixed`), nothing is reported here.
//
// The inner writer's write plans, in-flight abandonment, stream close and
// stream reset are passed through when it has them, so the lane treats the
// observed writer as it would the inner one.
//
//   WtChromaObserved lane(std::move(writer), book, sid, epoch, mixed);
//   co_await dc_pump::write_bounded(lane, unit, "mac-chroma-unit");
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "host/lanes/lane_pump/dc_pump.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/carrier/media_write.h"
#include "platform/runtime/task.h"

namespace tavric_host::stream_supervisor {

// What the chroma writer reports to; the session feedback book provides it.
class NonbaseWrites {
 public:
  virtual ~NonbaseWrites() = default;
  virtual bool mixed_chroma_capacity() = 0;
  virtual void note_wt_nonbase_write(std::uint32_t sid, std::uint32_t epoch) = 0;
};

template <lane_pump::dc_pump::LaneWriter W>
class WtChromaObserved {
 public:
  WtChromaObserved(W inner, std::shared_ptr<NonbaseWrites> feedback, std::uint32_t sid, std::uint32_t epoch, bool mixed)
      : inner_(std::move(inner)), feedback_(std::move(feedback)), sid_(sid), epoch_(epoch), mixed_(mixed) {}

  platform::runtime::Task<std::expected<std::size_t, lane_pump::dc_pump::LaneIoError>> write(
      std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && feedback_ && !(mixed_ && feedback_->mixed_chroma_capacity())) {
      feedback_->note_wt_nonbase_write(sid_, epoch_);
    }
    return inner_.write(bytes);
  }
  platform::runtime::Task<std::expected<void, lane_pump::dc_pump::LaneIoError>> flush() { return inner_.flush(); }
  platform::runtime::Task<std::expected<void, lane_pump::dc_pump::LaneIoError>> shutdown() requires
      carrier::ClosableLaneWriter<W> {
    return inner_.shutdown();
  }

  void reset(std::uint64_t code) requires requires(W& w) { w.reset(code); }
  { inner_.reset(code); }

  void prepare_media_write(carrier::MediaWritePlan plan) requires carrier::AbandonWrite<W> {
    inner_.prepare_media_write(std::move(plan));
  }
  std::optional<carrier::AbandonReceipt> abandon_inflight() requires carrier::AbandonWrite<W> {
    return inner_.abandon_inflight();
  }
  std::optional<carrier::RecoveryTiming> recovery_timing() const requires carrier::AbandonWrite<W> {
    return inner_.recovery_timing();
  }
  std::optional<std::uint64_t> sctp_abandoned_chunks() const requires carrier::AbandonWrite<W> {
    return inner_.sctp_abandoned_chunks();
  }

  W& inner() noexcept { return inner_; }

 private:
  W inner_;
  std::shared_ptr<NonbaseWrites> feedback_;
  std::uint32_t sid_;
  std::uint32_t epoch_;
  bool mixed_;
};

}  // namespace tavric_host::stream_supervisor
