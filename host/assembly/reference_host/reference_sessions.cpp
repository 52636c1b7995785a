#include "host/assembly/reference_host/reference_sessions.h"

#include <utility>
#include <vector>

#include "host/capture/lane_pump/audio.h"
#include "host/capture/lane_pump/audio_ctrl.h"
#include "host/carriers/carrier_web_wt/web_wt_carrier.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/sessions/media_session/carrier_lanes.h"
#include "host/sessions/media_session/carrier_session_body.h"
#include "host/sessions/media_session/reference_media.h"
#include "host/sessions/media_session/reference_modes.h"
#include "host/viewer_control/input_authority/input_authority.h"
#include "host/viewer_control/role_adapter/handoff.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::reference_host {

namespace {

namespace rt = platform::runtime;
namespace ms = media_session;
namespace ss = stream_supervisor;
namespace cw = carrier_web_wt;

// This host opens no streams beside the primary: a session leaves none
// behind.
class NoExtraStreams final : public session_shutdown::OwnedStreams {
 public:
  std::vector<stream_mgr::StreamId> release_owned(std::uint64_t) override { return {}; }
  void settle(std::uint64_t) override {}
};

// The primary's 4:4:4 chroma lane is not attached by this host (the forwarder
// set has no chroma configuration), so its pump is never run.
struct NoChromaLane {
  rt::Task<bool> operator()(ss::ChromaPumpRun<cw::WebWtCarrier::UniWriter> run) const {
    (void)run;
    co_return true;
  }
};

using WtLanes = ms::CarrierLanes<forwarder::CarrierKind::WebTransport, cw::WebWtCarrier, NoChromaLane>;

// The session's audio lane over its carrier; the bus outlives every session.
rt::Task<lane_pump::audio::AudioEnd> session_audio(cw::WebWtCarrier carrier,
                                                   std::shared_ptr<audio_source::AudioBus> bus,
                                                   std::shared_ptr<lane_pump::audio::AudioCtrl> ctrl,
                                                   lane_pump::lane_gate::LaneFailure latch) {
  auto running = lane_pump::audio::run_session_audio_stoppable(carrier, *bus, std::move(ctrl), std::move(latch),
                                                               std::shared_ptr<ss::StopSignal>());
  co_return co_await std::move(running);
}

// The registry's hand-offs release and recover what the injector holds.
class InjectorHeld final : public role_adapter::HeldInput {
 public:
  explicit InjectorHeld(std::weak_ptr<input::Injector> injector) : injector_(std::move(injector)) {}
  void release_held_input() override {
    if (auto injector = injector_.lock()) injector->release_held_input();
  }
  input_authority::Recovery recover_bounded(std::uint64_t epoch,
                                            std::chrono::steady_clock::time_point deadline) override {
    auto injector = injector_.lock();
    if (!injector) return input_authority::Recovery::superseded();
    return injector->recover_bounded(epoch, deadline);
  }

 private:
  std::weak_ptr<input::Injector> injector_;
};

std::shared_ptr<role_adapter::HeldInput> held_by(const std::shared_ptr<input::Injector>& injector) {
  if (!injector) return std::make_shared<role_adapter::NoHeldInput>();
  return std::make_shared<InjectorHeld>(injector);
}

// A registered session's input is admitted only while the registry says
// its control is live, stamped with the registry's epoch.
control::authority::AdmitInput admit_under_registry() {
  return [](std::shared_ptr<control::InputSink> sink, std::shared_ptr<const std::atomic<bool>> liveness,
            std::function<std::optional<session_registry::ControlAuthority>()> authority,
            std::function<void()> on_wait) -> std::shared_ptr<control::InputSink> {
    auto* injector_sink = dynamic_cast<input::InputSink*>(sink.get());
    if (!injector_sink) return sink;
    auto probe = [authority = std::move(authority)] {
      const std::optional<session_registry::ControlAuthority> now = authority();
      if (!now || !now->live) return input::AdmissionVerdict{};
      return input::AdmissionVerdict{.epoch = now->epoch, .verdict = input::AdmissionVerdict::kAdmit};
    };
    return std::make_shared<input::InputSink>(
        injector_sink->with_control_admission(std::move(liveness), std::move(probe), std::move(on_wait)));
  };
}

// The loop's handlers of a session: its input to the injector, its "audio"
// wishes (sound on or off, the bitrate) to its audio lane.
class SessionHandlers final : public control::authority::SinkInputHandlers {
 public:
  SessionHandlers(std::shared_ptr<control::InputSink> sink, std::shared_ptr<lane_pump::audio::AudioCtrl> audio)
      : SinkInputHandlers(std::move(sink)), audio_(std::move(audio)) {}
  control::Flow media(input::ClientMessage& message) override {
    if (const auto* audio = message.get_if<input::ClientMessage::Audio>()) audio_->apply(audio->on, audio->kbps);
    return control::Flow::handled();
  }

