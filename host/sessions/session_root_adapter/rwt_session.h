// The life of a viewer's WebTransport session that arrived through the edge
// ("rwt"): its proof-of-possession claim within the request's quarantine
// deadline, its admission by the actor, its hand-over to its session root
// (tracked by the edge route) and the root's whole life. Runs as owned
// ingress work of the roots book and always ends in success; everything that
// goes wrong it logs itself.
//
//   auto deadline = rt::now() + kRwtQuarantine;   // fixed when the request arrives
//   (void)co_await accepted.own_ingress(rwt_session_work(accepted, run_token, deadline, session));
//
// The session end releases what the session port holds, the quarantine
// reservation among it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "host/sessions/session_root_adapter/root_activation.h"
#include "host/sessions/session_root_adapter/roots_book.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"

namespace tavric_host::local_control {
class LocalControl;
}  // namespace tavric_host::local_control

namespace tavric_host::session_root_adapter {

// How long after its request a relayed viewer has to complete its claim.
inline constexpr std::chrono::seconds kRwtQuarantine{30};
inline constexpr std::string_view kRwtEndedReason = "tavric session ended";
// How long a refused session's reason has to reach the viewer before its
// connection closes (a connection's close drops what it has not sent yet).
inline constexpr std::chrono::milliseconds kRefusalGrace{250};

// One relayed WebTransport session as its work drives it.
class RwtSession {
 public:
  virtual ~RwtSession() = default;
  // The proof-of-possession claim over the session's control lane; its
  // error in display form. The session keeps what the claim gives.
  virtual rt::Task<std::expected<void, std::string>> claim() = 0;
  // The actor's admission of the claimed principal (with its native capture
  // start-up when the transport asks for one); a refusal in its debug form.
  virtual rt::Task<std::expected<Admitted, std::string>> admit() = 0;
  // The root attachment of the admitted session over its carrier.
  virtual RootAttachment attachment(Admitted admitted) = 0;
  // Closes the carrier.
  virtual void close() = 0;
  // Ends the WebTransport session saying why (its close's reason, which the
  // viewer's page shows); the connection stays until it is closed.
  virtual void refuse(std::string_view reason) = 0;
  // Closes the session's QUIC connection with an application error, when
  // the carrier has one.
  virtual void close_connection(std::uint64_t code, std::string_view reason) = 0;
};

rt::Task<std::expected<std::monostate, std::string>> rwt_session_work(RootsHandle roots, rt::CancellationToken run,
                                                                      rt::Instant deadline,
                                                                      std::shared_ptr<RwtSession> session,
                                                                      local_control::LocalControl& controls);

}  // namespace tavric_host::session_root_adapter
