#include "platform/webrtc/dtls_transport.h"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"
#include "platform/webrtc/stun.h"

namespace platform::webrtc {
namespace rt = platform::runtime;

namespace {

// Datagrams taken from the incoming queue in one turn under the lock; the
// bound keeps writers and close from waiting long behind a burst.
constexpr int kIncomingBatch = 64;

// Finishes its custody exactly once: `failed` unless told otherwise, so a
// request dropped unprocessed (connection ended) still settles its charges.
class CustodyHold {
 public:
  CustodyHold() = default;
  explicit CustodyHold(std::shared_ptr<WriteCustody> c) noexcept : c_(std::move(c)) {}
  CustodyHold(CustodyHold&& o) noexcept : c_(std::move(o.c_)) {}
  CustodyHold& operator=(CustodyHold&&) = delete;
  ~CustodyHold() { finish(WriteOutcome::failed); }
  WriteCustody* get() const noexcept { return c_.get(); }
  void finish(WriteOutcome o) {
    if (auto c = std::move(c_)) c->finish(o);
  }

 private:
  std::shared_ptr<WriteCustody> c_;
};

struct WriteRequest {
  std::vector<Bytes> packets;
  CustodyHold custody;
  rt::oneshot::Sender<Result<std::size_t>> reply;
};

// Where the connection's wake-ups meet, and the decrypted messages. It is
// the waker the incoming datagram queue holds: once connected, a datagram
// wakes the task waiting in recv() (which then decrypts it itself) and only
// otherwise the connection task. Reference counted by the wakers that hold it,
// so a queue that outlives the transport never wakes freed memory.
class Signals final : public rt::Wakeable {
 public:
  explicit Signals(std::size_t capacity) : Wakeable(0), capacity_(capacity) {}

  void wake() noexcept override {
    rt::Waker w;
    {
      std::lock_guard lk(mu);
      if (inline_reads && (reader || reader_active)) {
        reader_due = true;
        if (!reader) return;  // the reader is draining and looks again before it waits
        w = reader;
      } else {
        task_due = true;
        w = task;
      }
    }
    w.wake();
  }

  // Tells the connection task to look again.
  void poke_task() {
    rt::Waker w;
    {
      std::lock_guard lk(mu);
      task_due = true;
      w = task;
    }
    w.wake();
  }

  // A decrypted message; dropped when the queue is full, as a datagram would be.
  void push(Bytes m) {
    rt::Waker w;
    {
      std::lock_guard lk(mu);
      if (messages.size() >= capacity_) return;
      messages.push_back(std::move(m));
      w = reader;
    }
    w.wake();
  }

  void set_inline_reads() {
    std::lock_guard lk(mu);
    inline_reads = true;
  }

  // No message will come any more; wakes whoever waits.
  void end() {
    rt::Waker r, t;
    {
      std::lock_guard lk(mu);
      ended = true;
      inline_reads = false;
      task_due = true;
      r = reader;
      t = task;
    }
    r.wake();
    t.wake();
  }

  std::mutex mu;
  std::deque<Bytes> messages;
  bool ended = false;
  bool inline_reads = false;   // connected: a waiting reader decrypts for itself
  rt::Waker task;              // the connection task, while it waits
  bool task_due = true;        // something for the connection task to look at
  rt::Waker reader;            // the task in recv(), while it waits
  bool reader_active = false;  // a reader is draining the incoming queue
  bool reader_due = false;     // a datagram came for the reader since it last drained

 private:
  void destroy_self() noexcept override { delete this; }
  const std::size_t capacity_;
};

}  // namespace

struct DtlsTransport::Status {
  mutable std::mutex mu;
  DtlsState state = DtlsState::new_;
  bool completed = false;  // the handshake finished, whatever happened since
  std::optional<Error> error;
  std::optional<CipherSuite> suite;
  std::optional<Bytes> peer_certificate;
  std::optional<SrtpProfile> profile;
  std::optional<SrtpKeyingMaterial> keys;
  std::uint64_t refused = 0;
  ControlObserver observer;
  rt::watch::Sender<DtlsState> state_tx;
  DtlsState published = DtlsState::new_;  // guarded by the core's lock

