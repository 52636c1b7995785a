/*
 * Settles what happens to a call when its handle goes, and provides a sink that accepts and
 * discards. A handle gives up its state before acting on it, so one handle ends its call at most
 * once. Being destroyed or overwritten counts as abandoning.
 */
#include "velid/rpc/foreign/sink.h"

#include "platform/log/log.h"
#include "velid/rpc/foreign/table.h"

namespace velid::rpc::foreign {

std::string_view to_string(CancelReason r) {
  switch (r) {
    case CancelReason::Peer: return "Peer";
    case CancelReason::Deadline: return "Deadline";
    case CancelReason::InvalidRequest: return "InvalidRequest";
  }
  return "Peer";
}

const PeerAttributes& empty_attributes() {
  static const PeerAttributes kEmpty = std::make_shared<const std::vector<std::pair<std::string, std::string>>>();
  return kEmpty;
}

CallHandle& CallHandle::operator=(CallHandle&& o) noexcept {
  if (this != &o) {
    if (auto old = std::exchange(state_, std::exchange(o.state_, {}))) old->abandon();
  }
  return *this;
}

CallHandle::~CallHandle() {
  if (state_) state_->abandon();
}

bool CallHandle::finish(const velid_transport_core::envelope::RpcStatus& status) {
  // Emptied first, so the destructor has nothing left to abandon. False means an empty handle or a
  // call that had already ended.
  auto state = std::exchange(state_, {});
  return state && state->end(std::nullopt, status);
}

std::optional<DispatchPermit> NullSink::try_admit(AdmissionKind /*kind*/) {
  return DispatchPermit(std::make_shared<int>(0));
}

// The event dies on return; a `CallStarted` takes its handle with it, and that destructor abandons
// the call.
Delivery NullSink::deliver(DispatchEvent /*event*/) { return {}; }

Delivery NullSink::deliver_for(DispatchEvent /*event*/, const DispatchPermit& /*permit*/) { return {}; }

Delivery NullSink::deliver_admitted(DispatchEvent /*event*/, DispatchPermit /*permit*/) { return {}; }

void handle_final_delivery(Delivery delivery) {
  if (delivery.outcome == DeliveryOutcome::QuotaExhausted) {
    TAVRIC_ERROR("velid::rpc::foreign", "admitted final dispatch event quota exhausted");
  }
  // A handed-back event and permit are dropped here.
}

}  // namespace velid::rpc::foreign
