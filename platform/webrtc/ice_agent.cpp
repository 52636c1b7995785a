#include "platform/webrtc/ice_agent.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/thread.h"
#include "platform/webrtc/ice_interfaces.h"
#include "platform/webrtc/udp_batch.h"

namespace platform::webrtc {
namespace rt = platform::runtime;

namespace {

// Orders a synchronous call's set-up before the loop thread reads it (see
// `IceLoop::Impl::run_sync`); constant-initialised, so no thread writes it.
constinit std::mutex run_sync_handoff;

// The addresses to gather on when the owner names none: empty leaves the
// enumeration to libnice, which passes over veth interfaces (see
// ice_interfaces.h).
std::vector<std::string> default_gather_addresses() {
  std::vector<std::string> nice_defaults;
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  for (GList* i = ips; i != nullptr; i = i->next) nice_defaults.emplace_back(static_cast<const char*>(i->data));
  g_list_free_full(ips, g_free);
  return ice_gather_addresses(list_interface_addresses(), nice_defaults);
}

}  // namespace

// ---------------------------------------------------------------- IceServer

Result<IceServer> IceServer::parse_url(std::string_view url, std::string username, std::string credential) {
  IceServer s;
  std::string_view rest;
  if (url.starts_with("stun:")) {
    s.kind = Kind::stun;
    rest = url.substr(5);
  } else if (url.starts_with("turn:")) {
    s.kind = Kind::turn;
    rest = url.substr(5);
  } else {
    return fail(ErrorCode::invalid_input, fmt::format("The ICE server URL \"{}\" is not a stun: or turn: URL.", url));
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (s.kind != Kind::turn || query != "transport=udp") {
      return fail(ErrorCode::invalid_input,
                  fmt::format("The ICE server URL \"{}\" asks for a transport other than UDP.", url));
    }
  }
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return fail(ErrorCode::invalid_input, "An IPv6 ICE server host lacks its ']'.");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(ErrorCode::invalid_input, "An IPv6 ICE server host is followed by junk.");
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  unsigned char buf[sizeof(in6_addr)];
  std::string host_text(host);
  if (inet_pton(AF_INET, host_text.c_str(), buf) != 1 && inet_pton(AF_INET6, host_text.c_str(), buf) != 1) {
    return fail(ErrorCode::invalid_input, fmt::format("The ICE server host \"{}\" is not an IP address.", host));
  }
  s.host = std::move(host_text);
  if (!port.empty() || rest.ends_with(':')) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 65535) {
      return fail(ErrorCode::invalid_input, fmt::format("The ICE server port \"{}\" is not a port number.", port));
    }
    s.port = static_cast<std::uint16_t>(value);
  }
  if (s.kind == Kind::turn) {
    if (username.empty() || credential.empty()) {
      return fail(ErrorCode::invalid_input, "A TURN server needs a username and a credential.");
    }
    s.username = std::move(username);
    s.credential = std::move(credential);
  }
  return s;
}

// ---------------------------------------------------------------- names

std::string_view to_string(CandidateType type) {
  switch (type) {
    case CandidateType::host: return "host";
    case CandidateType::srflx: return "srflx";
    case CandidateType::prflx: return "prflx";
    case CandidateType::relay: return "relay";
  }
  return "host";
}

std::string_view to_string(IceState state) {
  switch (state) {
    case IceState::new_: return "new";
    case IceState::gathering: return "gathering";
    case IceState::checking: return "checking";
    case IceState::connected: return "connected";
    case IceState::completed: return "completed";
    case IceState::failed: return "failed";
    case IceState::disconnected: return "disconnected";
  }
  return "new";
}

std::string CandidatePair::to_string() const {
  auto side = [](std::string_view which, const Candidate& c) {
    return fmt::format("({}) {} {} {}:{}", which, c.protocol, webrtc::to_string(c.type), c.address, c.port);
  };
  return side("local", local) + " <-> " + side("remote", remote);
}

// ---------------------------------------------------------------- IceLoop

