// The host's side of the actor's session-root port: registering a session
// root reserves its egress media task and (with a quality owner) its quality
// slot, books the root in the roots book and spawns its task. Each
// registration first lets the roots that finished since the last one leave
// the book.
//
//   auto roots = std::make_shared<ProductionRoots>(egress, owner, quality, run_root);
//   runtime = roots->register_root({session, lease, startup, lifecycle, transport_sink});  // on the actor's turn
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "host-control/ports/dispatch/ports.h"
#include "host-control/ports/dispatch/supervised.h"
#include "host/lanes/egress_adapter/egress_port.h"
#include "host/sessions/session_root_adapter/root_reports.h"
#include "host/sessions/session_root_adapter/roots_book.h"
#include "host/viewer_feedback/actor_quality/quality.h"

namespace tavric_host::session_root_adapter {

namespace dispatch = tavric_host_control::ports::dispatch;

// What a root task is given.
struct RootInputs {
  ids::SessionTaskLease lease;
  ids::SessionId session;
  std::optional<tavric_host_control::command::SessionStartup> startup;
  rt::oneshot::Receiver<RootAttachment> attachment;
  egress_adapter::ReservedEgress egress;
  std::optional<actor_quality::PolicyRegistration> quality;
  dispatch::SessionTaskCompleters completers;
  std::shared_ptr<stream_supervisor::StopSignal> roots_stop;
  // The registration's lifecycle handle and transport sink, each in a slot
  // the first report empties; empty slots report nothing.
  std::shared_ptr<RootReports> reports = std::make_shared<RootReports>();
};

// The root task's body: activation, supervision, ending and teardown.
using RootRunner = std::function<rt::Task<void>(RootInputs inputs)>;

class ProductionRoots final : public dispatch::SessionRootPort {
 public:
  ProductionRoots(egress_adapter::EgressHandle egress, RootsHandle roots,
                  std::optional<actor_quality::QualityHandle> quality, RootRunner run_root)
      : egress_(std::move(egress)),
        roots_(std::move(roots)),
        quality_(std::move(quality)),
        run_root_(std::move(run_root)) {}

  // Fatal "one egress reservation per registered root" when the session and
  // lease already hold a media task; fatal "a root task lease is registered
  // once" for a lease still registered.
  dispatch::SessionTaskRuntime register_root(dispatch::SessionRootRegistration registration) override;

 private:
  egress_adapter::EgressHandle egress_;
  RootsHandle roots_;
  std::optional<actor_quality::QualityHandle> quality_;
  RootRunner run_root_;
};

}  // namespace tavric_host::session_root_adapter
