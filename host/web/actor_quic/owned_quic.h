// The actor-mode QUIC endpoint: HTTP/3 and WebTransport on the listening
// port's number, its driver tasks recorded in an `OwnedRuntime`, each rotated
// WebTransport certificate installed on the running endpoint, and a join that
// closes it and waits for every driver.
//
//   auto quic = actor_quic::OwnedQuic::bind(config, quic::route_to(router), window_kb, bbr);
//   quic->spawn_certificate_rotation(cert);       // new handshakes get each rotated certificate
//   ...
//   auto joined = co_await std::move(*quic).join();   // "Actor QUIC driver failed during join"
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "host/web/actor_quic/owned_runtime.h"
#include "host/web/wt_cert/wt_cert.h"
#include "platform/quic/server.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::actor_quic {

inline constexpr std::uint64_t kJoinCloseCode = 0;
inline constexpr std::string_view kJoinCloseReason = "Actor listener joined";

class OwnedQuic {
 public:
  // Binds `config`'s address and port with the actor's transport settings
  // (`transport_config(send_window_kb, bbr, send_fairness)`; the config's own transport is
  // replaced) and starts its driver through a fresh `OwnedRuntime`. Call on
  // a runtime. Logs "Actor QUIC listener bound: congestion control in force".
  static std::expected<OwnedQuic, std::string> bind(platform::quic::ServerConfig config,
                                                    platform::quic::Handler handler, std::uint64_t send_window_kb,
                                                    bool bbr, bool send_fairness);

  OwnedQuic(OwnedQuic&&) noexcept = default;
  OwnedQuic& operator=(OwnedQuic&&) = delete;
  // Dropped without a join: the endpoint stops (its driver ends on its own).
  ~OwnedQuic();

  const std::shared_ptr<platform::quic::Server>& endpoint() const noexcept { return endpoint_; }
  const std::shared_ptr<OwnedRuntime>& runtime() const noexcept { return runtime_; }

  // A detached task that installs every later rotation of `cert` on the
  // endpoint (the certificate it was bound with is not installed again). A
  // rotated pair that does not load is logged and the one in force stays.
  // The task ends when the certificate's notifier goes or the endpoint is
  // joined. Call on a runtime.
  void spawn_certificate_rotation(const std::shared_ptr<wt_cert::WtCertificate>& cert) const;
  // Rotated certificates installed so far (for diagnostics and tests).
  platform::runtime::watch::Receiver<std::uint64_t> installed_rotations() const { return installed_->subscribe(); }

  // Closes every connection (code 0, "Actor listener joined"), stops the
  // endpoint, waits until it is idle and joins every driver. Fails with
  // "Actor QUIC driver failed during join" when any driver failed at any time.
  platform::runtime::Task<std::expected<void, std::string>> join() &&;

 private:
  OwnedQuic(std::shared_ptr<platform::quic::Server> endpoint, std::shared_ptr<OwnedRuntime> runtime)
      : endpoint_(std::move(endpoint)), runtime_(std::move(runtime)) {}

  std::shared_ptr<platform::quic::Server> endpoint_;
  std::shared_ptr<OwnedRuntime> runtime_;
  platform::runtime::CancellationToken joined_;
  std::shared_ptr<platform::runtime::watch::Sender<std::uint64_t>> installed_ =
      std::make_shared<platform::runtime::watch::Sender<std::uint64_t>>(
          platform::runtime::watch::channel<std::uint64_t>(0).first);
};

}  // namespace tavric_host::actor_quic