struct IceLoop::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  rt::Thread<void> thread;
  std::thread::id thread_id;
  // Agents already dropped that are still giving their TURN allocations
  // back; each holds its last reference until the server has answered (or
  // libnice gave up). Touched on the loop thread only.
  std::vector<NiceAgent*> closing;
  bool stopping = false;
  guint close_grace_ms = 0;
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> closing_count{0};
  mutable std::mutex resolved_mu;
  std::optional<ResolvedIceServers> resolved;

  // Runs `fn` on the loop thread and waits for it (at once when already there).
  void run_sync(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == thread_id) {
      fn();
      return;
    }
    // glib hands the call to the loop thread under its own locks, which the
    // thread sanitizer does not see. The hand-off mutex makes the ordering
    // they give visible: the caller holds it while it builds the call and
    // queues it (glib allocates the source there, and the loop thread frees
    // it after the call), and the loop thread takes it before reading the
    // call. The mutex is not the call's: the loop thread's first touch of a
    // mutex living in the call would itself be a read of the caller's memory
    // ahead of any ordering the sanitizer sees. The source is queued rather
    // than invoked, so the call never runs here while the mutex is held.
    struct Call {
      const std::function<void()>* fn;
      std::promise<void> done;
    } call{&fn, {}};
    auto fut = call.done.get_future();
    {
      const std::lock_guard published(run_sync_handoff);
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            { const std::lock_guard taken(run_sync_handoff); }
            auto* c = static_cast<Call*>(data);
            (*c->fn)();
            c->done.set_value();
            return G_SOURCE_REMOVE;
          },
          &call, nullptr);
      g_source_attach(source, context);
      g_source_unref(source);
    }
    fut.wait();
  }
};

IceLoop::IceLoop() : impl_(std::make_unique<Impl>()) {}

std::size_t IceLoop::live_agents() const noexcept { return impl_->live.load(); }
std::size_t IceLoop::closing_agents() const noexcept { return impl_->closing_count.load(); }

std::optional<ResolvedIceServers> IceLoop::resolved_servers() const {
  std::lock_guard l(impl_->resolved_mu);
  return impl_->resolved;
}

std::optional<ResolvedIceServers> IceLoop::keep_resolved_servers(ResolvedIceServers resolved) {
  std::lock_guard l(impl_->resolved_mu);
  return std::exchange(impl_->resolved, std::move(resolved));
}

std::shared_ptr<IceLoop> IceLoop::start(IceLoopConfig config) {
  std::shared_ptr<IceLoop> l(new IceLoop());
  Impl& i = *l->impl_;
  i.close_grace_ms = static_cast<guint>(std::clamp<std::int64_t>(config.close_grace.count(), 0, G_MAXUINT));
  i.context = g_main_context_new();
  i.loop = g_main_loop_new(i.context, FALSE);
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  i.thread = rt::spawn_thread("ice-loop", [&i, &started] {
    g_main_context_push_thread_default(i.context);
    started.set_value(std::this_thread::get_id());
    g_main_loop_run(i.loop);
    g_main_context_pop_thread_default(i.context);
  });
  i.thread_id = id.get();
  // The loop is surely running once a queued call comes back.
  i.run_sync([] {});
  return l;
}

namespace {

// Ta, libnice's pacing of gathering and checks: its 20 ms default makes a
// gathering whose STUN answer is back in a millisecond wait for the next
// tick to finish. 5 ms is the floor ICE allows (RFC 8445, 14.2).
constexpr guint kStunPacingMs = 5;

// libnice's answer to nice_agent_close_async: the agent's allocations are
// released, so its last reference goes.
void on_agent_closed(GObject* source, GAsyncResult* /*result*/, gpointer data) {
  auto* impl = static_cast<IceLoop::Impl*>(data);
  auto* agent = reinterpret_cast<NiceAgent*>(source);
  if (std::erase(impl->closing, agent) > 0) --impl->closing_count;
  g_object_unref(agent);
  if (impl->stopping && impl->closing.empty()) g_main_loop_quit(impl->loop);
}

}  // namespace

