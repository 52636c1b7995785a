// The reference host's streams beside the primary, shared by every session
// of one serving: the registry of the extra streams' capture chains (run on
// the host's capture chains, so their key frames are armed where every
// other key is), the stream manager over it, the host's source catalogue,
// the custody of the streams the last multistream viewer leaves behind, and
// the workspace generation every session's push writer follows.
//
//   auto streams = std::make_shared<HostStreams>(capture->chains());
//   parts.streams.ports = streams->ports();              // a session's stream requests
//   modes.chains = streams->au_source();                  // its extra lanes' units
//   SessionShutdown shutdown(streams->owned());           // its streams given back when it ends
//   (void)streams->stop();                                // serving ended
//
// The stream manager's work blocks (a launch waits up to 5 s for its first
// frame): the session's stream requests run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "host/lanes/stream_supervisor/au_source.h"
#include "host/lanes/stream_supervisor/media_outcome.h"
#include "host/policy/session_shutdown/session_shutdown.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_control/control/stream_requests/stream_requests.h"
#include "platform/runtime/task.h"

namespace tavric_host::capture_mac::chain {
class ChainRegistry;
}
namespace tavric_host::chain_registry {
class Registry;
}
namespace tavric_host::workspace_gen {
class WorkspaceGeneration;
}

namespace tavric_host::reference_host {

class HostStreams {
 public:
  // `chains`: the host's capture chains, the primary's among them.
  explicit HostStreams(std::shared_ptr<capture_mac::chain::ChainRegistry> chains);
  HostStreams(const HostStreams&) = delete;
  HostStreams& operator=(const HostStreams&) = delete;

  // What every session's stream requests work over.
  const control::StreamRequestPorts& ports() const noexcept { return ports_; }
  const std::shared_ptr<workspace_gen::WorkspaceGeneration>& workspace() const noexcept { return ports_.workspace; }
  // The extra streams' units, as a session's forwarder set reaches them.
  std::shared_ptr<stream_supervisor::AuSource> au_source() const;
  // Marks an extra stream failed when its lane saw its chain close.
  stream_supervisor::ReferenceMediaConsequences::MarkFailed mark_failed() const;
  // A session's streams as its shutdown gives them back: the departure
  // noted, every stream it owned closed (the workspace published when any
  // was), the custody told it left; its final release settles it.
  std::shared_ptr<session_shutdown::OwnedStreams> owned() const;
  // Closes every extra stream, whoever owns it (serving ended).
  stream_mgr::StopOutcome stop() const;

 private:
  std::shared_ptr<chain_registry::Registry> registry_;
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains_;
  control::StreamRequestPorts ports_;
};

// The primary's row is registered by its capture once it resolved its
// source, after the session's first workspace frame may have gone out
// without it: this publishes `workspace` once the row is there, looking
// every `every` until `bound` has passed. Nothing when it is there already.
platform::runtime::Task<void> publish_when_primary_registered(
    std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace,
    std::chrono::milliseconds bound = std::chrono::seconds(10),
    std::chrono::milliseconds every = std::chrono::milliseconds(20));

}  // namespace tavric_host::reference_host
