#include "tavric-app/scripted_desktop.h"

#include <utility>

#include "host/carrier_web_wt/quic_connection.h"
#include "host/carrier_web_wt/web_wt_carrier.h"
#include "host/carrier_web_wt/wt_session.h"
#include "platform/runtime/select.h"

namespace tavric_app {

namespace {

namespace rt = platform::runtime;
namespace web_app = tavric_host::web_app;
namespace facade = tavric_host::host_control_facade;
namespace cw = tavric_host::carrier_web_wt;

class Root final : public web_app::WtRoot {
 public:
  Root(cw::WebWtCarrier carrier, web_app::scripted_host::PictureScript script, facade::ActorIngress custody)
      : carrier_(std::move(carrier)), script_(script), custody_(std::move(custody)) {}

  rt::Task<std::expected<void, std::string>> finished() override {
    auto stop = custody_.roots.stop_signal();
    auto ended = co_await rt::select_biased(stop->wait(), web_app::scripted_host::run_scripted_host(carrier_, script_));
    if (ended.index() == 0) {
      carrier_.close();
      co_return std::expected<void, std::string>{};
    }
    co_return std::move(std::get<1>(ended));
  }
  void close_carrier() override { carrier_.close(); }

 private:
  cw::WebWtCarrier carrier_;
  web_app::scripted_host::PictureScript script_;
  // The acceptance custody: the drain waits until the session is gone.
  facade::ActorIngress custody_;
};

class Accepted final : public web_app::WtAcceptedIngress {
 public:
  Accepted(facade::ActorIngress custody, web_app::scripted_host::PictureScript script)
      : custody_(std::move(custody)), script_(script) {}

  rt::CancellationToken stop_signal() override {
    rt::CancellationToken token;
    auto fire = [](std::shared_ptr<tavric_host::stream_supervisor::StopSignal> stop,
                   rt::CancellationToken t) -> rt::Task<void> {
      co_await stop->wait();
      t.cancel();
    };
    (void)rt::spawn(fire(custody_.roots.stop_signal(), token));
    return token;
  }
  rt::Task<std::expected<std::unique_ptr<web_app::WtRoot>, std::string>> start_direct(
      platform::quic::Session session, platform::quic::Connection connection, tavric_host::auth::LanOwner) override {
    auto carrier = cw::WebWtCarrier::create(cw::wt_session(std::move(session)),
                                            connection ? cw::quic_connection(std::move(connection)) : nullptr);
    co_return std::make_unique<Root>(std::move(carrier), script_, custody_);
  }

 private:
  facade::ActorIngress custody_;
  web_app::scripted_host::PictureScript script_;
};

class Desktop final : public web_app::WtActorIngress {
 public:
  Desktop(facade::ActorIngress ingress, web_app::scripted_host::PictureScript script)
      : ingress_(std::move(ingress)), script_(script) {}
  std::expected<std::unique_ptr<web_app::WtAcceptedIngress>, std::string> accepted(
      std::optional<tavric_tray_ipc::Route>) override {
    auto custody = ingress_.accepted();
    if (!custody) return std::unexpected(std::move(custody.error()));
    return std::make_unique<Accepted>(std::move(*custody), script_);
  }

 private:
  facade::ActorIngress ingress_;
  web_app::scripted_host::PictureScript script_;
};

}  // namespace

std::shared_ptr<web_app::WtActorIngress> scripted_desktop(facade::ActorIngress ingress,
                                                          web_app::scripted_host::PictureScript script) {
  return std::make_shared<Desktop>(std::move(ingress), script);
}

}  // namespace tavric_app
