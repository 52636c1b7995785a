#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "platform/http/internal/connection.h"
#include "platform/log/log.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"

namespace platform::http::internal {

namespace {

constexpr std::string_view kTarget = "platform::http::h2";
constexpr std::size_t kReadChunk = std::size_t{16} * 1024;
constexpr std::size_t kWriteBatch = std::size_t{64} * 1024;
constexpr std::int32_t kConnectionWindow = 1 << 20;

// Body bytes from the session to the handler's body reader.
struct BodyMsg {
  enum class Kind { data, end, reset } kind;
  std::string bytes;
};

// From handler tasks and body readers back to the session.
struct Event {
  enum class Kind { response, consumed, body_dropped };
  Event(Kind k, std::int32_t id, std::size_t n = 0) : kind(k), stream_id(id), bytes(n) {}
  Kind kind;
  std::int32_t stream_id;
  std::size_t bytes;
  std::optional<Response> response;
  bool head_request = false;
};

class H2Body final : public BodySource {
 public:
  H2Body(std::int32_t id, runtime::mpsc::Receiver<BodyMsg> rx, runtime::mpsc::UnboundedSender<Event> ev,
         std::optional<std::uint64_t> declared, runtime::Duration idle)
      : id_(id), rx_(std::move(rx)), ev_(std::move(ev)), declared_(declared), idle_(idle) {}
  ~H2Body() override { (void)ev_.send(Event{Event::Kind::body_dropped, id_}); }

  std::optional<std::uint64_t> declared_length() const override { return declared_; }

  runtime::Task<Result<std::optional<std::string>>> next_chunk(std::size_t max_bytes) override {
    if (max_bytes == 0) max_bytes = std::size_t{16} * 1024;
    while (pending_.size() == pending_off_) {
      if (ended_) co_return std::optional<std::string>();
      auto m = co_await runtime::timeout(idle_, rx_.recv());
      if (!m) co_return fail(ErrorCode::body_incomplete, "The request body stopped arriving.");
      if (!*m || (*m)->kind == BodyMsg::Kind::reset) {
        co_return fail(ErrorCode::body_incomplete, "The peer reset the stream before the body was whole.");
      }
      if ((*m)->kind == BodyMsg::Kind::end) {
        ended_ = true;
        continue;
      }
      pending_ = std::move((*m)->bytes);
      pending_off_ = 0;
    }
    std::size_t n = std::min(max_bytes, pending_.size() - pending_off_);
    std::string out = pending_.substr(pending_off_, n);
    pending_off_ += n;
    (void)ev_.send(Event{Event::Kind::consumed, id_, n});
    co_return std::optional<std::string>(std::move(out));
  }

 private:
  std::int32_t id_;
  runtime::mpsc::Receiver<BodyMsg> rx_;
  runtime::mpsc::UnboundedSender<Event> ev_;
  std::optional<std::uint64_t> declared_;
  runtime::Duration idle_;
  std::string pending_;
  std::size_t pending_off_ = 0;
  bool ended_ = false;
};

struct Stream {
  Request req;
  std::size_t header_bytes = 0;
  bool too_large = false;
  bool head_request = false;
  bool dispatched = false;
  bool handler_done = false;
  std::optional<runtime::mpsc::UnboundedSender<BodyMsg>> body_tx;
  std::size_t buffered = 0;  // body bytes handed on and not yet consumed
  // The handler task while it runs (`running`); an empty handle once it answered.
  runtime::AbortHandle task;
  bool running = false;
  std::string out_body;
  std::size_t out_off = 0;
};

runtime::Task<void> run_stream(RouterPtr router, Request req, std::int32_t id, bool head_request,
                               runtime::mpsc::UnboundedSender<Event> ev) {
  Response res;
  co_await router->dispatch(req, res);
  req = Request();  // drops the body reader before the response goes out
  Event e{Event::Kind::response, id};
  e.response.emplace(std::move(res));
  e.head_request = head_request;
  (void)ev.send(std::move(e));
}

bool is_connection_specific(std::string_view name) {
  return name == "connection" || name == "transfer-encoding" || name == "keep-alive" || name == "upgrade" ||
         name == "proxy-connection" || name == "content-length";
}

class Session {
 public:
  Session(std::shared_ptr<Connection> c, ConnectionContext ctx)
      : c_(std::move(c)),
        ctx_(std::move(ctx)),
        stop_(ctx_.stopping.child_token()),
        progress_(ctx_.options.header_timeout),
        write_timer_(ctx_.options.idle_timeout) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<Event>();
    ev_tx_.emplace(std::move(tx));
    ev_rx_.emplace(std::move(rx));
  }
  ~Session() {
    streams_.clear();
    if (session_) nghttp2_session_del(session_);
  }

