// The secondary forwarder's inputs for a lane a forwarder set started: the
// set's start (the stream's identity, stop, byte ledger, gate, subscription,
// opened notice, chroma delivery and repair set-up) on the session's carrier,
// with the session's feedback book. Actor and reference sessions build their
// lanes' forwarders from it alike.
//
// A data-channel lane asks for chunk repair exactly when the set gave it a
// repair set-up, naming the repair handle by the set-up's source generation;
// the carrier binds it only for a viewer that negotiated chunk repair. A
// WebTransport lane never asks.
//
//   if (!start.subscription) co_return fail("stream has no access units");
//   auto in = started_inputs<CarrierKind::DataChannel>(carrier, std::move(start), book);
//   co_await run_secondary_forwarder_with_gate<CarrierKind::DataChannel>(std::move(in), body, pump);
#pragma once

#include <memory>
#include <utility>

#include "host/lanes/forwarder/secondary_forwarder.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/media/carrier/media_carrier.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/panic.h"

namespace tavric_host::forwarder {

// `start` must carry its subscription (the caller ends a lane without one).
template <CarrierKind K, carrier::MediaCarrier C>
SecondaryInputs<C> started_inputs(std::shared_ptr<const C> carrier, stream_supervisor::ForwarderStart start,
                                  const std::shared_ptr<feedback::SessionFeedback>& book) {
  if (!start.subscription) platform::runtime::panic("a started lane's inputs need its subscription");
  const bool repair = K == CarrierKind::DataChannel && start.repair.has_value();
  return SecondaryInputs<C>{.carrier = std::move(carrier),
                            .ident = start.ident,
                            .base = std::move(start.subscription->base),
                            .stop = std::move(start.stop),
                            .ledger = std::move(start.ledger),
                            .gate = std::move(start.gate),
                            .expected_source_gen = start.subscription->source_gen,
                            .chunk_repair = repair,
                            .repair_source_gen = repair ? start.repair->source_gen : 0,
                            .chroma = std::move(start.chroma),
                            .feedback = book,
                            .opened = std::move(start.opened)};
}

}  // namespace tavric_host::forwarder
