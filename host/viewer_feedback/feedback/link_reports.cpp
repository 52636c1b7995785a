#include "host/viewer_feedback/feedback/link_reports.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace tavric_host::feedback {

std::string FeedbackReject::diagnostic() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UnknownStream>) return fmt::format("UnknownStream {{ sid: {} }}", v.sid);
        if constexpr (std::is_same_v<T, StaleEpoch>) {
          return fmt::format("StaleEpoch {{ sid: {}, claimed: {}, current: {} }}", v.sid, v.claimed, v.current);
        }
        if constexpr (std::is_same_v<T, EpochRequired>) return fmt::format("EpochRequired {{ sid: {} }}", v.sid);
        if constexpr (std::is_same_v<T, StaleSeq>) {
          return fmt::format("StaleSeq {{ sid: {}, seq: {}, last: {} }}", v.sid, v.seq, v.last);
        }
        if constexpr (std::is_same_v<T, KeyframeTooSoon>) return fmt::format("KeyframeTooSoon {{ sid: {} }}", v.sid);
        if constexpr (std::is_same_v<T, KeyInDelivery>) return fmt::format("KeyInDelivery {{ sid: {} }}", v.sid);
      },
      value);
}

// The receiver made with the channel is dropped at once; watchers subscribe
// later.
LinkReports::LinkReports() : visibility_(platform::runtime::watch::channel<std::optional<bool>>(std::nullopt).first) {}

LinkFeedback LinkReports::primary() {
  std::lock_guard lock(primary_mutex_);
  return primary_;
}

void LinkReports::set_primary(const LinkFeedback& feedback) {
  std::lock_guard lock(primary_mutex_);
  primary_ = feedback;
}

bool LinkReports::bind_sink(ReportSink sink) {
  std::lock_guard lock(sink_mutex_);
  if (sink_ || !sink) return false;
  sink_ = std::move(sink);
  return true;
}

ReportSink LinkReports::sink() {
  std::lock_guard lock(sink_mutex_);
  return sink_;
}

void LinkReports::note_visibility(bool visible) { visibility_.send_replace(visible); }

platform::runtime::watch::Receiver<std::optional<bool>> LinkReports::subscribe_visibility() const {
  return visibility_.subscribe();
}

std::optional<bool> LinkReports::visibility() const { return *visibility_.borrow(); }

}  // namespace tavric_host::feedback