IceLoop::~IceLoop() {
  Impl& i = *impl_;
  if (i.thread.joinable()) {
    i.run_sync([&i] {
      i.stopping = true;
      if (i.closing.empty()) {
        g_main_loop_quit(i.loop);
        return;
      }
      GSource* grace = g_timeout_source_new(i.close_grace_ms);
      g_source_set_callback(
          grace,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          i.loop, nullptr);
      g_source_attach(grace, i.context);
      g_source_unref(grace);
    });
    (void)i.thread.join();
  }
  // Agents whose servers never answered within the grace.
  for (NiceAgent* agent : std::exchange(i.closing, {})) g_object_unref(agent);
  i.closing_count = 0;
  g_main_loop_unref(i.loop);
  g_main_context_unref(i.context);
}

// ---------------------------------------------------------------- IceAgent

struct IceAgent::Sink {
  std::shared_ptr<IceLoop> loop;
  NiceAgent* agent = nullptr;  // set to null (under send_mu) when the agent goes
  guint stream = 0;
  std::mutex send_mu;
  rt::mpsc::UnboundedSender<IceEvent> events;
  rt::mpsc::Sender<Bytes> datagrams;
  mutable std::mutex state_mu;
  std::optional<CandidatePair> selected;
  std::uint64_t dropped = 0;
  // Datagrams the socket had no room for, or this host refused (under send_mu).
  std::uint64_t unsent_full = 0;
  std::uint64_t refused = 0;
  // The selected pair's own UDP socket (a reference held) and the peer's
  // address, while the pair is not relayed: batches of datagrams go to it
  // straight, several to a system call. Under direct_mu, which a sender
  // takes inside send_mu; the loop thread changes the route under
  // direct_mu alone, as libnice may signal while send_mu is held.
  std::mutex direct_mu;
  GSocket* direct = nullptr;
  sockaddr_storage direct_to{};
  socklen_t direct_to_len = 0;
  UdpBatchSender batch;
  // libnice's messages for a batch it sends (under send_mu).
  std::vector<GOutputVector> nice_buffers;
  std::vector<NiceOutputMessage> nice_messages;
  // TURN servers that wait for the server-reflexive discovery to end (see
  // IceAgent::create). Loop thread only.
  std::vector<IceServer> deferred_relays;

