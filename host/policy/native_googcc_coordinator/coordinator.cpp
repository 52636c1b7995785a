/*
 * Runs a controller session as one coroutine that takes commands from a bounded inbox, passes them
 * to the release owner and shows the controller's replies to a sink. Each turn handles one event:
 * a message, a due release, a padding change or a stop. A message's operation runs to its end
 * before the next event is taken, so replies reach the sink in order. Around the loop, a stop
 * gives the operation in hand a grace period, then hands released but unwritten packets back to
 * the controller. The set-up at the end builds the inbox, the caller's handle and this coroutine
 * together.
 */
#include "host/policy/native_googcc_coordinator/coordinator.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"

namespace tavric_host::native_googcc_coordinator {

namespace {

namespace cmd = tavric_googcc::command;
using native_googcc_release::ReleaseOwner;
using platform::runtime::Task;
using Responses = ReleaseOwner::Responses;

// An operation that fails, or is dropped before it completes, marks the
// timeline and closes the controller session.
class OperationGuard {
 public:
  OperationGuard(const tavric_googcc::session::Session& session, const TimelineRoot& timeline, std::int64_t value)
      : session_(session), timeline_(timeline), value_(value) {}
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  // Also runs when a suspended coroutine is destroyed, which is how a dropped operation gets
  // noticed.
  ~OperationGuard() {
    if (done_) return;
    timeline_.abandoned({value_});
    session_.close();
  }
  template <typename T>
  Result<T> finish(Result<T> result) {
    // A failed result leaves the flag false, so passing it through here still closes the session.
    done_ = result.has_value();
    return result;
  }

 private:
  // Borrowed from the loop, which must outlive the guard.
  const tavric_googcc::session::Session& session_;
  const TimelineRoot& timeline_;
  std::int64_t value_;
  bool done_ = false;
};

cmd::EnqueuedPacket enqueued_of(std::uint64_t id, const SendMetadata& m) {
  cmd::EnqueuedPacket p{.packet_id = id,
                        .frame_id = m.frame_id,
                        .ip_size = m.wire_size,
                        .ssrc = m.ssrc,
                        .key_frame = m.key_frame,
                        .first_of_frame = m.first_of_frame};
  switch (m.packet_class) {
    case native_googcc_release::wire_class::kPadding: p.kind = cmd::Padding{}; break;
    case native_googcc_release::wire_class::kFlexFec: p.kind = cmd::Protection{}; break;
    case native_googcc_release::wire_class::kAudio: p.kind = cmd::Audio{}; break;
    // A class not named above is announced as video.
    default: p.kind = cmd::Video{}; break;
  }
  return p;
}

// The references point at objects in the frame of `coordinate`, which outlives the loop. It is
// built by position there, so the order of these fields matters.
struct Loop {
  ReleaseOwner& owner;
  ResponseSink& sink;
  tavric_googcc::session::Session session;
  platform::runtime::mpsc::Receiver<Message>& inbox;
  Stop stop;
  TimelineRoot timeline;
  std::shared_ptr<std::atomic<std::size_t>> high_water;
  // A message taken from the inbox behind a batch of packets, handled next.
  std::optional<Message> held;

  // The message just taken and those still waiting behind it.
  void note_occupancy() const {
    if (!high_water) return;
    const std::size_t held = inbox.len() + 1;
    std::size_t seen = high_water->load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once this count is stored or another
    // thread has stored one at least as high.
    while (held > seen && !high_water->compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
    }
  }

  enum class Event : std::uint8_t { Message, Closed, Release, Padding, Stopped };

