// Ending a data-channel session whose source recovery ran out: the viewer is
// told why ("session_end" with the notice "recovery-exhausted") before the
// session is reaped, within bounded waits, so a dead control channel never
// keeps a dead session alive.
//
//   if (auto why = co_await reap_after_announcing(reason, outbox, outcome)) co_return EstimatorEnd{*why};
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/runtime/task.h"

namespace tavric_host::link_tick {

// The session's control outbox as the announcement uses it.
class EndAnnouncer {
 public:
  virtual ~EndAnnouncer() = default;
  virtual bool outbox_available() = 0;
  // Queues the "session_end" push; false when it was not sent.
  virtual bool announce_session_end(std::string_view notice) = 0;
  // Every queued control message has left.
  virtual bool outbox_drained() = 0;
};

// The recovery service's answer to an exhaustion: 0 it took it over, 1 not
// now, 2 it holds nothing the claim could exhaust, 255 no service to ask.
inline constexpr std::uint8_t kNothingToExhaust = 2;

// None (the session continues) unless `outcome` is 2; then the end is
// announced (at most 250 ms waiting for the outbox, 250 ms more for it to
// drain, then 20 ms) and `reason` is the result, announced or not.
platform::runtime::Task<std::optional<std::string_view>> reap_after_announcing(std::string_view reason,
                                                                               std::shared_ptr<EndAnnouncer> outbox,
                                                                               std::uint8_t outcome);

}  // namespace tavric_host::link_tick
