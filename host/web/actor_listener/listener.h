// The actor-mode listener: one port number served over TCP (TLS; HTTP/1.1
// and HTTP/2) and QUIC (HTTP/3 and WebTransport), its life tied to the
// host-control actor and the session roots.
//
//   BindOptions options{.address = "::", .router = router, .cert = cert};
//   auto binding = ActorListener::bind(std::move(options));  // not inside the co_await (g++ 12)
//   auto listener = co_await std::move(binding);
//   port_cell->store(listener->port());
//   auto served = co_await ActorListener::serve_owned(std::move(*listener), host);
//
// `serve_owned` returns only after the actor has exited and the roots have
// shut down; `run` stops the web server gracefully once the roots' stop
// signal fires, then closes the QUIC endpoint and joins its drivers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "host/web/actor_quic/owned_quic.h"
#include "host/web/wt_cert/wt_cert.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"

namespace tavric_host::actor_listener {

// What the listener needs of the actor host and its session roots.
class ListenerHost {
 public:
  virtual ~ListenerHost() = default;
  // Whether the session roots are registered with the host.
  virtual bool has_roots() const = 0;
  // The roots' stop signal (fired by their shutdown).
  virtual platform::runtime::CancellationToken roots_stop_signal() const = 0;
  // Completes when the actor has exited (at once when it already has).
  virtual platform::runtime::Task<void> actor_exited() = 0;
  // Asks the actor to shut down through its local lifecycle.
  virtual void request_shutdown() = 0;
  // Shuts the session roots down; fires their stop signal.
  virtual platform::runtime::Task<std::expected<void, std::string>> shutdown_roots() = 0;
};

struct BindOptions {
  std::string address = "::";  // "::" is dual-stack
  std::uint16_t port = 0;      // 0: any free port (the same number for TCP and UDP)
  platform::http::RouterPtr router;
  std::shared_ptr<wt_cert::WtCertificate> cert;
  std::uint64_t send_window_kb = 1024;
  bool bbr = true;
  bool send_fairness = true;  // round-robin among streams of one priority
};

class ActorListener {
 public:
  // Binds TCP on the address and port, then QUIC on the same port number,
  // both with the certificate in force; the TCP side follows the
  // certificate's rotations through its configuration stream and the QUIC
  // side through its rotation task. Serving starts at once. Call on a runtime.
  static platform::runtime::Task<std::expected<ActorListener, std::string>> bind(BindOptions options);

  ActorListener(ActorListener&& o) noexcept;
  ActorListener& operator=(ActorListener&&) = delete;
  ~ActorListener();

  std::uint16_t port() const noexcept { return port_; }
  // Rotated certificates the QUIC side has installed so far.
  platform::runtime::watch::Receiver<std::uint64_t> installed_rotations() const { return quic_->installed_rotations(); }

  // Serves until the actor exits or the web server ends, then asks the actor
  // to shut down, waits for its exit, shuts the roots down and waits for the
  // listener. The roots' error comes first, then the listener's.
  static platform::runtime::Task<std::expected<void, std::string>> serve_owned(ActorListener self, ListenerHost& host);
  // Serves until the roots' stop signal (then stops the web server
  // gracefully) or the web server ends, then joins the QUIC endpoint. The
  // join's error comes first, then the web server's.
  static platform::runtime::Task<std::expected<void, std::string>> run(ActorListener self,
                                                                       platform::runtime::CancellationToken stop);

 private:
  ActorListener(platform::runtime::JoinHandle<platform::http::Result<void>> serving,
                platform::http::ServerControl control, actor_quic::OwnedQuic quic, std::uint16_t port)
      : serving_(std::move(serving)), control_(std::move(control)), quic_(std::move(quic)), port_(port) {}

  platform::runtime::JoinHandle<platform::http::Result<void>> serving_;
  std::optional<platform::http::ServerControl> control_;
  std::optional<actor_quic::OwnedQuic> quic_;
  std::uint16_t port_ = 0;
};

}  // namespace tavric_host::actor_listener