  // The packet and those queued right behind it (at most a burst) go to the
  // controller in one "E": the pump hands several originals over at once,
  // and a command per packet would cost the controller's turn each time.
  // A message of another kind taken meanwhile waits for the next turn.
  Task<Result<void>> queue_packets(QueuePacket first, Responses& responses) {
    OperationGuard guard(session, timeline, 2);
    cmd::Enqueue enqueue;
    std::optional<QueuePacket> next(std::move(first));
    while (next) {
      QueuePacket message = std::move(*next);
      // A moved-from optional still holds a value; without the reset the loop would not end when
      // no further packet turns up.
      next.reset();
      // Answers this packet's sender and fails the whole batch: the guard closes the session, and
      // the command collected so far is not sent.
      auto refuse = [&](const char* text) {
        (void)message.answer.send(Answer(std::unexpected(std::string(text))));
        return guard.finish(Result<void>(std::unexpected(error(text))));
      };
      if (message.wire.work && message.wire.work->cost() != message.metadata.wire_size) {
        co_return refuse("source work does not match packet IP cost");
      }
      // Tested before the cast to a signed id, which the owner's queue is keyed by.
      if (message.original_id >= kIdentityLimit) co_return refuse("packet identity overflow");
      const auto id = static_cast<std::int64_t>(message.original_id);
      if (owner.queued_count() > kMaxQueuedPackets || owner.is_queued(id)) {
        co_return refuse("queued packet bound/identity violated");
      }
      const bool withdrawable = message.metadata.packet_class == native_googcc_release::wire_class::kFlexFec;
      enqueue.packets.push_back(enqueued_of(message.original_id, message.metadata));
      // Hands over the answer channel, so every check that may refuse has to come before this. The
      // owner knows the packet before the command goes out, and so before any reply can refer to
      // it.
      owner.queue(id, native_googcc_release::Queued{std::move(message.wire), std::move(message.answer), withdrawable});
      // Leaves before taking another message, which would have no place in a full batch.
      if (enqueue.packets.size() >= kBurstMessages) break;
      auto more = inbox.try_recv();
      if (!more) break;
      if (auto* queued = std::get_if<QueuePacket>(&*more)) {
        next.emplace(std::move(*queued));
      } else {
        // Leaves `next` empty, which ends the batch. Nothing is overwritten, because the loop
        // empties `held` before it handles a message.
        held.emplace(std::move(*more));
      }
    }
    co_return guard.finish(co_await owner.command(enqueue, responses));
  }

  Task<Result<void>> feedback(RtcpFeedback message, Responses& responses) {
    const tavric_googcc::feedback::FeedbackRecord& record = message.record;
    // Recorded before the push, which moves away the record that `record` refers to.
    timeline.record(21, 70,
                    {static_cast<std::int64_t>(record.arrival.value()), static_cast<std::int64_t>(record.bytes.size()),
                     static_cast<std::int64_t>(record.sequence)});
    auto& inbox_of_owner = owner.feedback_inbox();
    auto replies = co_await inbox_of_owner.push(std::move(message.record));
    if (!replies) {
      // There is no guard in this operation, so a failed push closes the session itself.
      session.close();
      co_return std::unexpected(error(replies.error().message));
    }
    const auto& last = inbox_of_owner.last_observation();
    timeline.record(
        21, 129,
        {last ? static_cast<std::int64_t>(last->outcome) : 0, static_cast<std::int64_t>(replies->size()),
         last ? static_cast<std::int64_t>(last->arrival_us) : 0, last ? static_cast<std::int64_t>(last->queued) : 0,
         last ? static_cast<std::int64_t>(last->held_bytes) : 0});
    // Applied in the order they came; the first failure ends the operation and leaves the rest
    // unapplied.
    for (tavric_googcc::Response& reply : *replies) {
      if (auto applied = owner.apply(std::move(reply), responses); !applied) co_return applied;
    }
    co_return Result<void>{};
  }

  Task<Result<void>> retire(RetireOriginal message, Responses& responses) {
    OperationGuard guard(session, timeline, 3);
    // Only replies added from here on can acknowledge this retirement.
    const std::size_t before = responses.size();
    tavric_googcc::Command retire_command = cmd::RetireOriginal{message.original_id};
    Result<void> result = co_await owner.command(std::move(retire_command), responses);
    if (result) {
      const bool acknowledged = std::any_of(responses.begin() + static_cast<std::ptrdiff_t>(before), responses.end(),
                                            [&](const auto& r) { return r.retired_original == message.original_id; });
      // A command that succeeds without naming this original counts as a failure, so the caller
      // gets an error and the guard closes the session.
      if (!acknowledged) result = std::unexpected(error("native original retirement was not acknowledged"));
    }
    (void)message.answer.send(result ? RetireAnswer{} : RetireAnswer(std::unexpected(result.error().message)));
    // Comes after the answer, which still reads the result moved away here.
    co_return guard.finish(std::move(result));
  }

