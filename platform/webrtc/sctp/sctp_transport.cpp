#include "platform/webrtc/sctp/sctp_transport.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto/random.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/select.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/time.h"

namespace platform::webrtc::sctp {

namespace rt = platform::runtime;

struct SctpTransport::Shared {
  Shared(AssociationConfig config, CookieSigner signer) : association(config, std::move(signer)) {}

  mutable std::mutex mu;
  Association association;
  std::optional<rt::mpsc::UnboundedSender<Message>> messages;        // dropped when the task ends
  std::optional<rt::mpsc::UnboundedSender<RefusedMessage>> refused;  // with `messages`
  bool task_done = false;
  // The task is past the DTLS handshake: what the association's end leaves to
  // send (ABORT, SHUTDOWN COMPLETE) it writes before it is done.
  bool flushing = false;
  std::uint64_t undecodable = 0;
  std::uint64_t failed_writes = 0;
  PacketCustodyHook hook;
  rt::Notify wake;                           // the task: something to send, or a new deadline
  rt::Notify changed;                        // the association's state moved
  rt::Notify resets;                         // a stream reset to take (after the messages before it)
  rt::Semaphore permits{kMaxAtomicMessage};  // bytes admitted into the pending queue
};

namespace {

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::now().time_since_epoch()).count());
}

rt::Instant instant_of(std::uint64_t ms) {
  return rt::Instant(std::chrono::duration_cast<rt::Instant::duration>(std::chrono::milliseconds(ms)));
}

std::uint32_t random_nonzero() {
  auto r = platform::crypto::random_array<4>();
  std::uint32_t v = r ? (std::uint32_t{(*r)[0]} << 24 | std::uint32_t{(*r)[1]} << 16 | std::uint32_t{(*r)[2]} << 8 |
                         std::uint32_t{(*r)[3]})
                      : 0;
  return v == 0 ? 1 : v;
}

// Packets in the order they leave, each write one run of packets sharing
// no custody or one packet with its own.
struct Write {
  std::vector<Bytes> packets;
  std::shared_ptr<WriteCustody> custody;
};

// Under the lock: hands over the delivered messages and the packets to send,
// and tells state waiters when the state moved.
std::vector<Write> collect(SctpTransport::Shared& s, AssociationState& seen) {
  if (std::size_t n = s.association.take_released_permits(); n > 0) s.permits.add_permits(n);
  for (auto& m : s.association.take_messages()) {
    if (s.messages) (void)s.messages->send(std::move(m));
  }
  for (const auto& r : s.association.take_refused()) {
    if (s.refused) (void)s.refused->send(r);
  }
  if (s.association.reset_news()) s.resets.notify_one();
  std::vector<Write> out;
  for (const auto& p : s.association.take_outgoing()) {
    // Our own packets always encode: chunks are cut to fit one MTU.
    auto wire = encode_packet(p);
    if (!wire) continue;
    std::shared_ptr<WriteCustody> custody = s.hook ? s.hook(p) : nullptr;
    if (custody || out.empty() || out.back().custody)
      out.push_back(Write{.packets = {}, .custody = std::move(custody)});
    out.back().packets.push_back(std::move(*wire));
  }
  if (s.association.state() != seen) {
    seen = s.association.state();
    s.changed.notify_waiters();
  }
  return out;
}

// A write or a receive that completes at once resumes the task's loop from
// inside the awaited call; where the compiler does not make that resumption
// a tail call (unoptimised builds) every such turn stacks frames, and a
// steady stream of them overflowed the stack. The guard notices the stack
// growing and has the loop go round through the scheduler, which resumes
// it on a fresh stack; where resumption is a tail call it never fires.
[[gnu::noinline]] std::uintptr_t stack_mark() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

class StackGuard {
 public:
  bool deep() {
    std::uintptr_t now = stack_mark();
    if (now > shallowest_) shallowest_ = now;
    return shallowest_ - now > kLimit;
  }
  rt::YieldNow unwind() {
    shallowest_ = 0;  // measured again from where the scheduler resumes us
    return rt::yield_now();
  }

 private:
  // Well inside the 8 MiB of a thread's stack.
  static constexpr std::uintptr_t kLimit = std::uintptr_t{2} << 20;
  std::uintptr_t shallowest_ = 0;
};