  explicit Status(rt::watch::Sender<DtlsState> tx) : state_tx(std::move(tx)) {}

  std::shared_ptr<WriteCustody> control_observer_custody() const {
    ControlObserver o;
    {
      std::lock_guard lk(mu);
      o = observer;
    }
    return o ? o() : nullptr;
  }
  CustodyHold control_custody() const { return CustodyHold(control_observer_custody()); }

  // Called under the core's lock, so `published` is current.
  void publish(const DtlsSession& s, std::optional<Error> err = std::nullopt) {
    DtlsState st = s.state();
    if (st == published && !err) return;
    published = st;
    {
      std::lock_guard lk(mu);
      state = st;
      if (err && !error) error = std::move(err);
      // Read even when the session closed in the same step that completed it.
      if (s.handshake_completed() && !completed) {
        completed = true;
        suite = s.cipher_suite();
        peer_certificate = s.peer_certificate_der();
        profile = s.srtp_profile();
        if (auto k = s.export_srtp_keying_material()) keys = std::move(*k);
      }
    }
    state_tx.send_replace(st);
  }
};

// The session and everything that takes turns with it: whoever holds `mu`
// (the connection task, a direct writer, a reader) drives the session, sends
// on the link and takes from the incoming queue, so datagrams are handled in
// arrival order and records are sent in the order they were sealed.
struct DtlsTransport::Core {
  Core(DtlsSession s, std::shared_ptr<DatagramLink> l, rt::mpsc::Receiver<Bytes> in, std::size_t receive_capacity,
       std::shared_ptr<Status> st)
      : signals(new Signals(receive_capacity)),
        signals_ref(signals),
        session(std::move(s)),
        link(std::move(l)),
        incoming(std::move(in)),
        status(std::move(st)) {}
  ~Core() {
    std::lock_guard lk(signals->mu);
    signals->task.reset();
    signals->reader.reset();
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Signals* signals;
  rt::Waker signals_ref;  // keeps `signals` alive
  std::mutex mu;
  DtlsSession session;
  std::shared_ptr<DatagramLink> link;
  rt::mpsc::Receiver<Bytes> incoming;
  std::shared_ptr<Status> status;
  bool ended = false;      // under mu
  bool inline_on = false;  // under mu: signals told that readers may decrypt
  // Write requests handed to the queue and not yet served: a direct write
  // waits its turn behind them.
  std::atomic<std::size_t> queued{0};

  // Under mu: the connection is over; readers drain what is left.
  void finish() {
    if (ended) return;
    ended = true;
    signals->end();
  }
};

struct DtlsTransport::Parts {
  std::shared_ptr<Status> status;
  std::shared_ptr<Core> core;
  rt::watch::Receiver<DtlsState> state_rx;
  rt::mpsc::Sender<WriteRequest> writes;
  rt::CancellationToken stop;
  rt::AbortOnDrop<void> task;
};

LinkBatch DatagramLink::send_batch(std::span<const ByteView> datagrams) {
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    if (auto r = send(datagrams[i]); !r) return LinkBatch{.handled = i, .error = std::move(r.error())};
  }
  return LinkBatch{.handled = datagrams.size(), .error = std::nullopt};
}

namespace {

using Core = DtlsTransport::Core;

// Asks a write's custody to take its datagrams; a refusal finishes the custody as failed.
Result<void> prepare_custody(CustodyHold& custody, const std::vector<Bytes>& datagrams) {
  if (WriteCustody* c = custody.get(); c && !datagrams.empty()) {
    std::vector<std::size_t> sizes;
    sizes.reserve(datagrams.size());
    for (const Bytes& d : datagrams) sizes.push_back(d.size());
    if (auto p = c->prepare(sizes); !p) {
      custody.finish(WriteOutcome::failed);
      return fail(ErrorCode::custody_refused, "The write custody refused the datagrams: " + p.error());
    }
  }
  return {};
}

// Sends what one write or control step produced, under its custody.
Result<std::size_t> send_datagrams(DatagramLink& link, const std::vector<Bytes>& datagrams, CustodyHold& custody) {
  if (auto p = prepare_custody(custody, datagrams); !p) return std::unexpected(std::move(p.error()));
  std::vector<ByteView> views(datagrams.begin(), datagrams.end());
  if (LinkBatch b = link.send_batch(views); b.error) {
    custody.finish(WriteOutcome::failed);
    return std::unexpected(std::move(*b.error));
  }
  std::size_t total = 0;
  for (const Bytes& d : datagrams) total += d.size();
  custody.finish(WriteOutcome::written);
  return total;
}

// Under the core's lock, as every function below that takes a Core.
void send_control(Core& c) {
  std::vector<Bytes> out = c.session.take_outgoing();
  if (out.empty()) return;
  CustodyHold custody = c.status->control_custody();
  if (auto r = send_datagrams(*c.link, out, custody); !r) {
    TAVRIC_DEBUG("webrtc", "dtls: control write not sent", {"reason", r.error().message});
  }
  c.session.recycle(std::move(out));
}

// Publishes the session's state; once connected, lets readers decrypt.
void observe(Core& c, std::optional<Error> err = std::nullopt) {
  c.status->publish(c.session, std::move(err));
  if (!c.inline_on && c.session.state() == DtlsState::connected) {
    c.inline_on = true;
    c.signals->set_inline_reads();
  }
}

Result<std::size_t> serve_write(Core& c, const std::vector<Bytes>& packets, CustodyHold& custody) {
  if (c.session.state() != DtlsState::connected) {
    return fail(ErrorCode::not_connected, "The DTLS connection is not established.");
  }
  // Records are built for the whole request before custody is asked.
  for (const Bytes& p : packets) {
    if (auto r = c.session.write(p); !r) return std::unexpected(r.error());
  }
  std::vector<Bytes> out = c.session.take_outgoing();
  Result<std::size_t> r = send_datagrams(*c.link, out, custody);
  c.session.recycle(std::move(out));
  if (c.session.state() == DtlsState::failed) {
    observe(c, Error{ErrorCode::backend_failure, "A DTLS record could not be written."});
    c.finish();
  }
  return r;
}

struct BatchItem {
  std::vector<Bytes> packets;
  CustodyHold custody;
};

// serve_write for several writes, their datagrams sent in one batch: each
// write's records are built and its custody asked in turn, every accepted
// datagram then goes to the link at once, and each write is answered and its
// custody finished by what became of its own datagrams.
std::vector<Result<std::size_t>> serve_batch(Core& c, std::vector<BatchItem>& items) {
  std::vector<Result<std::size_t>> results;
  results.reserve(items.size());
  std::vector<Bytes> all;
  std::vector<std::size_t> begins, ends;
  begins.reserve(items.size());
  ends.reserve(items.size());
  for (BatchItem& item : items) {
    begins.push_back(all.size());
    ends.push_back(all.size());
    if (c.session.state() != DtlsState::connected) {
      results.emplace_back(fail(ErrorCode::not_connected, "The DTLS connection is not established."));
      continue;
    }
    Result<void> sealed;
    for (const Bytes& p : item.packets) {
      if (sealed = c.session.write(p); !sealed) break;
    }
    std::vector<Bytes> out = c.session.take_outgoing();
    if (!sealed) {
      results.emplace_back(std::unexpected(sealed.error()));  // the custody fails as the item goes
      c.session.recycle(std::move(out));
      continue;
    }
    if (auto p = prepare_custody(item.custody, out); !p) {
      results.emplace_back(std::unexpected(std::move(p.error())));
      c.session.recycle(std::move(out));
      continue;
    }
    std::size_t total = 0;
    for (Bytes& d : out) {
      total += d.size();
      all.push_back(std::move(d));
    }
    ends.back() = all.size();
    results.emplace_back(total);
  }
  std::vector<ByteView> views(all.begin(), all.end());
  std::size_t at = 0;
  std::size_t item = 0;
  while (at < views.size()) {
    LinkBatch b = c.link->send_batch(std::span<const ByteView>(views).subspan(at));
    at += b.handled;
    if (!b.error) break;
    // The write whose datagram the link refused fails, its later datagrams
    // unsent; the writes after it are tried.
    while (ends[item] <= at) ++item;
    items[item].custody.finish(WriteOutcome::failed);
    results[item] = std::unexpected(std::move(*b.error));
    at = ends[item];
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (results[i]) items[i].custody.finish(WriteOutcome::written);
  }
  c.session.recycle(std::move(all));
  if (c.session.state() == DtlsState::failed) {
    observe(c, Error{ErrorCode::backend_failure, "A DTLS record could not be written."});
    c.finish();
  }
  return results;
}

// One received datagram; false when the connection has ended.
bool handle_incoming(Core& c, Bytes d) {
  bool refuse = false;
  switch (classify_datagram(d)) {
    case DatagramKind::dtls: {
      auto r = c.session.handle_datagram_in_place(std::move(d));
      if (!r && r.error().code == ErrorCode::invalid_input) {
        refuse = true;
        TAVRIC_DEBUG("webrtc", "dtls: datagram refused", {"reason", r.error().message});
      } else if (!r) {
        send_control(c);
        observe(c, r.error());
        return false;
      } else {
        for (Bytes& m : *r) c.signals->push(std::move(m));
      }
      break;
    }
    case DatagramKind::stun:  // well-formed STUN is the ICE agent's; whatever reaches us is refused
      if (auto m = parse_stun(d); !m) TAVRIC_DEBUG("webrtc", "stun: datagram refused", {"reason", m.error().message});
      refuse = true;
      break;
    default: refuse = true; break;
  }
  if (refuse) {
    std::lock_guard lk(c.status->mu);
    ++c.status->refused;
  }
  send_control(c);
  observe(c);
  return c.session.state() != DtlsState::closed;
}

enum class Drain { idle, more, ended };

// Handles what waits in the incoming queue, at most one batch. Polling the
// queue leaves the signals as its waker, so the next datagram is noticed.
Drain drain_incoming(Core& c) {
  if (c.ended) return Drain::ended;
  for (int i = 0; i < kIncomingBatch; ++i) {
    rt::mpsc::Recv<Bytes> r = c.incoming.recv();
    if (!r.poll(c.signals_ref)) return Drain::idle;
    std::optional<Bytes> d = r.await_resume();
    if (!d) {
      c.session.close();
      observe(c, Error{ErrorCode::closed, "The ICE component under the DTLS connection closed."});
      c.finish();
      return Drain::ended;
    }
    if (!handle_incoming(c, std::move(*d))) {
      c.finish();
      return Drain::ended;
    }
  }
  return Drain::more;
}

// ------------------------------------------------------------ the connection task

// Waits until the signals have something for the connection task.
class TaskDue : public rt::Awaitable<TaskDue> {
 public:
  explicit TaskDue(Signals& s) noexcept : s_(s) {}
  bool poll(const rt::Waker& w) override {
    std::lock_guard lk(s_.mu);
    if (s_.task_due) {
      s_.task_due = false;
      return true;
    }
    s_.task.update(w);
    return false;
  }
  void await_resume() noexcept {}

