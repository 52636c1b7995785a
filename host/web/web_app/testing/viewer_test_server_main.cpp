// A viewer server for the end-to-end tests (curl, headless Chromium): the
// real route table, sign-in endpoints, pages and assets over HTTPS on
// loopback, with the WebTransport certificate of the state folder under
// $HOME. The account is scripted: user "viewer", the password taken from
// TAVRIC_TEST_PASSWORD. It prints one JSON line ({"port":..,"certSha256":..})
// once it listens, then serves until stdin closes. TAVRIC_LOG turns its log
// on, on standard error.
//
// It serves through the actor mode's listener: TCP and QUIC on one port
// number, the pages rendered live. With "--wt" it mounts the actor-mode "wt"
// endpoint, whose session roots wrap every admitted
// session in the WebTransport carrier and hold it until it closes; with
// "--units N" each root first sends N synthetic units on a video lane (one
// stream per unit when TAVRIC_WT_FRAMESTREAMS=1), paced with "--fps F" and
// sized with "--unit-bytes B" (bench/wt_endpoint measures them at the page).
// "--key-overtakes H" (tests only) then waits until the viewer acknowledged
// those units, withholds stream credit, writes H more deltas — they wait for
// credit — and a key, which retires them, and only then returns the credit:
// the viewer gets a tombstone for the H deltas and never their streams.
// With "--picture WxH" each root instead plays the host for the viewer page
// (scripted_host_session.h): the control stream answered with the host's
// frames and a moving picture encoded by the host's encoder, at "--fps F"
// (30 by default) for "--units N" frames (0 or absent: until the session ends).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/carriers/carrier_web_wt/quic_connection.h"
#include "host/carriers/carrier_web_wt/web_wt_carrier.h"
#include "host/carriers/carrier_web_wt/wt_session.h"
#include "host/media/wire/lane_frame.h"
#include "host/web/actor_listener/listener.h"
#include "host/web/actor_listener/router.h"
#include "host/web/auth/auth.h"
#include "host/web/viewer_pages/viewer_pages.h"
#include "host/web/web_app/router.h"
#include "host/web/web_app/testing/scripted_host_session.h"
#include "host/web/web_app/wt_endpoint.h"
#include "host/web/wt_cert/wt_cert.h"
#include "platform/env/env.h"
#include "platform/http/server.h"
#include "platform/log/filter.h"
#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"
#include "platform/mac/opendirectory/testing/scripted_directory.h"
#include "platform/quic/router/http_router.h"
#include "platform/quic/server.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace rt = platform::runtime;
namespace http = platform::http;
namespace quic = platform::quic;
using namespace tavric_host;

namespace {

http::HandlerPtr not_here() {
  return http::handler_fn([](http::Request&, http::Response& res) -> rt::Task<void> {
    res.set_status(501);
    co_return;
  });
}

// Tests only: the stream credit a viewer withholds, played on the host's side
// of the session. Once held, further unit streams wait to open until
// released. Counts the unit streams whose data and FIN the viewer
// acknowledged.
class CreditHold final : public carrier_web_wt::WtSession {
 public:
  explicit CreditHold(std::shared_ptr<carrier_web_wt::WtSession> inner) : inner_(std::move(inner)) {}

  rt::Task<carrier_web_wt::BiAccepted> accept_bi() override { return inner_->accept_bi(); }
  rt::Task<std::expected<std::shared_ptr<carrier_web_wt::WtSendStream>, std::string>> open_uni() override {
    for (;;) {
      auto woken = state_->changed.notified();
      {
        std::lock_guard lock(state_->mu);
        if (!state_->held) break;
      }
      co_await woken;
    }
    auto opened = co_await inner_->open_uni();
    if (!opened) co_return opened;
    co_return std::make_shared<Counted>(std::move(*opened), state_);
  }
  bool send_datagram(std::span<const std::uint8_t> payload) override { return inner_->send_datagram(payload); }
  rt::Task<std::optional<std::string>> receive_datagram() override { return inner_->receive_datagram(); }
  std::string debug_id() const override { return inner_->debug_id(); }
  void close(std::uint32_t code, std::string_view reason) override { inner_->close(code, reason); }

