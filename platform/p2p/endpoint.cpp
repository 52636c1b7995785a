/*
 * Turns QUIC over one UDP socket into handles for endpoints, connections and streams. Builder
 * checks its settings, binds the socket, fills a shared Core and spawns the driver task. Handle
 * methods take core->mu, read or change the shared state, and call wake_driver when the driver has
 * something to act on. Methods that must wait register with a notifier first, look at the state
 * under the lock, and release the lock before co_await. Connections refer to the Core weakly, so a
 * handle that outlives it reports a loss or falls back to stored values. Router sits on top and
 * gives accepted connections to handlers by ALPN.
 */
#include "platform/p2p/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/log/log.h"
#include "platform/p2p/internal/core.h"
#include "platform/quic/transport/udp_socket.h"
#include "platform/runtime/select.h"

namespace platform::p2p {

using internal::Conn;
using internal::Core;
using internal::Stream;
using runtime::Task;

namespace {

std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

// 2^62 is where QUIC's variable-length integers end: two of their 64 bits encode the length.
std::unexpected<Error> bounds(std::string_view what) {
  return fail(ErrorKind::bounds, std::string(what) + " must be below 2^62");
}

// "a.b.c.d:port" or "[v6]:port".
Result<std::pair<sockaddr_storage, socklen_t>> parse_addr(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(ErrorKind::invalid_argument, "invalid bind_addr '" + std::string(text) + "': " + std::string(why));
  };
  // The last colon splits host from port, so "[::1]:443" gives "[::1]" and "443". An IPv6 address
  // without brackets, such as "::1:443", gives the host "::1", which then fails the IPv4 parse.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("no port");
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The digits must fill the whole port text, so "80x" is refused although from_chars reads 80
  // from it. "70000" fits an unsigned and needs the range check. Port 0 passes and leaves the
  // choice to the kernel at bind time.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return bad("bad port");
  sockaddr_storage ss{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton takes numeric addresses only, so a host name ends up here as an error and is not
    // resolved.
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return bad("not an IPv6 address");
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return bad("not an IPv4 address");
  return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in))};
}

// A family other than AF_INET is read as IPv6, so a zeroed storage prints as "[::]:0".
std::string addr_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
}

// Reads close_info, which changes under core->mu, so callers hold that lock.
Error lost(const Conn& c) {
  std::string why = "the connection was lost";
  if (c.close_info && !c.close_info->reason.empty()) why += ": " + c.close_info->reason;
  return Error{ErrorKind::connection_lost, std::move(why)};
}

// Gives null both for a null connection and for one whose Core is gone, so callers need a single
// test.
std::shared_ptr<Core> core_of(const std::shared_ptr<Conn>& c) { return c ? c->core.lock() : nullptr; }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// Reports the first setting that is out of range. The checks run before a socket exists, so a
// refused config leaves nothing to undo.
Result<void> validate(const TransportConfig& c) {
  if (c.max_concurrent_bidi_streams && *c.max_concurrent_bidi_streams > kMaxVarint)
    return bounds("max_concurrent_bidi_streams");
  if (c.max_concurrent_uni_streams > kMaxVarint) return bounds("max_concurrent_uni_streams");
  if (c.stream_receive_window > kMaxVarint) return bounds("stream_receive_window");
  if (c.receive_window > kMaxVarint) return bounds("receive_window");
  if (c.send_window > kMaxVarint) return bounds("send_window");
  if (c.datagram_receive_buffer_size > kMaxVarint) return bounds("datagram_receive_buffer_size");
  // The sign is tested first, because a negative count would turn into a huge value in the cast.
  // The limit is divided by NGTCP2_MILLISECONDS instead of the timeout being multiplied by it, so
  // the check itself cannot overflow.
  if (c.idle_timeout.count() <= 0 ||
      static_cast<std::uint64_t>(c.idle_timeout.count()) > kMaxVarint / NGTCP2_MILLISECONDS)
    return fail(ErrorKind::bounds, "idle_timeout must be positive and representable");
  if (c.keep_alive_interval && c.keep_alive_interval->count() <= 0)
    return fail(ErrorKind::bounds, "keep_alive_interval must be positive");
  // 1200 bytes is the smallest datagram size a QUIC path has to carry.
  if (c.initial_mtu < 1200) return fail(ErrorKind::bounds, "initial_mtu must be at least 1200");
  // 65527 is the largest UDP payload QUIC allows for: 65535 less the 8-byte UDP header.
  if (c.mtu_discovery_upper_bound && (*c.mtu_discovery_upper_bound < 1200 || *c.mtu_discovery_upper_bound > 65527))
    return fail(ErrorKind::bounds, "mtu_discovery_upper_bound must be 1200 to 65527");
  return {};
}

// ---- hooks and handlers --------------------------------------------------------

