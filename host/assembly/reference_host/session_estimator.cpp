/*
 * Packages a link estimator as a factory, so that nothing is built until the returned function is
 * called, and each call yields a separate estimator over the same feedback book and permit.
 */
#include "host/assembly/reference_host/session_estimator.h"

#include <utility>

#include "host/viewer_feedback/link_tick/link_estimator.h"
#include "host/viewer_feedback/link_tick/session_book.h"

namespace tavric_host::reference_host {

std::function<std::optional<media_session::ModeEstimator>()> session_estimator(
    std::shared_ptr<feedback::SessionFeedback> book, std::shared_ptr<std::atomic<bool>> permit, std::uint32_t top_bps) {
  return
      [book = std::move(book), permit = std::move(permit), top_bps]() -> std::optional<media_session::ModeEstimator> {
        // Tested before anything is built, so a zero rate reaches neither the tick book nor the
        // estimator.
        if (top_bps == 0) return std::nullopt;
        auto tick = std::make_shared<link_tick::SessionTickBook>(book, 0, top_bps, nullptr);
        // The permit is copied, not moved, so the factory keeps its own reference and can be
        // called again.
        link_tick::LinkEstimator est =
            link_tick::LinkEstimator::create(std::move(tick), {.chroma_permit = permit}, top_bps);
        return media_session::ModeEstimator{.task = std::move(est.task),
                                            .kick = std::move(est.kick),
                                            .reaped = std::move(est.reaped),
                                            .painted = std::move(est.painted)};
      };
}

}  // namespace tavric_host::reference_host
