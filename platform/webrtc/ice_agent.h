// ICE for one peer connection, over libnice: gathering (host, STUN and UDP
// TURN), the peer's credentials and candidates, connectivity checks, and the
// selected pair, with everything libnice reports arriving as runtime events.
//
// libnice lives on GLib's main loop; here that loop runs on one named thread
// owned by an `IceLoop`, which many agents share (one per peer). Callbacks on
// that thread never block: they only try-send into the agent's channels.
//
//   auto loop = IceLoop::start();                                   // "ice-loop" thread
//   auto agent = IceAgent::create(loop, {.controlling = false, .local_addresses = {"127.0.0.1"}});
//   auto events = (*agent)->take_events();
//   (*agent)->gather();
//   while (auto ev = co_await events.recv()) {
//     if (auto* c = std::get_if<IceCandidateGathered>(&*ev)) sdp += "a=" + c->candidate.sdp + "\r\n";
//     if (auto* p = std::get_if<IceSelectedPairChanged>(&*ev)) log(p->pair.to_string());
//   }
//   auto dtls = DtlsTransport::start(cfg, (*agent)->link(), (*agent)->take_datagrams());
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/mpsc.h"
#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/error.h"

namespace platform::webrtc {

// One entry of a configuration's ice_servers, read from its URL:
// "stun:host[:port]" or "turn:host[:port][?transport=udp]". Hosts are IP
// literals (no name lookup happens here); TURN over TCP or TLS is refused.
struct IceServer {
  enum class Kind { stun, turn };
  Kind kind = Kind::stun;
  std::string host;
  std::uint16_t port = 3478;
  std::string username;    // TURN only
  std::string credential;  // TURN only

  static Result<IceServer> parse_url(std::string_view url, std::string username = {}, std::string credential = {});
};

enum class CandidateType { host, srflx, prflx, relay };
std::string_view to_string(CandidateType type);

struct Candidate {
  std::string sdp{};  // the attribute value: "candidate:<foundation> 1 udp <priority> <addr> <port> typ <type> ..."
  CandidateType type = CandidateType::host;
  std::string protocol{};  // "udp" or "tcp"
  std::string address{};   // IPv4 or IPv6 text, no brackets
  std::uint16_t port = 0;
};

struct CandidatePair {
  // A peer-reflexive local candidate learned on a TURN allocation is named
  // as that relayed candidate: its datagrams go through the relay.
  Candidate local, remote;
  // "(local) udp host 127.0.0.1:50000 <-> (remote) udp srflx 192.0.2.7:61000"
  std::string to_string() const;
};

enum class IceState { new_, gathering, checking, connected, completed, failed, disconnected };
std::string_view to_string(IceState state);

struct IceCandidateGathered {
  Candidate candidate;
};
struct IceGatheringDone {};
struct IceStateChanged {
  IceState state;
};
struct IceSelectedPairChanged {
  CandidatePair pair;
};
using IceEvent = std::variant<IceCandidateGathered, IceGatheringDone, IceStateChanged, IceSelectedPairChanged>;

struct IceCredentials {
  std::string ufrag, pwd;
};

// A list of ICE server URLs as its user resolved them to IP literals.
struct ResolvedIceServers {
  std::vector<std::string> urls;      // the list as configured
  std::vector<IceServer> servers;     // those that resolved and parsed
  std::vector<std::string> left_out;  // those that did not
  runtime::Instant resolved_at{};
};

struct IceLoopConfig {
  // How long a stopping loop waits for dropped agents to give their TURN
  // allocations back. libnice stops reading a removed stream's sockets, so
  // the server's answer goes unheard and the wait runs to its end whenever
  // an agent held an allocation; the deallocation itself leaves a pacing
  // tick (5 ms) after the agent is dropped.
  std::chrono::milliseconds close_grace{2000};
};

// The GLib main loop libnice runs on, on a thread of its own; stopping or
// dropping the last reference quits the loop and joins the thread.
class IceLoop {
 public:
  static std::shared_ptr<IceLoop> start(IceLoopConfig config = {});
  ~IceLoop();
  IceLoop(const IceLoop&) = delete;
  IceLoop& operator=(const IceLoop&) = delete;

  // Agents on the loop that are not yet dropped, and dropped ones still
  // saying goodbye to their TURN servers: once every owner has let its
  // agent go, the first is 0 (each agent back with its loop).
  std::size_t live_agents() const noexcept;
  std::size_t closing_agents() const noexcept;

  // The server list its user resolved for every connection of the loop (the
  // host's default STUN entry): names are looked up once, not once per
  // connection. Keeping one returns the one it replaces.
  std::optional<ResolvedIceServers> resolved_servers() const;
  std::optional<ResolvedIceServers> keep_resolved_servers(ResolvedIceServers resolved);

  struct Impl;
  Impl& impl() const noexcept { return *impl_; }

 private:
  IceLoop();
  std::unique_ptr<Impl> impl_;
};

struct IceAgentConfig {
  bool controlling = false;
  std::vector<IceServer> servers{};
  // Addresses to gather host candidates on; empty means every interface's.
  std::vector<std::string> local_addresses{};
  std::size_t datagram_queue_capacity = 256;  // further datagrams are dropped, as on a full socket
  // RFC 7675: the selected pair is checked every few seconds once up, and
  // the agent fails once the peer stops answering (an outage, or a peer gone
  // without a word; libnice gives up some seconds in), as browsers do.
  bool consent_freshness = false;
};

class IceAgent {
 public:
  static Result<std::unique_ptr<IceAgent>> create(std::shared_ptr<IceLoop> loop, IceAgentConfig config);
  ~IceAgent();  // detaches from the loop: no callback runs after this returns
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  IceCredentials local_credentials() const;
  Result<void> gather();
  Result<void> set_remote_credentials(const IceCredentials& credentials);
  // One remote candidate, "candidate:..." with or without a leading "a=".
  Result<void> add_remote_candidate(std::string_view sdp);

  // Each may be taken once.
  runtime::mpsc::Receiver<IceEvent> take_events();
  runtime::mpsc::Receiver<Bytes> take_datagrams();
  // Sends on the selected pair; fails once the agent is gone or has no
  // pair. A datagram its socket has no room for, or that this host refuses
  // (a firewall's output rule), is dropped, as a full or lossy link drops
  // it, and the send succeeds (counted by unsent_datagrams).
  std::shared_ptr<DatagramLink> link() const;

  std::optional<CandidatePair> selected_pair() const;
  // Datagrams dropped because the datagram queue was full.
  std::uint64_t dropped_datagrams() const;
  // Datagrams sent into a full socket send buffer or refused by this host, and so dropped.
  std::uint64_t unsent_datagrams() const;

  struct Sink;

 private:
  IceAgent() = default;
  std::shared_ptr<IceLoop> loop_;
  std::shared_ptr<Sink> sink_;
  std::optional<runtime::mpsc::Receiver<IceEvent>> events_;
  std::optional<runtime::mpsc::Receiver<Bytes>> datagrams_;
};

}  // namespace platform::webrtc
