#include "host/web/actor_quic/owned_quic.h"

#include <utility>

#include "host/web/actor_quic/settings.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "velid-transport-web/tls.h"

namespace tavric_host::actor_quic {
namespace {

constexpr const char* kTarget = "tavric_host::actor_quic";

namespace rt = platform::runtime;

// Holds the certificate and the endpoint weakly: the certificate going away
// ends the task (its change channel closes), and a joined endpoint is never
// kept open by it.
rt::Task<void> follow_rotations(std::weak_ptr<platform::quic::Server> endpoint,
                                std::weak_ptr<wt_cert::WtCertificate> cert, rt::watch::Receiver<std::uint64_t> changes,
                                rt::CancellationToken joined,
                                std::shared_ptr<rt::watch::Sender<std::uint64_t>> installed) {
  for (;;) {
    auto next = co_await rt::select_biased(joined.cancelled(), changes.changed());
    if (next.index() == 0 || !std::get<1>(next)) co_return;
    (void)changes.borrow_and_update();
    auto source = cert.lock();
    auto live = endpoint.lock();
    if (!source || !live) co_return;
    const std::shared_ptr<const wt_cert::WtCertSnapshot> snap = source->snapshot();
    source.reset();
    auto tls = velid_transport_web::tls::tls_server_config(
        velid_transport_web::tls::PemMaterial{snap->cert_pem, snap->key_pem});
    if (!tls) {
      TAVRIC_WARN(kTarget, "rotated WT cert rejected by TLS — keeping the previous QUIC config",
                  {"error", tls.error()});
      continue;
    }
    // The QUIC side loads the pair itself; a key that does not belong to the
    // certificate is refused there, by the TLS library.
    if (auto installed = live->replace_certificate(tls->certificate_pem, tls->private_key_pem); !installed) {
      TAVRIC_WARN(kTarget, "rotated WT cert rejected by TLS — keeping the previous QUIC config",
                  {"error", installed.error().text});
      continue;
    }
    TAVRIC_INFO(kTarget, "QUIC listener swapped to the rotated WT certificate; new handshakes use it",
                {"fingerprint", snap->fingerprint});
    installed->send_modify([](std::uint64_t& n) { ++n; });
  }
}

// The driver owns a reference to the listener: `serve` reads it for as long
// as it runs, whoever else lets go of it.
rt::Task<void> drive(std::shared_ptr<platform::quic::Server> server) { co_await server->serve(); }

}  // namespace

std::expected<OwnedQuic, std::string> OwnedQuic::bind(platform::quic::ServerConfig config,
                                                      platform::quic::Handler handler, std::uint64_t send_window_kb,
                                                      bool bbr, bool send_fairness) {
  config.transport = transport_config(send_window_kb, bbr, send_fairness);
  const bool v6 = config.address.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + config.address + "]" : config.address;
  auto server = platform::quic::Server::bind(std::move(config), std::move(handler));
  if (!server) return std::unexpected(std::move(server.error().text));
  auto runtime = std::make_shared<OwnedRuntime>();
  runtime->spawn(drive(*server));
  const std::string address = host + ":" + std::to_string((*server)->local_port());
  TAVRIC_INFO(kTarget, "Actor QUIC listener bound: congestion control in force", {"address", address},
              {"congestion", bbr ? "bbr3" : "cubic"}, {"bbr_loss_threshold", loss_threshold_in_force(bbr)});
  return OwnedQuic(std::move(*server), std::move(runtime));
}

OwnedQuic::~OwnedQuic() {
  if (!endpoint_) return;
  joined_.cancel();
  endpoint_->stop();
}

void OwnedQuic::spawn_certificate_rotation(const std::shared_ptr<wt_cert::WtCertificate>& cert) const {
  auto changes = cert->subscribe();  // has seen the certificate the endpoint was bound with
  rt::spawn(follow_rotations(endpoint_, cert, std::move(changes), joined_, installed_)).detach();
}

rt::Task<std::expected<void, std::string>> OwnedQuic::join() && {
  auto endpoint = std::move(endpoint_);
  auto runtime = std::move(runtime_);
  joined_.cancel();
  endpoint->close_connections(kJoinCloseCode, kJoinCloseReason);
  endpoint->stop();
  endpoint.reset();
  // The driver ends once the endpoint is idle; the join waits for it and for
  // every other recorded task.
  const bool clean = co_await runtime->join_all();
  if (!clean) co_return std::unexpected(std::string("Actor QUIC driver failed during join"));
  co_return std::expected<void, std::string>{};
}

}  // namespace tavric_host::actor_quic
