/*
 * Connects a host and a simulated viewer inside one process, with byte queues in place of a
 * network. A stream is one pipe shared by a writer and a reader; opening a lane gives the host the
 * writer and queues the reader for the viewer side of the test. Blocking operations loop: they
 * take a wake-up handle, examine the state under its mutex, and wait if nothing can be done yet.
 * Closing the carrier resets the registered pipes and wakes those waiting on the carrier itself.
 * Tests can also script failures, receipts and timings.
 */
#include "host/media/carrier/testing/memory_carrier.h"

#include <algorithm>
#include <array>

#include "platform/runtime/clock.h"

namespace tavric_host::carrier::testing {

namespace rt = platform::runtime;

namespace internal {

// One direction of a stream, shared by its writer and reader. The mutex guards the fields, and
// changed is signalled when a waiting side may be able to go on.
struct Pipe {
  mutable std::mutex mu;
  std::deque<std::uint8_t> buffered;
  // The most bytes that may wait unread; the places that set it keep it at 1 or more.
  std::size_t capacity = 0;
  std::uint64_t written = 0;
  // The writer finished: buffered bytes can still be read, then reads return 0.
  bool fin = false;
  // The reader gave up: writes and flushes fail from then on.
  bool stopped = false;
  // Once set, it fails both sides and is never replaced.
  std::optional<LaneIoError> reset;
  // Answers one write and is then cleared.
  std::optional<LaneIoError> fail_next;
  // Media write plans and scripted answers of the writer.
  std::optional<MediaWritePlan> plan;
  std::size_t plans_seen = 0;
  std::size_t abandons_seen = 0;
  // Scripted by the test, not worked out from the bytes written.
  std::optional<AbandonReceipt> receipt;
  std::optional<RecoveryTiming> recovery;
  std::optional<std::uint64_t> abandoned_chunks;
  rt::Notify changed;

  // The first error stays, so closing the carrier after a writer's reset does not change what the
  // reader sees.
  void reset_with(LaneIoError error) {
    {
      std::lock_guard lock(mu);
      if (reset) return;
      // Unlike a finish, a reset drops bytes that were written but not yet read.
      buffered.clear();
      reset = std::move(error);
    }
    changed.notify_waiters();
  }
};

// Shared by the carrier and its coroutines. They hold it by shared pointer, so a task still
// waiting does not depend on the MemoryCarrier object's lifetime.
struct CarrierState {
  explicit CarrierState(MemoryCarrierOptions o) : options(o) {}