Task<bool> EndpointHooks::before_connect(const EndpointId&, std::string_view) { co_return true; }
// The default hooks let everything through, so a subclass overrides only the decisions it wants to
// make.
Task<HookDecision> EndpointHooks::after_handshake(const Connection&) { co_return HookDecision::accepted(); }
Task<void> ProtocolHandler::shutdown() { co_return; }

// ---- builder and endpoint ------------------------------------------------------

Builder& Builder::secret_key(SecretKey key) {
  key_ = std::move(key);
  return *this;
}
Builder& Builder::alpns(std::vector<std::string> alpns) {
  alpns_ = std::move(alpns);
  return *this;
}
Builder& Builder::transport_config(TransportConfig config) {
  transport_ = config;
  return *this;
}
// The text is only stored here. It is parsed in bind_as, so a malformed address shows up as an
// error from bind().
Builder& Builder::bind_addr_v4(std::string addr, bool required) {
  v4_ = BindAddr{std::move(addr), required};
  return *this;
}
Builder& Builder::bind_addr_v6(std::string addr, bool required) {
  v6_ = BindAddr{std::move(addr), required};
  return *this;
}
// Adds to a list, where the other setters replace their value. connect() asks the hooks in the
// order they were added and stops at the first refusal.
Builder& Builder::hooks(std::shared_ptr<EndpointHooks> hooks) {
  hooks_.push_back(std::move(hooks));
  return *this;
}
Builder& Builder::relay_mode(std::string mode) {
  relay_mode_ = std::move(mode);
  return *this;
}

Result<std::shared_ptr<Endpoint>> Builder::bind() { return bind_as(nullptr); }

// Checks settings, key and address before opening the socket. From then until core->sock.fd is
// set, nothing owns the descriptor, so a new failure path in between must close it by hand. A null
// identity_override means that the TLS identity is made from the endpoint's key.
Result<std::shared_ptr<Endpoint>> Builder::bind_as(std::shared_ptr<internal::TlsIdentity> identity_override) {
  if (auto v = validate(transport_); !v) return std::unexpected(v.error());
  for (const auto& a : alpns_) {
    // TLS sends the length of a protocol name in one byte and does not allow an empty name, hence
    // 1 to 255.
    if (a.empty() || a.size() > 255) return fail(ErrorKind::invalid_argument, "an ALPN must be 1 to 255 bytes");
  }
  // A configured key is wrapped in the same result type that generate() returns, so one error
  // check serves both cases.
  auto key = key_ ? *key_ : SecretKey::generate();
  if (!key) return std::unexpected(key.error());
  if (relay_mode_ != "disabled")
    TAVRIC_INFO("platform::p2p", "relays are not built yet: the endpoint runs without one", {"mode", relay_mode_});
  TAVRIC_DEBUG("platform::p2p", "the initial MTU and MTU discovery timing have no ngtcp2 setting: accepted as given",
               {"initial_mtu", transport_.initial_mtu}, {"interval_s", transport_.mtu_discovery_interval.count()},
               {"cooldown_s", transport_.mtu_black_hole_cooldown.count()},
               {"minimum_change", transport_.mtu_minimum_change});
  if (transport_.congestion_controller == 0)
    TAVRIC_INFO("platform::p2p", "congestion controller BBRv3 mapped to ngtcp2 BBRv2");

  // One socket: the IPv4 address when given, else the IPv6 one.
  if (v4_ && v6_) {
    TAVRIC_INFO("platform::p2p", "one socket per endpoint so far: the IPv6 bind address is not used",
                {"addr", v6_->text});
  }
  const BindAddr want = v4_ ? *v4_ : v6_ ? *v6_ : BindAddr{"0.0.0.0:0", true};
  auto addr = parse_addr(want.text);
  if (!addr) return std::unexpected(addr.error());
  // Non-blocking, so a socket call with nothing to do returns at once instead of holding its
  // thread. Close-on-exec keeps the descriptor out of programs the process starts.
  const int fd = ::socket(addr->first.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrorKind::bind, "socket: " + errno_text(errno));
  // Room for a burst while the driver is off the CPU; less than asked is
  // still a working endpoint.
  const int rcvbuf = quic::transport::request_receive_buffer(fd, quic::transport::kBulkReceiveBuffer);
  TAVRIC_DEBUG("platform::p2p", "socket receive buffer", {"asked", quic::transport::kBulkReceiveBuffer},
               {"granted", rcvbuf});
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) {
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(ErrorKind::bind, "could not bind " + want.text + ": " + errno_text(err));
  }
  // The key is moved out here; code further down must use core->key.
  auto core = std::make_shared<Core>(std::move(*key));
  if (identity_override) {
    core->identity = std::move(identity_override);
  } else {
    auto identity = internal::TlsIdentity::create(core->key);
    if (!identity) {
      ::close(fd);
      return std::unexpected(identity.error());
    }
    core->identity = std::move(*identity);
  }
  // Until the spawn below no other task knows this Core, so its fields are set without taking mu.
  // Setup that the driver relies on belongs before that spawn.
  core->alpns = alpns_;
  core->config = transport_;
  core->hooks = hooks_;
  core->sock.fd = fd;
  core->sock.gso = transport_.segmentation_offload && quic::transport::gso_available(fd);
  // getsockname takes the buffer's size in this field and writes the address's real length back.
  // It runs after bind(), so a requested port 0 has become the actual port in core->local.
  core->local_len = sizeof core->local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&core->local), &core->local_len);
  core->watch = runtime::FdWatch(fd);
  std::shared_ptr<Endpoint> ep(new Endpoint());
  ep->core_ = core;
  (void)runtime::spawn(internal::drive(core));
  TAVRIC_INFO("platform::p2p", "endpoint bound", {"id", core->key.public_id().short_form()},
              {"addr", addr_text(core->local)});
  return ep;
}