  void hold(bool on) {
    {
      std::lock_guard lock(state_->mu);
      state_->held = on;
    }
    state_->changed.notify_waiters();
  }
  rt::Task<void> acknowledged_at_least(std::size_t n) {
    for (;;) {
      auto woken = state_->changed.notified();
      {
        std::lock_guard lock(state_->mu);
        if (state_->acked >= n) co_return;
      }
      co_await woken;
    }
  }

 private:
  struct State {
    std::mutex mu;
    bool held = false;
    std::size_t acked = 0;
    rt::Notify changed;
  };
  class Counted final : public carrier_web_wt::WtSendStream {
   public:
    Counted(std::shared_ptr<carrier_web_wt::WtSendStream> s, std::shared_ptr<State> state)
        : s_(std::move(s)), state_(std::move(state)) {}
    rt::Task<std::expected<void, std::string>> write(std::span<const std::uint8_t> bytes) override {
      return s_->write(bytes);
    }
    rt::Task<std::expected<void, std::string>> flush() override { return s_->flush(); }
    std::expected<void, std::string> finish() override { return s_->finish(); }
    void reset(std::uint64_t code) override { s_->reset(code); }
    bool set_priority(std::int32_t p) override { return s_->set_priority(p); }
    std::optional<std::int32_t> priority() const override { return s_->priority(); }
    rt::Task<bool> wait_acknowledged() override {
      const bool acked = co_await s_->wait_acknowledged();
      if (acked) {
        {
          std::lock_guard lock(state_->mu);
          ++state_->acked;
        }
        state_->changed.notify_waiters();
      }
      co_return acked;
    }
    std::int64_t id() const override { return s_->id(); }

   private:
    std::shared_ptr<carrier_web_wt::WtSendStream> s_;
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<carrier_web_wt::WtSession> inner_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Session roots that wrap each admitted session in the WebTransport carrier
// and hold it until it closes. With units to send, a root first sends them
// on a video lane: an INIT, then deltas with frame ids 1, 2, ...
struct UnitFeed {
  std::uint32_t units = 0;
  // Paced at this rate when not 0; otherwise written back to back.
  std::uint32_t fps = 0;
  // Size of each delta's payload: its frame id, the wall-clock microseconds
  // when it was handed to the lane (for the page's latency), then filler.
  std::size_t unit_bytes = 8;
  // Deltas a key overtakes while they wait for stream credit (tests only).
  std::uint32_t key_overtakes = 0;
  // Set: play the host with this picture instead of sending synthetic units.
  std::optional<web_app::scripted_host::PictureScript> picture;
};

class CarrierRoots final : public web_app::WtActorIngress {
 public:
  explicit CarrierRoots(UnitFeed feed) : units_(feed) {}
  std::expected<std::unique_ptr<web_app::WtAcceptedIngress>, std::string> accepted(
      std::optional<tavric_tray_ipc::Route>) override {
    return std::make_unique<Accepted>(stop_, units_);
  }
  void stop() { stop_.cancel(); }