  // Batches without UDP segmentation: a segmented run crosses this host's
  // own stack as one packet of many kilobytes, so every capture on the host
  // (the wire checks' tshark among them) and every per-packet filter or
  // shaper before the device sees that instead of our datagrams; one
  // sendmmsg still carries the whole batch.
  Sink(rt::mpsc::UnboundedSender<IceEvent> e, rt::mpsc::Sender<Bytes> d)
      : events(std::move(e)), datagrams(std::move(d)) {
    batch.set_segmentation(false);
  }
  ~Sink() { set_direct(nullptr, nullptr, 0); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Takes `socket`'s reference (null: none, sends go through libnice).
  void set_direct(GSocket* socket, const sockaddr* to, socklen_t to_len) {
    GSocket* old = nullptr;
    {
      std::lock_guard lk(direct_mu);
      old = std::exchange(direct, socket);
      if (socket) {
        std::memcpy(&direct_to, to, to_len);
        direct_to_len = to_len;
      }
    }
    if (old) g_object_unref(old);
  }
};

namespace {

Candidate candidate_from_nice(NiceAgent* agent, const NiceCandidate* c, bool local) {
  Candidate out;
  switch (c->type) {
    case NICE_CANDIDATE_TYPE_HOST: out.type = CandidateType::host; break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: out.type = CandidateType::srflx; break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: out.type = CandidateType::prflx; break;
    case NICE_CANDIDATE_TYPE_RELAYED: out.type = CandidateType::relay; break;
  }
  out.protocol = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  char addr[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, addr);
  out.address = addr;
  out.port = static_cast<std::uint16_t>(nice_address_get_port(&c->addr));
  if (local) {
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, const_cast<NiceCandidate*>(c));
    std::string_view text = sdp ? sdp : "";
    if (text.starts_with("a=")) text.remove_prefix(2);
    out.sdp = std::string(text);
    g_free(sdp);
  } else {
    out.sdp = fmt::format("candidate:{} {} {} {} {} {} typ {}", c->foundation, c->component_id, out.protocol,
                          c->priority, out.address, out.port, to_string(out.type));
  }
  return out;
}

IceState state_from_nice(guint s) {
  switch (s) {
    case NICE_COMPONENT_STATE_DISCONNECTED: return IceState::disconnected;
    case NICE_COMPONENT_STATE_GATHERING: return IceState::gathering;
    case NICE_COMPONENT_STATE_CONNECTING: return IceState::checking;
    case NICE_COMPONENT_STATE_CONNECTED: return IceState::connected;
    case NICE_COMPONENT_STATE_READY: return IceState::completed;
    default: return IceState::failed;
  }
}

void on_new_candidate(NiceAgent* agent, NiceCandidate* c, gpointer data) {
  auto* sink = static_cast<IceAgent::Sink*>(data);
  (void)sink->events.send(IceCandidateGathered{candidate_from_nice(agent, c, true)});
}

bool add_relay(NiceAgent* agent, guint stream, const IceServer& s) {
  return nice_agent_set_relay_info(agent, stream, 1, s.host.c_str(), s.port, s.username.c_str(), s.credential.c_str(),
                                   NICE_RELAY_TYPE_TURN_UDP) != FALSE;
}

// Whether the agent has a UDP host candidate that can reach `server`: a
// relay added after gathering is asked for from those alone, and with none
// libnice would start no discovery and never say gathering is done again.
bool has_host_for(NiceAgent* agent, guint stream, const IceServer& server) {
  NiceAddress to;
  nice_address_init(&to);
  if (!nice_address_set_from_string(&to, server.host.c_str())) return false;
  GSList* locals = nice_agent_get_local_candidates(agent, stream, 1);
  bool found = false;
  for (GSList* i = locals; i && !found; i = i->next) {
    const auto* c = static_cast<const NiceCandidate*>(i->data);
    found = c->type == NICE_CANDIDATE_TYPE_HOST && c->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
            nice_address_ip_version(&c->addr) == nice_address_ip_version(&to);
  }
  g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return found;
}

// Gathering is over, unless TURN servers were waiting for the
// server-reflexive discovery: they are added now, and gathering goes on
// until their discoveries end too.
void on_gathering_done(NiceAgent* agent, guint stream, gpointer data) {
  auto* sink = static_cast<IceAgent::Sink*>(data);
  bool added = false;
  for (const IceServer& s : std::exchange(sink->deferred_relays, {})) {
    if (!has_host_for(agent, stream, s)) continue;  // nothing could ask it
    if (add_relay(agent, stream, s)) {
      added = true;
    } else {
      TAVRIC_WARN("webrtc::ice", "TURN server refused by the ICE agent: no relayed candidate from it",
                  {"server", fmt::format("{}:{}", s.host, s.port)});
    }
  }
  if (!added) (void)sink->events.send(IceGatheringDone{});
}

void on_state_changed(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* sink = static_cast<IceAgent::Sink*>(data);
  // A failed component sends as libnice decides, as it did before the pair
  // was chosen; a new selected pair brings the socket back.
  if (state == NICE_COMPONENT_STATE_FAILED) sink->set_direct(nullptr, nullptr, 0);
  (void)sink->events.send(IceStateChanged{state_from_nice(state)});
}

// A peer-reflexive local candidate learned on a TURN allocation (the peer
// saw our relayed address through something that rewrites it) sends through
// the relay like the relayed candidate it was learned on: the pair names
// that relayed candidate, so whoever prices the path sees the relay.
Candidate local_of_pair(NiceAgent* agent, guint stream, guint component, const NiceCandidate* l) {
  if (l->type != NICE_CANDIDATE_TYPE_PEER_REFLEXIVE) return candidate_from_nice(agent, l, true);
  GSList* locals = nice_agent_get_local_candidates(agent, stream, component);
  std::optional<Candidate> relayed;
  for (GSList* i = locals; i && !relayed; i = i->next) {
    const auto* c = static_cast<const NiceCandidate*>(i->data);
    if (c->type == NICE_CANDIDATE_TYPE_RELAYED && nice_address_equal(&c->addr, &l->base_addr))
      relayed = candidate_from_nice(agent, c, true);
  }
  g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return relayed ? std::move(*relayed) : candidate_from_nice(agent, l, true);
}

// Where the selected pair's datagrams may bypass libnice: a UDP pair whose
// local side is not a relay (a relayed one wraps every datagram for the TURN
// server), sent from the very socket libnice would send from.
void refresh_direct(IceAgent::Sink* sink, NiceAgent* agent, guint stream, guint component) {
  NiceCandidate* l = nullptr;
  NiceCandidate* r = nullptr;
  GSocket* socket = nullptr;
  sockaddr_storage to{};
  socklen_t to_len = 0;
  if (nice_agent_get_selected_pair(agent, stream, component, &l, &r) && l && r &&
      l->transport == NICE_CANDIDATE_TRANSPORT_UDP && r->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
      local_of_pair(agent, stream, component, l).type != CandidateType::relay) {
    socket = nice_agent_get_selected_socket(agent, stream, component);
    nice_address_copy_to_sockaddr(&r->addr, reinterpret_cast<sockaddr*>(&to));
    to_len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : to.ss_family == AF_INET ? sizeof(sockaddr_in) : 0;
    if (socket && (to_len == 0 || g_socket_get_socket_type(socket) != G_SOCKET_TYPE_DATAGRAM)) {
      g_object_unref(socket);
      socket = nullptr;
    }
  }
  sink->set_direct(socket, reinterpret_cast<const sockaddr*>(&to), to_len);
}

void on_selected_pair(NiceAgent* agent, guint stream, guint component, NiceCandidate* l, NiceCandidate* r,
                      gpointer data) {
  auto* sink = static_cast<IceAgent::Sink*>(data);
  CandidatePair pair{local_of_pair(agent, stream, component, l), candidate_from_nice(agent, r, false)};
  refresh_direct(sink, agent, stream, component);
  {
    std::lock_guard lk(sink->state_mu);
    sink->selected = pair;
  }
  (void)sink->events.send(IceSelectedPairChanged{std::move(pair)});
}

void on_datagram(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* sink = static_cast<IceAgent::Sink*>(data);
  auto* p = reinterpret_cast<const std::uint8_t*>(buf);
  if (!sink->datagrams.try_send(Bytes(p, p + len))) {
    std::lock_guard lk(sink->state_mu);
    ++sink->dropped;
  }
}

// Sends on the selected pair. A datagram the UDP socket has no room for (its
// send buffer full behind a slow or shaped link) is dropped, counted, as the
// link itself drops what it cannot carry: RTP, SCTP and DTLS above see a loss
// they already repair, where a failed write would end the connection.
class IceLink : public DatagramLink {
 public:
  explicit IceLink(std::shared_ptr<IceAgent::Sink> sink) : sink_(std::move(sink)) {}
  Result<void> send(ByteView d) override {
    LinkBatch b = send_batch(std::span<const ByteView>(&d, 1));
    if (b.error) return std::unexpected(std::move(*b.error));
    return {};
  }