  MemoryCarrierOptions options;
  WireNegotiation wire;
  mutable std::mutex mu;
  bool closed = false;
  std::size_t close_calls = 0;
  // Viewer ends of opened lanes, waiting for next_opened in opening order.
  std::deque<OpenedLane> opened;
  std::size_t opened_count = 0;
  // Weak, so this list does not keep a stream alive after both its ends are gone; close uses it to
  // reach those that remain.
  std::vector<std::weak_ptr<Pipe>> pipes;
  // One queue of waiting channels for each lane priority, indexed by its value from 0 to 4.
  std::array<std::deque<BiPair<MemoryCarrier>>, 5> bi;
  std::optional<LaneIoError> fail_next_open;
  std::optional<rt::mpsc::Sender<std::vector<std::uint8_t>>> unreliable_tx;
  std::optional<UnreliableRx> unreliable_rx;
  std::size_t feedback_binds = 0;
  // Weak, so binding does not extend the feedback object's life.
  std::weak_ptr<feedback::SessionFeedback> feedback;
  std::size_t repair_bindings = 0;
  rt::Notify changed;
};

}  // namespace internal

namespace {

// The same error serves lanes cut off by the close and operations attempted after it.
LaneIoError session_ended() { return LaneIoError{"the session ended", false, IoErrorKind::broken_pipe}; }

}  // namespace

std::pair<MemoryUniWriter, MemoryUniReader> memory_stream(std::size_t capacity) {
  auto pipe = std::make_shared<internal::Pipe>();
  // With a capacity of 0 there would never be room, and a write would wait for ever.
  pipe->capacity = std::max<std::size_t>(capacity, 1);
  return {MemoryUniWriter(pipe), MemoryUniReader(pipe)};
}

// Takes as many bytes as fit and returns their number; it waits only when there is no room at all.
// Before taking bytes it looks for a scripted failure, a reset, a stop, a finish and then the
// plan, so the earliest of these decides the error.
rt::Task<std::expected<std::size_t, LaneIoError>> MemoryUniWriter::write(std::span<const std::uint8_t> bytes) {
  internal::Pipe& p = *pipe_;
  // An empty write succeeds without looking at the stream's state.
  if (bytes.empty()) co_return 0;
  for (;;) {
    // Taken before the state is examined, so a change between the check and the await is not
    // missed. The other waiting loops here use the same order.
    auto woken = p.changed.notified();
    {
      std::lock_guard lock(p.mu);
      if (p.fail_next) {
        LaneIoError e = std::move(*p.fail_next);
        p.fail_next.reset();
        co_return std::unexpected(std::move(e));
      }
      if (p.reset) co_return std::unexpected(*p.reset);
      if (p.stopped) {
        co_return std::unexpected(LaneIoError{"the reader stopped the stream", false, IoErrorKind::broken_pipe});
      }
      if (p.fin) co_return std::unexpected(LaneIoError{"write after the stream was finished", false});
      // Looked at again on each pass, so a write that waited for room cannot commit bytes after
      // its owner left or its deadline passed.
      if (p.plan) {
        if (!p.plan->owner_live()) co_return std::unexpected(kOwnerRetired.error());
        if (rt::now() >= p.plan->effective_deadline(rt::now())) co_return std::unexpected(kDeadlineExpired.error());
      }
      // Lowering the capacity can leave more bytes buffered than allowed. With 6 buffered and a
      // capacity of 4, a bare subtraction would wrap to a huge number; this gives 0.
      const std::size_t room = p.buffered.size() < p.capacity ? p.capacity - p.buffered.size() : 0;
      if (room > 0) {
        const std::size_t n = std::min(room, bytes.size());
        p.buffered.insert(p.buffered.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        p.written += n;
        // Wakes a reader waiting on an empty pipe.
        p.changed.notify_waiters();
        co_return n;
      }
    }
    co_await woken;
  }
}

// Bytes are visible to the reader as soon as write returns, so flush has nothing to move and just
// reports a broken stream.
rt::Task<std::expected<void, LaneIoError>> MemoryUniWriter::flush() {
  std::lock_guard lock(pipe_->mu);
  if (pipe_->reset) co_return std::unexpected(*pipe_->reset);
  if (pipe_->stopped) {
    co_return std::unexpected(LaneIoError{"the reader stopped the stream", false, IoErrorKind::broken_pipe});
  }
  co_return std::expected<void, LaneIoError>{};
}

// Finishing wakes a waiting reader, which can then see the end of the stream.
rt::Task<std::expected<void, LaneIoError>> MemoryUniWriter::shutdown() {
  {
    std::lock_guard lock(pipe_->mu);
    if (pipe_->reset) co_return std::unexpected(*pipe_->reset);
    pipe_->fin = true;
  }
  pipe_->changed.notify_waiters();
  co_return std::expected<void, LaneIoError>{};
}

void MemoryUniWriter::reset(std::uint64_t code) {
  pipe_->reset_with(
      LaneIoError{"stream reset by the writer with code " + std::to_string(code), false, IoErrorKind::broken_pipe});
}

// Replaces any earlier plan and wakes a waiting write, which then goes by the new terms.
void MemoryUniWriter::prepare_media_write(MediaWritePlan plan) {
  {
    std::lock_guard lock(pipe_->mu);
    pipe_->plan = std::move(plan);
    ++pipe_->plans_seen;
  }
  pipe_->changed.notify_waiters();
}

// Drops the plan, so later writes run without terms until another is prepared. Bytes already
// buffered stay readable, and the scripted receipt is kept for further calls.
std::optional<AbandonReceipt> MemoryUniWriter::abandon_inflight() {
  std::lock_guard lock(pipe_->mu);
  ++pipe_->abandons_seen;
  pipe_->plan.reset();
  return pipe_->receipt;
}

std::optional<RecoveryTiming> MemoryUniWriter::recovery_timing() const {
  std::lock_guard lock(pipe_->mu);
  return pipe_->recovery;
}

std::optional<std::uint64_t> MemoryUniWriter::sctp_abandoned_chunks() const {
  std::lock_guard lock(pipe_->mu);
  return pipe_->abandoned_chunks;
}

void MemoryUniWriter::fail_next_write(LaneIoError error) {
  std::lock_guard lock(pipe_->mu);
  pipe_->fail_next = std::move(error);
}

void MemoryUniWriter::set_abandon_receipt(std::optional<AbandonReceipt> receipt) {
  std::lock_guard lock(pipe_->mu);
  pipe_->receipt = receipt;
}

void MemoryUniWriter::set_recovery(std::optional<RecoveryTiming> timing,
                                   std::optional<std::uint64_t> abandoned_chunks) {
  std::lock_guard lock(pipe_->mu);
  pipe_->recovery = timing;
  pipe_->abandoned_chunks = abandoned_chunks;
}

// The copy shares the plan's pause record, so a test can act on the same pause as the writer.
std::optional<MediaWritePlan> MemoryUniWriter::plan() const {
  std::lock_guard lock(pipe_->mu);
  return pipe_->plan;
}

std::size_t MemoryUniWriter::plans_seen() const {
  std::lock_guard lock(pipe_->mu);
  return pipe_->plans_seen;
}

std::size_t MemoryUniWriter::abandons_seen() const {
  std::lock_guard lock(pipe_->mu);
  return pipe_->abandons_seen;
}

// Returns what is there, up to the buffer's size, and waits only while the pipe is empty and
// unfinished. For a non-empty buffer, 0 means the end of the stream.
rt::Task<std::expected<std::size_t, LaneIoError>> MemoryUniReader::read(std::span<std::uint8_t> buffer) {
  internal::Pipe& p = *pipe_;
  for (;;) {
    auto woken = p.changed.notified();
    {
      std::lock_guard lock(p.mu);
      if (p.reset) co_return std::unexpected(*p.reset);
      if (!p.buffered.empty() || buffer.empty()) {
        const std::size_t n = std::min(buffer.size(), p.buffered.size());
        std::copy_n(p.buffered.begin(), n, buffer.begin());
        p.buffered.erase(p.buffered.begin(), p.buffered.begin() + static_cast<std::ptrdiff_t>(n));
        // The freed room may let a waiting writer go on.
        p.changed.notify_waiters();
        co_return n;
      }
      // Reached only with nothing buffered, so the end is reported after the last byte was
      // delivered.
      if (p.fin) co_return 0;
    }
    co_await woken;
  }
}

// Gathers partial reads until n bytes are in. A stream that ends early is an error, and the bytes
// taken so far are not returned; n of 0 succeeds without reading.
rt::Task<std::expected<std::vector<std::uint8_t>, LaneIoError>> MemoryUniReader::read_exact(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await read(std::span(out).subspan(got));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r == 0) {
      co_return std::unexpected(
          LaneIoError{"the stream ended before " + std::to_string(n) + " bytes", false, IoErrorKind::broken_pipe});
    }
    got += *r;
  }
  co_return out;
}

