// The control task of one viewer session: accepts the control stream, opens
// the session's control outbox, lets the authority initialise the session,
// reads the carrier's unreliable lane on a task of its own, and races the
// session's control branches (lease challenges, presentation receipts,
// dictation, the message loop, the push writer, the bulk lane). The first
// branch to finish ends the task; the retirement runs once on every exit,
// cancellation included. When the push writer ends the race on a failed
// write, the task asks the viewer's side of the control stream whether it has
// ended: a viewer that left is an ordinary close (info), a write that failed
// on a live session is a fault (warn).
//
//   ControlResult r = co_await run_control_with_authority<Frame>(carrier, authority, std::move(inputs),
//       [&](ControlStart<Carrier, Authority, Frame>& s) { return build_branches(s); });
//
// The branches other than the message loop belong to other parts of the
// session: the caller builds them in `start` from the control stream's
// writer, the outbox and the authority's wiring. A branch left empty never
// finishes.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/media/carrier/media_carrier.h"
#include "host/viewer_control/control/control_rate.h"
#include "host/viewer_control/control/lease.h"
#include "host/viewer_control/control/message_handlers.h"
#include "host/viewer_control/control/message_loop.h"
#include "host/viewer_control/control/push_end.h"
#include "host/viewer_control/control_authority/authority.h"
#include "host/viewer_control/control_authority/retirement.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::control {

inline constexpr std::size_t kControlOutbox = 8;

// The session's control flags the lane pumps read.
struct ControlFlags {
  std::atomic<bool> control_open{false};
  std::atomic<bool> control_ended{false};
};

// Queues one finished control frame (length prefix included) without
// waiting: false when the outbox is full or closed.
using NoticeQueue = std::function<bool(std::vector<std::uint8_t> frame)>;

// A finished frame as an item of an outbox of plain frames (tests); the
// session's own outbox has its overload beside `SessionFrame`.
inline std::vector<std::uint8_t> notice_item(std::type_identity<std::vector<std::uint8_t>> /*outbox*/,
                                             std::vector<std::uint8_t> frame) {
  return frame;
}

// Where the unreliable lane's datagrams go.
class UnreliableSink {
 public:
  virtual ~UnreliableSink() = default;
  // A viewer microphone packet (first byte 0xA1), while capture is on.
  virtual void microphone(std::vector<std::uint8_t> packet, std::uint64_t generation) = 0;
  // Any other datagram: true when the feedback reader applied it.
  virtual bool feedback(std::span<const std::uint8_t> datagram) = 0;
};

struct ControlTaskInputs {
  std::shared_ptr<feedback::SessionFeedback> feedback;
  std::shared_ptr<feedback::LinkFeedback> link_feedback;
  authority::SharedFlag seen_visible = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ControlFlags> flags = std::make_shared<ControlFlags>();
  // Set while the viewer's microphone capture is on (by the media handlers).
  std::shared_ptr<std::atomic<std::uint64_t>> mic_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<UnreliableSink> unreliable;
  // Installs the session's repair-answer outbox in its feedback book (see
  // owners/repair_outbox.h); given what queues one finished frame without
  // waiting. None: repair answers have no outbox.
  std::function<void(NoticeQueue)> install_repair_outbox;
  bool controller_required = false;
  std::uint64_t session_id = 0;
  bool lease_in_use = false;
  bool has_input_sink = false;
};

// What `start` gets once the session is initialised.
template <carrier::MediaCarrier C, authority::ControlAuthority A, typename Frame>
struct ControlStart {
  typename C::BiWriter writer;
  platform::runtime::mpsc::Sender<Frame> outbox;
  std::optional<platform::runtime::mpsc::Receiver<Frame>> outbox_rx;
  typename A::Wiring& wiring;
  // The session's liveness lease; the race runs under it.
  control_liveness::Lease lease;
  // Queued by the task, in order, once `start` returns: after what
  // `initialize` queued and before any branch runs.
  std::vector<Frame> first_frames{};
};

// The branches `start` builds; the message loop is the task's own.
struct ControlBranches {
  // None: on the session's own outbox the task challenges with
  // `ControlStart::lease.outbox(...)` itself whenever the lease applies.
  std::optional<platform::runtime::Task<void>> lease;
  std::optional<platform::runtime::Task<void>> presentation;
  std::optional<platform::runtime::Task<void>> dictation;
  std::optional<platform::runtime::Task<void>> push;
  // What the push writer records as it stops (its `PushInputs::end`); none:
  // the push branch's end is always logged as a fault.
  std::shared_ptr<const PushEnd> push_end;
  std::optional<platform::runtime::Task<ControlResult>> bulk;
  // The loop's handlers and the session's permissions; both outlive the race.
  std::shared_ptr<MessageHandlers> handlers;
  std::shared_ptr<const authority::SessionPermissions> permissions;
  // Shuts the session's dictation helper down once the race is over; none
  // when the session runs no dictation.
  std::function<platform::runtime::Task<void>()> dictation_shutdown;
  std::uint64_t cid = 0;
  bool lease_enabled = false;
};