  LinkBatch send_batch(std::span<const ByteView> datagrams) override {
    IceAgent::Sink& s = *sink_;
    std::lock_guard lk(s.send_mu);
    if (!s.agent) return LinkBatch{.handled = 0, .error = Error{ErrorCode::closed, "The ICE agent is closed."}};
    std::unique_lock direct_lk(s.direct_mu);
    // libnice closes a component's sockets only with its stream (the agent
    // going, which drops the route first); a closed one is left to libnice.
    if (s.direct && !g_socket_is_closed(s.direct)) {
      const BatchOutcome out = s.batch.send(g_socket_get_fd(s.direct), reinterpret_cast<const sockaddr*>(&s.direct_to),
                                            s.direct_to_len, datagrams);
      count_unsent(out.dropped - out.refused);
      count_refused(out.refused, out.refusal);
      if (out.error) {
        return LinkBatch{.handled = out.handled,
                         .error = Error{ErrorCode::not_connected,
                                        "The ICE agent's socket refused a datagram: " +
                                            std::error_code(out.error, std::system_category()).message() + "."}};
      }
      return LinkBatch{.handled = datagrams.size(), .error = std::nullopt};
    }
    direct_lk.unlock();
    return send_through_agent(datagrams);
  }

 private:
  // One line for the first drop and then every so many.
  static constexpr std::uint64_t kUnsentLogEvery = 1000;