// Asks for the stop and returns without waiting. A caller that needs to know the driver has
// finished awaits close() first.
Endpoint::~Endpoint() {
  // The driver holds the Core; stopping lets it close every connection and
  // return.
  {
    std::lock_guard lk(core_->mu);
    core_->stopping = true;
  }
  internal::wake_driver(*core_);
}

EndpointId Endpoint::id() const { return core_->key.public_id(); }
SecretKey Endpoint::secret_key() const { return core_->key; }

std::vector<std::string> Endpoint::bound_sockets() const {
  std::lock_guard lk(core_->mu);
  return {addr_text(core_->local)};
}

// The port is stored in network byte order, so ntohs is needed before handing it out as a number.
std::uint16_t Endpoint::local_port() const {
  std::lock_guard lk(core_->mu);
  if (core_->local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(core_->local).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(core_->local).sin6_port);
}

// Appends without looking for duplicates or checking the family. connect() dials the last entry,
// so after adding A and then B for one id, B is used, and adding A again makes A current.
Result<void> Endpoint::add_address(const EndpointId& id, std::string_view addr) {
  auto a = parse_addr(addr);
  if (!a) return std::unexpected(a.error());
  std::lock_guard lk(core_->mu);
  auto& list = core_->book[id];
  list.push_back(a->first);
  return {};
}

// Runs the before_connect hooks without the lock, starts the dial under it, waits for the
// handshake, then lets the after-handshake hooks decide. The coroutine works on its own copy of
// core_, so it does not touch the Endpoint again after suspending.
Task<Result<Connection>> Endpoint::connect(EndpointId remote, std::string alpn) const {
  auto core = core_;
  const EndpointId to_id = remote;
  for (const auto& h : core->hooks) {
    auto pending = h->before_connect(to_id, alpn);
    const bool ok = co_await std::move(pending);
    if (!ok) co_return fail(ErrorKind::connect, "the connection to " + to_id.short_form() + " was refused by a hook");
  }
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(core->mu);
    if (core->stopping) co_return fail(ErrorKind::endpoint_closed, "the endpoint is closed");
    auto it = core->book.find(to_id);
    if (it == core->book.end() || it->second.empty())
      co_return fail(ErrorKind::connect, "no address is known for " + to_id.short_form());
    // The newest address is the only one tried; there is no fallback to earlier entries.
    const sockaddr_storage to = it->second.back();
    const socklen_t to_len = to.ss_family == AF_INET ? static_cast<socklen_t>(sizeof(sockaddr_in))
                                                     : static_cast<socklen_t>(sizeof(sockaddr_in6));
    // The endpoint has one socket, which can send to its own address family only.
    if (to.ss_family != core->local.ss_family)
      co_return fail(ErrorKind::connect, "no socket of the address family of " + addr_text(to));
    auto started = internal::start_dial(*core, to_id, alpn, to, to_len);
    if (!started) co_return std::unexpected(started.error());
    c = std::move(*started);
  }
  internal::wake_driver(*core);
  for (;;) {
    // Registering comes before looking at the state. If the order were swapped, a notification
    // sent between the unlock and co_await would be missed and the task could sleep for good. The
    // other waiting loops here keep the same order.
    auto n = c->notify.notified();
    n.enable();
    {
      std::lock_guard lk(core->mu);
      // Dying before the handshake is done is a failed connect. Dying after it is handled below,
      // where the caller still gets a Connection.
      if (c->dead && !c->handshake_done) {
        std::string why = c->close_info ? c->close_info->reason : std::string("the handshake failed");
        co_return fail(ErrorKind::connect, "could not connect to " + to_id.short_form() + ": " + why);
      }
      if (c->dead) {
        // The peer closed it right after the handshake (its hook refused,
        // or its router has no handler): the caller reads why from it.
        Connection out;
        out.c_ = c;
        co_return out;
      }
      // For a QUIC client, done means that its own TLS handshake is complete, while confirmed also
      // needs word from the server. Waiting for both means that the server has finished its side
      // as well.
      if (c->handshake_done && c->handshake_confirmed) break;
    }
    co_await n;
  }
  auto core_copy = core;
  auto conn_copy = c;
  const bool admitted = co_await internal::run_after_handshake_hooks(std::move(core_copy), std::move(conn_copy));
  if (!admitted)
    co_return fail(ErrorKind::connect, "the connection to " + to_id.short_form() + " was refused by a hook");
  Connection out;
  out.c_ = c;
  co_return out;
}

