/*
 * Implements the handles through which an application uses a connection and its streams. Calls
 * lock the shared state, read or change it, and wake the driver when they leave it work to do.
 * Those that wait run a loop: arm a notification, test the condition under the lock, release the
 * lock, then suspend. A failed lock is in most calls reported as a lost connection.
 */
#include "platform/quic/server.h"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <limits>
#include <string>

#include "platform/quic/h3_frame.h"
#include "platform/quic/internal/callbacks.h"
#include "platform/quic/internal/connection.h"
#include "platform/quic/internal/lock.h"
#include "platform/quic/internal/state.h"
#include "platform/quic/internal/stream_ops.h"

namespace platform::quic {

using internal::connection_gone;
using internal::Kind;
using internal::lock_conn;
using internal::lock_stream;
using runtime::Task;

// Connection -----------------------------------------------------------------------

std::uint64_t Connection::stable_id() const { return c_ ? c_->stable_id : 0; }

// Only records the request and wakes the driver. If several calls come before the driver acts, the
// first code and reason are kept.
void Connection::close(std::uint64_t code, std::string_view reason) const {
  auto l = lock_conn(c_);
  if (!l) return;
  if (c_->dead || c_->closing) return;
  if (!c_->close_request) c_->close_request.emplace(code, std::string(reason));
  internal::wake_driver(*l);
}

Task<void> Connection::closed() const {
  // The coroutine works on its own copy, because the handle it was called on may be gone after a
  // suspension.
  auto c = c_;
  for (;;) {
    auto n = c->closed_notify.notified();
    // Armed before the state is tested: a notification arriving between the test and the co_await
    // would otherwise be missed and the wait could hang.
    n.enable();
    {
      auto l = lock_conn(c);
      if (!l || c->dead) co_return;
    }
    co_await n;
  }
}

std::optional<CloseReason> Connection::close_reason() const {
  auto l = lock_conn(c_);
  // Without the lock, the recorded reason is still returned from the state the handle holds.
  if (!l) return c_ ? c_->close_reason : std::nullopt;
  return c_->close_reason;
}

ConnectionStats Connection::stats() const {
  auto l = lock_conn(c_);
  if (!l) return c_ ? c_->stats : ConnectionStats{};
  ConnectionStats st = c_->stats;
  if (c_->conn && !c_->dead) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(c_->conn, &cs);
    st.rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
    // ngtcp2 keeps UINT64_MAX here until it has a first RTT sample, which as a signed duration
    // would come out negative. Report 0 instead.
    st.min_rtt = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
    st.cwnd = cs.cwnd;
    st.mtu = cs.max_tx_udp_payload_size;
    // Stream losses are computed afresh and added to the local copy, so repeated calls do not
    // accumulate them in the stored count.
    st.lost_packets += internal::stream_losses(*c_);
  }
  return st;
}

std::string Connection::remote_address() const {
  auto l = lock_conn(c_);
  return c_ ? internal::address_text(c_->remote) : std::string();
}

// SendStream -------------------------------------------------------------------------

Task<std::expected<void, Error>> SendStream::write(std::span<const std::uint8_t> data) const {
  // As in the other waiting calls, the copy outlives the handle. The data span, however, is only
  // read before the first suspension; retries use the copy in `out`.
  auto s = s_;
  if (!s) co_return std::unexpected(connection_gone());
  const bool framed = s->framed_writes.load(std::memory_order_relaxed);
  std::string out;
  {
    auto conn = s->conn.lock();
    if (!conn) co_return std::unexpected(connection_gone());
    out = internal::take_spare_buffer(*conn);
  }
  // Copied outside Core::mu, which a write takes once, to queue: a large
  // write must not stall the driver.
  out.reserve(data.size() + (framed ? 16 : 0));
  if (framed) {
    // On a response stream each write is one DATA frame.
    h3::append_varint(out, h3::frame_type::data);
    h3::append_varint(out, data.size());
  }
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  for (;;) {
    // Held through the co_await below, so the notification's owner stays alive while this write
    // waits on it.
    auto conn = s->conn.lock();
    if (!conn) co_return std::unexpected(connection_gone());
    auto n = conn->credit_notify.notified();
    n.enable();
    auto l = lock_stream(s);
    if (!l) co_return std::unexpected(connection_gone());
    if (s->send_ended || s->session_closed || s->fin_requested || l->conn->dead)
      co_return std::unexpected(Error{"The stream can no longer be written to."});
    auto& conn_state = *l->conn;
    // An idle connection accepts a write of any size; otherwise one larger than the window would
    // wait forever. Apart from that, with a window of 100 and 60 unacknowledged, 40 bytes pass and
    // 41 wait.
    if (conn_state.unacked == 0 || conn_state.unacked + data.size() <= conn_state.send_window) {
      internal::queue_send(conn_state, *s, std::move(out));
      internal::wake_driver(*l);
      co_return std::expected<void, Error>{};
    }
    // Keeps the smallest size waiting, which tells the acknowledgement callback how much room is
    // worth a wake-up.
    conn_state.credit_wanted = std::min<std::uint64_t>(conn_state.credit_wanted, data.size());
    // The lock must not be held across the suspension, since the progress this write waits for
    // needs it.
    l->lk.unlock();
    co_await n;
  }
}

