#include "host/viewer_control/control/control_task.h"

#include <string_view>

#include "platform/log/log.h"

namespace tavric_host::control::internal_task {

namespace rt = platform::runtime;

namespace {

constexpr std::string_view kTaskTarget = "tavric_host::control";
constexpr std::uint8_t kMicrophonePacket = 0xA1;

}  // namespace

rt::Task<void> or_never(std::optional<rt::Task<void>> task) {
  if (task) {
    co_await std::move(*task);
  } else {
    co_await rt::sleep_forever();
  }
}

rt::Task<void> bulk_or_never(std::optional<rt::Task<ControlResult>> task) {
  if (task) {
    // The bulk lane's own error is not the session's: it only ends the race.
    (void)co_await std::move(*task);
  } else {
    co_await rt::sleep_forever();
  }
}

rt::Task<void> read_unreliable(carrier::UnreliableRx rx, std::shared_ptr<UnreliableSink> sink,
                               std::shared_ptr<const authority::SessionPermissions> permissions,
                               std::shared_ptr<std::atomic<std::uint64_t>> mic_generation, bool controller_required,
                               std::uint64_t session_id) {
  std::uint64_t applied = 0;
  for (;;) {
    std::optional<std::vector<std::uint8_t>> datagram = co_await rx.recv();
    if (!datagram) co_return;
    if (!datagram->empty() && (*datagram)[0] == kMicrophonePacket) {
      const std::uint64_t generation = mic_generation->load(std::memory_order_acquire);
      if (permissions && permissions->may_act(controller_required, session_id) && permissions->may_send_microphone() &&
          generation != 0) {
        sink->microphone(std::move(*datagram), generation);
      }
      continue;
    }
    if (sink->feedback(*datagram)) {
      ++applied;
      if (applied % 32 == 1) TAVRIC_INFO(kTaskTarget, "link feedback (unreliable lane)", {"applied", applied});
    }
  }
}

rt::Task<void> one_turn() { co_await rt::yield_now(); }

ControlResult branch_result(std::size_t branch, std::uint64_t cid, const ControlResult* loop_result, bool viewer_left,
                            std::string_view push_error) {
  switch (branch) {
    case 0: return std::unexpected(ControlError{"control challenge outbox closed"});
    case 1: return std::unexpected(ControlError{"native presentation binding retired"});
    case 2: return {};
    case 3:
      if (loop_result != nullptr && !*loop_result) {
        TAVRIC_WARN(kTaskTarget, "control ended: recv_loop error", {"cid", cid}, {"error", loop_result->error().text});
        return *loop_result;
      }
      TAVRIC_INFO(kTaskTarget, "control ended: client closed the control stream", {"cid", cid});
      return {};
    case 4: {
      // A write that failed because the viewer left is an ordinary close.
      constexpr std::string_view kPushEnded =
          "control ended: server→client push loop exited (write failure or source closed) — the client's "
          "control stream stops being read from here";
      if (push_error.empty()) {
        if (viewer_left) {
          TAVRIC_INFO(kTaskTarget, kPushEnded, {"cid", cid});
        } else {
          TAVRIC_WARN(kTaskTarget, kPushEnded, {"cid", cid});
        }
      } else if (viewer_left) {
        TAVRIC_INFO(kTaskTarget, kPushEnded, {"cid", cid}, {"error", push_error});
      } else {
        TAVRIC_WARN(kTaskTarget, kPushEnded, {"cid", cid}, {"error", push_error});
      }
      return {};
    }
    default:
      // The bulk lane ends with its channel when the viewer leaves: an ordinary close too.
      if (viewer_left) {
        TAVRIC_INFO(kTaskTarget, "control ended: bulk lane future completed", {"cid", cid});
      } else {
        TAVRIC_WARN(kTaskTarget, "control ended: bulk lane future completed", {"cid", cid});
      }
      return {};
  }
}

void log_stream_open(bool input) { TAVRIC_INFO(kTaskTarget, "control stream open", {"input", input}); }

void log_first_frame_dropped() { TAVRIC_WARN(kTaskTarget, "control: first frame dropped (outbox full)"); }

}  // namespace tavric_host::control::internal_task