 private:
  std::shared_ptr<lane_pump::audio::AudioCtrl> audio_;
};

}  // namespace

std::shared_ptr<ReferenceWtSessions> ReferenceWtSessions::create(ReferenceSessionsParts parts) {
  return std::shared_ptr<ReferenceWtSessions>(new ReferenceWtSessions(std::move(parts)));
}

ReferenceWtSessions::ReferenceWtSessions(ReferenceSessionsParts parts)
    : parts_(std::move(parts)),
      authority_(std::make_shared<input_authority::Authority>()),
      injector_(parts_.enable_input ? input::Injector::spawn(*authority_) : nullptr),
      registry_(session_registry::SessionRegistry::start(
          std::make_shared<role_adapter::PadlessHandoff>(held_by(injector_)), authority_)) {
  services_.routes = parts_.routes;
}

web_app::ReferenceSessionRunner ReferenceWtSessions::runner() {
  return [self = shared_from_this()](platform::quic::Session session, platform::quic::Connection connection,
                                     std::optional<tavric_tray_ipc::Route>) {
    return self->run(std::move(session), std::move(connection));
  };
}

rt::Task<std::expected<void, std::string>> ReferenceWtSessions::run(platform::quic::Session session,
                                                                    platform::quic::Connection connection) {
  cw::WebWtCarrier carrier =
      cw::WebWtCarrier::create(cw::wt_session(std::move(session)), cw::quic_connection(std::move(connection)));
  auto book = feedback::SessionFeedback::create();
  ms::LaneModeParts lanes{
      .lanes = std::make_shared<WtLanes>(std::make_shared<const cw::WebWtCarrier>(carrier), book, NoChromaLane{}),
      .feedback = book};
  auto audio = lane_pump::audio::AudioCtrl::create();
  if (parts_.audio_bus) {
    lanes.audio = [carrier, bus = parts_.audio_bus, audio](lane_pump::lane_gate::LaneFailure latch) {
      return std::optional(session_audio(carrier, bus, audio, std::move(latch)));
    };
  }
  ms::ReferenceMediaParts media{.capture = std::make_shared<ms::ZeroCopyReferenceCapture>(parts_.capture),
                                .modes = std::make_shared<ms::LaneReferenceModes>(std::move(lanes)),
                                .base_mbps = parts_.b3.base_mbps,
                                .chroma_mbps = parts_.b3.chroma_mbps};
  ms::CarrierSessionParts body_parts{
      .host_parts =
          [registry = registry_, viewers = viewers_](control::authority::ReferenceControlParts& p) {
            p.registry = registry;
            p.visible_viewers = viewers;
            p.admit_input = admit_under_registry();
          },
      .ladder = ladder_.second,
      .feedback = book,
      .handlers = [audio](std::shared_ptr<control::InputSink> sink) -> std::shared_ptr<control::MessageHandlers> {
        return std::make_shared<SessionHandlers>(std::move(sink), audio);
      },
      .media = [media = std::move(media)](
                   ms::MediaBodyStart start) { return ms::run_reference_media(std::move(start), media); }};
  ms::MediaSessionStart start{
      .body = std::make_shared<ms::CarrierSessionBody<cw::WebWtCarrier>>(std::move(carrier), std::move(body_parts)),
      .input = injector_ ? std::make_shared<input::InputSink>(injector_->sink()) : nullptr,
      .shutdown = session_shutdown::SessionShutdown(std::make_shared<NoExtraStreams>()),
      .zero_copy = parts_.b3.zero_copy};
  auto running = ms::run_b3_session(std::move(start), services_);
  ss::Result ended = co_await std::move(running);
  if (!ended) co_return std::unexpected(std::move(ended.error().text));
  co_return std::expected<void, std::string>{};
}

}  // namespace tavric_host::reference_host