// `keep`, when given, holds the DTLS transport for as long as the task runs
// (an owner may drop its share while the task is still on another worker).
rt::Task<void> run(std::shared_ptr<SctpTransport::Shared> s, DtlsTransport* dtls, bool active,
                   [[maybe_unused]] std::shared_ptr<DtlsTransport> keep) {
  AssociationState seen = AssociationState::closed;
  auto up = co_await dtls->connected();
  {
    std::lock_guard lk(s->mu);
    if (!up) {
      s->association.abort(up.error().message);
    } else if (active && s->association.state() == AssociationState::closed) {
      (void)s->association.connect(now_ms());
    }
  }
  {
    std::lock_guard lk(s->mu);
    s->flushing = true;
  }
  StackGuard guard;
  for (;;) {
    if (guard.deep()) co_await guard.unwind();
    auto wake = s->wake.notified();
    wake.enable();
    std::vector<Write> out;
    std::optional<std::uint64_t> deadline;
    bool done = false;
    {
      std::lock_guard lk(s->mu);
      out = collect(*s, seen);
      deadline = s->association.deadline_ms();
      done = s->association.terminal();
    }
    if (!out.empty()) {
      // What the association let go at once leaves at once: one batch of
      // datagrams for the link, each packet still its own write.
      if (guard.deep()) co_await guard.unwind();
      std::vector<DtlsTransport::CustodyWrite> batch;
      batch.reserve(out.size());
      for (auto& w : out) batch.push_back({std::move(w.packets), std::move(w.custody)});
      auto written = co_await dtls->write_batch(std::move(batch));
      std::size_t failed = 0;
      for (const auto& r : written) failed += r ? 0 : 1;
      if (failed != 0) {
        std::lock_guard lk(s->mu);
        s->failed_writes += failed;
      }
      continue;  // more may have come while writing
    }
    if (done) break;
    rt::Sleep timer(deadline ? std::optional<rt::Instant>(instant_of(*deadline)) : std::nullopt);
    auto ev = co_await rt::select_biased(wake, dtls->recv(), timer);
    std::lock_guard lk(s->mu);
    switch (ev.index()) {
      case 0: break;
      case 1: {
        std::optional<Bytes>& datagram = std::get<1>(ev);
        if (!datagram) {
          if (!s->association.terminal()) s->association.abort("The DTLS connection closed.");
          break;
        }
        auto packet = decode_packet(*datagram);
        if (!packet) {
          ++s->undecodable;
          break;
        }
        s->association.handle(*packet, now_ms());
        break;
      }
      case 2: s->association.on_timer(now_ms()); break;
      default: break;
    }
  }
  std::lock_guard lk(s->mu);
  (void)collect(*s, seen);
  s->messages.reset();
  s->refused.reset();
  s->task_done = true;
  s->permits.close();
  s->changed.notify_waiters();
}

}  // namespace

Result<std::unique_ptr<SctpTransport>> SctpTransport::start(SctpTransportConfig config, DtlsTransport& dtls) {
  return start_on(config, dtls, nullptr);
}

Result<std::unique_ptr<SctpTransport>> SctpTransport::start(SctpTransportConfig config,
                                                            std::shared_ptr<DtlsTransport> dtls) {
  DtlsTransport& d = *dtls;
  return start_on(config, d, std::move(dtls));
}

Result<std::unique_ptr<SctpTransport>> SctpTransport::start_on(SctpTransportConfig config, DtlsTransport& dtls,
                                                               [[maybe_unused]] std::shared_ptr<DtlsTransport> keep) {
  auto signer = CookieSigner::create();
  if (!signer) return std::unexpected(signer.error());
  if (config.random_tags) {
    config.association.handshake.local_tag = random_nonzero();
    config.association.handshake.local_initial_tsn = random_nonzero();
  }
  auto shared = std::make_shared<Shared>(config.association, std::move(*signer));
  auto [tx, rx] = rt::mpsc::unbounded_channel<Message>();
  shared->messages.emplace(std::move(tx));
  auto [refused_tx, refused_rx] = rt::mpsc::unbounded_channel<RefusedMessage>();
  shared->refused.emplace(std::move(refused_tx));
  std::unique_ptr<SctpTransport> t(new SctpTransport(shared));
  t->messages_ = std::move(rx);
  t->refused_ = std::move(refused_rx);
  t->task_ = rt::AbortOnDrop<void>(rt::spawn(run(shared, &dtls, config.active, std::move(keep))));
  return t;
}

SctpTransport::SctpTransport(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)),
      messages_(rt::mpsc::unbounded_channel<Message>().second),
      refused_(rt::mpsc::unbounded_channel<RefusedMessage>().second) {}

