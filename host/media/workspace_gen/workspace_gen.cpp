/*
 * Keeps the generation as the value of one watch channel, so publishing, reading and subscribing
 * go through the same sender and no separate counter can drift from it.
 */
#include "host/media/workspace_gen/workspace_gen.h"

namespace tavric_host::workspace_gen {
namespace rt = platform::runtime;

WorkspaceGeneration::WorkspaceGeneration() : sender_(rt::watch::channel<std::uint64_t>(0).first) {}

void WorkspaceGeneration::publish() {
  sender_.send_modify([](std::uint64_t& g) { ++g; });
}

std::uint64_t WorkspaceGeneration::current() const { return *sender_.borrow(); }

rt::watch::Receiver<std::uint64_t> WorkspaceGeneration::watch() const { return sender_.subscribe(); }

}  // namespace tavric_host::workspace_gen