 private:
  Signals& s_;
};

// Ends the connection however the task ends (returned or aborted), so a
// reader never waits for messages that cannot come.
struct EndOnExit {
  Core& c;
  ~EndOnExit() {
    std::lock_guard lk(c.mu);
    c.finish();
  }
};

// The task's own steps, each under the core's lock; false when the
// connection has ended.
bool start_session(Core& c) {
  std::lock_guard lk(c.mu);
  if (auto r = c.session.start(); !r) {
    observe(c, r.error());
    c.finish();
    return false;
  }
  observe(c);
  send_control(c);
  return true;
}

void close_session(Core& c, std::optional<Error> err = std::nullopt) {
  std::lock_guard lk(c.mu);
  if (c.ended) return;
  c.session.close();
  if (!err) send_control(c);  // close_notify, when the session was connected
  observe(c, std::move(err));
  c.finish();
}

bool on_datagrams(Core& c) {
  Drain d = Drain::idle;
  {
    std::lock_guard lk(c.mu);
    d = drain_incoming(c);
  }
  if (d == Drain::more) c.signals->poke_task();  // the rest in a later turn
  return d != Drain::ended;
}

bool on_write(Core& c, WriteRequest& req) {
  std::lock_guard lk(c.mu);
  Result<std::size_t> r = serve_write(c, req.packets, req.custody);
  c.queued.fetch_sub(1, std::memory_order_acq_rel);
  (void)req.reply.send(std::move(r));
  return !c.ended;
}

bool on_retransmit(Core& c) {
  std::lock_guard lk(c.mu);
  if (c.ended) return false;
  auto r = c.session.on_retransmit_timer();
  send_control(c);
  if (!r) {
    observe(c, r.error());
    c.finish();
    return false;
  }
  return true;
}

struct Phase {
  bool ended = false;
  bool handshaking = false;
  std::optional<std::chrono::microseconds> retransmit;
};

Phase phase(Core& c) {
  std::lock_guard lk(c.mu);
  const DtlsState st = c.session.state();
  return Phase{.ended = c.ended,
               .handshaking = st == DtlsState::new_ || st == DtlsState::handshaking,
               .retransmit = c.session.retransmit_timeout()};
}

rt::Task<void> run_connection(std::shared_ptr<Core> core, rt::mpsc::Receiver<WriteRequest> writes,
                              rt::CancellationToken stop, rt::Duration handshake_timeout) {
  Core& c = *core;
  EndOnExit end_on_exit{c};
  if (!start_session(c)) co_return;
  rt::Sleep deadline = rt::sleep(handshake_timeout);
  rt::Cancelled stopped = stop.cancelled();  // kept across turns: registered once
  // Once every writer has gone the write queue answers at once for ever:
  // it leaves the wait instead of turning it into a spin.
  bool writers = true;

  // The handshake: datagrams, retransmissions, the deadline.
  for (;;) {
    const Phase ph = phase(c);
    if (ph.ended) co_return;
    if (!ph.handshaking) break;
    const rt::Duration retransmit_in = ph.retransmit ? rt::Duration(*ph.retransmit) : rt::Duration::zero();
    auto ev = co_await rt::select_biased(stopped, deadline, TaskDue(*c.signals), rt::when(writers, writes.recv()),
                                         rt::when(ph.retransmit.has_value(), rt::sleep(retransmit_in)));
    switch (ev.index()) {
      case 0: close_session(c); co_return;
      case 1: {
        close_session(
            c, Error{ErrorCode::handshake_timeout,
                     fmt::format("The DTLS handshake did not complete within {} ms.",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(handshake_timeout).count())});
        co_return;
      }
      case 2:
        if (!on_datagrams(c)) co_return;
        break;
      case 3: {
        std::optional<WriteRequest>& req = std::get<3>(ev);
        if (!req) writers = false;
        if (req && !on_write(c, *req)) co_return;
        break;
      }
      case 4:
        if (!on_retransmit(c)) co_return;
        break;
    }
  }

  // Connected: datagrams nobody else reads, queued writes, the owner's close.
  for (;;) {
    auto ev = co_await rt::select_biased(stopped, TaskDue(*c.signals), rt::when(writers, writes.recv()));
    switch (ev.index()) {
      case 0: close_session(c); co_return;
      case 1:
        if (!on_datagrams(c)) co_return;
        break;
      case 2: {
        std::optional<WriteRequest>& req = std::get<2>(ev);
        if (!req) writers = false;
        if (req && !on_write(c, *req)) co_return;
        break;
      }
    }
  }
}

// The direct path: the caller's own task writes when the connection is up,
// nobody else holds the session and no queued write is ahead of it. Nothing
// when the queue must take it (a busy session never blocks the caller's
// thread).
std::optional<Result<std::size_t>> write_now(Core& c, const std::vector<Bytes>& packets, CustodyHold& custody) {
  std::unique_lock lk(c.mu, std::try_to_lock);
  if (!lk || c.ended || c.queued.load(std::memory_order_acquire) != 0 || c.session.state() != DtlsState::connected) {
    return std::nullopt;
  }
  return serve_write(c, packets, custody);
}

}  // namespace

DtlsTransport::DtlsTransport(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

DtlsTransport::~DtlsTransport() = default;

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::start(DtlsTransportConfig config,
                                                            std::shared_ptr<DatagramLink> link,
                                                            rt::mpsc::Receiver<Bytes> incoming) {
  if (!link) return fail(ErrorCode::invalid_input, "A DTLS transport needs a datagram link.");
  if (config.write_queue_capacity == 0 || config.receive_queue_capacity == 0) {
    return fail(ErrorCode::invalid_input, "The DTLS queues need a capacity of at least one.");
  }
  auto session = DtlsSession::create(std::move(config.dtls));
  if (!session) return std::unexpected(session.error());

  auto [state_tx, state_rx] = rt::watch::channel<DtlsState>(DtlsState::new_);
  auto [writes_tx, writes_rx] = rt::mpsc::channel<WriteRequest>(config.write_queue_capacity);
  auto status = std::make_shared<Status>(std::move(state_tx));
  status->observer = std::move(config.control_observer);
  auto core = std::make_shared<Core>(std::move(*session), std::move(link), std::move(incoming),
                                     config.receive_queue_capacity, status);
  auto parts = std::make_unique<Parts>(Parts{
      .status = status,
      .core = core,
      .state_rx = std::move(state_rx),
      .writes = std::move(writes_tx),
      .stop = rt::CancellationToken(),
      .task = {},
  });
  parts->task = rt::AbortOnDrop<void>(
      rt::spawn(run_connection(std::move(core), std::move(writes_rx), parts->stop, config.handshake_timeout)));
  return std::unique_ptr<DtlsTransport>(new DtlsTransport(std::move(parts)));
}

rt::Task<Result<void>> DtlsTransport::connected() {
  rt::watch::Receiver<DtlsState> rx = parts_->state_rx;
  std::shared_ptr<Status> status = parts_->status;
  for (;;) {
    DtlsState s = *rx.borrow_and_update();
    if (s != DtlsState::new_ && s != DtlsState::handshaking) break;
    if (!(co_await rx.changed())) break;
  }
  std::lock_guard lk(status->mu);
  if (status->completed) co_return Result<void>{};
  co_return std::unexpected(status->error.value_or(Error{ErrorCode::closed, "The DTLS connection closed."}));
}

namespace {

// A write held to its custody: the caller's task sends it when it may, the
// connection task otherwise.
rt::Task<Result<std::size_t>> write_held(DtlsTransport::Parts& parts, std::vector<Bytes> packets, CustodyHold hold) {
  if (std::optional<Result<std::size_t>> now = write_now(*parts.core, packets, hold)) co_return std::move(*now);

  auto [reply_tx, reply_rx] = rt::oneshot::channel<Result<std::size_t>>();
  WriteRequest req{std::move(packets), std::move(hold), std::move(reply_tx)};
  auto permit = co_await parts.writes.reserve();
  if (!permit) co_return fail(ErrorCode::closed, "The DTLS connection is closed.");  // req's custody fails on drop
  parts.core->queued.fetch_add(1, std::memory_order_acq_rel);
  permit->send(std::move(req));
  auto r = co_await reply_rx;
  if (!r) co_return fail(ErrorCode::closed, "The DTLS connection closed before the write was sent.");
  co_return std::move(*r);
}

// The direct path for a batch (see write_now); nothing when the queue must
// take its writes.
std::optional<std::vector<Result<std::size_t>>> write_batch_now(Core& c, std::vector<BatchItem>& items) {
  std::unique_lock lk(c.mu, std::try_to_lock);
  if (!lk || c.ended || c.queued.load(std::memory_order_acquire) != 0 || c.session.state() != DtlsState::connected) {
    return std::nullopt;
  }
  return serve_batch(c, items);
}

}  // namespace

rt::Task<Result<std::size_t>> DtlsTransport::write_packets_with_custody(std::vector<Bytes> packets,
                                                                        std::shared_ptr<WriteCustody> custody) {
  if (!custody && !packets.empty()) custody = parts_->status->control_observer_custody();
  return write_held(*parts_, std::move(packets), CustodyHold(std::move(custody)));
}

rt::Task<std::vector<Result<std::size_t>>> DtlsTransport::write_batch(std::vector<CustodyWrite> writes) {
  std::vector<BatchItem> items;
  items.reserve(writes.size());
  for (CustodyWrite& w : writes) {
    if (!w.custody && !w.packets.empty()) w.custody = parts_->status->control_observer_custody();
    items.push_back(BatchItem{std::move(w.packets), CustodyHold(std::move(w.custody))});
  }
  if (auto now = write_batch_now(*parts_->core, items)) co_return std::move(*now);
  // Behind queued writes or a busy session: one by one, in order.
  std::vector<Result<std::size_t>> results;
  results.reserve(items.size());
  for (BatchItem& item : items) {
    results.push_back(co_await write_held(*parts_, std::move(item.packets), std::move(item.custody)));
  }
  co_return results;
}

DtlsTransport::Recv DtlsTransport::recv() { return Recv(parts_->core); }

std::optional<Bytes> DtlsTransport::try_recv() {
  Signals& s = *parts_->core->signals;
  std::lock_guard lk(s.mu);
  if (s.messages.empty()) return std::nullopt;
  Bytes m = std::move(s.messages.front());
  s.messages.pop_front();
  return m;
}

// ------------------------------------------------------------ the reader

DtlsTransport::Recv::Recv(Recv&& o) noexcept : core_(std::move(o.core_)), out_(std::move(o.out_)) {
  if (o.waiting_) rt::panic("a pending DTLS receive was moved");
}

DtlsTransport::Recv::~Recv() {
  if (!waiting_) return;
  Signals& s = *core_->signals;
  bool due = false;
  {
    std::lock_guard lk(s.mu);
    s.reader.reset();
    due = std::exchange(s.reader_due, false);
  }
  // A datagram woke this reader, which goes without reading it (a lost
  // select): the connection task takes it.
  if (due) s.poke_task();
}

bool DtlsTransport::Recv::take() {
  Signals& s = *core_->signals;
  if (!s.messages.empty()) {
    out_.emplace(std::move(s.messages.front()));
    s.messages.pop_front();
  } else if (!s.ended) {
    return false;
  }
  waiting_ = false;
  s.reader.reset();
  return true;
}

bool DtlsTransport::Recv::poll(const rt::Waker& w) {
  Core& c = *core_;
  Signals& s = *c.signals;
  for (;;) {
    bool done = false;
    bool hand_on = false;
    bool drain = false;
    {
      std::lock_guard lk(s.mu);
      waiting_ = true;
      if (take()) {
        done = true;
        // Woken for a datagram it did not read: the connection task takes it.
        hand_on = std::exchange(s.reader_due, false);
      } else if (!s.inline_reads) {
        s.reader.update(w);  // the connection task reads for us
      } else {
        s.reader.reset();
        s.reader_active = true;
        s.reader_due = false;
        drain = true;
      }
    }
    if (hand_on) s.poke_task();
    if (done) return true;
    if (!drain) return false;
    Drain d = Drain::idle;
    {
      std::lock_guard lk(c.mu);
      d = drain_incoming(c);
    }
    std::lock_guard lk(s.mu);
    s.reader_active = false;
    // Messages (taken at the top), a batch left over, or a datagram that
    // came while this reader drained: look again before waiting.
    if (!s.messages.empty() || s.ended || d == Drain::more || s.reader_due) continue;
    s.reader.update(w);
    return false;
  }
}

void DtlsTransport::set_control_observer(ControlObserver observer) {
  std::lock_guard lk(parts_->status->mu);
  parts_->status->observer = std::move(observer);
}

void DtlsTransport::close() {
  // Here, not in the task: the owner may take the link away as soon as this
  // returns. The link's send does not wait, so a close ends even when the
  // alert cannot be written.
  close_session(*parts_->core);
  parts_->stop.cancel();
}

DtlsState DtlsTransport::state() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->state;
}
std::optional<Error> DtlsTransport::error() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->error;
}
std::optional<CipherSuite> DtlsTransport::cipher_suite() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->suite;
}
std::optional<Bytes> DtlsTransport::peer_certificate_der() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->peer_certificate;
}
std::optional<SrtpProfile> DtlsTransport::srtp_profile() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->profile;
}
std::optional<SrtpKeyingMaterial> DtlsTransport::srtp_keying_material() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->keys;
}
std::uint64_t DtlsTransport::refused_datagrams() const {
  std::lock_guard lk(parts_->status->mu);
  return parts_->status->refused;
}

}  // namespace platform::webrtc
