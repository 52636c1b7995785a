// A host's workspace generation: every change of the stream registry (a
// stream opened, failed, stopped or removed, the primary's source resolved, a
// watched window changed) publishes it, and every session's reference-mode
// pusher (host/viewer_control/control) answers the next publication with a
// fresh workspace frame. The host's composition makes one and hands it, by
// shared pointer, to whoever publishes or watches it; it only grows.
//
//   auto workspace = std::make_shared<workspace_gen::WorkspaceGeneration>();
//   workspace->publish();               // a stream row changed
//   auto rx = workspace->watch();       // its first wait ends at the next one
#pragma once

#include <cstdint>

#include "platform/runtime/watch.h"

namespace tavric_host::workspace_gen {

class WorkspaceGeneration {
 public:
  WorkspaceGeneration();
  WorkspaceGeneration(const WorkspaceGeneration&) = delete;
  WorkspaceGeneration& operator=(const WorkspaceGeneration&) = delete;

  // Adds 1 to the generation and wakes every watcher.
  void publish();
  std::uint64_t current() const;
  // A receiver that has seen the current generation: its first wait ends at
  // the next publication. It closes when the generation is dropped, so a
  // watcher holds the generation as long as it waits.
  platform::runtime::watch::Receiver<std::uint64_t> watch() const;

 private:
  platform::runtime::watch::Sender<std::uint64_t> sender_;
};

}  // namespace tavric_host::workspace_gen