// Looks at the queue before the stop flags, so connections still queued are handed out after a
// stop was requested, and nullopt comes once the queue is empty. Router::run() takes that nullopt
// as its signal to end.
Task<std::optional<Connection>> Endpoint::accept() const {
  auto core = core_;
  for (;;) {
    auto n = core->accept_notify.notified();
    n.enable();
    {
      std::lock_guard lk(core->mu);
      if (!core->accept_queue.empty()) {
        auto c = core->accept_queue.front();
        core->accept_queue.pop_front();
        // One that ended since it was let in is still handed out: the
        // caller learns how it ended from it.
        Connection out;
        out.c_ = c;
        co_return out;
      }
      if (core->stopping || !core->accepting || core->finished) co_return std::nullopt;
    }
    co_await n;
  }
}

// Returns when the driver has set finished. Calling it again is harmless: the flag is set a second
// time, and the loop returns at once if the driver is already done.
Task<void> Endpoint::close() const {
  auto core = core_;
  {
    std::lock_guard lk(core->mu);
    core->stopping = true;
  }
  // stopping is a plain flag, so a task asleep in accept() has to be woken to see it and return
  // nullopt.
  core->accept_notify.notify_waiters();
  internal::wake_driver(*core);
  for (;;) {
    auto n = core->finished_notify.notified();
    n.enable();
    {
      std::lock_guard lk(core->mu);
      if (core->finished) co_return;
    }
    co_await n;
  }
}

// ---- connections ---------------------------------------------------------------

const EndpointId& Connection::remote_id() const { return c_->remote_id; }
const std::string& Connection::alpn() const { return c_->alpn; }
std::uint64_t Connection::stable_id() const { return c_->stable_id; }
bool Connection::is_client() const { return c_->client; }

