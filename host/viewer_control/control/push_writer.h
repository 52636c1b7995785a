// The session's push writer: the only code that writes to the host-to-viewer
// side of the control channel. It sends the opening frames, then waits on the
// outbox, the watched values (ladder, role, cursor, clipboard, text focus),
// rumble requests, workspace changes, the logout and a pending actor reply,
// and writes one whole frame (write, then flush) per event.
//
//   PushInputs in{.outbox = std::move(outbox_rx), .ladder = ladder_rx, ...};
//   co_await server_push_with_authority(sink, std::move(in));  // ends on a
//   // failed write, a closed ladder watch or a reply route closed unanswered
//   // (which of them: `in.end`, push_end.h)
//
// The writer never ends on a closed outbox or a closed optional source: it
// drops that source and serves the rest.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "host/media/carrier/lane_io.h"
#include "host/viewer_control/control/push_end.h"
#include "host/viewer_control/control/push_frames.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::control {

using SharedFrame = std::shared_ptr<const FrameBuf>;

// The byte sink of the control stream, whatever the carrier.
class ControlSink {
 public:
  virtual ~ControlSink() = default;
  // Takes a prefix of `bytes` (at least one) once it can.
  virtual platform::runtime::Task<std::expected<std::size_t, carrier::LaneIoError>> write(
      std::span<const std::uint8_t> bytes) = 0;
  virtual platform::runtime::Task<std::expected<void, carrier::LaneIoError>> flush() = 0;
};

// A carrier lane writer seen as a control sink.
template <carrier::LaneWriter W>
class LaneControlSink final : public ControlSink {
 public:
  explicit LaneControlSink(W writer) : w_(std::move(writer)) {}
  platform::runtime::Task<std::expected<std::size_t, carrier::LaneIoError>> write(
      std::span<const std::uint8_t> bytes) override {
    return w_.write(bytes);
  }
  platform::runtime::Task<std::expected<void, carrier::LaneIoError>> flush() override { return w_.flush(); }

 private:
  W w_;
};

// Writes the whole frame, then flushes; the first error of either step.
platform::runtime::Task<std::expected<void, carrier::LaneIoError>> write_frame(ControlSink& sink,
                                                                               std::span<const std::uint8_t> frame);

// What the writer asks of the session's permissions.
class PushPermissions {
 public:
  virtual ~PushPermissions() = default;
  virtual bool is_control_principal() const = 0;
  virtual bool is_remote() const = 0;
  virtual bool console_only() const = 0;
};

// The mode's workspace source: waits for the next change and answers the
// workspace frame to send, or an error once the source is gone.
class WorkspacePush {
 public:
  virtual ~WorkspacePush() = default;
  virtual platform::runtime::Task<std::expected<FrameBuf, std::string>> changed() = 0;
};

// A reply arriving on an actor reply route: it frames itself for the
// operation the writer kept, or fails (a reply of another operation).
using ActorReplyBody = std::function<std::expected<FrameBuf, std::string>(std::string_view operation)>;

// One item of the session control outbox.
struct SessionFrame {
  // Frames the workspace snapshot current when the item leaves the queue.
  struct Workspace {
    std::function<FrameBuf()> frame_current;
  };
  struct ActorReply {
    std::string operation;
    platform::runtime::oneshot::Receiver<ActorReplyBody> route;
  };
  // Written only to a control principal.
  struct ControlOnly {
    SharedFrame frame;
  };
  // A web-data reply; other sessions get its refusal instead.
  struct WebData {
    SharedFrame frame;
  };
  struct Frame {
    SharedFrame frame;
  };
  std::variant<Workspace, ActorReply, ControlOnly, WebData, Frame> item;
};

// A finished frame of another owner (a repair answer) as an outbox item,
// written as is.
inline SessionFrame notice_item(std::type_identity<SessionFrame> /*outbox*/, std::vector<std::uint8_t> frame) {
  return SessionFrame{SessionFrame::Frame{std::make_shared<const FrameBuf>(std::move(frame))}};
}

inline constexpr std::size_t kOutboxCapacity = 8;

struct RoleValue {
  Role role = Role::rider;
  std::uint64_t generation = 0;
};

using SharedText = std::shared_ptr<const std::string>;

// Everything the writer owns once it starts. Absent optional sources are
// simply not served.
struct PushInputs {
  std::optional<platform::runtime::watch::Receiver<std::uint8_t>> cursor;
  std::optional<platform::runtime::watch::Receiver<SharedText>> clipboard;
  std::optional<platform::runtime::watch::Receiver<TextFocus>> text_focus;
  platform::runtime::mpsc::Receiver<SessionFrame> outbox;
  platform::runtime::watch::Receiver<LadderState> ladder;
  std::optional<platform::runtime::watch::Receiver<RoleValue>> role;
  std::optional<platform::runtime::mpsc::Receiver<RumbleMsg>> rumble;  // unbounded
  std::shared_ptr<const PushPermissions> permissions;
  platform::runtime::oneshot::Receiver<std::monostate> logout;
  std::unique_ptr<WorkspacePush> workspace;
  // Floor size of the primary desktop capture chain at build time.
  std::function<std::optional<FloorDims>()> floor_dims;
  // The refusal that replaces a web-data reply for a session that may not
  // see it; nothing drops the item.
  std::function<std::optional<FrameBuf>(const FrameBuf&)> webdata_refusal;
  // Filled in as the writer stops; none: not recorded.
  std::shared_ptr<PushEnd> end;
};

platform::runtime::Task<void> server_push_with_authority(ControlSink& sink, PushInputs inputs);

// The push writer over a carrier's control-stream writer: the control task's
// push branch.
template <carrier::LaneWriter W>
platform::runtime::Task<void> push_over_lane(W writer, PushInputs inputs) {
  LaneControlSink<W> sink(std::move(writer));
  co_await server_push_with_authority(sink, std::move(inputs));
}

}  // namespace tavric_host::control
