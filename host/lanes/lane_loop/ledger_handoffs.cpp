/*
 * Adapts the feedback ledger to the lane's hand-off interface. `begin` opens a pending entry, and
 * the mark it returns owns the guard behind that entry, so releasing the mark ends it and no
 * closing call is needed.
 */
#include "host/lanes/lane_loop/ledger_handoffs.h"

#include "host/viewer_feedback/feedback/guards.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)
namespace {

class LedgerHandoffs final : public HandoffMarks {
 public:
  explicit LedgerHandoffs(feedback::SharedLedger ledger) : ledger_(std::move(ledger)) {}
  PendingMark begin(std::uint32_t fid, std::uint8_t kind, std::uint64_t framed_bytes, std::uint64_t since_us) override {
    auto guard = std::make_shared<feedback::PendingHandoffGuard>(
        feedback::PendingHandoffGuard::begin(ledger_, fid, kind, framed_bytes, since_us));
    // Taken before the return, since moving the guard leaves the local pointer empty.
    const std::uint64_t token = guard->token();
    return PendingMark{token, std::move(guard)};
  }

 private:
  feedback::SharedLedger ledger_;
};

}  // namespace

std::shared_ptr<HandoffMarks> ledger_handoffs(feedback::SharedLedger ledger) {
  return std::make_shared<LedgerHandoffs>(std::move(ledger));
}

}  // namespace tavric_host::lane_loop
