// The physical write of one released emission: find or build its wire
// packet, write it through the stream's bracketed writer inside the
// session's wire turn, and answer the writer, the controller and the
// diagnostics.
#include <limits>
#include <string_view>

#include "host/policy/native_googcc_release/owner.h"
#include "host/policy/native_googcc_release/packet_class.h"

namespace tavric_host::native_googcc_release {

namespace {

namespace gw = tavric_host::native_googcc_wire;
using platform::runtime::Task;

// Stands for a missing value in diagnostic rows, which hold plain integers. Permit ids in use are
// zero or more, so the lowest 64-bit value cannot be mistaken for one.
constexpr std::int64_t kAbsent = std::numeric_limits<std::int64_t>::min();

// The 64-bit FNV-1a hash. It lets a refusal text go into a row of integers: equal texts give equal
// numbers, but the text cannot be read back.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14'695'981'039'346'656'037ULL;
  for (const char c : text) {
    // The cast matters where char is signed: a byte above 0x7F would otherwise be sign-extended
    // and flip the upper bits of the hash as well.
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 1'099'511'628'211ULL;
  }
  return hash;
}

// True for padding that has no producer and no entry in queued_, so its bytes must be built here.
// Pacer padding with an id of zero or more is looked up like any other queued packet.
bool generated(const tavric_googcc::Emission& e) { return e.type == emission_type::kPacerPadding && e.packet_id < 0; }

// Ids outside 0 to 2,147,483,647 give none, so -1 means no probe and a larger id is not cut down
// to some other cluster's number.
std::optional<std::int32_t> probe_cluster(const tavric_googcc::Emission& e) {
  const std::int64_t id = e.pacing_info.probe_cluster_id;
  if (id < 0 || id > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(id);
}

// Negative figures become 0; a direct cast would turn -1 into an enormous size.
std::size_t as_size(std::int64_t v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

// The total covers header and payload only: 20 and 1,002 bytes give 1,022. The lease must hold an
// entry, since its parent owner is read here.
native_padding_policy::PaddingRequest request_of(const tavric_googcc::Emission& e,
                                                 const native_padding_policy::TemplateLease& lease) {
  return native_padding_policy::PaddingRequest{
      .application = false,
      .parent_owner = lease.entry().parent.owner,
      .rtx_header_bytes = as_size(e.rtp_header_bytes),
      .rtx_payload_bytes = as_size(e.rtp_payload_bytes),
      .total_bytes = as_size(e.rtp_header_bytes) + as_size(e.rtp_payload_bytes),
  };
}

// The last check before the bytes go out: 0 write, 1 withdraw, 2 binding
// generation retired. The commit hook runs at most once; a refused write
// start gives it back.
struct Custody {
  std::shared_ptr<const std::atomic<std::uint64_t>> generation;
  std::uint64_t expected = 0;
  std::shared_ptr<const std::function<bool()>> release_check;
  // Empty when neither the packet nor its pending emission carries source work; in that case the
  // check is skipped.
  std::optional<std::function<bool()>> recovery_admission;
  std::shared_ptr<CommitHook> hook;
  // Shared because the whole struct is copied into the admission callback. The hook taken by that
  // copy must be visible to write_next, which hands it back if the controller refuses the start.
  std::shared_ptr<std::optional<std::function<bool()>>> taken =
      std::make_shared<std::optional<std::function<bool()>>>();

  std::uint8_t operator()() const {
    // The generation is tested first, so a packet that is both retired and withdrawn reports the
    // retired binding.
    if (generation && generation->load(std::memory_order_acquire) != expected) return 2;
    if (release_check && *release_check && !(*release_check)()) return 1;
    if (recovery_admission && *recovery_admission && !(*recovery_admission)()) return 1;
    if (!hook) return 0;
    std::optional<std::function<bool()>> once = hook->take();
    // A hook that someone has already taken withdraws the packet, unlike a packet that never had
    // one, which is written.
    if (!once) return 1;
    *taken = *once;
    // A copy was stored in the shared slot before this call, so the hook can be restored after it
    // has run. It runs outside the hook's mutex, which take has already released.
    return (*once)() ? 0 : 1;
  }
};

}  // namespace

// There are two ways to fail. An error in the Result ends write_next, while a string inside it is
// a refusal that cancel_refused reports to the controller. The template is chosen by permit:
// discovery first, then active padding, then the active probe for an emission without any permit.
Result<std::variant<WirePacket, std::string>> ReleaseOwner::build_generated(const PendingEmission& pending) {
  using Built = std::variant<WirePacket, std::string>;
  const tavric_googcc::Emission& e = pending.emission;
  if (!probe_) {
    if (!padding_) return Built{std::string("optional template retired")};
    Result<WirePacket> wire = (*padding_)(e);
    if (!wire) return std::unexpected(wire.error());
    return Built{std::move(*wire)};
  }
  const std::shared_ptr<SessionStatistics> stats = probe_->stats.lock();
  // A negative permit id gives none here, yet the emission still counts as carrying one. It
  // therefore matches no branch below and is refused as retired, never taken for a probe packet.
  const std::optional<std::uint64_t> permit =
      e.optional_permit_id && *e.optional_permit_id >= 0
          ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*e.optional_permit_id))
          : std::nullopt;
  // Both pointers refer to state inside probe_ and own nothing. They stay valid because this
  // function does not suspend between choosing a template and using it.
  const native_padding_policy::TemplateLease* lease = nullptr;
  const DiscoveryTemplate* discovery = nullptr;
  if (permit && probe_->discovery_permit(*permit)) {
    // A discovery packet needs the source work committed with its emission; without it the packet
    // is refused before a template is touched.
    if (!pending.work) return Built{std::string("discovery commitment refused")};
    if (!stats) return Built{std::string("discovery policy retired")};
    discovery = &probe_->discovery->discovery_template;
    lease = &discovery->lease();
  } else if (stats && permit && probe_->active_padding && probe_->active_padding->permit == *permit) {
    lease = &probe_->active_padding->lease;
  } else if (stats && !e.optional_permit_id && probe_->active_probe) {
    lease = &probe_->active_probe->lease;
  } else {
    return Built{std::string("optional template retired")};
  }
  // Each branch that sets a lease has checked the statistics first, so the pointer is not null
  // here. The number is passed as a function, leaving it to materialize when to draw one.
  const auto next_sequence = [&stats] { return stats->rtx_sequence().next(); };
  // A discovery packet is made under the discovery's own guard.
  Result<platform::webrtc::rtp::Packet> packet =
      discovery ? discovery->materialize(request_of(e, *lease), platform::runtime::now(), next_sequence)
                : lease->materialize(request_of(e, *lease), platform::runtime::now(), next_sequence);
  // A template that no longer fits is a refusal: the controller is told and nothing is written.
  if (!packet) return Built{packet.error().message};
  WirePacket wire;
  wire.packet = std::move(*packet);
  // The packet gets no generation, release check, hook or work of its own. Its later checks
  // therefore rest on the work held by the pending emission, if there is any.
  wire.downstream = template_writer_;
  return Built{std::move(wire)};
}