SctpTransport::~SctpTransport() = default;

rt::Task<Result<void>> SctpTransport::established() {
  // The wait holds the state it waits on: a waiter may be cancelled after the
  // transport and its task are gone (a runtime ending drops tasks in any order).
  std::shared_ptr<Shared> s = shared_;
  for (;;) {
    auto n = s->changed.notified();
    n.enable();
    {
      std::lock_guard lk(s->mu);
      const Association& a = s->association;
      if (a.data() != nullptr) co_return Result<void>{};
      if (a.terminal() || s->task_done) {
        co_return fail(ErrorCode::closed,
                       a.failure().empty() ? std::string("The association ended before it was up.") : a.failure());
      }
    }
    co_await n;
  }
}

rt::Task<void> SctpTransport::ended() {
  std::shared_ptr<Shared> s = shared_;  // as in established()
  for (;;) {
    auto n = s->changed.notified();
    n.enable();
    {
      std::lock_guard lk(s->mu);
      // Its last packets handed to DTLS first: an owner closing DTLS next
      // still sends them.
      if (s->task_done || (s->association.terminal() && !s->flushing)) co_return;
    }
    co_await n;
  }
}

Result<void> SctpTransport::send(std::uint16_t stream_id, std::uint32_t ppid, ByteView message, bool unordered,
                                 ReliabilityLimit limit) {
  Result<void> r;
  {
    std::lock_guard lk(shared_->mu);
    r = shared_->association.send(stream_id, ppid, message, unordered, now_ms(), limit);
  }
  shared_->wake.notify_one();
  return r;
}

rt::Task<Result<void>> SctpTransport::send_admitted(std::uint16_t stream_id, std::uint32_t ppid, Bytes message,
                                                    bool unordered, ReliabilityLimit limit, CustodyPreparer prepare) {
  if (message.empty() || message.size() > kMaxAtomicMessage) {
    co_return fail(ErrorCode::invalid_input, fmt::format("A message of {} bytes cannot be admitted whole (1 to {}).",
                                                         message.size(), kMaxAtomicMessage));
  }
  std::shared_ptr<Shared> s = shared_;
  auto permit = co_await s->permits.acquire(message.size());
  if (!permit) co_return fail(ErrorCode::closed, "The association ended before the message was admitted.");
  Result<void> r;
  {
    std::lock_guard lk(s->mu);
    std::shared_ptr<MessageCustody> custody;
    r = s->association.check_send(stream_id, message.size(), limit);
    if (r && prepare) {
      auto geometry = sctp::message_geometry(message.size());
      auto made = geometry ? prepare(*geometry) : std::unexpected(geometry.error());
      if (made) {
        custody = std::move(*made);
      } else {
        r = std::unexpected(made.error());
      }
    }
    if (r) r = s->association.send(stream_id, ppid, message, unordered, now_ms(), limit, /*charged=*/true, custody);
    // Held by the queued chunks from here; what already left comes back.
    if (r) permit->forget();
    if (std::size_t n = s->association.take_released_permits(); n > 0) s->permits.add_permits(n);
  }
  s->wake.notify_one();
  co_return r;
}

std::size_t SctpTransport::abandon_stream_backlog(std::uint16_t stream_id) {
  std::size_t retired = 0;
  {
    std::lock_guard lk(shared_->mu);
    retired = shared_->association.abandon_stream_backlog(stream_id, now_ms());
    if (std::size_t n = shared_->association.take_released_permits(); n > 0) shared_->permits.add_permits(n);
  }
  shared_->wake.notify_one();
  return retired;
}

rt::mpsc::Recv<Message> SctpTransport::recv() { return messages_.recv(); }

rt::mpsc::Recv<RefusedMessage> SctpTransport::recv_refused() { return refused_.recv(); }

void SctpTransport::shutdown() {
  {
    std::lock_guard lk(shared_->mu);
    shared_->association.shutdown(now_ms());
  }
  shared_->wake.notify_one();
}

void SctpTransport::abort(const std::string& reason) {
  {
    std::lock_guard lk(shared_->mu);
    shared_->association.abort(reason);
  }
  shared_->wake.notify_one();
}

Result<void> SctpTransport::reset_streams(const std::vector<std::uint16_t>& streams) {
  Result<void> r;
  {
    std::lock_guard lk(shared_->mu);
    r = shared_->association.reset_streams(streams, now_ms());
  }
  shared_->wake.notify_one();
  return r;
}

