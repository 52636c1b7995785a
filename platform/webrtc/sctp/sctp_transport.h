// An SCTP association over a DTLS transport, on the runtime: one task reads
// the transport, runs the association's timers on the runtime's clock
// (virtual in tests) and writes what it has to send, each packet one DTLS
// record in one datagram. Callers queue messages and close from their own
// tasks; the association sits under one lock the task never holds across a
// wait.
//
//   auto sctp = SctpTransport::start({.active = true}, *dtls);   // after or before dtls connects
//   if (auto r = co_await (*sctp)->established(); !r) { ... r.error().message ... }
//   (*sctp)->send(stream, ppid, bytes, /*unordered=*/false);
//   while (auto m = co_await (*sctp)->recv()) deliver(*m);    // nothing once ended
//   (*sctp)->shutdown();  co_await (*sctp)->ended();
//
// The DTLS transport must outlive it; dropping it ends its task at once (no
// SHUTDOWN: call shutdown() or abort() first to tell the peer).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/sctp/association.h"
#include "platform/webrtc/sctp/custody.h"

namespace platform::webrtc::sctp {

struct SctpTransportConfig {
  AssociationConfig association{};
  // Sends INIT once DTLS is up; both sides may. The other waits for INIT.
  bool active = true;
  // Fresh tags and initial TSNs from the system's random source; tests fix
  // them in `association.handshake` instead.
  bool random_tags = true;
};

// Values of the association read at one instant.
struct SctpStats {
  AssociationState state = AssociationState::closed;
  std::size_t queued_bytes = 0;
  std::size_t flight_bytes = 0;
  std::size_t cwnd = 0;
  std::size_t ssthresh = 0;
  std::uint64_t t3_expiries = 0;
  std::uint64_t fast_retransmits = 0;
  std::uint64_t abandoned_chunks = 0;
  std::uint64_t retired_backlog_bytes = 0;           // queued messages dropped by abandon_stream_backlog
  std::size_t pending_capacity = kMaxAtomicMessage;  // the byte semaphore's permits
  std::size_t available_permits = 0;
  std::optional<double> srtt_ms;
  std::uint64_t rto_ms = 0;      // the retransmission timeout now (doubled by each T3 expiry)
  std::size_t receive_held = 0;  // bytes received and not yet handed over: what the offered window leaves out
  std::uint32_t receive_cumulative_tsn = 0;
  std::size_t receive_tsns_past_hole = 0;   // received past the cumulative TSN
  std::size_t receive_fragments = 0;        // fragments not yet a whole message
  std::size_t receive_ordered_waiting = 0;  // whole ordered messages behind an earlier one
  std::uint64_t data_chunks_received = 0;
  std::uint64_t forward_tsns_received = 0;
  std::uint64_t heartbeats_sent = 0;
  std::uint64_t heartbeats_answered = 0;
  std::uint64_t restarts = 0;
  std::uint64_t discarded = 0;      // packets and chunks ignored
  std::string last_discard;         // why the data path last ignored a chunk
  std::uint64_t undecodable = 0;    // datagrams that were no SCTP packet
  std::uint64_t failed_writes = 0;  // DTLS refused a write
};

class SctpTransport {
 public:
  // Spawns the association's task on the current runtime; it waits for the
  // DTLS handshake first.
  static Result<std::unique_ptr<SctpTransport>> start(SctpTransportConfig config, DtlsTransport& dtls);
  // The same, the association's task holding the DTLS transport while it runs.
  static Result<std::unique_ptr<SctpTransport>> start(SctpTransportConfig config, std::shared_ptr<DtlsTransport> dtls);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Completes once the association is up (ok) or can no longer come up.
  runtime::Task<Result<void>> established();
  // Completes once the association has closed or failed and what that left
  // to send (ABORT, SHUTDOWN COMPLETE) went to DTLS.
  runtime::Task<void> ended();

