#include "host/sessions/session_root_adapter/feedback_announcer.h"

#include <chrono>
#include <utility>

#include "host/policy/adaptive/native_tx.h"
#include "host/viewer_feedback/feedback/carrier_bindings.h"
#include "host/viewer_feedback/feedback/json_text.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/time.h"

namespace tavric_host::session_root_adapter {

namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kLook = 5ms;
constexpr rt::Duration kSettle = 20ms;

}  // namespace

std::string session_end_json(std::string_view reason) {
  std::string out;
  out.reserve(128);
  out += "{\"reason\":";
  feedback::append_json_string(out, reason);
  out += ",\"t\":\"session_end\"}";
  return out;
}

std::optional<std::string> FeedbackAnnouncer::close_reason() {
  if (!book_) return std::nullopt;
  const auto stats = book_->native_send().native_tx();
  if (!stats) return std::nullopt;
  const auto work = stats->source_work();
  if (!work) return std::nullopt;
  const auto reason = work->close_reason();
  if (!reason) return std::nullopt;
  return std::string(*reason);
}

rt::Task<SessionEndAnnouncer::Announced> FeedbackAnnouncer::announce_session_end_bounded(std::string reason,
                                                                                         rt::Duration bound) {
  if (!book_) co_return Announced::LaneNeverOpened;
  feedback::CarrierBindings& lane = book_->carriers();
  const rt::Instant open_by = rt::now() + bound;
  while (!lane.has_control_outbox() && rt::now() < open_by) co_await rt::sleep(kLook);
  if (!lane.has_control_outbox()) co_return Announced::LaneNeverOpened;
  if (!lane.queue_notice(session_end_json(reason))) co_return Announced::OutboxRefused;
  co_await rt::sleep(kSettle);
  co_return Announced::Announced;
}

}  // namespace tavric_host::session_root_adapter