namespace {

// No mutex is held here, despite the name. The two pointers keep the connection and the Core alive
// while a caller works on them.
struct Locked {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Core> core;
};

Locked owners(const std::shared_ptr<Stream>& s) {
  auto c = s->conn.lock();
  // core is null when either the connection or the Core is gone, so testing core alone also proves
  // that conn is set.
  return {c, core_of(c)};
}

// The last handle of a send half is gone: one neither finished nor reset
// is finished after what was written, so the stream can close and the
// peer's stream credit come back.
void release_send_half(const std::shared_ptr<Stream>& s) {
  auto [c, core] = owners(s);
  if (!core) return;
  {
    std::lock_guard lk(core->mu);
    if (c->dead || s->closed || s->finished || s->reset || s->send_ended) return;
    // finished makes later writes and a second finish() fail, while fin_requested is the request
    // left for the driver.
    s->finished = true;
    s->fin_requested = true;
  }
  internal::wake_driver(*core);
}

// The last handle of a receive half is gone: unread bytes are dropped and
// credited back to the connection (a stream the library has closed
// already still holds bytes the connection's window counts), and a half
// the peer has not ended is stopped with code 0.
void release_recv_half(const std::shared_ptr<Stream>& s) {
  auto [c, core] = owners(s);
  if (!core) return;
  {
    std::lock_guard lk(core->mu);
    auto* conn = c->conn();
    if (c->dead || !conn) return;
    std::uint64_t unread = 0;
    // rq_pos counts the bytes already read from the first piece. Pieces of 1000 and 500 bytes with
    // rq_pos at 200 leave 1300 unread. The subtraction cannot wrap, because rq_pos goes back to 0
    // whenever a piece is used up or the queue is cleared.
    for (const auto& q : s->rq) unread += q.size();
    unread -= s->rq_pos;
    s->rq.clear();
    s->rq_pos = 0;
    // Skipped for a half that has already ended, was reset or stopped, or whose stream the library
    // has closed. The credit below is given in those cases too.
    if (!s->closed && !s->rfin && !s->rreset && !s->recv_stopped) {
      s->recv_stopped = true;
      ngtcp2_conn_shutdown_stream_read(conn, s->id, 0);
    }
    if (unread) ngtcp2_conn_extend_max_offset(conn, unread);
  }
  internal::wake_driver(*core);
}

// A handle to one half: its copies share an owner whose end releases the
// half.
std::shared_ptr<Stream> half_handle(std::shared_ptr<Stream> s, void (*release)(const std::shared_ptr<Stream>&)) {
  // Taken first, since s is moved into the deleter below.
  Stream* raw = s.get();
  // The new pointer has the stream's address but its own reference count. Its deleter frees
  // nothing itself: it calls release, and the captured keep holds the stream alive until then. The
  // release functions lock core->mu, so the last copy of a handle must not be dropped while that
  // lock is held.
  return {raw, [keep = std::move(s), release](Stream*) { release(keep); }};
}

// Two separate owners, so dropping the send handle finishes that direction while the receive
// handle goes on working.
BiStream bi_handles(const std::shared_ptr<Stream>& s) {
  BiStream out;
  out.send.s_ = half_handle(s, release_send_half);
  out.recv.s_ = half_handle(s, release_recv_half);
  return out;
}

// Opens a stream as soon as the peer's limit allows it, sleeping while the library reports the
// limit as reached.
Task<Result<std::shared_ptr<Stream>>> open_stream(std::shared_ptr<Conn> c, bool bidi) {
  auto core = core_of(c);
  if (!core) co_return fail(ErrorKind::connection_lost, "the endpoint is gone");
  for (;;) {
    auto n = c->notify.notified();
    n.enable();
    {
      std::lock_guard lk(core->mu);
      // A connection with a close merely requested counts as lost here, so no stream is opened
      // that the close would cut off at once.
      if (c->dead || c->closing || c->close_request) co_return std::unexpected(lost(*c));
      std::int64_t id = -1;
      const int rv = bidi ? ngtcp2_conn_open_bidi_stream(c->conn(), &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(c->conn(), &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<Stream>();
        // owners() has to lock this reference, so a stream handle does not keep its connection
        // alive by itself.
        s->conn = c;
        s->id = id;
        s->local = true;
        s->bidi = bidi;
        // A one-way stream opened on this side has nothing to receive, so its receive half starts
        // out as ended.
        if (!bidi) s->rfin = true;
        c->streams[id] = s;
        co_return s;
      }
      // NGTCP2_ERR_STREAM_ID_BLOCKED is the one error that falls through to the wait; the others
      // would not change by retrying.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return fail(ErrorKind::connection_lost, std::string("could not open a stream: ") + ngtcp2_strerror(rv));
    }
    co_await n;  // the peer's stream limit
  }
}

}  // namespace

Task<Result<BiStream>> Connection::open_bi() const {
  auto opened = co_await open_stream(c_, true);
  if (!opened) co_return std::unexpected(opened.error());
  co_return bi_handles(*opened);
}

Task<Result<SendStream>> Connection::open_uni() const {
  auto opened = co_await open_stream(c_, false);
  if (!opened) co_return std::unexpected(opened.error());
  SendStream out;
  out.s_ = half_handle(*opened, release_send_half);
  co_return out;
}

namespace {

// The queue comes before the dead check, so streams that arrived before the connection ended can
// still be accepted.
Task<Result<std::shared_ptr<Stream>>> accept_stream(std::shared_ptr<Conn> c, bool bidi) {
  auto core = core_of(c);
  if (!core) co_return fail(ErrorKind::connection_lost, "the endpoint is gone");
  for (;;) {
    auto n = c->notify.notified();
    n.enable();
    {
      std::unique_lock lk(core->mu);
      auto& q = bidi ? c->incoming_bi : c->incoming_uni;
      if (!q.empty()) {
        auto s = q.front();
        q.pop_front();
        const bool credited = c->take_incoming(*s);
        // Unlocked early so that the woken driver does not run straight into a mutex this task
        // still holds.
        lk.unlock();
        if (credited) internal::wake_driver(*core);
        co_return s;
      }
      if (c->dead) co_return std::unexpected(lost(*c));
    }
    co_await n;
  }
}

}  // namespace

Task<Result<BiStream>> Connection::accept_bi() const {
  auto accepted = co_await accept_stream(c_, true);
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return bi_handles(*accepted);
}

Task<Result<RecvStream>> Connection::accept_uni() const {
  auto accepted = co_await accept_stream(c_, false);
  if (!accepted) co_return std::unexpected(accepted.error());
  RecvStream out;
  out.s_ = half_handle(*accepted, release_recv_half);
  co_return out;
}

// Records the request and leaves the closing to the driver. The first request wins: a second call
// with another code changes nothing and still succeeds, as does closing a connection that is dead
// or whose Core is gone.
Result<void> Connection::close(std::uint64_t code, std::string_view reason) const {
  if (code > kMaxVarint) return bounds("a close code");
  auto core = core_of(c_);
  if (!core) return {};
  {
    std::lock_guard lk(core->mu);
    if (c_->dead || c_->close_request) return {};
    c_->close_request = std::pair<std::uint64_t, std::string>{code, std::string(reason)};
    c_->close_request_local = true;
  }
  internal::wake_driver(*core);
  return {};
}

std::optional<CloseInfo> Connection::close_reason() const {
  auto core = core_of(c_);
  // Without a Core there is no mutex to take, and no driver either, since the driver holds the
  // Core. The stored value is therefore read directly, as stats(), closed() and remote_address()
  // also do.
  if (!core) return c_->close_info;
  std::lock_guard lk(core->mu);
  return c_->close_info;
}

ConnectionStats Connection::stats() const {
  auto core = core_of(c_);
  if (!core) return c_->stats;
  std::lock_guard lk(core->mu);
  ConnectionStats s = c_->stats;
  if (auto* conn = c_->conn(); conn && !c_->dead) {
    // Losses are kept per stream, so the total is the count saved from closed streams plus that of
    // the open ones: 3 saved, with open streams at 2 and 1, gives 6. On a dead connection the
    // stored stats are returned as they stand.
    std::uint64_t losses = c_->closed_stream_losses;
    for (const auto& [id, _] : c_->streams) losses += ngtcp2_conn_get_stream_loss_count(conn, id);
    s.lost_packets = losses;
  }
  return s;
}

// Returns at once if the connection is already dead, and otherwise sleeps until it is.
Task<ConnectionStats> Connection::closed() const {
  auto c = c_;
  auto core = core_of(c);
  if (!core) co_return c->stats;
  for (;;) {
    auto n = c->notify.notified();
    n.enable();
    {
      std::lock_guard lk(core->mu);
      if (c->dead) co_return c->stats;
    }
    co_await n;
  }
}

double Connection::rtt_ms() const {
  auto core = core_of(c_);
  if (!core) return 0.0;
  std::lock_guard lk(core->mu);
  // No path until the handshake has measured one.
  if (c_->dead || !c_->handshake_done || !c_->conn()) return 0.0;
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(c_->conn(), &st);
  // ngtcp2 counts in nanoseconds, so a smoothed_rtt of 25,000,000 comes out as 25.0. A result of
  // 0.0 means that no value is available.
  return static_cast<double>(st.smoothed_rtt) / static_cast<double>(NGTCP2_MILLISECONDS);
}

std::string Connection::remote_address() const {
  auto core = core_of(c_);
  if (!core) return addr_text(c_->remote);
  std::lock_guard lk(core->mu);
  return addr_text(c_->remote);
}

WeakConnection Connection::weak() const { return WeakConnection{c_}; }

// Gives nullopt once the connection object is gone. While it still exists, the result is a full
// handle that keeps it alive, even if the connection is already dead.
std::optional<Connection> WeakConnection::upgrade() const {
  auto c = c_.lock();
  if (!c) return std::nullopt;
  Connection out;
  out.c_ = std::move(c);
  return out;
}

// ---- streams -------------------------------------------------------------------

std::int64_t SendStream::id() const { return s_->id; }
std::int64_t RecvStream::id() const { return s_->id; }

// Takes as much as the connection's send window has room for and returns that count, which may be
// less than data.size(). It waits only when there is no room at all.
Task<Result<std::size_t>> SendStream::write(std::span<const std::uint8_t> data) const {
  auto s = s_;
  auto [c, core] = owners(s);
  if (!core) co_return fail(ErrorKind::connection_lost, "the connection was lost");
  for (;;) {
    // Waits on both notifiers, because a blocked write can be released by the connection (room in
    // the window, its end) or by this stream (a stop by the peer, a reset).
    auto n = c->notify.notified();
    n.enable();
    auto ns = s->notify.notified();
    ns.enable();
    {
      std::lock_guard lk(core->mu);
      if (s->stop_code) {
        Error e{ErrorKind::stopped_by_peer, "the peer stopped the stream with code " + std::to_string(*s->stop_code)};
        e.code = s->stop_code;
        co_return std::unexpected(std::move(e));
      }
      if (s->finished || s->reset) co_return fail(ErrorKind::closed_stream, "the stream is closed");
      if (c->dead || s->closed) co_return std::unexpected(lost(*c));
      // Comes after the error checks and before the window test, so an empty write still reports a
      // broken stream but does not wait for room.
      if (data.empty()) co_return std::size_t{0};
      // The window is shared by the connection's streams. With send_window at 1,000,000 and
      // unacked at 999,000, a write of 4,000 bytes takes 1,000 and returns that.
      if (c->unacked < c->send_window) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), c->send_window - c->unacked));
        // The bytes are copied, so the caller's buffer has to last only until this write returns.
        s->append(std::string(reinterpret_cast<const char*>(data.data()), take));
        c->unacked += take;
        internal::wake_driver(*core);
        co_return take;
      }
    }
    co_await runtime::select_biased(n, ns);
  }
}