// Tells the controller that a generated emission will not be written, by ending whatever it
// belongs to: the probe, the padding permit or the bare emission. `e` is a reference used across
// suspensions, so the caller must keep the emission in its own frame until this returns.
Task<Result<void>> ReleaseOwner::cancel_refused(const tavric_googcc::Emission& e, const std::string& why,
                                                Responses& responses) {
  record(25, 69,
         {static_cast<std::int64_t>(e.type), e.frame_id, e.optional_permit_id.value_or(kAbsent),
          static_cast<std::int64_t>(fnv1a(why))});
  // Only a probe the owner opened as a transaction can be aborted: the
  // controller ignores an abort of any other cluster, and the refused
  // emission would stay counted as pending there forever.
  const std::optional<std::int32_t> cluster = probe_cluster(e);
  if (cluster && probe_) {
    const tavric_googcc::Command next1 = tavric_googcc::command::AbortProbe{*cluster};
    co_return co_await command(next1, responses);
  }
  // Also reached by an emission with a probe cluster when there is no probe owner, since no
  // transaction was opened that could be aborted.
  if (e.optional_permit_id && *e.optional_permit_id >= 0) {
    const tavric_googcc::Command withdraw =
        tavric_googcc::command::WithdrawPadding{static_cast<std::uint64_t>(*e.optional_permit_id)};
    co_return co_await command(withdraw, responses);
  }
  // With neither a probe nor a permit to end, the emission is completed with an empty result so
  // that it does not stay pending.
  const tavric_googcc::Command next2 = tavric_googcc::command::Completion{e.emission_id, std::nullopt};
  co_return co_await command(next2, responses);
}

