#include "host/viewer_feedback/link_tick/announce.h"

#include <chrono>

#include "host/viewer_feedback/link_tick/tick_common.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::link_tick {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

constexpr rt::Duration kOutboxWait = 250ms;
constexpr rt::Duration kPoll = 5ms;
constexpr rt::Duration kAfterDrain = 20ms;
constexpr std::string_view kNotice = "recovery-exhausted";

}  // namespace

rt::Task<std::optional<std::string_view>> reap_after_announcing(std::string_view reason,
                                                                std::shared_ptr<EndAnnouncer> outbox,
                                                                std::uint8_t outcome) {
  if (outcome != kNothingToExhaust) co_return std::nullopt;
  const rt::Instant open_by = rt::now() + kOutboxWait;
  while (!outbox->outbox_available() && rt::now() < open_by) co_await rt::sleep(kPoll);
  bool announced = false;
  if (outbox->outbox_available() && outbox->announce_session_end(kNotice)) {
    announced = true;
    const rt::Instant drained_by = rt::now() + kOutboxWait;
    while (outbox->outbox_available() && !outbox->outbox_drained() && rt::now() < drained_by) {
      co_await rt::sleep(kPoll);
    }
    co_await rt::sleep(kAfterDrain);
  }
  if (announced) {
    TAVRIC_INFO(kLogTarget, "DC recovery announced session end before reaping", {"reason", reason});
  } else {
    TAVRIC_WARN(kLogTarget, "DC recovery could not announce session end before reaping", {"reason", reason},
                {"notice", kNotice});
  }
  co_return reason;
}

}  // namespace tavric_host::link_tick