  Task<Result<void>> handle(Message message, Responses& responses) {
    if (auto* q = std::get_if<QueuePacket>(&message)) co_return co_await queue_packets(std::move(*q), responses);
    if (auto* f = std::get_if<RtcpFeedback>(&message)) co_return co_await feedback(std::move(*f), responses);
    co_return co_await retire(std::move(std::get<RetireOriginal>(message)), responses);
  }

  // Branch 0 is the stop; the inbox, the release's sleep and the padding
  // changes follow in the order the select was written with.
  template <std::size_t InboxIndex, typename Select>
  static Event event_of(Select& chosen, std::optional<Message>& message, bool& padding_gone) {
    const std::size_t index = chosen.index();
    if (index == 0) return Event::Stopped;
    if (index == InboxIndex) {
      auto& got = std::get<InboxIndex>(chosen);
      if (!got) return Event::Closed;
      message = std::move(*got);
      return Event::Message;
    }
    // Padding is branch 3 in both selects. With the stop and the inbox ruled out, what remains is
    // the sleep, at 2 or 1 depending on the order.
    if (index != 3) return Event::Release;
    // A change without a value means that the sending side is gone.
    padding_gone = !std::get<3>(chosen).has_value();
    return Event::Padding;
  }

  Task<Result<void>> run() {
    std::uint32_t burst = 0;
    std::uint64_t burst_start = session.now();
    std::optional<platform::runtime::watch::Receiver<std::uint32_t>> padding = owner.padding_changes();
    // Stands in when there is no padding source. Its sender stays alive in this frame and sends
    // nothing, so waiting on it never completes.
    auto [quiet_tx, quiet_rx] = platform::runtime::watch::channel<std::uint32_t>(0);
    for (;;) {
      // A stop takes effect between operations: the one in hand finishes
      // and its replies reach the sink.
      if (stop.token.is_cancelled()) co_return Result<void>{};
      const std::uint64_t now = session.now();
      const std::uint64_t due = owner.release_deadline();
      // A deadline already past gives a zero wait; the plain unsigned difference would wrap to a
      // huge one.
      const auto wait = std::chrono::microseconds(due > now ? due - now : 0);
      auto& changes = padding ? *padding : quiet_rx;
      std::optional<Message> message;
      bool padding_gone = false;
      Event event = Event::Release;
      if (held) {
        message = std::move(held);
        held.reset();
        event = Event::Message;
      } else if (burst < kBurstMessages && now - burst_start < kBurstUs) {
        // Within a burst the inbox is polled ahead of the timer, so messages already waiting are
        // taken before a due release.
        auto chosen = co_await platform::runtime::select_biased(stop.token.cancelled(), inbox.recv(),
                                                                platform::runtime::sleep(wait), changes.changed());
        event = event_of<1>(chosen, message, padding_gone);
      } else {
        // Once the burst is used up, by count or by time, the timer goes first, so a steadily full
        // inbox cannot hold back a due release.
        auto chosen = co_await platform::runtime::select_biased(stop.token.cancelled(), platform::runtime::sleep(wait),
                                                                inbox.recv(), changes.changed());
        event = event_of<2>(chosen, message, padding_gone);
      }
      if (event == Event::Stopped) co_return Result<void>{};
      // Later turns wait on the quiet channel instead; a closed one would report at once every
      // time and keep the loop spinning.
      if (padding_gone) padding.reset();
      if (event == Event::Closed) {
        // A closed inbox is treated as a requested stop with its own reason, not as an error.
        request_stop(stop.token, *stop.requested, "command-inbox-closed");
        co_return Result<void>{};
      }
      Responses responses;
      if (event == Event::Message) {
        note_occupancy();
        // Stays at the maximum, since wrapping to 0 would put the inbox first again.
        burst = burst == ~std::uint32_t{0} ? burst : burst + 1;
        if (auto handled = co_await handle(std::move(*message), responses); !handled) co_return handled;
      } else {
        if (padding_gone) continue;
        // Makes the admission check due at once, so the tick below does not wait for the time set
        // earlier.
        if (event == Event::Padding && owner.probe_owner()) owner.probe_owner()->next_admission_check = 0;
        auto ticked = co_await owner.tick();
        if (!ticked) co_return std::unexpected(ticked.error());
        responses = std::move(*ticked);
        // A tick starts a new burst, which puts the inbox first again.
        burst = 0;
        burst_start = session.now();
      }
      for (const tavric_googcc::Response& response : responses) {
        if (auto observed = sink.observe(response); !observed) co_return observed;
      }
    }
  }
};

// Ready once the stop has been requested and `kStopGraceUs` has passed
// since: an operation still in hand then is dropped.
Task<void> stopped_after_grace(platform::runtime::CancellationToken token) {
  co_await token.cancelled();
  co_await platform::runtime::sleep(std::chrono::microseconds(kStopGraceUs));
}

Task<Result<Ending>> coordinate(ReleaseOwner owner, std::unique_ptr<ResponseSink> sink,
                                tavric_googcc::session::Session session,
                                platform::runtime::mpsc::Receiver<Message> inbox, Stop stop, TimelineRoot timeline,
                                std::shared_ptr<std::atomic<std::size_t>> high_water) {
  Loop loop{owner, *sink, std::move(session), inbox, stop, std::move(timeline), std::move(high_water), std::nullopt};
  // The loop is the first branch, so an operation that finishes just as the grace period ends
  // still counts as finished.
  auto chosen = co_await platform::runtime::select_biased(loop.run(), stopped_after_grace(stop.token));
  if (chosen.index() == 1) co_return Ending::Stopped;  // the operation in hand was dropped
  Result<void>& ended = std::get<0>(chosen);
  // An error is passed on only when no stop was requested; after one, the ending is Stopped either
  // way.
  if (!stop.token.is_cancelled()) {
    if (!ended) co_return std::unexpected(ended.error());
    co_return Ending::Finished;
  }
  // Stopped between operations: what the controller released and nobody
  // will write goes back to it, so the sink's last reply (the root's final
  // summary) counts no write pending that the stop left behind.
  // Each of its answers is bounded like the operation in hand, not the
  // whole hand-back: a controller that does not answer does not hold the
  // stop, and one that answers slowly (a loaded machine) still takes back
  // all of it.
  if (ended && !loop.session.is_closed()) {
    Responses responses;
    for (std::size_t left = native_googcc_release::kMaxReturnedUnwritten; left > 0; --left) {
      auto settled = co_await platform::runtime::select_biased(
          owner.return_next_unwritten(responses), platform::runtime::sleep(std::chrono::microseconds(kStopGraceUs)));
      // A timeout or an error gives up the hand-back and closes the session; the replies gathered
      // so far are not shown to the sink.
      if (settled.index() == 1 || !std::get<0>(settled)) {
        loop.session.close();
        co_return Ending::Stopped;
      }
      // False means that nothing was left to return.
      if (!*std::get<0>(settled)) break;
    }
    for (const tavric_googcc::Response& response : responses) {
      if (!sink->observe(response)) break;
    }
  }
  co_return Ending::Stopped;
}

}  // namespace

Prepared prepare(ReleaseOwner owner, tavric_googcc::session::Session session, std::unique_ptr<ResponseSink> sink,
                 std::shared_ptr<std::atomic<std::size_t>> inbox_high_water) {
  auto [tx, rx] = platform::runtime::mpsc::channel<Message>(kInboxCapacity);
  Stop stop;
  // Read from the owner here, as is the source work below, because the owner is moved into the
  // coroutine at the end.
  TimelineRoot timeline{owner.timeline_root(), owner.timeline()};
  auto inner = std::make_shared<HandleInner>(std::move(tx), stop, session, timeline, owner.source_work());
  Handle handle(std::move(inner));
  // The handle keeps the inbox's sending end and the coroutine gets the receiving end.
  return Prepared{std::move(handle), coordinate(std::move(owner), std::move(sink), std::move(session), std::move(rx),
                                                std::move(stop), std::move(timeline), std::move(inbox_high_water))};
}

}  // namespace tavric_host::native_googcc_coordinator