Task<Result<void>> ReleaseOwner::return_unwritten(Responses& responses) {
  // A packet handed back unwritten is dropped by the controller, whose
  // pacer may then release the next queued one: those go back too.
  for (std::size_t left = kMaxReturnedUnwritten; left > 0; --left) {
    Result<bool> returned = co_await return_next_unwritten(responses);
    if (!returned) co_return std::unexpected(returned.error());
    if (!*returned) break;
  }
  // Reaching the limit is a success as well, so pending_ is not guaranteed to be empty afterwards.
  co_return Result<void>{};
}

// Returns true after handing one emission back and false when none is left, which is what ends the
// loop in return_unwritten.
Task<Result<bool>> ReleaseOwner::return_next_unwritten(Responses& responses) {
  if (pending_.empty()) co_return false;
  // Moved into this frame before the first suspension, so `e` stays valid even if a response
  // changes pending_ meanwhile.
  PendingEmission pending = std::move(pending_.front());
  pending_.pop_front();
  const tavric_googcc::Emission& e = pending.emission;
  Result<void> told;
  if (generated(e)) {
    told = co_await cancel_refused(e, "native sender stopped", responses);
  } else {
    queued_.erase(e.packet_id);
    const tavric_googcc::Command unwritten = tavric_googcc::command::Completion{e.emission_id, std::nullopt};
    told = co_await command(unwritten, responses);
  }
  if (!told) co_return std::unexpected(told.error());
  co_return true;
}

void ReleaseOwner::freeze_timeline() const {
  if (const std::shared_ptr<native_recovery_timeline::Timeline> target = timeline()) target->freeze(timeline_root_);
}

// Performs the write under the session's wire turn and collects the receipt. A writer error that
// comes with a receipt is not a failure here: it travels in `written`, because the controller must
// still be given the start and completion. Failures of the accounting itself return an error.
Task<Result<ReleaseOwner::AccountedWrite>> ReleaseOwner::accounted_write(
    const tavric_googcc::Emission& e, const WirePacket& wire, std::shared_ptr<native_googcc_wire::Context> context) {
  // Each failure leaves a row and freezes the timeline before the error goes back, so the recorded
  // history ends close to its cause.
  auto failed = [&](platform::webrtc::Error why) -> Result<AccountedWrite> {
    record(22, 68, {static_cast<std::int64_t>(e.type), e.frame_id, static_cast<std::int64_t>(e.emission_id)});
    freeze_timeline();
    return std::unexpected(std::move(why));
  };
  // One context can be active at a time. A nested write would mix two receipts, so the session is
  // closed instead of continuing with doubtful accounting.
  if (!writes_ || writes_->active()) {
    session_.close();
    co_return failed(error("nested GoogCC write scope"));
  }
  if (session_.is_closed()) co_return failed(error(tavric_googcc::session::closed().message));
  const std::uint64_t wire_turn_begin = session_.now();
  tavric_googcc::ffi::Result<tavric_googcc::session::WireTurn> turn = co_await session_.acquire_wire_turn();
  if (!turn) co_return failed(error(turn.error().message));
  // Held until the receipt is taken: one physical write at a time per session.
  const tavric_googcc::session::WireTurn held(std::move(*turn));
  const std::uint64_t wire_turn_acquired = session_.now();
  // Checked again because the session may have closed while this coroutine waited for its turn.
  if (session_.is_closed()) co_return failed(error(tavric_googcc::session::closed().message));
  if (!wire.downstream) {
    session_.close();
    co_return failed(error("GoogCC write missing physical accounting receipt"));
  }
  Result<std::size_t> written = 0U;
  {
    // The block ends the activation as soon as the writer returns, so a later write is not
    // accounted to this context.
    const gw::ActiveWrites::Scope scope = writes_->activate(context);
    written = co_await wire.downstream->write(wire.packet);
  }
  const std::uint64_t writer_returned = session_.now();
  std::optional<gw::Answers> receipt = context->answers();
  // No receipt means the writer never passed through the accounting bracket. Whether bytes left is
  // then unknown to the controller, so the session cannot go on.
  if (!receipt) {
    session_.close();
    co_return failed(error("GoogCC write missing physical accounting receipt"));
  }
  co_return AccountedWrite{.written = std::move(written),
                           .receipt = std::move(*receipt),
                           .withdrawn = context->retired.load(),
                           .wire_turn_begin = wire_turn_begin,
                           .wire_turn_acquired = wire_turn_acquired,
                           .writer_returned = writer_returned};
}

