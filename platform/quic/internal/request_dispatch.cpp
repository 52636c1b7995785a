/*
 * Hands a parsed request to the server's handler and turns the Response into frames on the same
 * stream. to_request moves the head's fields into a Request; dispatch_request, called with
 * Core::mu held, then either refuses the stream because a session is live or spawns run_request as
 * a detached task. That task awaits the handler without the lock and takes Core::mu afterwards to
 * queue the answer. The RequestSlot shared by the request and the task records whether the stream
 * was already taken.
 */
#include "platform/quic/internal/request_dispatch.h"

#include <mutex>
#include <string>

#include "platform/quic/internal/lock.h"
#include "platform/quic/internal/stream_ops.h"
#include "platform/runtime/task.h"

namespace platform::quic::internal {

using runtime::Task;

namespace {

std::string status_text(int status) { return std::to_string(status); }

Task<void> run_request(std::shared_ptr<Core> core, std::shared_ptr<Conn> c, std::shared_ptr<StreamState> s,
                       Request req) {
  // Copied before req moves into the handler: the slot is still needed once the handler returns.
  auto slot = req.slot;
  const bool head = req.method == "HEAD";
  Response resp = co_await core->handler(std::move(req));
  if (resp.status < 200 || resp.status > 999) resp.status = 500;  // no interim answers from handlers
  // HEAD, 204 and 304 answers carry no content.
  const bool no_content = resp.status == 204 || resp.status == 304;
  const bool bodiless = head || no_content;
  if (bodiless) resp.body_writer = nullptr;
  {
    std::unique_lock lk(core->mu);
    // The lock was free while the handler ran, so the slot, the send side and the connection are
    // checked now; if one is gone, the Response is dropped.
    if (slot && slot->taken) co_return;
    if (slot) slot->taken = true;
    if (s->send_ended || c->dead) co_return;
    qpack::Fields fields{{":status", status_text(resp.status)}};
    for (auto& f : resp.headers) fields.push_back(f);
    // A HEAD answer with a 5-byte body announces content-length 5 but sends no DATA frame.
    if (!resp.body_writer && !no_content) fields.emplace_back("content-length", std::to_string(resp.body.size()));
    std::string out;
    h3::append_frame(out, h3::frame_type::headers, qpack::encode(fields));
    if (!bodiless && !resp.body.empty() && !resp.body_writer) h3::append_frame(out, h3::frame_type::data, resp.body);
    queue_send(*c, *s, std::move(out));
    if (!resp.body_writer) queue_fin(*s);
    // From here on SendStream::write wraps each write in a DATA frame.
    if (resp.body_writer) {
      s->kind = Kind::response_only;
      s->framed_writes.store(true, std::memory_order_relaxed);
    }
    // This also releases the lock, so the body writer below is awaited without Core::mu.
    wake_driver(*core, lk);
  }
  if (resp.body_writer) {
    SendStream body;
    body.s_ = s;
    co_await resp.body_writer(body);
    (void)body.finish();
  }
}

}  // namespace

void dispatch_request(Conn& c, const std::shared_ptr<StreamState>& s, Request req, bool is_wt) {
  auto core = c.core.lock();
  if (!core) return;
  // Once a session lives on this connection, a new request goes to the
  // session's accept_bi as a nested request instead of the router.
  if (!is_wt) {
    for (auto& [_, ss] : c.sessions) {
      if (!ss->ended) {
        // The session gets a count and a wake-up; the stream itself is refused.
        ++ss->nested_requests;
        ss->notify.notify_waiters();
        reject_stream(c, *s, h3::ErrorCode::request_rejected);
        return;
      }
    }
  }
  auto slot = std::make_shared<RequestSlot>();
  slot->conn = c.weak_from_this();
  slot->stream = s;
  slot->is_webtransport_connect = is_wt;
  req.slot = slot;
  // The detached task owns references to the core, connection and stream, which keeps them alive
  // until the handler and body writer finish.
  auto h = runtime::spawn(run_request(core, c.shared_from_this(), s, std::move(req)));
  h.detach();
}

Request to_request(Conn& c, RequestHead head) {
  Request r;
  r.method = std::move(head.method);
  r.scheme = std::move(head.scheme);
  r.authority = std::move(head.authority);
  r.path = std::move(head.path);
  r.protocol = std::move(head.protocol);
  r.headers = std::move(head.headers);
  r.connection.c_ = c.shared_from_this();
  return r;
}

}  // namespace platform::quic::internal