 private:
  class Root final : public web_app::WtRoot {
   public:
    Root(carrier_web_wt::WebWtCarrier c, std::shared_ptr<CreditHold> credit, UnitFeed feed)
        : carrier_(std::move(c)), credit_(std::move(credit)), units_(feed) {}
    rt::Task<std::expected<void, std::string>> finished() override {
      if (units_.picture) co_return co_await web_app::scripted_host::run_scripted_host(carrier_, *units_.picture);
      if (units_.units == 0) {
        co_await carrier_.closed();
        co_return std::expected<void, std::string>{};
      }
      auto opening = carrier_.open_uni({0, 1, {}}, carrier::LanePriority::Video);
      auto lane = co_await std::move(opening);
      if (!lane) co_return std::unexpected(std::string("the video lane did not open"));
      const std::vector<std::uint8_t> init{'{', '}'};
      (void)co_await lane->write(*wire::frame_message(wire::KIND_INIT, init));
      const rt::Instant start = rt::now();
      for (std::uint32_t fid = 1; fid < units_.units; ++fid) {
        if (units_.fps != 0) {
          co_await rt::sleep_until(start + std::chrono::microseconds(1'000'000ULL * fid / units_.fps));
        }
        std::vector<std::uint8_t> payload(std::max<std::size_t>(units_.unit_bytes, 12), 0x5a);
        const auto wall_us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(fid >> (24 - 8 * i));
        for (int i = 0; i < 8; ++i) payload[4 + i] = static_cast<std::uint8_t>(wall_us >> (56 - 8 * i));
        (void)co_await lane->write(*wire::frame_message(wire::KIND_DELTA, payload));
      }
      if (credit_ && units_.key_overtakes != 0) co_await overtake(*lane);
      co_await carrier_.closed();  // the lane lives as long as the session
      co_return std::expected<void, std::string>{};
    }
    void close_carrier() override { carrier_.close(); }

   private:
    rt::Task<void> overtake(carrier_web_wt::WtLaneWriter& lane) {
      // Everything sent so far is acknowledged first, so the key retires
      // exactly the deltas that wait for credit.
      auto acked = co_await rt::select_biased(carrier_.closed(), credit_->acknowledged_at_least(units_.units));
      if (acked.index() == 0) co_return;
      credit_->hold(true);
      std::uint32_t fid = units_.units;
      for (std::uint32_t i = 0; i < units_.key_overtakes; ++i, ++fid) {
        (void)co_await lane.write(*wire::frame_message(wire::KIND_DELTA, fid_payload(fid)));
      }
      (void)co_await lane.write(*wire::frame_message(wire::KIND_KEY, fid_payload(fid)));
      credit_->hold(false);
    }
    static std::vector<std::uint8_t> fid_payload(std::uint32_t fid) {
      std::vector<std::uint8_t> p(12, 0x5a);
      for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(fid >> (24 - 8 * i));
      return p;
    }

    carrier_web_wt::WebWtCarrier carrier_;
    std::shared_ptr<CreditHold> credit_;
    UnitFeed units_;
  };
  class Accepted final : public web_app::WtAcceptedIngress {
   public:
    Accepted(rt::CancellationToken stop, UnitFeed feed) : stop_(std::move(stop)), units_(feed) {}
    rt::CancellationToken stop_signal() override { return stop_; }
    rt::Task<std::expected<std::unique_ptr<web_app::WtRoot>, std::string>> start_direct(quic::Session s,
                                                                                        quic::Connection c,
                                                                                        auth::LanOwner) override {
      std::shared_ptr<carrier_web_wt::WtSession> session = carrier_web_wt::wt_session(std::move(s));
      std::shared_ptr<CreditHold> credit;
      if (units_.key_overtakes != 0) {
        credit = std::make_shared<CreditHold>(std::move(session));
        session = credit;
      }
      auto carrier = carrier_web_wt::WebWtCarrier::create(std::move(session),
                                                          c ? carrier_web_wt::quic_connection(std::move(c)) : nullptr);
      co_return std::make_unique<Root>(std::move(carrier), std::move(credit), units_);
    }