  // Admits one message of 1 to 131,072 bytes whole into the pending queue:
  // waits, behind earlier admissions, until the queue's 131,072 permits
  // (one a byte) have room for all of it. The permits come back as its
  // chunks leave the queue. The transport must outlive the wait.
  // With `prepare`, once the permits are held and the association can take
  // the message, it is asked for the message's custody (its geometry:
  // message_geometry), which chunk i then carries as fragment i, every chunk
  // stamped with one admission instant. A preparer's error refuses the
  // message; a message the closing association retired is abandoned.
  runtime::Task<Result<void>> send_admitted(std::uint16_t stream_id, std::uint32_t ppid, Bytes message,
                                            bool unordered = false, ReliabilityLimit limit = {},
                                            CustodyPreparer prepare = {});
  // Drops the stream's queued messages that have not started; answers the
  // bytes retired.
  std::size_t abandon_stream_backlog(std::uint16_t stream_id);

  // Queues one message (1 to 131,072 bytes) while established, without
  // waiting and without permits.
  Result<void> send(std::uint16_t stream_id, std::uint32_t ppid, ByteView message, bool unordered = false,
                    ReliabilityLimit limit = {});
  // The next whole message; nothing once the association has ended and every
  // message has been taken. One receiver at a time.
  runtime::mpsc::Recv<Message> recv();
  // The next message dropped for passing the association's max_message_size
  // (see DataPath::take_refused), queued with the messages delivered in the
  // same turn; nothing once the association has ended and every one has
  // been taken. One receiver at a time.
  runtime::mpsc::Recv<RefusedMessage> recv_refused();

  void shutdown();
  void abort(const std::string& reason);
  // Resets outgoing streams (see Association::reset_streams), and the
  // streams the peer reset towards us since the last call.
  Result<void> reset_streams(const std::vector<std::uint16_t>& streams);
  std::vector<std::uint16_t> take_reset_streams();
  // Our streams whose reset the peer has performed since the last call.
  std::vector<std::uint16_t> take_completed_resets();
  // Fires (one stored permit) once either list above has something, after
  // the messages delivered before it were queued for recv(): a reader
  // polling recv() first sees a stream's last messages before its reset.
  runtime::Notified reset_news();
  // The state reset_news() waits on, for a reader to hold while it waits: a
  // runtime ending drops tasks in any order, so the waiter may go after the
  // transport.
  std::shared_ptr<const void> waited_state() const { return shared_; }

  // Seen for every packet before it is written (see PacketCustodyHook).
  void set_packet_hook(PacketCustodyHook hook);
  // Messages of watched streams given up under their limits, each with its
  // first `head_bytes` bytes (see AbandonedMessage); the hook runs under the
  // association's lock and must not block nor call into the transport.
  void set_abandon_hook(AbandonHook hook, std::size_t head_bytes);
  // Watches a stream, or stops; once established, within the streams agreed.
  Result<void> observe_abandoned(std::uint16_t stream_id, bool on);
  // The limit of a stream's messages that bring none; once established.
  Result<void> set_stream_limit(std::uint16_t stream_id, ReliabilityLimit limit);
  // What a message of `bytes` costs in DATA chunks (see message_geometry).
  static Result<std::vector<FragmentGeometry>> message_geometry(std::size_t bytes);

  // These never wait: none while the association's lock is busy (or, for
  // the first two, while it is not established).
  std::optional<SctpStats> outbound_queue_snapshot() const;
  // Milliseconds the stream's oldest admitted chunk in flight has waited.
  std::optional<std::uint64_t> inflight_queue_age(std::uint16_t stream_id) const;
  // The stream's messages queued without a TSN yet (see DataPath::pending_queue).
  std::optional<PendingQueue> pending_queue(std::uint16_t stream_id) const;
  // Chunks of the stream given up under their limits.
  std::optional<std::uint64_t> abandoned_chunks(std::uint16_t stream_id) const;

  AssociationState state() const;
  std::string failure() const;
  SctpStats stats() const;

  struct Shared;

 private:
  static Result<std::unique_ptr<SctpTransport>> start_on(SctpTransportConfig config, DtlsTransport& dtls,
                                                         std::shared_ptr<DtlsTransport> keep);
  explicit SctpTransport(std::shared_ptr<Shared> shared);
  SctpStats stats_locked() const;
  std::shared_ptr<Shared> shared_;
  runtime::mpsc::Receiver<Message> messages_;
  runtime::mpsc::Receiver<RefusedMessage> refused_;
  runtime::AbortOnDrop<void> task_;
};

}  // namespace platform::webrtc::sctp
