// The viewer's "dc_repair" requests on the control lane and their answers.
// Each request is checked for its shape, weighed against the answers still
// pending (at most 8) and handed to the session's feedback book, which checks
// that it names this session's lane and passes it to the lane's repair
// handle. The answer, a "dc_repair_result" object (keys in byte order) with
// the request's identity and the repair's outcome, goes on the session's
// control outbox without waiting: at once when the request is decided on the
// spot, otherwise from a task that waits for the repair's receipt. Answers
// that find the outbox full are dropped; a session that lost its video right
// meanwhile gets none.
//
//   RepairRequests repairs(&book, &permissions);
//   repairs.handle(request);     // the control task, one message at a time
//   repairs.end();               // the loop ended: pending answers are never sent
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/viewer_control/control/feedback_book.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "host/viewer_control/input/client_message.h"
#include "host/viewer_feedback/dc_repair/repair_values.h"
#include "platform/runtime/task.h"

namespace tavric_host::control {

inline constexpr std::size_t kMaxRepairAnswers = 8;

// The "dc_repair_result" text answering `request` with `receipt`; "count"
// is `count` (the request's own, or a whole request's unit chunk count).
std::string dc_repair_answer(const input::ClientMessage::DcRepair& request, std::uint16_t count,
                             const dc_repair::Receipt& receipt);

// The answer to the viewer's "skew" clock probe: its `t0` unchanged and the
// host's wall clock (µs) when the answer was built; keys in byte order.
std::string skew_answer(std::uint64_t t0, std::uint64_t host_t_us);

class RepairRequests {
 public:
  // Both borrowed until `end` (or destruction), whichever comes first.
  RepairRequests(FeedbackBook* book, const authority::SessionPermissions* permissions);
  ~RepairRequests();
  RepairRequests(const RepairRequests&) = delete;
  RepairRequests& operator=(const RepairRequests&) = delete;

  void handle(const input::ClientMessage::DcRepair& request);
  // A "dc_repair_clock", while the session may receive video: the book's
  // reply is sent at once; none is sent when the book has no answer. With
  // TAVRIC_LANE_TRACE set the first 8 replies are logged "repair clock
  // created".
  void clock(const input::ClientMessage::DcRepairClock& request);
  // A "skew" probe: answered at once on the control outbox, best effort
  // (dropped when the outbox is full or closed).
  void skew(const input::ClientMessage::Skew& probe, std::uint64_t host_t_us);
  // Drops every pending answer; nothing reaches the book afterwards.
  void end();
  // Answers still pending (finished ones count until the next request).
  std::size_t pending() const noexcept { return tasks_.size(); }

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::vector<platform::runtime::AbortOnDrop<void>> tasks_;
  std::uint32_t clock_trace_budget_ = 0;
};

}  // namespace tavric_host::control