std::vector<std::uint16_t> SctpTransport::take_reset_streams() {
  std::lock_guard lk(shared_->mu);
  return shared_->association.take_reset_streams();
}

std::vector<std::uint16_t> SctpTransport::take_completed_resets() {
  std::lock_guard lk(shared_->mu);
  return shared_->association.take_completed_resets();
}

rt::Notified SctpTransport::reset_news() { return shared_->resets.notified(); }

AssociationState SctpTransport::state() const {
  std::lock_guard lk(shared_->mu);
  return shared_->association.state();
}

std::string SctpTransport::failure() const {
  std::lock_guard lk(shared_->mu);
  return shared_->association.failure();
}

void SctpTransport::set_packet_hook(PacketCustodyHook hook) {
  std::lock_guard lk(shared_->mu);
  shared_->hook = std::move(hook);
}

void SctpTransport::set_abandon_hook(AbandonHook hook, std::size_t head_bytes) {
  std::lock_guard lk(shared_->mu);
  shared_->association.set_abandon_hook(std::move(hook), head_bytes);
}

Result<void> SctpTransport::observe_abandoned(std::uint16_t stream_id, bool on) {
  std::lock_guard lk(shared_->mu);
  return shared_->association.observe_abandoned(stream_id, on);
}

Result<void> SctpTransport::set_stream_limit(std::uint16_t stream_id, ReliabilityLimit limit) {
  std::lock_guard lk(shared_->mu);
  return shared_->association.set_stream_limit(stream_id, limit);
}

Result<std::vector<FragmentGeometry>> SctpTransport::message_geometry(std::size_t bytes) {
  return sctp::message_geometry(bytes);
}

std::optional<SctpStats> SctpTransport::outbound_queue_snapshot() const {
  std::unique_lock lk(shared_->mu, std::try_to_lock);
  if (!lk.owns_lock() || shared_->association.state() != AssociationState::established) return std::nullopt;
  return stats_locked();
}

std::optional<std::uint64_t> SctpTransport::inflight_queue_age(std::uint16_t stream_id) const {
  std::unique_lock lk(shared_->mu, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return shared_->association.inflight_queue_age(stream_id, now_ms());
}

std::optional<PendingQueue> SctpTransport::pending_queue(std::uint16_t stream_id) const {
  std::unique_lock lk(shared_->mu, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return shared_->association.pending_queue(stream_id, now_ms());
}

std::optional<std::uint64_t> SctpTransport::abandoned_chunks(std::uint16_t stream_id) const {
  std::unique_lock lk(shared_->mu, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  const DataPath* d = shared_->association.data();
  return d != nullptr ? d->abandoned_chunks(stream_id) : 0;
}

SctpStats SctpTransport::stats() const {
  std::lock_guard lk(shared_->mu);
  return stats_locked();
}

SctpStats SctpTransport::stats_locked() const {
  const Association& a = shared_->association;
  SctpStats s{.state = a.state(),
              .heartbeats_sent = a.heartbeats_sent(),
              .heartbeats_answered = a.heartbeats_answered(),
              .restarts = a.restarts(),
              .discarded = a.discarded(),
              .undecodable = shared_->undecodable,
              .failed_writes = shared_->failed_writes};
  s.available_permits = shared_->permits.available_permits();
  if (const DataPath* d = a.data()) {
    s.queued_bytes = d->queued_bytes();
    s.flight_bytes = d->flight_bytes();
    s.cwnd = d->cwnd();
    s.ssthresh = d->ssthresh();
    s.t3_expiries = d->t3_expiries();
    s.fast_retransmits = d->fast_retransmits();
    s.abandoned_chunks = d->abandoned_chunks();
    s.retired_backlog_bytes = d->retired_backlog_bytes();
    s.srtt_ms = d->srtt_ms();
    s.rto_ms = d->rto_ms();
    s.receive_held = d->held_bytes();
    s.receive_cumulative_tsn = d->cumulative_tsn();
    s.receive_tsns_past_hole = d->tsns_past_hole();
    s.receive_fragments = d->fragments_held();
    s.receive_ordered_waiting = d->ordered_waiting();
    s.data_chunks_received = d->data_chunks_received();
    s.forward_tsns_received = d->forward_tsns_received();
    s.last_discard = d->last_discard();
  }
  return s;
}

}  // namespace platform::webrtc::sctp