// Ends because a write of non-empty data takes at least one byte or fails. After an error the
// parts already taken stay queued, and the caller is not told how many there were. Empty data
// succeeds without looking at the stream.
Task<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) const {
  while (!data.empty()) {
    auto wrote = co_await write(data);
    if (!wrote) co_return std::unexpected(wrote.error());
    data = data.subspan(*wrote);
  }
  co_return Result<void>{};
}

// Returns without waiting for the peer; delivered() is the call that waits for acknowledgement.
// Finishing twice, or after a reset, is an error.
Result<void> SendStream::finish() const {
  auto [c, core] = owners(s_);
  if (!core) return fail(ErrorKind::connection_lost, "the connection was lost");
  {
    std::lock_guard lk(core->mu);
    if (s_->finished || s_->reset) return fail(ErrorKind::closed_stream, "the stream is already finished or reset");
    if (c->dead) return std::unexpected(lost(*c));
    s_->finished = true;
    s_->fin_requested = true;
  }
  internal::wake_driver(*core);
  return {};
}

// A 32-bit code always fits below 2^62, so there is no range check as in stop().
Result<void> SendStream::reset(std::uint32_t code) const {
  auto [c, core] = owners(s_);
  if (!core) return fail(ErrorKind::connection_lost, "the connection was lost");
  {
    std::lock_guard lk(core->mu);
    if (s_->finished || s_->reset) return fail(ErrorKind::closed_stream, "the stream is already finished or reset");
    if (c->dead) return std::unexpected(lost(*c));
    s_->reset = true;
    // When the send side has already ended there is nothing left to abort, and only the flag is
    // set. The library is told only while it still knows the stream.
    if (!s_->send_ended) {
      internal::end_send_side(*c, *s_);
      if (!s_->closed) ngtcp2_conn_shutdown_stream_write(c->conn(), s_->id, code);
    }
    // A blocked write() sleeps on both notifiers, stopped() and delivered() on the stream's alone.
    s_->notify.notify_waiters();
    c->notify.notify_waiters();
  }
  internal::wake_driver(*core);
  return {};
}

