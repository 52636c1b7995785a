// The chroma half of a forwarder whose stream has a 4:4:4 chroma lane of its
// own: the chroma lane pump runs on the stream's second lane, behind the held
// chroma gate, with a writer that reports the chroma bytes to the session's
// capacity accounting.
//
// The delivery decides which capacity observation the lane carries: a lane
// registered for capacity probing (stream 0 with probing on) that is an
// observed lane (partial-probe, frame-probe or single-stream mixed) hands the
// pump a mixed-tracking observation when the process's mixed chroma switch is
// on, or, for a single-stream mixed lane, when the single-stream mixed switch
// is. The pump's answer "closed cleanly" is success; anything else is
// "primary chroma lane failed to close". The delivery is awaited beside the
// base lane on the forwarder's own task, never spawned.
//
//   const ChromaObservation observe{.frame_probe = true};
//   Result r = co_await run_chroma_delivery(ident, std::move(chroma_writer), std::move(chroma), stop, held_gate,
//                                           capacity_book, browser_book, book, observe, pump);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "host/lanes/lane_pump/dc_pump.h"
#include "host/lanes/lane_pump/lane_gate.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/lanes/stream_supervisor/lane_gate.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/lanes/stream_supervisor/wt_chroma_observed.h"
#include "host/media/video_au/chroma_au.h"
#include "host/media/wire/stream_init.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/task.h"

namespace tavric_host::chroma_resume {
// The viewer's chroma recovery requests, kept by the session's feedback book.
class BrowserRecoveryBook;
}  // namespace tavric_host::chroma_resume

namespace tavric_host::stream_supervisor {

inline constexpr std::string_view kChromaCloseFailed = "primary chroma lane failed to close";

// Which capacity probing the chroma lane's stream takes part in.
struct ChromaObservation {
  bool partial_probe = false;  // a data-channel partial-probe lane
  bool frame_probe = false;    // a WebTransport frame-probe lane
  bool single_mixed = false;   // single-stream mixed tracking, or diagnostic probing on a single-stream lane
  bool observed() const noexcept { return partial_probe || frame_probe || single_mixed; }
};

// The pump accounts chroma bytes in the book's mixed capacity tracking.
struct MixedTracking {
  std::shared_ptr<feedback::SessionFeedback> feedback;
  bool frame_probe = false;
};

// The session book as the chroma writer reports to it: the book tracks the
// chroma itself while one of its mixed trackings is on and its switch is.
class BookNonbaseWrites final : public NonbaseWrites {
 public:
  explicit BookNonbaseWrites(std::shared_ptr<feedback::SessionFeedback> book) : book_(std::move(book)) {}
  bool mixed_chroma_capacity() override {
    return (feedback::mixed_frame_tracking_enabled() && book_->capabilities().mixed_chroma_tracking()) ||
           (feedback::wt_single_mixed_tracking_enabled() && book_->capabilities().wt_single_mixed_tracking());
  }
  void note_wt_nonbase_write(std::uint32_t sid, std::uint32_t epoch) override;
  std::uint64_t nonbase_writes() const noexcept { return writes_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<feedback::SessionFeedback> book_;
  std::atomic<std::uint64_t> writes_{0};
};

// The mixed-tracking observation a delivery hands its pump (see the header
// comment); the switches are read once per process.
std::optional<MixedTracking> mixed_tracking_for(const std::shared_ptr<feedback::SessionFeedback>& capacity_feedback,
                                                const ChromaObservation& flags);

// What the chroma lane pump runs with, in the pump's order.
template <lane_pump::dc_pump::LaneWriter W>
struct ChromaPumpRun {
  wire::StreamIdent ident;
  WtChromaObserved<W> writer;
  std::optional<MixedTracking> mixed;
  platform::runtime::broadcast::Receiver<video_au::ChromaAu> chroma;
  std::shared_ptr<std::atomic<bool>> live;
  std::shared_ptr<std::atomic<bool>> permit;
  lane_pump::lane_gate::LaneFailure failure;
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<LaneGate> gate;
  std::shared_ptr<chroma_resume::BrowserRecoveryBook> browser_book;
  std::shared_ptr<feedback::SessionFeedback> feedback;
};

// The chroma lane pump: true when its lane ended with a successful close.
template <typename P, typename W>
concept ChromaPump = lane_pump::dc_pump::LaneWriter<W> && requires(P& p, ChromaPumpRun<W> run) {
  { p(std::move(run)) } -> std::same_as<platform::runtime::Task<bool>>;
};

template <lane_pump::dc_pump::LaneWriter W, ChromaPump<W> P>
platform::runtime::Task<Result> run_chroma_delivery(wire::StreamIdent ident, W writer, ChromaDelivery source,
                                                    std::shared_ptr<StopSignal> stop, std::shared_ptr<LaneGate> gate,
                                                    std::shared_ptr<feedback::SessionFeedback> capacity_feedback,
                                                    std::shared_ptr<chroma_resume::BrowserRecoveryBook> browser_book,
                                                    std::shared_ptr<feedback::SessionFeedback> feedback,
                                                    ChromaObservation flags, P pump) {
  std::optional<MixedTracking> mixed = mixed_tracking_for(capacity_feedback, flags);
  std::shared_ptr<NonbaseWrites> reports;
  if (capacity_feedback) reports = std::make_shared<BookNonbaseWrites>(capacity_feedback);
  WtChromaObserved<W> observed(std::move(writer), std::move(reports), ident.sid, ident.epoch, flags.observed());
  ChromaPumpRun<W> run{std::move(ident),
                       std::move(observed),
                       std::move(mixed),
                       std::move(source.chroma),
                       std::move(source.live),
                       std::move(source.permit),
                       lane_pump::lane_gate::LaneFailure(),
                       std::move(stop),
                       std::move(gate),
                       std::move(browser_book),
                       std::move(feedback)};
  const bool closed = co_await pump(std::move(run));
  if (!closed) co_return fail(std::string(kChromaCloseFailed));
  co_return Result{};
}

}  // namespace tavric_host::stream_supervisor