// Waits until everything written has been sent, not until it is acknowledged. Writes queued
// meanwhile raise `written` and so extend the wait.
Task<std::expected<void, Error>> SendStream::flush() const {
  auto s = s_;
  for (;;) {
    auto n = s->notify.notified();
    n.enable();
    {
      auto l = lock_stream(s);
      if (!l) co_return std::unexpected(connection_gone());
      if (s->send_ended && !s->send_ok_end) co_return std::unexpected(Error{"The stream was reset or stopped."});
      if (s->sent >= s->written) co_return std::expected<void, Error>{};
    }
    co_await n;
  }
}

std::expected<void, Error> SendStream::finish() const {
  auto l = lock_stream(s_);
  if (!l) return std::unexpected(connection_gone());
  if (s_->send_ended || s_->session_closed) return std::unexpected(Error{"The stream was reset or stopped."});
  internal::queue_fin(*s_);
  internal::wake_driver(*l);
  return {};
}

void SendStream::reset(std::uint64_t code) const {
  auto l = lock_stream(s_);
  if (!l) return;
  // WebTransport application codes are 32 bits wide and are mapped into the HTTP/3 error range;
  // other streams send the code as given.
  const std::uint64_t wire = s_->kind == Kind::wt ? webtransport_code_to_http3(static_cast<std::uint32_t>(code)) : code;
  internal::reset_stream(*l->conn, *s_, wire);
  internal::wake_driver(*l);
}

std::expected<void, Error> SendStream::set_priority(std::int32_t priority) const {
  auto l = lock_stream(s_);
  if (!l) return std::unexpected(connection_gone());
  if (s_->closed) return std::unexpected(Error{"The stream is closed."});
  s_->priority = priority;
  return {};
}

std::optional<std::int32_t> SendStream::priority() const {
  auto l = lock_stream(s_);
  if (!l || s_->closed) return std::nullopt;
  return s_->priority;
}

// Succeeds only once the end of the stream is acknowledged or, with the FIN sent, all written
// bytes are. A stream never finished keeps waiting even when all its bytes are acknowledged.
Task<Acknowledgement> SendStream::wait_acknowledged() const {
  auto s = s_;
  for (;;) {
    auto n = s->notify.notified();
    n.enable();
    {
      auto l = lock_stream(s);
      if (!l) co_return s->send_ok_end ? Acknowledgement::acknowledged : Acknowledgement::not_acknowledged;
      if (s->send_ok_end || (s->fin_sent && s->acked >= s->written && !s->send_ended))
        co_return Acknowledgement::acknowledged;
      if (s->send_ended || l->conn->dead) co_return Acknowledgement::not_acknowledged;
    }
    co_await n;
  }
}

std::int64_t SendStream::id() const { return s_ ? s_->id : -1; }

// RecvStream -------------------------------------------------------------------------

Task<std::expected<std::optional<std::string>, Error>> RecvStream::read() const {
  auto s = s_;
  for (;;) {
    auto n = s->notify.notified();
    n.enable();
    {
      auto l = lock_stream(s);
      if (!l) co_return std::unexpected(connection_gone());
      // Queued data is tested before reset, FIN and session end, so bytes that already arrived are
      // delivered before the reader learns how the stream ended.
      if (!s->rq.empty()) {
        std::string out = std::move(s->rq.front());
        s->rq.pop_front();
        // Part of the flow-control credit may have been returned before the data was read. With 30
        // credited ahead and a chunk of 100, only 70 are credited now and the counter drops to 0.
        const std::uint64_t ahead = std::min<std::uint64_t>(s->credited_ahead, out.size());
        s->credited_ahead -= ahead;
        internal::credit_back(*l->conn, *s, out.size() - ahead);
        internal::wake_driver(*l);
        co_return std::optional<std::string>(std::move(out));
      }
      if (s->rreset) {
        // A code outside the WebTransport range cannot be mapped back and is shown as received.
        auto wt = http3_code_to_webtransport(*s->rreset);
        co_return std::unexpected(
            Error{"The peer reset the stream (code " + std::to_string(wt ? *wt : *s->rreset) + ")."});
      }
      // An empty optional marks the clean end of the stream, distinct from an error and from an
      // empty string.
      if (s->rfin) co_return std::optional<std::string>{};
      if (s->session_gone) co_return std::unexpected(Error{"The WebTransport session was ended by the peer."});
      if (s->session_closed) co_return std::unexpected(Error{"The WebTransport session has ended."});
      if (l->conn->dead) co_return std::unexpected(connection_gone());
    }
    co_await n;
  }
}

void RecvStream::stop(std::uint64_t code) const {
  auto l = lock_stream(s_);
  if (!l) return;
  const std::uint64_t wire = s_->kind == Kind::wt ? webtransport_code_to_http3(static_cast<std::uint32_t>(code)) : code;
  internal::stop_reading(*l->conn, *s_, wire);
  // The unread chunks and the credit counted against them are dropped together; a leftover count
  // would withhold credit for later reads.
  s_->rq.clear();
  s_->credited_ahead = 0;
  internal::wake_driver(*l);
}

std::int64_t RecvStream::id() const { return s_ ? s_->id : -1; }

}  // namespace platform::quic
