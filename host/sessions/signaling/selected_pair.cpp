#include "host/sessions/signaling/selected_pair.h"

#include <cstdint>

#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_googcc_coordinator/handle.h"
#include "host/policy/native_rtp_feedback/delivery_window.h"
#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/log/log.h"

namespace tavric_host::signaling {

namespace {
constexpr const char* kTarget = "tavric_host::signaling";
}  // namespace

void SelectedPairWatch::changed(const std::string& pair, platform::runtime::Instant now) {
  TAVRIC_INFO(kTarget, "ICE selected pair changed", {"pair", pair});
  if (!stats_) return;
  {
    const std::lock_guard lock(mutex_);
    // A switch to another pair is marked on the coordinator's timeline but
    // stops nothing: browsers move to a better pair moments after the first
    // one (IPv4 to IPv6, relay to direct), and a sender stopped there would
    // leave the viewer's picture frozen for the rest of the session. The
    // controller keeps pricing with the session's first overhead and learns
    // the new route from its feedback.
    if (last_ && *last_ != pair) {
      if (auto inner = stats_->coordinator()) {
        const native_googcc_coordinator::Handle handle(std::move(inner));
        handle.timeline().record(27, 81, {1});
        TAVRIC_INFO(kTarget, "native route switched; the sender carries on", {"pair", pair}, {"was", *last_});
      }
    }
    last_ = pair;
  }
  const std::uint64_t overhead = native_rtp_feedback::transport_overhead(pair);
  auto locked = stats_->send_book()->lock();
  locked.book.repair_rtt.selected_route(pair, now);
  locked.book.set_transport_bytes(overhead);
  TAVRIC_INFO(kTarget, "native RTP path overhead", {"pair", pair}, {"transport_bytes", locked.book.transport_bytes},
              {"srtp_bytes", locked.book.srtp_bytes}, {"rtp_header_bytes", locked.book.header_bytes});
}

}  // namespace tavric_host::signaling