namespace internal_task {

platform::runtime::Task<void> or_never(std::optional<platform::runtime::Task<void>> task);
platform::runtime::Task<void> bulk_or_never(std::optional<platform::runtime::Task<ControlResult>> task);
platform::runtime::Task<void> read_unreliable(carrier::UnreliableRx rx, std::shared_ptr<UnreliableSink> sink,
                                              std::shared_ptr<const authority::SessionPermissions> permissions,
                                              std::shared_ptr<std::atomic<std::uint64_t>> mic_generation,
                                              bool controller_required, std::uint64_t session_id);
// Maps the winning branch to the task's result and logs it; `viewer_left`:
// the push or the bulk branch won because the viewer closed its side;
// `push_error`: the push writer's failed write, said with its end.
ControlResult branch_result(std::size_t branch, std::uint64_t cid, const ControlResult* loop_result,
                            bool viewer_left = false, std::string_view push_error = {});
// Lets the runtime run one turn.
platform::runtime::Task<void> one_turn();

// Lends the control stream's reader to the message loop, so the task can
// still ask the viewer's side once the loop is gone.
template <carrier::LaneReader R>
class LentReader {
 public:
  explicit LentReader(R& reader) : r_(&reader) {}
  platform::runtime::Task<std::expected<std::size_t, carrier::LaneIoError>> read(std::span<std::uint8_t> buffer) {
    return r_->read(buffer);
  }

 private:
  R* r_;
};

inline constexpr std::size_t kViewerEndReads = 16;

// Whether the viewer's side of the control stream has already ended (its
// FIN, a reset or the connection gone), asked without waiting: a reader
// answers from its stream's state at once. Bytes still unread are skipped,
// up to a bound; a read that would wait means the viewer's side is live.
template <carrier::LaneReader R>
platform::runtime::Task<bool> viewer_side_ended(R& reader) {
  std::array<std::uint8_t, 4096> skipped{};
  for (std::size_t i = 0; i < kViewerEndReads; ++i) {
    auto polled = co_await platform::runtime::select_biased(reader.read(std::span<std::uint8_t>(skipped)), one_turn());
    if (polled.index() != 0) co_return false;
    const auto& read = std::get<0>(polled);
    if (!read || *read == 0) co_return true;
  }
  co_return false;
}

// Whether the push writer stopped because the viewer left: one of its writes
// failed and either the carrier saw the viewer's close under it (the write's
// `closed_by_peer`: the channel, association or session ended, which the
// viewer's side of the control stream may not show yet) or that side has
// ended. Any other write error alone cannot tell a closed peer from a failing
// transport; a source that closed is never the viewer's doing.
template <carrier::LaneReader R>
platform::runtime::Task<bool> push_ended_by_viewer(const PushEnd* end, R& reader) {
  if (end == nullptr || end->cause != PushEnd::Cause::write_failed) co_return false;
  if (end->kind == carrier::IoErrorKind::closed_by_peer) co_return true;
  co_return co_await viewer_side_ended(reader);
}
void log_stream_open(bool input);
void log_first_frame_dropped();

// Sets the control-ended flag on every exit of the body.
struct EndedFlag {
  std::shared_ptr<ControlFlags> flags;
  explicit EndedFlag(std::shared_ptr<ControlFlags> f) : flags(std::move(f)) {}
  EndedFlag(const EndedFlag&) = delete;
  EndedFlag& operator=(const EndedFlag&) = delete;
  ~EndedFlag() { flags->control_ended.store(true, std::memory_order_release); }
};

}  // namespace internal_task

// A carrier whose connection counts the datagrams its viewer sent
// (WebTransport): the control lease reads it to tell a dead viewer from a
// stalled page.
template <typename C>
concept CountsViewerDatagrams = requires(const C& c) {
  { c.connection()->counters().udp_rx } -> std::convertible_to<std::uint64_t>;
};