// Finishes only once the writer shuts the stream down; a reset gives the error instead of the
// bytes gathered so far.
rt::Task<std::expected<std::vector<std::uint8_t>, LaneIoError>> MemoryUniReader::read_to_end() {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    auto r = co_await read(chunk);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r == 0) co_return out;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

std::size_t MemoryUniReader::unread() const {
  std::lock_guard lock(pipe_->mu);
  return pipe_->buffered.size();
}

std::uint64_t MemoryUniReader::total_written() const {
  std::lock_guard lock(pipe_->mu);
  return pipe_->written;
}

bool MemoryUniReader::finished() const {
  std::lock_guard lock(pipe_->mu);
  return pipe_->fin;
}

// Raising the capacity can free a waiting write, hence the wake-up.
void MemoryUniReader::set_capacity(std::size_t bytes) {
  {
    std::lock_guard lock(pipe_->mu);
    pipe_->capacity = std::max<std::size_t>(bytes, 1);
  }
  pipe_->changed.notify_waiters();
}

void MemoryUniReader::stop() {
  {
    std::lock_guard lock(pipe_->mu);
    pipe_->stopped = true;
  }
  pipe_->changed.notify_waiters();
}

// The bounded channel exists from the start, so viewer messages sent before the host takes the
// receiver are kept, up to the limit.
MemoryCarrier::MemoryCarrier(MemoryCarrierOptions options) : s_(std::make_shared<internal::CarrierState>(options)) {
  auto [tx, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(kUnreliableQueue);
  s_->unreliable_tx.emplace(std::move(tx));
  s_->unreliable_rx.emplace(std::move(rx));
}

namespace {

// A free function that owns the state by value, so the task does not refer back to the carrier
// object.
rt::Task<std::expected<MemoryUniWriter, LaneIoError>> open_uni_on(std::shared_ptr<internal::CarrierState> s,
                                                                  wire::StreamIdent ident, LanePriority lane) {
  // Comes before the checks below, so an open that is then refused has fixed the wire format as
  // well.
  const bool multistream = s->wire.latch();
  auto pipe = std::make_shared<internal::Pipe>();
  pipe->capacity = std::max<std::size_t>(s->options.uni_capacity, 1);
  {
    std::lock_guard lock(s->mu);
    if (s->closed) co_return std::unexpected(session_ended());
    if (s->fail_next_open) {
      LaneIoError e = std::move(*s->fail_next_open);
      s->fail_next_open.reset();
      co_return std::unexpected(std::move(e));
    }
    // Stream 0 is the primary and passes regardless of the wire.
    if (ident.sid != 0 && !multistream && s->options.refuse_secondary_without_multistream) {
      co_return std::unexpected(LaneIoError{"secondary video requires the multistream wire", false});
    }
    // Queued under the same lock as the closed check, so a lane is either registered in time for
    // close to reset it or refused.
    s->opened.push_back(OpenedLane{ident, lane, MemoryUniReader(pipe)});
    ++s->opened_count;
    s->pipes.push_back(pipe);
  }
  s->changed.notify_waiters();
  co_return MemoryUniWriter(pipe);
}

rt::Task<std::expected<BiPair<MemoryCarrier>, LaneIoError>> accept_bi_on(std::shared_ptr<internal::CarrierState> s,
                                                                         LanePriority lane) {
  // The array never changes size, so the reference can be taken without the lock; the queue's
  // contents are read under it.
  auto& queue = s->bi.at(static_cast<std::size_t>(lane));
  for (;;) {
    auto woken = s->changed.notified();
    {
      std::lock_guard lock(s->mu);
      // Looked at before the closed flag, so a channel queued before the close is still handed
      // out, though its pipes have been reset.
      if (!queue.empty()) {
        BiPair<MemoryCarrier> pair = std::move(queue.front());
        queue.pop_front();
        co_return pair;
      }
      if (s->closed) co_return std::unexpected(session_ended());
    }
    co_await woken;
  }
}

// Returns at once if the carrier is already closed, so late waiters need no signal.
rt::Task<void> closed_on(std::shared_ptr<internal::CarrierState> s) {
  for (;;) {
    auto woken = s->changed.notified();
    {
      std::lock_guard lock(s->mu);
      if (s->closed) co_return;
    }
    co_await woken;
  }
}

rt::Task<std::optional<OpenedLane>> next_opened_on(std::shared_ptr<internal::CarrierState> s) {
  for (;;) {
    auto woken = s->changed.notified();
    {
      std::lock_guard lock(s->mu);
      if (!s->opened.empty()) {
        OpenedLane lane = std::move(s->opened.front());
        s->opened.pop_front();
        co_return lane;
      }
      // Lanes opened before the close are delivered first; the empty result marks the end.
      if (s->closed) co_return std::nullopt;
    }
    co_await woken;
  }
}

}  // namespace

rt::Task<std::expected<MemoryUniWriter, LaneIoError>> MemoryCarrier::open_uni(wire::StreamIdent ident,
                                                                              LanePriority lane) const {
  return open_uni_on(s_, std::move(ident), lane);
}

rt::Task<std::expected<BiPair<MemoryCarrier>, LaneIoError>> MemoryCarrier::accept_bi(LanePriority lane) const {
  return accept_bi_on(s_, lane);
}

std::optional<UnreliableRx> MemoryCarrier::unreliable_rx() const {
  std::lock_guard lock(s_->mu);
  std::optional<UnreliableRx> rx = std::move(s_->unreliable_rx);
  // A moved-from optional still holds a value, so without this reset a second call would hand out
  // an empty shell instead of nothing.
  s_->unreliable_rx.reset();
  return rx;
}

// May be called repeatedly: each call is counted, but the first one does the work.
void MemoryCarrier::close() const {
  std::vector<std::weak_ptr<internal::Pipe>> pipes;
  {
    std::lock_guard lock(s_->mu);
    ++s_->close_calls;
    if (s_->closed) return;
    s_->closed = true;
    // Moved out so that the pipes are reset after the carrier's lock is released, never with both
    // locks held.
    pipes.swap(s_->pipes);
    s_->unreliable_tx.reset();  // the receiver drains, then ends
  }
  for (auto& weak : pipes) {
    if (auto pipe = weak.lock()) pipe->reset_with(session_ended());
  }
  s_->changed.notify_waiters();
}

// Not a coroutine itself, so the carrier is closed by the time this returns, even if the task is
// never awaited.
rt::Task<void> MemoryCarrier::close_joined() const {
  close();
  return closed_on(s_);
}

rt::Task<void> MemoryCarrier::closed() const { return closed_on(s_); }

void MemoryCarrier::bind_capacity_feedback(const std::shared_ptr<feedback::SessionFeedback>& feedback) const {
  std::lock_guard lock(s_->mu);
  ++s_->feedback_binds;
  if (s_->feedback_binds == 1) s_->feedback = feedback;  // set once
}

// Just counts the call; the writer and the repair settings are not used.
std::expected<void, LaneIoError> MemoryCarrier::configure_dc_chunk_repair(MemoryUniWriter& /*writer*/,
                                                                          const DcChunkRepair& /*repair*/) const {
  std::lock_guard lock(s_->mu);
  ++s_->repair_bindings;
  return {};
}

bool MemoryCarrier::dc_partial_probe_lane() const { return s_->options.dc_partial_probe_lane; }
bool MemoryCarrier::wt_single_stream_probe_lane() const { return s_->options.wt_single_stream_probe_lane; }
bool MemoryCarrier::wt_frame_probe_lane() const { return s_->options.wt_frame_probe_lane; }
bool MemoryCarrier::key_write_abandons_older_units() const { return s_->options.key_write_abandons_older_units; }
bool MemoryCarrier::video_lane_lossy() const { return s_->options.video_lane_lossy; }
std::optional<bool> MemoryCarrier::multistream_latched() const { return s_->wire.latched(); }

// With multistream disallowed by the options, the advertisement never reaches the wire.
void MemoryCarrier::negotiate_multistream(bool advertised) const {
  if (s_->options.multistream_allowed) s_->wire.advertise(advertised);
}

rt::Task<std::optional<OpenedLane>> MemoryCarrier::next_opened() const { return next_opened_on(s_); }

std::size_t MemoryCarrier::opened_count() const {
  std::lock_guard lock(s_->mu);
  return s_->opened_count;
}

// Builds a channel from two pipes and queues the host's half for accept_bi. Both are registered,
// so closing the carrier breaks both directions.
std::pair<MemoryUniWriter, MemoryUniReader> MemoryCarrier::viewer_open_bi(LanePriority lane) const {
  auto up = std::make_shared<internal::Pipe>();    // viewer → host
  auto down = std::make_shared<internal::Pipe>();  // host → viewer
  up->capacity = down->capacity = std::max<std::size_t>(s_->options.uni_capacity, 1);
  {
    std::lock_guard lock(s_->mu);
    // Host and viewer get opposite ends: the host writes down and reads up.
    s_->bi.at(static_cast<std::size_t>(lane)).emplace_back(MemoryUniWriter(down), MemoryUniReader(up));
    s_->pipes.push_back(up);
    s_->pipes.push_back(down);
  }
  s_->changed.notify_waiters();
  return {MemoryUniWriter(up), MemoryUniReader(down)};
}

// Never waits: returns false when the queue is full or the carrier is closed.
bool MemoryCarrier::viewer_send_unreliable(std::vector<std::uint8_t> message) const {
  std::lock_guard lock(s_->mu);
  if (!s_->unreliable_tx) return false;
  return s_->unreliable_tx->try_send(std::move(message)).has_value();
}

void MemoryCarrier::fail_next_open(LaneIoError error) const {
  std::lock_guard lock(s_->mu);
  s_->fail_next_open = std::move(error);
}

// Takes the same path as a host close, then undoes its count, so close_calls stays as it was.
void MemoryCarrier::peer_close() const {
  close();
  std::lock_guard lock(s_->mu);
  --s_->close_calls;  // the viewer's close is not a host call
}

bool MemoryCarrier::is_closed() const {
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

std::size_t MemoryCarrier::close_calls() const {
  std::lock_guard lock(s_->mu);
  return s_->close_calls;
}

std::size_t MemoryCarrier::feedback_binds() const {
  std::lock_guard lock(s_->mu);
  return s_->feedback_binds;
}

std::size_t MemoryCarrier::repair_bindings() const {
  std::lock_guard lock(s_->mu);
  return s_->repair_bindings;
}

std::weak_ptr<feedback::SessionFeedback> MemoryCarrier::bound_feedback() const {
  std::lock_guard lock(s_->mu);
  return s_->feedback;
}

// Refers into the shared state, so it is valid only while something still holds that state.
WireNegotiation& MemoryCarrier::wire() const { return s_->wire; }

}  // namespace tavric_host::carrier::testing