// Waits for the peer's stop code. nullopt means that waiting is pointless: everything was
// acknowledged, the stream was reset or closed, or the connection is gone.
Task<std::optional<std::uint64_t>> SendStream::stopped() const {
  auto s = s_;
  auto [c, core] = owners(s);
  if (!core) co_return std::nullopt;
  for (;;) {
    auto n = s->notify.notified();
    n.enable();
    {
      std::lock_guard lk(core->mu);
      if (s->stop_code) co_return s->stop_code;
      if (s->closed || c->dead || s->all_acknowledged() || s->reset) co_return std::nullopt;
    }
    co_await n;
  }
}

Task<bool> SendStream::delivered() const {
  auto s = s_;
  auto [c, core] = owners(s);
  if (!core) co_return false;
  for (;;) {
    auto n = s->notify.notified();
    n.enable();
    {
      std::lock_guard lk(core->mu);
      // Checked before the failure flags, so data that was fully acknowledged counts as delivered
      // even if the connection died afterwards. With nothing written, 0 >= 0 holds and the answer
      // is true at once.
      if (s->acked >= s->written) co_return true;
      if (s->stop_code || s->closed || c->dead || s->reset || s->send_ended) co_return false;
    }
    co_await n;
  }
}

// Has three outcomes: a string with data, an empty optional at the end of the stream, or an error.
// Buffered data goes first, so the end, a peer's reset or a lost connection is reported after the
// queue has been read out.
Task<Result<std::optional<std::string>>> RecvStream::read_chunk(std::size_t max) const {
  auto s = s_;
  auto [c, core] = owners(s);
  if (!core) co_return fail(ErrorKind::connection_lost, "the connection was lost");
  for (;;) {
    auto n = s->notify.notified();
    n.enable();
    {
      std::lock_guard lk(core->mu);
      // What arrived before the peer's reset is read first: the peer may
      // have waited for it to be acknowledged before resetting.
      if (s->rreset && (s->rq.empty() || max == 0)) {
        Error e{ErrorKind::reset_by_peer, "the peer reset the stream with code " + std::to_string(*s->rreset)};
        e.code = s->rreset;
        co_return std::unexpected(std::move(e));
      }
      if (s->recv_stopped) co_return fail(ErrorKind::closed_stream, "the stream was stopped");
      if (!s->rq.empty() && max > 0) {
        // As much as has arrived, up to `max`: the queue holds a piece per
        // packet, and a reader taking one at a time would spend a call (and,
        // in a loop of reads that never wait, a stack frame) per packet.
        std::string out;
        while (!s->rq.empty() && out.size() < max) {
          std::string& front = s->rq.front();
          // Bounded by the room left in out and by the rest of the piece. For two pieces of 1200
          // bytes and a max of 2000, it takes 1200 and then 800, leaving the second piece in front
          // with rq_pos at 800.
          const std::size_t part = std::min(max - out.size(), front.size() - s->rq_pos);
          out.append(front, s->rq_pos, part);
          s->rq_pos += part;
          if (s->rq_pos == front.size()) {
            s->rq.pop_front();
            s->rq_pos = 0;
          }
        }
        const std::size_t take = out.size();
        // Bytes that arrived before the connection died are still returned; only the credit is
        // skipped, as there is no one left to use it.
        if (auto* conn = c->conn(); conn && !c->dead) {
          // Read bytes are the peer's flow-control credit back: the
          // stream's while the library keeps it, the connection's always
          // (a closed stream's buffered bytes still count in its window).
          if (!s->closed) ngtcp2_conn_extend_max_stream_offset(conn, s->id, take);
          ngtcp2_conn_extend_max_offset(conn, take);
          internal::wake_driver(*core);
        }
        co_return std::optional<std::string>(std::move(out));
      }
      // The peer has ended its half and the queue is used up. A missing string marks the end, so
      // it cannot be confused with data.
      if (s->rfin && s->rq.empty()) co_return std::optional<std::string>();
      if (c->dead || (s->closed && s->rq.empty())) co_return std::unexpected(lost(*c));
    }
    co_await n;
  }
}

