// What the lane loop needs of its carrier stream's writer, and how the lane
// state sees that writer. A writer is an asynchronous byte writer with an
// orderly shutdown; a data-channel writer also offers per-unit abandonment
// (`abandon_inflight`), write plans (`prepare_media_write`), the recovery
// timing of a published key, the count of abandoned SCTP chunks and the
// outage poll of its stream (`poll_outage`). Those are found by name at
// compile time: a writer without them has no
// per-unit abandonment, so the loop never gives up a write it has begun on
// it (a frame cut short would corrupt every later frame of the stream).
//
//   auto carrier = WriterCarrier<W>(writer, /*data_channel=*/false);
//   state.sense_outage(cx, carrier, queue, obs);
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "host/lanes/lane_pump/dc_pump.h"
#include "host/lanes/lane_pump/media_write_plan.h"
#include "host/lanes/lane_queue/lane_ports.h"
#include "host/lanes/lane_state/handoff.h"
#include "host/lanes/stream_supervisor/lane_close.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

template <typename W>
concept ForwarderWriter = lane_pump::dc_pump::LaneWriter<W> && LaneShutdown<W>;

// Per-unit abandonment: the writer can drop the unit in flight and say what
// the transport had already taken of it. Writers of plain streams may carry
// the operation and report nothing; the lane's switches decide whether it is
// ever used.
template <typename W>
concept AbandonsUnits = requires(W& w) {
  {w.abandon_inflight()};
};

// A writer that takes a whole unit in one write call (a chunked data-channel
// lane) hands its chunks to the transport before the call returns: it says
// how many bytes of the unit in flight the transport has taken so far.
template <typename W>
concept ReportsInflightHanded = requires(const W& w) {
  { w.inflight_handed() } -> std::same_as<std::uint64_t>;
};

// Bytes of the unit in flight the transport has taken: those the write call
// returned, else those the writer says it handed on inside the call.
template <typename W>
std::uint64_t started_bytes(const W& writer, std::uint64_t returned) {
  if constexpr (ReportsInflightHanded<W>) {
    return returned != 0 ? returned : writer.inflight_handed();
  } else {
    return returned;
  }
}

template <typename W>
concept TakesWritePlans = requires(W& w, lane_pump::MediaWritePlan plan) {
  {w.prepare_media_write(std::move(plan))};
};

template <typename W>
concept ReportsRecoveryTiming = requires(W& w) {
  {w.recovery_timing()};
};

template <typename W>
concept CountsAbandonedChunks = requires(W& w) {
  {w.sctp_abandoned_chunks()};
};

// The writer watches its SCTP stream for outages: once per pass it answers a
// hole the association found, an outage still forming, or nothing.
template <typename W>
concept PollsOutages = requires(const W& w) {
  {w.poll_outage().kind};
  {w.poll_outage().hole};
};

namespace internal {
// The writer's poll as the lane state reads it. The writer keeps of each
// abandoned message its first bytes (the chunk header and the repair header
// it carries), which is all the repair path reads; those bytes are the
// hole's chunks.
template <typename P>
lane_state::OutagePoll poll_of(P&& poll) {
  using Kind = std::remove_cvref_t<decltype(poll.kind)>;
  if (poll.kind == Kind::pending) return lane_state::OutagePoll{.kind = lane_state::OutagePoll::Kind::pending};
  if (poll.kind != Kind::hole || !poll.hole) return {};
  lane_queue::OutageHole hole;
  hole.stream = poll.hole->stream;
  hole.silence = poll.hole->silence;
  hole.overflowed = poll.hole->overflowed;
  hole.swept_at = poll.hole->swept_at;
  hole.abandoned.reserve(poll.hole->abandoned.size());
  for (const auto& message : poll.hole->abandoned) {
    hole.abandoned.emplace_back(message.head.begin(), message.head.end());
    const auto size = static_cast<std::uint64_t>(message.size);
    hole.abandoned_bytes = hole.abandoned_bytes + size < size ? UINT64_MAX : hole.abandoned_bytes + size;
  }
  return lane_state::OutagePoll{.kind = lane_state::OutagePoll::Kind::hole, .hole = std::move(hole)};
}

template <typename R>
std::optional<lane_state::AbandonReceipt> receipt_of(const R& r) {
  if (!r) return std::nullopt;
  return lane_state::AbandonReceipt{r->framed_bytes, r->admitted_bytes, r->admitted_init_bytes, r->uncertain_bytes,
                                    r->route_moved};
}
}  // namespace internal

// A chunked writer whose chunks repeat the repair header.
template <typename W>
concept KnowsRepairVersion = requires(const W& w) {
  { w.is_chunked() } -> std::convertible_to<bool>;
  { w.repair_version() } -> std::convertible_to<bool>;
};

// Whether the writer's messages are chunks-v2 chunks: the lane chunk header,
// then the repair header.
template <typename W>
bool chunks_v2(const W& writer) {
  if constexpr (KnowsRepairVersion<W>) {
    return writer.is_chunked() && writer.repair_version();
  } else {
    return false;
  }
}

// The abandoned SCTP chunk count of the lane's stream; 0 for writers
// without one.
template <ForwarderWriter W>
std::uint64_t abandoned_chunks(W& writer) {
  if constexpr (CountsAbandonedChunks<W>) {
    return writer.sctp_abandoned_chunks().value_or(0);
  } else {
    return 0;
  }
}

// The writer as the lane state's carrier.
template <ForwarderWriter W>
class WriterCarrier final : public lane_state::LaneCarrier {
 public:
  WriterCarrier(std::shared_ptr<W> writer, bool data_channel) : writer_(std::move(writer)), dc_(data_channel) {}

  bool data_channel() const override { return dc_; }
  lane_state::OutagePoll poll_outage() override {
    if constexpr (PollsOutages<W>) {
      return internal::poll_of(writer_->poll_outage());
    } else {
      return {};
    }
  }
  std::optional<lane_state::AbandonReceipt> abandon_inflight() override {
    if constexpr (AbandonsUnits<W>) {
      return internal::receipt_of(writer_->abandon_inflight());
    } else {
      return std::nullopt;
    }
  }
  std::optional<std::pair<platform::runtime::Duration, platform::runtime::Duration>> recovery_timing() override {
    if constexpr (ReportsRecoveryTiming<W>) {
      auto t = writer_->recovery_timing();
      if (!t) return std::nullopt;
      return std::pair<platform::runtime::Duration, platform::runtime::Duration>(t->packet_lifetime, t->recovery);
    } else {
      return std::nullopt;
    }
  }

 private:
  std::shared_ptr<W> writer_;
  bool dc_;
};

}  // namespace tavric_host::lane_loop
