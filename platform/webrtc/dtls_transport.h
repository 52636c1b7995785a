// A DTLS connection on the runtime: one task owns the handshake (with its
// retransmissions and deadline) and is the writer of last resort, fed
// through a bounded queue; once connected, callers do most of the work on
// their own tasks, one at a time under the connection's lock.
//
//   auto [in_tx, in_rx] = mpsc::channel<Bytes>(256);   // the ICE component feeds in_tx
//   auto dtls = DtlsTransport::start(config, link, std::move(in_rx));
//   if (auto r = co_await (*dtls)->connected(); !r) { ... r.error().message ... }
//   auto n = co_await (*dtls)->write_packets_with_custody(std::move(packets), custody);
//
// Writes with custody: every record and datagram of a request is built
// first, then `WriteCustody::prepare` is asked with the datagram sizes
// *before* sending; a refusal sends nothing and the request fails. A short or
// failed send finishes the custody `failed`, a complete one `written`. Every
// write without custody of its own (control writes: handshake flights,
// alerts, close_notify, and packets given without custody) takes one from
// the control observer, when one is set.
//
// Where the work runs: a write on a connected transport whose queue is empty
// and whose session is free is encrypted and sent by the writing task itself;
// otherwise it waits in the bounded queue for the connection task. A
// task waiting in `recv()` on a connected transport decrypts the datagrams
// that arrive itself; the connection task reads them when nobody waits. So a
// message costs no hop through another task on the common paths.
//
// Bad input never ends the connection: a datagram with malformed STUN or
// malformed DTLS records is dropped and counted. A peer that never finishes
// the handshake meets the deadline, in runtime time (virtual in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/awaitable.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/dtls_session.h"

namespace platform::webrtc {

// What DTLS writes through: one ICE component (or a test's loopback).
// What one DatagramLink::send_batch did: every datagram from the first up
// to `handled` went as send() would have sent it (a drop send() reports as
// sent counts as sent); `error`, when set, is why datagrams[handled] was not
// sent, and those after it were not tried.
struct LinkBatch {
  std::size_t handled = 0;
  std::optional<Error> error;
};

class DatagramLink {
 public:
  virtual ~DatagramLink() = default;
  // Sends one datagram without waiting; an error means it was not sent.
  virtual Result<void> send(ByteView datagram) = 0;
  // Sends datagrams in order without waiting, as send() one by one would,
  // in as few system calls as the link can (one send() each unless the link
  // does better).
  virtual LinkBatch send_batch(std::span<const ByteView> datagrams);
};

enum class WriteOutcome { written, failed };

// The write-custody hook of the writer. Called on the task doing the write
// (the connection task, or the caller's own on the direct path), one write at
// a time under the connection's lock; must not block nor call back into the
// transport's writes.
class WriteCustody {
 public:
  virtual ~WriteCustody() = default;
  // The sizes of the datagrams about to be sent, before any is; an error
  // text refuses the write.
  virtual std::expected<void, std::string> prepare(std::span<const std::size_t> datagram_sizes) = 0;
  // Called exactly once per write that was handed a custody, including
  // writes refused or dropped before the writer got to them.
  virtual void finish(WriteOutcome outcome) = 0;
};

using ControlObserver = std::function<std::shared_ptr<WriteCustody>()>;

struct DtlsTransportConfig {
  DtlsConfig dtls{};
  runtime::Duration handshake_timeout = std::chrono::seconds(30);
  std::size_t write_queue_capacity = 64;
  std::size_t receive_queue_capacity = 256;  // decrypted messages; more are dropped, as on the wire
  // In place before the connection task starts, so the first handshake
  // flight has it too; set_control_observer replaces it.
  ControlObserver control_observer{};
};

class DtlsTransport {
 public:
  // Spawns the connection task on the current runtime and starts the
  // handshake. `incoming` carries the component's datagrams.
  static Result<std::unique_ptr<DtlsTransport>> start(DtlsTransportConfig config, std::shared_ptr<DatagramLink> link,
                                                      runtime::mpsc::Receiver<Bytes> incoming);
  ~DtlsTransport();  // aborts the connection task
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Completes once the handshake has: ok when it completed, else the reason.
  // A completed handshake stays ok after the connection closes (a peer may
  // close right after its last handshake message): the close is seen by the
  // next recv(), by state() and by writes.
  runtime::Task<Result<void>> connected();

  // Encrypts each packet as one record in one datagram and sends them;
  // answers the bytes sent on the wire.
  runtime::Task<Result<std::size_t>> write_packets_with_custody(std::vector<Bytes> packets,
                                                                std::shared_ptr<WriteCustody> custody = nullptr);
  // Several writes, each as write_packets_with_custody would make it (its
  // records, its custody asked and finished, its own result, in order), with
  // the datagrams of all of them handed to the link at once: one answer per
  // write. A refused or failed write does not stop the ones after it.
  struct CustodyWrite {
    std::vector<Bytes> packets;
    std::shared_ptr<WriteCustody> custody;
  };
  runtime::Task<std::vector<Result<std::size_t>>> write_batch(std::vector<CustodyWrite> writes);
  class Recv;
  // The next decrypted message; nothing once the connection has ended. One
  // receive at a time (an awaitable of the runtime, no task of its own). It
  // keeps the connection's state alive, so a task cancelled after the
  // transport went may still drop it.
  Recv recv();
  // A message already decrypted, without waiting.
  std::optional<Bytes> try_recv();

  void set_control_observer(ControlObserver observer);
  // Sends close_notify before it returns (once connected) and ends the
  // connection task.
  void close();

  // These read a snapshot under a lock; they answer once the handshake has
  // completed.
  DtlsState state() const;
  std::optional<Error> error() const;
  std::optional<CipherSuite> cipher_suite() const;
  std::optional<Bytes> peer_certificate_der() const;
  std::optional<SrtpProfile> srtp_profile() const;
  std::optional<SrtpKeyingMaterial> srtp_keying_material() const;
  // Datagrams dropped as malformed (bad STUN, bad DTLS records) or unknown.
  std::uint64_t refused_datagrams() const;

  struct Status;  // shared with the connection task
  struct Core;    // the session and what takes turns with it
  struct Parts;

 private:
  explicit DtlsTransport(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

class DtlsTransport::Recv : public runtime::Awaitable<Recv> {
 public:
  explicit Recv(std::shared_ptr<Core> core) noexcept : core_(std::move(core)) {}
  Recv(Recv&& o) noexcept;
  Recv(const Recv&) = delete;
  Recv& operator=(const Recv&) = delete;
  Recv& operator=(Recv&&) = delete;
  ~Recv() override;
  bool poll(const runtime::Waker& w) override;
  std::optional<Bytes> await_resume() { return std::move(out_); }

 private:
  bool take();  // under the signals' lock
  // Shared: a receive pending in a task whose cancellation is still to run
  // when the transport goes must find the connection's state alive.
  std::shared_ptr<Core> core_;
  std::optional<Bytes> out_;
  bool waiting_ = false;  // registered as the connection's reader
};

}  // namespace platform::webrtc