Task<Result<std::string>> RecvStream::read_to_end(std::size_t limit) const {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::string out;
  for (;;) {
    auto chunk = co_await read_chunk(kChunk);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return out;
    // Tested before appending, so out does not grow past limit. With a limit of 10, a stream of 10
    // bytes passes and one of 11 fails. The bytes read up to then have been taken off the stream
    // and are not returned.
    if (out.size() + (*chunk)->size() > limit)
      co_return fail(ErrorKind::invalid_argument, "the stream is longer than " + std::to_string(limit) + " bytes");
    out += **chunk;
  }
}

// Discards what is buffered and tells the peer to stop sending. A second stop is an error, and the
// recv_stopped flag also keeps release_recv_half from sending another one.
Result<void> RecvStream::stop(std::uint64_t code) const {
  if (code > kMaxVarint) return bounds("a stop code");
  auto [c, core] = owners(s_);
  if (!core) return fail(ErrorKind::connection_lost, "the connection was lost");
  {
    std::lock_guard lk(core->mu);
    if (s_->recv_stopped) return fail(ErrorKind::closed_stream, "the stream is already stopped");
    if (c->dead) return std::unexpected(lost(*c));
    s_->recv_stopped = true;
    std::uint64_t unread = 0;
    for (const auto& q : s_->rq) unread += q.size();
    unread -= s_->rq_pos;
    s_->rq.clear();
    s_->rq_pos = 0;
    if (auto* conn = c->conn()) {
      if (!s_->closed) ngtcp2_conn_shutdown_stream_read(conn, s_->id, code);
      // Outside the closed test on purpose: the dropped bytes still count in the connection's
      // window after the stream has closed, and without this credit that window would shrink for
      // good.
      ngtcp2_conn_extend_max_offset(conn, unread);
    }
    // Wakes a read_chunk() that is waiting, so that it sees recv_stopped and fails instead of
    // sleeping on.
    s_->notify.notify_waiters();
  }
  internal::wake_driver(*core);
  return {};
}

// ---- the router ----------------------------------------------------------------

Router& Router::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
  // Registering the same ALPN again replaces the earlier handler.
  handlers_[std::move(alpn)] = std::move(handler);
  return *this;
}

Task<void> Router::run() {
  auto endpoint = endpoint_;
  // A copy, so handlers registered after run() has started are not seen by it.
  auto handlers = handlers_;
  for (;;) {
    auto next = co_await endpoint->accept();
    if (!next) co_return;
    // The ALPN agreed in the handshake picks the handler. Without a match the connection is closed
    // with code 0 and the loop goes on to the next one.
    auto it = handlers.find(next->alpn());
    if (it == handlers.end()) {
      (void)next->close(0, "no handler for this ALPN");
      continue;
    }
    (void)runtime::spawn([](std::shared_ptr<ProtocolHandler> h, Connection conn) -> Task<void> {
      // Handler and connection come in as parameters because the coroutine frame keeps those.
      // Captures would live in the lambda object, which is gone when the spawning statement ends.
      // Each connection has its own task, so a slow handler does not hold up accepting.
      auto handled = h->accept(std::move(conn));
      co_await std::move(handled);
    }(it->second, *next));
  }
}

// The order matters: accepting is switched off first so that run() can end, then the handlers shut
// down one after another while the endpoint still works, and the endpoint closes last. A handler
// whose shutdown() does not return holds up the rest.
Task<void> Router::shutdown() {
  auto endpoint = endpoint_;
  auto handlers = handlers_;
  {
    std::lock_guard lk(endpoint->core_->mu);
    endpoint->core_->accepting = false;
  }
  // Wakes an accept() that is asleep so that it sees the cleared flag.
  endpoint->core_->accept_notify.notify_waiters();
  for (auto& [_, h] : handlers) {
    auto down = h->shutdown();
    co_await std::move(down);
  }
  auto closing = endpoint->close();
  co_await std::move(closing);
}

}  // namespace platform::p2p