  // Under send_mu.
  void count_unsent(std::uint64_t dropped) {
    for (std::uint64_t k = 0; k < dropped; ++k) {
      if (sink_->unsent_full++ % kUnsentLogEvery == 0) {
        TAVRIC_INFO("webrtc::ice", "ICE send buffer full: datagram dropped", {"dropped", sink_->unsent_full});
      }
    }
  }
  // Under send_mu.
  void count_refused(std::uint64_t refused, int error) {
    for (std::uint64_t k = 0; k < refused; ++k) {
      ++sink_->unsent_full;
      if (sink_->refused++ % kUnsentLogEvery == 0) {
        TAVRIC_INFO("webrtc::ice", "ICE send refused by this host: datagram dropped as lost",
                    {"error", std::error_code(error, std::system_category()).message()}, {"refused", sink_->refused});
      }
    }
  }

  // Through libnice (a relayed pair, or none selected yet), under send_mu.
  // libnice stops at the first datagram it cannot send, for want of room
  // or for an error: the next call tells which.
  LinkBatch send_through_agent(std::span<const ByteView> datagrams) {
    IceAgent::Sink& s = *sink_;
    std::size_t i = 0;
    while (i < datagrams.size()) {
      const std::size_t n = std::min<std::size_t>(datagrams.size() - i, UdpBatchSender::kMaxBatchMessages);
      s.nice_buffers.resize(n);
      s.nice_messages.resize(n);
      for (std::size_t k = 0; k < n; ++k) {
        s.nice_buffers[k] = GOutputVector{datagrams[i + k].data(), datagrams[i + k].size()};
        s.nice_messages[k] = NiceOutputMessage{&s.nice_buffers[k], 1};
      }
      GError* error = nullptr;
      const gint sent =
          nice_agent_send_messages_nonblocking(s.agent, s.stream, 1, s.nice_messages.data(), n, nullptr, &error);
      const bool full = sent == 0 || (sent < 0 && error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK));
      if (error) g_error_free(error);
      if (sent > 0) {
        i += static_cast<std::size_t>(sent);
      } else if (full) {
        count_unsent(1);
        ++i;
      } else {
        return LinkBatch{
            .handled = i,
            .error = Error{ErrorCode::not_connected, "The ICE agent has no working candidate pair to send on."}};
      }
    }
    return LinkBatch{.handled = datagrams.size(), .error = std::nullopt};
  }

  std::shared_ptr<IceAgent::Sink> sink_;
};

// Runs `fn` with the agent on the loop thread, where libnice does the rest
// of its work, under the sink's lock; an agent already closed is refused.
Result<void> with_agent_on_loop(IceLoop::Impl& loop, IceAgent::Sink* sink,
                                const std::function<Result<void>(NiceAgent*, guint)>& fn) {
  Result<void> result;
  loop.run_sync([sink, &fn, &result] {
    std::lock_guard lk(sink->send_mu);
    result = sink->agent ? fn(sink->agent, sink->stream) : fail(ErrorCode::closed, "The ICE agent is closed.");
  });
  return result;
}

}  // namespace