void ReleaseOwner::trace_write(const tavric_googcc::Emission& e, std::uint64_t begin,
                               const AccountedWrite& write) const {
  // Tracing is optional and only observes; without a trace the write proceeds the same way.
  if (!service_trace_) return;
  const gw::Answers& r = write.receipt;
  service_trace_->record(service_trace::WriteRow{
      .wire_turn_begin = write.wire_turn_begin,
      .wire_turn_acquired = write.wire_turn_acquired,
      .begin = begin,
      .end = session_.now(),
      .emission = e.emission_id,
      .packet = e.packet_id,
      .released = static_cast<std::uint64_t>(std::max<std::int64_t>(e.emitted_at_us, 0)),
      .start_processed = r.start.time_us,
      .complete_processed = r.completion.time_us,
      .physical = r.entered_us,
      .physical_complete = r.completed_us,
      .writer_returned = write.writer_returned,
      .polls = std::nullopt,
      .sequence = r.sequence,
      .cluster = e.pacing_info.probe_cluster_id >= 0 ? std::optional(e.pacing_info.probe_cluster_id) : std::nullopt});
}

// Handles exactly one emission. pending_ must not be empty, since front is read without a check. A
// generated packet is built on the spot; any other is taken from queued_ together with its
// producer's answer.
Task<Result<void>> ReleaseOwner::write_next(Responses& responses) {
  const std::uint64_t begin = session_.now();
  PendingEmission pending = std::move(pending_.front());
  pending_.pop_front();
  const tavric_googcc::Emission& e = pending.emission;

  std::optional<WirePacket> wire;
  std::optional<AnswerSender> answer;
  bool withdrawable = false;
  if (generated(e)) {
    Result<std::variant<WirePacket, std::string>> built = build_generated(pending);
    if (!built) co_return std::unexpected(built.error());
    // A refusal is a normal outcome: the controller is told, nothing is written and no error is
    // raised.
    if (auto* refusal = std::get_if<std::string>(&*built)) co_return co_await cancel_refused(e, *refusal, responses);
    wire = std::move(std::get<WirePacket>(*built));
  } else {
    auto found = queued_.find(e.packet_id);
    if (found == queued_.end()) co_return std::unexpected(error("released packet has no payload owner"));
    wire = std::move(found->second.wire);
    answer = std::move(found->second.answer);
    withdrawable = found->second.withdrawable;
    // The entry leaves the map while the write is in progress and is put back only if the
    // controller refuses the start.
    queued_.erase(found);
  }

  // Guards: a retired binding or a withdrawn packet is not written.
  const bool retired = wire->generation_retired();
  // An early check that spares a doomed packet the wait for the wire turn. Custody repeats it at
  // the write itself, since both conditions can change during that wait.
  if (retired || wire->release_refused()) {
    // The last value uses the same codes as Custody, 2 for a retired binding and 1 for a
    // withdrawal. In rows from cancel_refused that position holds a text hash.
    record(25, 69,
           {static_cast<std::int64_t>(e.type), e.frame_id, e.optional_permit_id.value_or(kAbsent), retired ? 2 : 1});
    const tavric_googcc::Command next3 = tavric_googcc::command::Completion{e.emission_id, std::nullopt};
    if (auto told = co_await command(next3, responses); !told) {
      co_return told;
    }
    if (answer) {
      (void)answer->send(retired ? Answer(std::unexpected(std::string("binding generation retired")))
                                 : Answer(Withdrawn{}));
    }
    co_return co_await retry_feedback(responses);
  }

  // The class depends on the bytes actually carried: a repair with a two-byte payload counts as
  // filler, one with 1,002 bytes as a retransmission.
  const std::optional<native_rtp_feedback::PhysicalClass> klass =
      physical_class(e.type, wire->packet.payload_view().size());
  if (!klass) co_return std::unexpected(error("unknown physical packet class"));

  Custody custody{.generation = wire->generation,
                  .expected = wire->expected_generation,
                  .release_check = wire->release_check,
                  .recovery_admission = wire->work     ? wire->work->recovery_admission()
                                        : pending.work ? pending.work->recovery_admission()
                                                       : std::nullopt,
                  .hook = wire->commit_hook};
  auto context = std::make_shared<gw::Context>(session_, e.emission_id,
                                               gw::Custody{.ssrc = wire->packet.header.ssrc,
                                                           .timestamp = wire->packet.header.timestamp,
                                                           .sequence = wire->packet.header.sequence_number});
  context->physical_class = *klass;
  // Only a generated probe pad was announced with its exact geometry; the
  // controller's figures for an original are projections.
  if (generated(e) && e.pacing_info.probe_cluster_id >= 0) {
    context->geometry = gw::Geometry{.marshalled = as_size(e.stamped_rtp_bytes),
                                     .header = as_size(e.rtp_header_bytes),
                                     .payload = as_size(e.rtp_payload_bytes),
                                     .padding = static_cast<std::uint8_t>(as_size(e.rtp_padding_bytes) & 0xFFU),
                                     .extra = as_size(e.size_ip_bytes)};
  }
  // The callback owns a copy of the checks but shares the slot for the taken hook with the local
  // `custody`, which is read again after the write.
  context->admission = [custody] {
    switch (custody()) {
      case 0: return gw::Admission::Admitted;
      case 1: return gw::Admission::SourceRetired;
      default: return gw::Admission::BindingRetired;
    }
  };

  Result<AccountedWrite> accounted = co_await accounted_write(e, *wire, context);
  if (!accounted) co_return std::unexpected(accounted.error());
  trace_write(e, begin, *accounted);
  Result<std::size_t>& written = accounted->written;
  std::optional<gw::Answers> receipt = std::move(accounted->receipt);
  const bool withdrawn = accounted->withdrawn;

  // Only the packet with the marker bit, the last of a media frame, leaves this row. Withdrawal is
  // tested first, because a withdrawn packet also comes back as a writer error.
  if (e.type == emission_type::kMedia && wire->packet.header.marker) {
    const std::uint8_t kind = withdrawn ? 69 : written ? 67 : 68;
    record(22, kind,
           {static_cast<std::int64_t>(e.type), e.frame_id, e.optional_permit_id.value_or(kAbsent),
            static_cast<std::int64_t>(e.emission_id),
            receipt->start.write_start_accepted ? std::int64_t{*receipt->start.write_start_accepted} : kAbsent});
  }

  // The verdict is optional, and an empty one also differs from false. Only an explicit refusal
  // takes the requeue path; a missing verdict is treated like an accepted start.
  if (receipt->start.write_start_accepted != false) {
    // The start goes in before the completion, and the producer is answered only after both have
    // been applied.
    if (auto a = apply(std::move(receipt->start), responses); !a) co_return a;
    if (auto a = apply(std::move(receipt->completion), responses); !a) co_return a;
    if (answer) {
      if (withdrawn && written) co_return std::unexpected(error("withdrawn packet reported success"));
      Answer result = withdrawn  ? Answer(Withdrawn{})
                      : !written ? Answer(std::unexpected(written.error().message))
                                 : Answer(Written{*written});
      (void)answer->send(std::move(result));
    } else {
      // Without a producer there is nobody to receive a writer error, so it becomes this
      // function's own error. With a producer it goes into the answer and the owner carries on.
      if (withdrawn && written) co_return std::unexpected(error("withdrawn padding reported success"));
      if (!withdrawn && !written) co_return std::unexpected(written.error());
    }
  } else {
    // Not written: the packet waits for its next release.
    if (*custody.taken && wire->commit_hook) wire->commit_hook->put_back(std::move(**custody.taken));
    // The packet returns to the map before the receipt is applied, so its next release finds a
    // payload. The hook has to be restored before this line, because the move empties `wire`.
    if (answer) queued_.insert_or_assign(e.packet_id, Queued{std::move(*wire), std::move(answer), withdrawable});
    if (auto a = apply(std::move(receipt->start), responses); !a) co_return a;
    if (auto a = apply(std::move(receipt->completion), responses); !a) co_return a;
  }
  co_return co_await retry_feedback(responses);
}

}  // namespace tavric_host::native_googcc_release
