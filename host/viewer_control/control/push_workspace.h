// Reference mode's workspace pusher over the host's workspace generation
// (host/media/workspace_gen, which the stream side publishes): every
// session's pusher answers the next publication with a fresh workspace
// frame. Publications that land before a pusher waits again coalesce into
// one frame.
//
//   ReferencePush push(workspace, build_workspace_frame);
//   workspace->publish();                                 // a stream row changed
//   auto frame = co_await push.changed();                 // next publication
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/media/workspace_gen/workspace_gen.h"
#include "host/viewer_control/control/push_writer.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/watch.h"

namespace tavric_host::control {

// Reference mode's workspace source: subscribes to `workspace` when built,
// and holds it while it waits.
class ReferencePush final : public WorkspacePush {
 public:
  // `frame` builds the workspace frame of the registry at the moment it runs.
  ReferencePush(std::shared_ptr<const workspace_gen::WorkspaceGeneration> workspace, std::function<FrameBuf()> frame)
      : workspace_(std::move(workspace)), rx_(workspace_->watch()), frame_(std::move(frame)) {}
  platform::runtime::Task<std::expected<FrameBuf, std::string>> changed() override;

 private:
  std::shared_ptr<const workspace_gen::WorkspaceGeneration> workspace_;
  platform::runtime::watch::Receiver<std::uint64_t> rx_;
  std::function<FrameBuf()> frame_;
};

// Actor mode's workspace source: a receiver of the host-control actor's
// workspace snapshot (none until the actor published one). Each change is
// answered with the frame of the snapshot current when the pusher looks, so
// snapshots published in between coalesce. A closed watch (the actor is
// gone) answers an error; the push writer goes on without workspace frames.
template <typename Snapshot>
class ActorPush final : public WorkspacePush {
 public:
  using Receiver = platform::runtime::watch::Receiver<std::optional<Snapshot>>;
  // `frame` builds the actor's workspace frame of a snapshot.
  using Frame = std::function<FrameBuf(const std::optional<Snapshot>&)>;

  ActorPush(Receiver rx, Frame frame) : rx_(std::move(rx)), frame_(std::move(frame)) {}

  platform::runtime::Task<std::expected<FrameBuf, std::string>> changed() override {
    auto r = co_await rx_.changed();
    if (!r) co_return std::unexpected(std::string("actor workspace snapshot watch closed"));
    // Copied out so the watch is not held while the frame is built.
    std::optional<Snapshot> current = *rx_.borrow_and_update();
    co_return frame_(current);
  }

 private:
  Receiver rx_;
  Frame frame_;
};

enum class LogoutRevoke : std::uint8_t { revoked, no_grant, store_error };

// The session's grant as logout revokes it.
struct LogoutBinding {
  std::uint64_t connection_id = 0;
  std::uint64_t generation = 0;
  std::function<platform::runtime::Task<LogoutRevoke>(std::uint64_t connection_id, std::uint64_t generation)> revoke;
};

// The one-shot completion shared by the message loop and the push writer.
using LogoutSlot = std::shared_ptr<std::optional<platform::runtime::oneshot::Sender<std::monostate>>>;

// A viewer's cooperative logout. A local session (no binding: the owner on
// the local network, whose sign-in the page drops next) has nothing to
// revoke and is acknowledged at once. A remote session's grant is revoked,
// and only a confirmed revocation signals the writer to answer logout_ok;
// a binding that cannot revoke is never acknowledged. The slot is emptied on
// the first logout whatever the outcome, so a second logout is never
// acknowledged.
platform::runtime::Task<void> handle_logout(std::optional<LogoutBinding> binding, LogoutSlot slot);

}  // namespace tavric_host::control