Result<std::unique_ptr<IceAgent>> IceAgent::create(std::shared_ptr<IceLoop> loop, IceAgentConfig config) {
  if (!loop) return fail(ErrorCode::invalid_input, "An ICE agent needs a loop.");
  if (config.datagram_queue_capacity == 0) {
    return fail(ErrorCode::invalid_input, "The ICE datagram queue needs a capacity of at least one.");
  }
  auto [events_tx, events_rx] = rt::mpsc::unbounded_channel<IceEvent>();
  auto [dgram_tx, dgram_rx] = rt::mpsc::channel<Bytes>(config.datagram_queue_capacity);
  std::unique_ptr<IceAgent> self(new IceAgent());
  self->loop_ = loop;
  self->sink_ = std::make_shared<Sink>(std::move(events_tx), std::move(dgram_tx));
  self->events_.emplace(std::move(events_rx));
  self->datagrams_.emplace(std::move(dgram_rx));
  Sink* sink = self->sink_.get();

  std::optional<Error> error;
  loop->impl().run_sync([&] {
    NiceAgent* agent =
        nice_agent_new_full(loop->impl().context, NICE_COMPATIBILITY_RFC5245,
                            config.consent_freshness ? NICE_AGENT_OPTION_CONSENT_FRESHNESS : NICE_AGENT_OPTION_NONE);
    if (!agent) {
      error = Error{ErrorCode::ice_failed, "The ICE agent could not be created."};
      return;
    }
    g_object_set(agent, "controlling-mode", config.controlling ? TRUE : FALSE, "ice-tcp", FALSE, "upnp", FALSE,
                 "stun-pacing-timer", kStunPacingMs, nullptr);
    if (config.local_addresses.empty()) config.local_addresses = default_gather_addresses();
    for (const std::string& a : config.local_addresses) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (!nice_address_set_from_string(&addr, a.c_str()) || !nice_agent_add_local_address(agent, &addr)) {
        error = Error{ErrorCode::invalid_input, fmt::format("The local address \"{}\" cannot be used for ICE.", a)};
      }
    }
    bool stun = false;
    for (const IceServer& s : config.servers) {
      if (s.kind == IceServer::Kind::stun) {
        g_object_set(agent, "stun-server", s.host.c_str(), "stun-server-port", guint{s.port}, nullptr);
        stun = true;
      }
    }
    guint stream = nice_agent_add_stream(agent, 1);
    // Beside a STUN server, the TURN servers are added once the
    // server-reflexive discovery has ended. libnice hands a server's answer
    // on a host socket to the first discovery on that socket that does not
    // call it someone else's. Its STUN binding is in the old form (no magic
    // cookie, so the server's answer has none either), and a TURN
    // discovery's check refuses an answer without the cookie outright
    // instead of passing it on. libnice sets up the STUN discovery a step
    // after gathering starts (once it has resolved the server), so a TURN
    // discovery is always first on the socket and every STUN answer is
    // dropped: gathering waits for the binding to time out, and with TURN
    // refused the host has no server-reflexive candidate. Added later, the
    // relays cost a round trip to the STUN server, or its timeout when it
    // never answers.
    std::vector<IceServer> deferred;
    for (const IceServer& s : config.servers) {
      if (s.kind != IceServer::Kind::turn) continue;
      NiceAddress server;
      nice_address_init(&server);
      const bool usable = nice_address_set_from_string(&server, s.host.c_str()) != FALSE;
      if (usable && stun) {
        deferred.push_back(s);
      } else if (!usable || !add_relay(agent, stream, s)) {
        error = Error{ErrorCode::invalid_input, fmt::format("The TURN server {}:{} was refused.", s.host, s.port)};
      }
    }
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(on_new_candidate), sink);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), sink);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state_changed), sink);
    g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(on_selected_pair), sink);
    nice_agent_attach_recv(agent, stream, 1, loop->impl().context, on_datagram, sink);
    std::lock_guard lk(sink->send_mu);
    sink->agent = agent;
    sink->stream = stream;
    sink->deferred_relays = std::move(deferred);
    ++loop->impl().live;
  });
  if (error) return std::unexpected(*error);  // the destructor tears the agent down
  return self;
}

IceAgent::~IceAgent() {
  if (!sink_) return;
  Sink* sink = sink_.get();
  IceLoop::Impl* loop = &loop_->impl();
  loop->run_sync([sink, loop] {
    NiceAgent* agent = nullptr;
    {
      std::lock_guard lk(sink->send_mu);
      agent = std::exchange(sink->agent, nullptr);
    }
    sink->set_direct(nullptr, nullptr, 0);
    if (!agent) return;
    g_signal_handlers_disconnect_by_data(agent, sink);
    nice_agent_attach_recv(agent, sink->stream, 1, nullptr, nullptr, nullptr);
    nice_agent_remove_stream(agent, sink->stream);
    // Released at once, the agent would leave its TURN allocations on the
    // server until they expire (holding the user's quota); the loop keeps
    // it until the server has been told.
    loop->closing.push_back(agent);
    ++loop->closing_count;
    --loop->live;
    nice_agent_close_async(agent, on_agent_closed, loop);
  });
}