template <typename Frame, carrier::MediaCarrier C, authority::ControlAuthority A, typename Start>
platform::runtime::Task<ControlResult> run_control_with_authority(const C& carrier, A& authority, ControlTaskInputs in,
                                                                  Start start) {
  namespace rt = platform::runtime;
  // Entry: the retirement runs once however the task ends.
  authority::SharedFlag liveness_ready = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<control_liveness::Retirement> hook = authority.retirement(liveness_ready);
  const control_liveness::RetirementGuard retirement(hook);

  const internal_task::EndedFlag ended(in.flags);
  auto stream = co_await carrier.accept_bi(carrier::LanePriority::Control);
  if (!stream) co_return std::unexpected(ControlError{stream.error().text});
  internal_task::log_stream_open(in.has_input_sink);
  in.flags->control_open.store(true, std::memory_order_release);

  auto [outbox, outbox_rx] = rt::mpsc::channel<Frame>(kControlOutbox);
  // The inputs are a named value: g++ 12 destroys an aggregate temporary
  // inside a co_await operand twice.
  typename A::Inputs inputs{
      .outbox = outbox,
      .feedback = in.feedback,
      .link_feedback = in.link_feedback,
      .seen_visible = in.seen_visible,
      .liveness_ready = liveness_ready,
  };
  auto initializing = authority.initialize(std::move(inputs));
  auto wiring = co_await std::move(initializing);
  if (!wiring) co_return std::unexpected(wiring.error());

  // The wiring's lapse hook, where it has one, hands the session's control
  // on while its lease has lapsed.
  control_liveness::Lease::LapseHook on_lapse;
  if constexpr (requires { wiring->on_lapse; }) on_lapse = wiring->on_lapse;
  control_liveness::Lease::HeardProbe heard;
  if constexpr (CountsViewerDatagrams<C>) {
    if (const auto& connection = carrier.connection()) {
      heard = [connection]() -> std::optional<std::uint64_t> { return connection->counters().udp_rx; };
    }
  }
  const control_liveness::Lease lease(hook, std::move(on_lapse), std::move(heard));
  // Repair answers of the feedback book go to the viewer through this outbox.
  if (in.install_repair_outbox) {
    in.install_repair_outbox([tx = outbox](std::vector<std::uint8_t> frame) {
      return tx.try_send(notice_item(std::type_identity<Frame>{}, std::move(frame))).has_value();
    });
  }
  ControlStart<C, A, Frame> started{std::move(stream->first), outbox, std::move(outbox_rx), *wiring, lease, {}};
  ControlBranches branches = start(started);
  // The lease applies when the caller says so (reference mode's switch) or
  // the authority carries a retirement action (actor mode); the authority's
  // wiring enables it for this session.
  bool lease_in_use = in.lease_in_use;
  if constexpr (requires { authority.lease_in_use(); }) lease_in_use = lease_in_use || authority.lease_in_use();
  bool lease_enabled = branches.lease_enabled;
  if constexpr (requires { wiring->liveness_enabled; }) lease_enabled = lease_enabled || wiring->liveness_enabled;
  if constexpr (std::is_same_v<Frame, SessionFrame>) {
    if (lease_in_use && lease_enabled && !branches.lease) branches.lease = lease.outbox(outbox);
  }
  // Nothing drains the outbox before the race, so waiting for room could
  // never end: a frame that finds the outbox full is dropped and logged.
  for (Frame& frame : started.first_frames) {
    if (!outbox.try_send(std::move(frame))) internal_task::log_first_frame_dropped();
  }

  rt::AbortOnDrop<void> reader;
  if (auto rx = carrier.unreliable_rx(); rx && in.unreliable) {
    reader = rt::AbortOnDrop<void>(
        rt::spawn(internal_task::read_unreliable(std::move(*rx), in.unreliable, branches.permissions, in.mic_generation,
                                                 in.controller_required, in.session_id)));
  }

  ControlRate rate = ControlRate::control_lane();
  LoopContext ctx{.cid = branches.cid,
                  .permissions = branches.permissions.get(),
                  .controller_required = in.controller_required,
                  .session_id = in.session_id,
                  .lease_in_use = lease_in_use,
                  .lease_enabled = lease_enabled,
                  .liveness_ready = liveness_ready,
                  .lease = &lease,
                  .rate = &rate,
                  .handlers = branches.handlers.get()};
  std::optional<rt::Task<void>> lease_branch;
  if (lease_in_use && lease_enabled) lease_branch = std::move(branches.lease);
  // The race lives in this frame, so the lambda's by-reference captures
  // outlive it; the control stream's reader lives in the race's own frame,
  // lent to the message loop.
  using Reader = typename C::BiReader;
  auto race = [&](Reader reader) -> rt::Task<ControlResult> {
    auto won = co_await rt::select_random(
        internal_task::or_never(std::move(lease_branch)), internal_task::or_never(std::move(branches.presentation)),
        internal_task::or_never(std::move(branches.dictation)),
        run_message_loop(internal_task::LentReader<Reader>(reader), authority, ctx),
        internal_task::or_never(std::move(branches.push)), internal_task::bulk_or_never(std::move(branches.bulk)));
    const ControlResult* loop_result = won.index() == 3 ? &std::get<3>(won) : nullptr;
    bool viewer_left = false;
    if (won.index() == 4) viewer_left = co_await internal_task::push_ended_by_viewer(branches.push_end.get(), reader);
    // The bulk lane ends with the viewer's channels: its end is the viewer's when their side of control ended too.
    if (won.index() > 4) viewer_left = co_await internal_task::viewer_side_ended(reader);
    std::string_view push_error;
    if (won.index() == 4 && branches.push_end) push_error = branches.push_end->error;
    co_return internal_task::branch_result(won.index(), branches.cid, loop_result, viewer_left, push_error);
  };
  ControlResult result = co_await lease.run(race(std::move(stream->second)));
  hook->retire();
  if (branches.dictation_shutdown) {
    auto shutting = branches.dictation_shutdown();
    co_await std::move(shutting);
  }
  co_return result;
}

}  // namespace tavric_host::control