  bool init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Session::on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // The handler's reads open the flow-control window, so a body nobody
    // reads is never buffered past one window.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_settings(opt, 64);
    int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, ctx_.options.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(ctx_.options.max_header_bytes)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0) return false;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  runtime::Task<void> run() {
    std::optional<runtime::AsioOp<error_code, std::size_t>> read;
    // Kept across loop turns, so waiting on them costs no re-linking.
    runtime::Cancelled stop_wait = stop_.cancelled();
    bool stop_seen = false;
    progress_.start(ctx_.options.header_timeout);
    for (;;) {
      // Take every answer that is ready before writing, so responses that
      // finish together leave in one write.
      while (auto e = ev_rx_->try_recv()) on_event(std::move(*e));
      if (running_ > 0 && nghttp2_session_want_write(session_) != 0) {
        // Let the handlers that are ready to run answer first (a yield goes
        // behind them in the queue), so the responses to one batch of
        // requests leave in one TLS write rather than one write each.
        co_await runtime::yield_now();
        while (auto e = ev_rx_->try_recv()) on_event(std::move(*e));
      }
      reap();
      apply_consumes();
      if (!co_await flush()) co_return;
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) co_return;
      if (!read) {
        c_->h2_in.resize(kReadChunk);
        read.emplace(on_strand<error_code, std::size_t>(
            c_, [](Connection& conn, auto h) { conn.stream.async_read_some(asio::buffer(conn.h2_in), std::move(h)); }));
      }
      // The progress timer runs all the time; it only counts while no
      // request is in progress (see stream_ended).
      auto ev = co_await runtime::select_biased(*read, ev_rx_->recv(), progress_.timer(),
                                                runtime::when(!stop_seen, stop_wait));
      switch (ev.index()) {
        case 0: {
          auto [ec, n] = std::get<0>(ev);
          read.reset();
          if (ec) co_return;  // closed, reset or truncated: nothing more to say
          ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(c_->h2_in.data()), n);
          if (rv < 0) {
            TAVRIC_DEBUG(kTarget, "protocol error", {"error", std::string(nghttp2_strerror(static_cast<int>(rv)))});
            nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
            (void)co_await flush();
            co_return;
          }
          break;
        }
        case 1: {
          auto& e = std::get<1>(ev);
          if (e) on_event(std::move(*e));
          break;
        }
        case 2:
          // Asked first, so the timer is armed again whatever the answer.
          if (!progress_.expired() || active_ != 0) break;
          TAVRIC_DEBUG(kTarget, "no request in time; closing");
          nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
          (void)co_await flush();
          co_return;
        case 3:
          stop_seen = true;
          nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                NGHTTP2_NO_ERROR, nullptr, 0);
          break;
      }
    }
  }

 private:
  // Writes everything nghttp2 wants to send; false when the socket failed.
  runtime::Task<bool> flush() {
    for (;;) {
      c_->h2_out.clear();
      while (c_->h2_out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return false;
        if (n == 0) break;
        c_->h2_out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (c_->h2_out.empty()) co_return true;
      write_timer_.start(ctx_.options.idle_timeout);
      auto write = on_strand<error_code, std::size_t>(c_, [](Connection& conn, auto h) {
        asio::async_write(conn.stream, asio::buffer(conn.h2_out), std::move(h));
      });
      for (;;) {
        auto ev = co_await runtime::select_biased(write, write_timer_.timer());
        if (ev.index() == 0) {
          if (std::get<0>(std::get<0>(ev))) co_return false;
          break;
        }
        if (write_timer_.expired()) co_return false;  // dropping the write closes the socket
      }
    }
  }

  void reap() {
    while (tasks_.try_join_next()) {
    }
  }

  void apply_consumes() {
    for (auto [id, n] : consumes_) nghttp2_session_consume(session_, id, n);
    consumes_.clear();
  }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void on_event(Event e) {
    Stream* s = find(e.stream_id);
    switch (e.kind) {
      case Event::Kind::consumed:
        if (s) s->buffered -= std::min(s->buffered, e.bytes);
        nghttp2_session_consume(session_, e.stream_id, e.bytes);
        break;
      case Event::Kind::body_dropped:
        if (s) {
          s->handler_done = true;
          s->body_tx.reset();
          if (s->buffered) nghttp2_session_consume(session_, e.stream_id, s->buffered);
          s->buffered = 0;
        }
        break;
      case Event::Kind::response:
        // A stream closed before its answer was already counted out.
        if (s && s->running) {
          s->task = runtime::AbortHandle();
          s->running = false;
          --running_;
          submit_response(e.stream_id, *s, std::move(*e.response), e.head_request);
        }
        break;
    }
  }

  // A stream counts from its dispatch until it closes, its answer's last
  // byte sent: a long download is a request in progress too.
  void stream_ended() {
    if (active_ > 0) --active_;
    if (active_ == 0) progress_.start(ctx_.options.header_timeout);
  }

  void submit_response(std::int32_t id, Stream& s, Response res, bool head_request) {
    std::string status = std::to_string(res.status());
    std::string length = std::to_string(res.body().size());
    std::vector<nghttp2_nv> nva;
    nva.reserve(res.headers().size() + 2);
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    nva.push_back(nv(":status", status));
    for (const auto& h : res.headers()) {
      if (is_connection_specific(h.name)) continue;
      nva.push_back(nv(h.name, h.value));
    }
    const bool with_body = Response::status_allows_body(res.status());
    if (with_body) nva.push_back(nv("content-length", length));
    nghttp2_data_provider prd{};
    prd.source.ptr = &s;
    prd.read_callback = &Session::read_body;
    const bool send_body = with_body && !head_request && !res.body().empty();
    if (send_body) s.out_body = std::move(res.body());
    int rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), send_body ? &prd : nullptr);
    if (rv != 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, s->out_body.size() - s->out_off);
    std::copy_n(s->out_body.data() + s->out_off, n, buf);
    s->out_off += n;
    if (s->out_off == s->out_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Session*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // A stream id is opened once (the library refuses a reused one), so the
    // slot is new.
    std::unique_ptr<Stream>& slot = self->streams_[frame->hd.stream_id];
    if (!slot) slot = std::make_unique<Stream>();
    slot->req.set_version(Version::http2);
    slot->req.set_peer_addr(self->c_->peer);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    auto* self = static_cast<Session*>(ud);
    Stream* s = self->find(frame->hd.stream_id);
    if (!s || s->dispatched || s->too_large) return 0;  // trailers are not handed on
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self->ctx_.options.max_header_bytes) {
      // The rest of the block is decoded (HPACK state must follow it) but
      // kept nowhere; the stream is answered 431 once the block has ended.
      s->too_large = true;
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.set_method(std::string(v));
      s->head_request = v == "HEAD";
    } else if (n == ":path") {
      s->req.set_target(v);
    } else if (n == ":authority") {
      s->req.set_authority(std::string(v));
    } else if (!n.empty() && n.front() == ':') {
      // :scheme and :protocol: nothing on the request API carries them
    } else {
      if (n == "host" && s->req.authority().empty()) s->req.set_authority(std::string(v));
      s->req.add_header(std::string(n), std::string(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Session*>(ud);
    Stream* s = self->find(frame->hd.stream_id);
    if (!s) return 0;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->dispatched) {
      if (s->too_large) {
        self->refuse_oversize(frame->hd.stream_id, *s);
      } else {
        self->dispatch(frame->hd.stream_id, *s, end_stream);
      }
      return 0;
    }
    if (end_stream && s->body_tx) {
      (void)s->body_tx->send(BodyMsg{BodyMsg::Kind::end, {}});
      s->body_tx.reset();
    }
    return 0;
  }

  // As HTTP/1.1 answers an oversize head: 431, no handler runs. nghttp2
  // ends the stream after the answer (RST_STREAM NO_ERROR when the peer is
  // still sending), and a body that still arrives is consumed unread.
  void refuse_oversize(std::int32_t id, Stream& s) {
    Response res;
    res.set_status(431);
    submit_response(id, s, std::move(res), false);
  }

  void dispatch(std::int32_t id, Stream& s, bool end_stream) {
    s.dispatched = true;
    if (!end_stream) {
      auto [tx, rx] = runtime::mpsc::unbounded_channel<BodyMsg>();
      s.body_tx.emplace(std::move(tx));
      std::optional<std::uint64_t> declared;
      if (auto cl = s.req.header("content-length")) {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
        if (ec == std::errc() && p == cl->data() + cl->size()) declared = v;
      }
      s.req.set_body(std::make_unique<H2Body>(id, std::move(rx), *ev_tx_, declared, ctx_.options.idle_timeout));
    }
    if (active_++ == 0) progress_.clear();
    ++running_;
    s.task = tasks_.spawn(run_stream(ctx_.router, std::move(s.req), id, s.head_request, *ev_tx_));
    s.running = true;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* ud) {
    auto* self = static_cast<Session*>(ud);
    Stream* s = self->find(id);
    if (s && s->body_tx && !s->handler_done) {
      s->buffered += len;
      (void)s->body_tx->send(BodyMsg{BodyMsg::Kind::data, std::string(reinterpret_cast<const char*>(data), len)});
    } else {
      self->consumes_.emplace_back(id, len);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    auto* self = static_cast<Session*>(ud);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    Stream& s = *it->second;
    if (s.body_tx) (void)s.body_tx->send(BodyMsg{BodyMsg::Kind::reset, {}});
    // A reset stream's handler has nobody to answer: end it.
    if (s.running) {
      s.task.abort();
      --self->running_;
    }
    if (s.dispatched) self->stream_ended();
    self->streams_.erase(it);
    return 0;
  }

  std::shared_ptr<Connection> c_;
  ConnectionContext ctx_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::optional<runtime::mpsc::UnboundedSender<Event>> ev_tx_;
  std::optional<runtime::mpsc::Receiver<Event>> ev_rx_;
  std::vector<std::pair<std::int32_t, std::size_t>> consumes_;
  runtime::TaskSet<void> tasks_;     // aborted with the session
  std::size_t active_ = 0;           // dispatched streams not yet closed
  std::size_t running_ = 0;          // dispatched streams whose handler runs
  runtime::CancellationToken stop_;  // this connection's share of the graceful stop
  Watchdog progress_;                // the next request must start by its deadline while idle
  Watchdog write_timer_;
};

}  // namespace

runtime::Task<void> serve_h2(std::shared_ptr<Connection> conn, ConnectionContext ctx) {
  Session session(std::move(conn), std::move(ctx));
  if (!session.init()) co_return;
  co_await session.run();
}

}  // namespace platform::http::internal