IceCredentials IceAgent::local_credentials() const {
  IceCredentials c;
  std::lock_guard lk(sink_->send_mu);
  if (!sink_->agent) return c;
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (nice_agent_get_local_credentials(sink_->agent, sink_->stream, &ufrag, &pwd)) {
    c.ufrag = ufrag;
    c.pwd = pwd;
  }
  g_free(ufrag);
  g_free(pwd);
  return c;
}

Result<void> IceAgent::gather() {
  // On the loop thread: libnice signals the host candidates as the call
  // returns, and a server's answer (a server-reflexive candidate) is handled
  // on the loop thread too. Called from elsewhere, the loop could take the
  // answer and signal its candidate before this thread had signalled the host
  // ones, so whoever stops at the first server-reflexive candidate would have
  // no host candidate.
  return with_agent_on_loop(loop_->impl(), sink_.get(), [](NiceAgent* agent, guint stream) -> Result<void> {
    if (!nice_agent_gather_candidates(agent, stream)) {
      return fail(ErrorCode::ice_failed, "The ICE agent could not start gathering candidates.");
    }
    return {};
  });
}

Result<void> IceAgent::set_remote_credentials(const IceCredentials& c) {
  if (c.ufrag.empty() || c.pwd.empty()) return fail(ErrorCode::invalid_input, "The remote ICE credentials are empty.");
  // On the loop thread, like libnice's own work: the checks these start touch
  // state the loop reads (its TURN permissions among them).
  return with_agent_on_loop(loop_->impl(), sink_.get(), [&c](NiceAgent* agent, guint stream) -> Result<void> {
    if (!nice_agent_set_remote_credentials(agent, stream, c.ufrag.c_str(), c.pwd.c_str())) {
      return fail(ErrorCode::invalid_input, "The remote ICE credentials were refused.");
    }
    return {};
  });
}

Result<void> IceAgent::add_remote_candidate(std::string_view sdp) {
  if (sdp.starts_with("a=")) sdp.remove_prefix(2);
  if (!sdp.starts_with("candidate:")) {
    return fail(ErrorCode::invalid_input, "A remote ICE candidate must start with \"candidate:\".");
  }
  const std::string line = "a=" + std::string(sdp);
  return with_agent_on_loop(loop_->impl(), sink_.get(), [&line, sdp](NiceAgent* agent, guint stream) -> Result<void> {
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent, stream, line.c_str());
    if (!c) return fail(ErrorCode::invalid_input, fmt::format("The remote ICE candidate \"{}\" does not parse.", sdp));
    GSList* list = g_slist_append(nullptr, c);
    const int added = nice_agent_set_remote_candidates(agent, stream, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (added != 1) return fail(ErrorCode::invalid_input, "The remote ICE candidate was refused.");
    return {};
  });
}

rt::mpsc::Receiver<IceEvent> IceAgent::take_events() {
  if (!events_) rt::panic("the ICE events were taken twice");
  auto r = std::move(*events_);
  events_.reset();
  return r;
}

rt::mpsc::Receiver<Bytes> IceAgent::take_datagrams() {
  if (!datagrams_) rt::panic("the ICE datagrams were taken twice");
  auto r = std::move(*datagrams_);
  datagrams_.reset();
  return r;
}

std::shared_ptr<DatagramLink> IceAgent::link() const { return std::make_shared<IceLink>(sink_); }

std::optional<CandidatePair> IceAgent::selected_pair() const {
  std::lock_guard lk(sink_->state_mu);
  return sink_->selected;
}

std::uint64_t IceAgent::dropped_datagrams() const {
  std::lock_guard lk(sink_->state_mu);
  return sink_->dropped;
}

std::uint64_t IceAgent::unsent_datagrams() const {
  std::lock_guard lk(sink_->send_mu);
  return sink_->unsent_full;
}

}  // namespace platform::webrtc
