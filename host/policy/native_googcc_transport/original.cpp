/*
 * Carries one original packet through the stack's track write to the coordinator and brings the
 * physical result back. original_write_scope_with_work puts an OriginalContext in the task-local
 * ORIGINAL and awaits the track write; OriginalBinding::write, reached at the end of that write on
 * the same task, finds the context there. The binding checks that the packet is the expected one,
 * takes the selection and work from the context, enqueues, waits for the answer and stores an
 * outcome. The scope then collects that outcome, and without one its guard stops the sender.
 */
#include "host/policy/native_googcc_transport/original.h"

#include <utility>

#include "host/policy/native_googcc_release/wire_packet.h"

namespace tavric_host::native_googcc_transport {

namespace {

using native_googcc_coordinator::error;
using platform::runtime::Task;
using platform::webrtc::rtp::Packet;

// Stops the sender unless the scope took an outcome.
struct ScopeGuard {
  ScopeGuard(std::shared_ptr<OriginalContext> context, std::uint32_t ssrc, std::uint64_t frame_id)
      : context(std::move(context)), ssrc(ssrc), frame_id(frame_id) {}
  std::shared_ptr<OriginalContext> context;
  std::uint32_t ssrc = 0;
  std::uint64_t frame_id = 0;
  // Tells the stop request how far the scope got. It stays "WritePending" for a write that failed
  // or was dropped while suspended, and becomes "WriteReturned" only after a successful return.
  const char* stage = "WritePending";
  std::optional<std::string> error;
  bool completed = false;
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  // Also runs when the scope's coroutine is destroyed in mid-write; the error is then empty.
  ~ScopeGuard() {
    if (completed) return;
    context->handle.stop_original_scope(ssrc, context->sequence, context->timestamp, frame_id, stage, std::move(error));
  }
};

bool has_padding(const Packet& packet) { return packet.padding_size > 0 || packet.header.padding; }

}  // namespace

// Marks the selection as taken by overwriting its class with kTakenClass. The scope admits only
// the media and padding classes, so the marker cannot collide with a real selection.
std::optional<OriginalMetadata> OriginalContext::take_selection() {
  std::lock_guard lock(selection_mutex_);
  if (selection_.packet_class == kTakenClass) return std::nullopt;
  OriginalMetadata taken = selection_;
  selection_.packet_class = kTakenClass;
  return taken;
}

// None means either that the scope was opened without work or that the work was already taken; the
// binding treats both as nothing to bind.
std::optional<native_source_work::Packet> OriginalContext::take_work() {
  std::lock_guard lock(work_mutex_);
  return std::exchange(work_, std::nullopt);
}

// Reset and emplace rather than assignment, so an outcome needs only to be movable into place. An
// earlier outcome, with any lease in it, is destroyed first.
void OriginalContext::store(OriginalOutcome outcome) {
  std::lock_guard lock(outcome_mutex_);
  outcome_.reset();
  outcome_.emplace(std::move(outcome));
}

// The flag is set before the callback runs, so the callback already sees queued() as true. queued_
// has no mutex: it relies on its one caller, the binding that won take_selection.
void OriginalContext::note_queued() {
  queued_flag_.store(true);
  if (auto queued = std::exchange(queued_, nullptr)) queued();
}

std::optional<OriginalOutcome> OriginalContext::take_outcome() {
  std::lock_guard lock(outcome_mutex_);
  std::optional<OriginalOutcome> out;
  if (outcome_) out.emplace(std::move(*outcome_));
  outcome_.reset();
  return out;
}

// Measures a copy, so the caller's packet does not gain the placeholder. For example, 1,200
// marshalled bytes with an overhead of 48 give 1,248, while 65,500 with 40 make 65,540 and are
// refused before the narrowing cast.
Result<std::uint16_t> bound_wire_size(const Packet& packet, std::uint8_t twcc_id, std::uint16_t overhead) {
  Packet measured = packet;
  const std::array<std::uint8_t, 2> placeholder{0, 0};
  if (auto set = measured.header.set_extension(twcc_id, placeholder); !set) return std::unexpected(set.error());
  const std::size_t size = measured.marshal_size();
  if (size >= 65'536 || size + overhead > 65'535) {
    return std::unexpected(error("bound original exceeds physical size domain"));
  }
  return static_cast<std::uint16_t>(size + overhead);
}

std::shared_ptr<OriginalContext> current_original() {
  const std::shared_ptr<OriginalContext>* context = ORIGINAL.get();
  return context != nullptr ? *context : nullptr;
}

Task<Result<OriginalOutcome>> original_write_scope_with_work(OriginalMetadata metadata, const Packet& packet,
                                                             Handle handle,
                                                             std::optional<native_source_work::Packet> work,
                                                             ReleaseCheck release_check, Task<Result<void>> write,
                                                             std::function<void()> queued) {
  if (ORIGINAL.is_set()) co_return std::unexpected(error("nested original scope"));
  if (metadata.packet_class != native_googcc_release::wire_class::kMedia &&
      metadata.packet_class != native_googcc_release::wire_class::kPadding) {
    co_return std::unexpected(error("original scope received another packet class"));
  }
  // Timestamp and sequence are copied out here, so the packet reference is not needed once the
  // write is awaited. The binding later compares its own packet with these two values.
  auto context =
      std::make_shared<OriginalContext>(handle, std::move(release_check), metadata, std::move(work),
                                        packet.header.timestamp, packet.header.sequence_number, std::move(queued));
  // From here every exit without an outcome stops the sender. The two refusals above come before
  // the guard and leave the sender running.
  ScopeGuard guard(context, metadata.ssrc, metadata.frame_id);
  Result<void> wrote;
  {
    // The inner block keeps ORIGINAL set for exactly the awaited write; it is unset again before
    // the result is examined.
    const platform::runtime::TaskLocal<std::shared_ptr<OriginalContext>>::Binding installed(ORIGINAL, context);
    wrote = co_await std::move(write);
  }
  if (!wrote) {
    guard.error = wrote.error().message;
    co_return std::unexpected(wrote.error());
  }
  guard.stage = "WriteReturned";
  // A write can report success without having reached a binding, so success alone does not
  // complete the scope.
  std::optional<OriginalOutcome> outcome = context->take_outcome();
  if (!outcome) {
    guard.error = "selected original had no bound physical completion";
    co_return std::unexpected(error("selected original had no bound physical completion"));
  }
  guard.completed = true;
  co_return std::move(*outcome);
}

Task<Result<std::size_t>> OriginalBinding::write(Packet packet) {
  std::shared_ptr<OriginalContext> context = current_original();
  if (!context) co_return std::unexpected(error("selected original binding lacks source scope"));
  // Checked before the selection is taken, so a packet of another scope or coordinator does not
  // use it up.
  if (!context->handle.same(handle_) || packet.header.sequence_number != context->sequence ||
      packet.header.timestamp != context->timestamp) {
    co_return std::unexpected(error("original source/binding identity mismatch"));
  }
  std::optional<OriginalMetadata> selection = context->take_selection();
  if (!selection) co_return std::unexpected(error("multiple bindings in one selected original scope"));

  Result<std::uint16_t> sized = bound_wire_size(packet, twcc_id_, overhead_);
  if (!sized) co_return std::unexpected(sized.error());
  const std::uint16_t wire_size = *sized;

  // The work's cost is bound only now because the wire size, extension and overhead included, was
  // not known when the scope opened.
  std::optional<native_source_work::Packet> work = context->take_work();
  if (work) {
    if (auto bound = work->bind_cost(wire_size); !bound) co_return std::unexpected(error(std::string(bound.error())));
  }
  const bool padded = has_padding(packet);
  const bool empty = packet.payload_view().empty();
  // An empty padded packet must be of class padding, and a padded packet with payload must not be:
  // for class media with payload, false != false lets it pass. A packet without padding must be
  // media, even when its payload is empty.
  if (padded ? (selection->packet_class == native_googcc_release::wire_class::kPadding) != empty
             : selection->packet_class != native_googcc_release::wire_class::kMedia) {
    co_return std::unexpected(error("media padding metadata/packet mismatch"));
  }
  // The packet is copied, not moved, since the receipt below needs it after the write. The
  // generation cell starts at 1 and the Tap sets it to 0 on retirement, hence the expected value
  // of 1.
  native_googcc_release::WirePacket wire{.packet = packet,
                                         .downstream = downstream_,
                                         .work = std::move(work),
                                         .generation = generation_,
                                         .expected_generation = 1,
                                         .release_check = context->release_check};
  native_googcc_release::SendMetadata metadata{.packet_class = selection->packet_class,
                                               .frame_id = selection->frame_id,
                                               .ssrc = packet.header.ssrc,
                                               .wire_size = wire_size,
                                               .key_frame = selection->key_frame,
                                               .first_of_frame = selection->first_of_frame,
                                               .rtp_timestamp = packet.header.timestamp};
  // Created before the enqueue, so that a refused enqueue can be recorded on it too.
  OriginalLease lease(handle_, native_googcc_coordinator::OriginalIdentity{.frame_id = selection->frame_id,
                                                                           .timestamp = packet.header.timestamp,
                                                                           .sequence = packet.header.sequence_number,
                                                                           .ssrc = packet.header.ssrc,
                                                                           .key = selection->key_frame,
                                                                           .empty_padding = padded && empty,
                                                                           .release_check = context->release_check});
  auto enqueued = co_await handle_.enqueue_packet(std::move(wire), metadata);
  if (!enqueued) {
    lease.set_error(enqueued.error().message);
    co_return std::unexpected(enqueued.error());
  }
  lease.set_enqueued(enqueued->original_id);
  context->note_queued();
  // The answer has two layers: an empty outer one means it ended without a result, an inner error
  // carries the failure text.
  auto answer = co_await std::move(enqueued->answer);
  // Records the failure on the lease and stores no outcome, so the enclosing scope counts as
  // abandoned even if a stage in between swallows the error.
  auto fail = [&](std::string text) -> Result<std::size_t> {
    lease.set_error(text);
    return std::unexpected(error(std::move(text)));
  };
  if (!answer) co_return fail("native original ended before completion");
  if (!answer->has_value()) co_return fail(answer->error());
  const native_googcc_release::WriteResult& result = **answer;
  if (std::holds_alternative<native_googcc_release::RepairRetired>(result)) {
    co_return fail("original received repair retirement");
  }
  // A withdrawal is a completed outcome, not an error: storing it keeps the guard from stopping
  // the sender, and 0 bytes are returned.
  if (std::holds_alternative<native_googcc_release::Withdrawn>(result)) {
    lease.set_withdrawn();
    context->store(OriginalWithdrawn{});
    co_return std::size_t{0};
  }
  const std::size_t bytes = std::get<native_googcc_release::Written>(result).bytes;
  // Zero is the return value of a withdrawal, so a completed write may not report it.
  if (bytes == 0) co_return fail("original write returned zero bytes");
  lease.set_written();
  // Must be stored before returning, as the scope reads the outcome once the write ends. The lease
  // moves into the receipt and so outlives this coroutine.
  context->store(OriginalReceipt{std::move(packet), std::move(lease)});
  co_return bytes;
}

}  // namespace tavric_host::native_googcc_transport
