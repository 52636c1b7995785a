/*
 * Builds a session's starting state in two steps, because the carrier needs the hub between them.
 * The header's with_surfaces calls begin, hands the hub to the carrier and notes the peer address
 * on its allocator, then moves the bound pair into finish.
 */
#include "host/sessions/session_data/session_data.h"

#include "host/media/quic_path/remote_address.h"
#include "host/viewer_control/catalog_adapter/host_facts.h"

namespace tavric_host::session_data {

namespace rt = platform::runtime;

std::optional<std::string> peer_address(const carrier_web_wt::WebWtCarrier& carrier) {
  const auto path = carrier_web_wt::quic_single_path(carrier);
  if (!path) return std::nullopt;
  return quic_path::ip_text(path->remote);
}

namespace internal {

Bound begin(const SessionDataInputs& in) {
  Bound out;
  out.audio = lane_pump::audio::AudioCtrl::create({}, in.hub.last_audio_write_us);
  // Off before any lane can read the settings.
  if (!in.audio_permitted) out.audio->apply(false, 96);
  out.feedback = feedback::SessionFeedback::create(in.hub.ladders, {}, in.hub.last_link_report_us, in.hub.game_mode,
                                                   in.hub.recovery_facts, in.hub.decoded, in.hub.hevc,
                                                   in.hub.chroma_offers, in.hub.fact_sinks);
  // The flag is the grant inverted: audio_permitted false stores true here.
  out.feedback->audio_off.store(!in.audio_permitted, std::memory_order_release);
  // Both objects must exist before either can be given the other, so the binding comes last.
  out.feedback->audio_capacity().set_ctrl(out.audio);
  out.audio->bind_wt_capacity(out.feedback);
  return out;
}

SessionData finish(Bound bound, const SessionDataInputs& in) {
  control::LadderState ladder = in.ladder;
  // Overwrites whatever flag the caller's ladder carried. The container check runs only for a
  // software producer; with software_producer false the result is false without calling it.
  ladder.software_in_container = in.software_producer && (in.is_container ? in.is_container() : is_container());
  auto [tx, rx] = rt::watch::channel<control::LadderState>(ladder);
  SessionData data{.audio = std::move(bound.audio),
                   .feedback = std::move(bound.feedback),
                   .ladder_tx = std::make_shared<rt::watch::Sender<control::LadderState>>(std::move(tx)),
                   .ladder_rx = std::move(rx)};
  // Either condition failing leaves all three receivers empty, even when the other holds.
  if (in.with_surfaces && in.surfaces != nullptr) {
    const Surfaces& s = *in.surfaces;
    if (s.cursor) data.cursor = s.cursor->subscribe();
    if (s.clipboard) data.clipboard = s.clipboard->subscribe();
    if (s.text_focus) data.text_focus = s.text_focus->subscribe();
  }
  return data;
}

}  // namespace internal

}  // namespace tavric_host::session_data
