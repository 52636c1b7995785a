#include "host/sessions/signaling/quarantine.h"

#include <utility>

#include "host/sessions/signaling/native_decisions.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::signaling {

std::optional<std::string> refuse_quarantined_offer(std::string_view offer, bool native) {
  if (native && has_selected_source_line(offer)) return "selected sources require data-channel video";
  return std::nullopt;
}

platform::runtime::Task<std::expected<Negotiated, NegotiationError>> negotiate_in_quarantine(std::string offer,
                                                                                             NegotiationOptions options,
                                                                                             QuarantineStops stops) {
  namespace rt = platform::runtime;
  options.quarantined = true;
  auto negotiation = negotiate_with_track_owner(std::move(offer), std::move(options));
  auto stopped = stops.roots_stop->wait();
  auto cancelled = stops.run_token.cancelled();
  auto deadline = rt::sleep_until(stops.deadline);
  auto first =
      co_await rt::select_biased(std::move(stopped), std::move(cancelled), std::move(negotiation), std::move(deadline));
  switch (first.index()) {
    case 0: co_return std::unexpected(NegotiationError{"Actor listener stopped during negotiation"});
    case 1: co_return std::unexpected(NegotiationError{"host stopped during quarantine negotiation"});
    case 2: co_return std::move(std::get<2>(first));
    default: co_return std::unexpected(NegotiationError{"quarantine negotiation deadline elapsed"});
  }
}

}  // namespace tavric_host::signaling
