// The start of a directly admitted transport (one that needs no claim): the
// actor admits it, and the admitted session's attachment goes to its root.
// Runs as owned ingress work of the roots book, so the book's shutdown waits
// for it.
//
//   auto driver = co_await accepted.own_ingress(
//       start_direct_with_transport(accepted, admission, carrier, std::move(setup), services, quality));
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host-control/command/command.h"
#include "host/sessions/session_root_adapter/root_activation.h"
#include "host/sessions/session_root_adapter/roots_book.h"

namespace tavric_host::session_root_adapter {

// The actor's direct admission; a refusal comes back in its debug form.
class DirectAdmission {
 public:
  virtual ~DirectAdmission() = default;
  virtual rt::Task<std::expected<Admitted, std::string>> direct_with_startup(
      std::optional<tavric_host_control::command::SessionStartup> startup) = 0;
};

// The root's driver; "Actor owner admission: …" (the carrier closed first)
// or "session root retired before transport attachment". A session on the
// native video path is admitted with its native capture start-up.
template <typename Carrier>
rt::Task<std::expected<RootDriver, std::string>> start_direct_with_transport(
    RootsHandle roots, std::shared_ptr<DirectAdmission> admission, Carrier carrier, TransportSetup setup,
    std::shared_ptr<SessionServices> services, std::optional<actor_quality::QualityHandle> quality,
    std::optional<tavric_host_control::command::SessionStartup> startup = std::nullopt) {
  auto admitting = admission->direct_with_startup(startup);
  auto admitted = co_await std::move(admitting);
  if (!admitted) {
    // Closed before the caller hears; a peer connection's close is awaited.
    auto closing = ::tavric_host::carrier::close_for_session(carrier);
    co_await std::move(closing);
    co_return std::unexpected("Actor owner admission: " + admitted.error());
  }
  const ids::SessionId session = admitted->session;
  // The attachment is built before the co_await (scripts/check_coawait.py
  // says why).
  RootAttachment attachment = actor_with_transport(std::move(*admitted), std::move(carrier), std::move(setup),
                                                   std::move(services), std::move(quality));
  auto attaching = roots.attach(session, std::move(attachment));
  co_return co_await std::move(attaching);
}

}  // namespace tavric_host::session_root_adapter