   private:
    rt::CancellationToken stop_;
    UnitFeed units_;
  };
  rt::CancellationToken stop_;
  UnitFeed units_;
};

}  // namespace

int main(int argc, char** argv) {
  bool with_wt = false;
  UnitFeed units;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wt") == 0) {
      with_wt = true;
    } else if (std::strcmp(argv[i], "--units") == 0 && i + 1 < argc) {
      units.units = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--fps") == 0 && i + 1 < argc) {
      units.fps = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--unit-bytes") == 0 && i + 1 < argc) {
      units.unit_bytes = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--key-overtakes") == 0 && i + 1 < argc) {
      units.key_overtakes = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--picture") == 0 && i + 1 < argc) {
      auto picture = web_app::scripted_host::picture_from_arg(argv[++i]);
      if (!picture) {
        std::cerr << picture.error() << "\n";
        return 2;
      }
      units.picture = *picture;
    } else {
      std::cerr << "usage: viewer_test_server [--wt [--units N [--fps F] [--unit-bytes B] [--key-overtakes H] | "
                   "--picture WxH]]\n";
      return 2;
    }
  }
  if (units.picture) {
    units.picture->frames = units.units;
    if (units.fps != 0) units.picture->fps = units.fps;
  }
  const platform::env::Value log_filter = platform::env::read("TAVRIC_LOG");
  if (auto filter = log_filter.text(); filter && !filter->empty()) {
    if (auto f = platform::log::Filter::parse(*filter)) {
      platform::log::install_global(std::make_shared<platform::log::FormattedReceiver>(stderr, false, nullptr), *f);
    }
  }
  const platform::env::Value password = platform::env::read("TAVRIC_TEST_PASSWORD");
  if (!password.text() || password.text()->empty()) {
    std::cerr << "TAVRIC_TEST_PASSWORD must be set\n";
    return 2;
  }
  auto cert = wt_cert::WtCertificate::load_or_create();
  if (!cert) {
    std::cerr << cert.error() << "\n";
    return 1;
  }
  auth::Options o;
  o.directory = std::make_shared<platform::mac::opendirectory::testing::ScriptedDirectory>(
      "viewer", "Viewer Test", std::string(*password.text()));
  const platform::env::Value home = platform::env::read("HOME");
  if (auto h = home.bytes()) o.home = std::string(*h);
  auto auth = std::make_shared<auth::Auth>(std::move(o));

  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  return runtime.block_on([](std::shared_ptr<wt_cert::WtCertificate> cert, std::shared_ptr<auth::Auth> a, bool wt,
                             UnitFeed unit_feed) -> rt::Task<int> {
    auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
    web_app::SignIn sign_in;
    sign_in.auth = [a]() -> auth::Auth& { return *a; };
    auto roots = std::make_shared<CarrierRoots>(unit_feed);
    web_app::WtEndpointDeps deps;
    deps.auth = sign_in.auth;
    http::HandlerPtr wt_slot = wt ? std::make_shared<web_app::ActorWtHandler>(deps, roots) : not_here();
    // The actor mode's table and listener: live pages (the certificate in
    // force and the port), TCP and QUIC on one port number. Cubic, as the
    // benchmarks that drive this server were measured with it.
    auto router = actor_listener::router(
        {.sign_in = sign_in, .slots = {not_here(), wt_slot, not_here()}, .cert = cert, .port = port});
    // Out of the co_await: g++ 12 destroys an aggregate temporary inside a
    // co_await operand twice.
    actor_listener::BindOptions bind_options{
        .address = "127.0.0.1", .router = router, .cert = cert, .send_window_kb = 1024, .bbr = false};
    auto binding = actor_listener::ActorListener::bind(std::move(bind_options));
    auto listener = co_await std::move(binding);
    if (!listener) {
      std::cerr << "bind failed: " << listener.error() << "\n";
      co_return 1;
    }
    port->store(listener->port());
    rt::CancellationToken stop;
    auto serving = rt::spawn(actor_listener::ActorListener::run(std::move(*listener), stop));
    std::cout << "{\"port\":" << port->load() << ",\"certSha256\":\"" << cert->snapshot()->sha256_hex << "\"}"
              << std::endl;
    co_await rt::spawn_blocking([] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
    });
    roots->stop();
    stop.cancel();
    auto served = co_await serving;
    if (!served || !*served) {
      std::cerr << "serving ended with an error: " << (served ? served->error() : served.error().text()) << "\n";
      co_return 1;
    }
    co_return 0;
  }(*cert, auth, with_wt, units));
}
