// The small state changes every part of the server makes to streams and
// connections: queueing data and FIN, resets and STOP_SENDING, flow-control
// credit, WebTransport streams finding their session. All run with
// Core::mu held; none of them sends anything (the driver does on its next
// pass).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/quic/h3_frame.h"
#include "platform/quic/internal/state.h"

namespace platform::quic::internal {

void wake_all(StreamState& s);
void end_session(SessionState& ss);
// The peer ended the session (FIN or reset of its CONNECT stream): the
// session ends, each of its streams is reset and stopped, so their readers
// and writers learn it now, and the CONNECT stream is finished.
void terminate_session(Conn& c, SessionState& ss);
// Our close capsule reached the peer (or the CONNECT stream ended first): the session's other streams are reset
// and stopped now. Nothing when no close is waiting.
void reset_closed_session_streams(Conn& c, SessionState& ss);

// Appends to the send queue of a stream.
void queue_send(Conn& c, StreamState& s, std::string data);
void queue_fin(StreamState& s);
// The send side of `s` is over without everything acknowledged (reset here,
// refused, stopped by the peer, closed early): what it has not had
// acknowledged leaves the connection's count, once however many ways it ends.
void end_send_side(Conn& c, StreamState& s);
// RESET_STREAM with `code`; its unacknowledged bytes leave the send window.
void reset_stream(Conn& c, StreamState& s, std::uint64_t code);
// STOP_SENDING with `code`.
void stop_reading(Conn& c, StreamState& s, std::uint64_t code);
// Rejects a stream both ways with an HTTP/3 error.
void reject_stream(Conn& c, StreamState& s, h3::ErrorCode code);
// Asks the driver to close the connection with an HTTP/3 error.
void close_connection(Conn& c, h3::ErrorCode code, std::string_view reason);

std::shared_ptr<StreamState> new_stream(Conn& c, std::int64_t id, bool local);
// Gives the peer `n` more bytes of stream and connection flow control.
void credit_back(Conn& c, StreamState& s, std::uint64_t n);

// Hands a WebTransport stream to its session, or parks it until the session
// is accepted (within a bound).
void attach_wt_stream(Conn& c, const std::shared_ptr<StreamState>& s);
// Moves bytes after a WebTransport preamble to the application queue.
void deliver_wt_bytes(Conn& c, StreamState& s, std::string bytes);

// Keeps an acknowledged send buffer for the next write.
void recycle_buffer(Conn& c, std::string&& b);
// A kept buffer, empty, or a new one; needs no lock but its own.
std::string take_spare_buffer(Conn& c);
// The library closed the stream (or the connection ended): wakes everyone
// waiting on it with the final outcome.
void finish_stream_state(Conn& c, StreamState& s, bool clean);

}  // namespace platform::quic::internal
