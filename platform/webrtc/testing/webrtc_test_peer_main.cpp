// The host side of a WebRTC peer connection for the browser test: ICE over
// libnice and DTLS over OpenSSL, exactly as platform/webrtc offers them, driven
// by one JSON object a line on stdin/stdout. The browser's offer comes in, the
// answer's parts go out, and once ICE and DTLS are up the result says what was
// negotiated and whether the browser's certificate matched its description.
//
//   in 1:   {"ufrag", "pwd", "fingerprint": "sha-256 AB:..", "candidates": ["candidate:..."]}
//   out 1:  {"ufrag", "pwd", "fingerprint": "sha-256 AB:..", "candidates": [...], "setup": "active"}
//   out 2:  {"state": "connected", "pair", "peer_fingerprint", "fingerprint_matches", "cipher", "srtp"}
//           or {"state": "failed", "error": "..."}
//   in EOF: close_notify, exit
//
// With "sctp": {"active": bool} in the offer, an SCTP association runs over
// the DTLS connection once it is up ("active": we send INIT too, so both
// sides do) and echoes every message back on its stream, with its PPID and
// ordering; lines after the offer steer it:
//   out:    {"sctp": "established"} or {"sctp": "failed", "error"}
//   in:     {"cmd": "shutdown"} | {"cmd": "abort"} | {"cmd": "stats"}
//   out:    {"sctp": "stats", ...} on "stats", and {"sctp": "ended", "state", "failure", ...} once it ends
//   in:     {"cmd": "reset", "streams": [n, ...]}: our outgoing streams reset (RE-CONFIG);
//           with "after_peer": true, once the peer has reset its own streams of those
//           numbers towards us (as a data channel closes one side after the other)
// "sctp" may also carry "lifetime_ms": {"<stream>": ms}: our messages on that
// stream are abandoned once that long after their first transmission.
//
// Test switches in the offer, for loss runs and captures:
//   "advertise": "host:port"  the one candidate we answer with carries this
//                             address (a relay's, see lossy_udp_relay.py)
//                             in place of our own
//   "keylog": "path"          the DTLS session appends its secret there
//                             (NSS key log, for tshark); never without it
//
// With "channels": {...} in the offer, the peer connection of
// platform/webrtc/peer_connection serves the page instead: data channels
// over DCEP both ways, each echoing every message (text as text) in order,
// and a pre-negotiated "sources" on id 0 that echoes too.
//   offer:  "channels": {"open": [{"label", "ordered", "maxRetransmits", "maxPacketLifeTime", "protocol"}]}
//           the channels the host opens once connected
//   out:    {"state": "connected", ...} as above, then {"pc": <state>} on each change,
//           {"dc": "open", "by": "page"|"host", "label", "protocol", "id", "ordered",
//            "max_retransmits", "max_packet_lifetime"}, {"dc": "closed", "label", "id"},
//           {"log": "..."} for each data-channel INFO line; a page channel labelled
//           "sink:<bytes>" is not echoed: it answers "done <bytes>" once that many came
//   in:     {"cmd": "close", "label"} closes the host's end of that channel
//           -> {"closed": label, "ok", "error"}
//           {"cmd": "burst", "label", "count", "size"} sends count messages at once, the
//           low-water threshold at one message -> {"burst": label, "peak", "after", "lows"}
//           {"cmd": "close_pc"} closes the peer connection twice at once
//           -> {"pc_closed": <state>, "graceful", "rto_ms" (before),
//               "close_ms"}
//           {"cmd": "stream", "label", "count", "size", "interval_ms"} sends count messages
//           of size bytes (the first 4 its index, little-endian) one every interval
//           -> {"streamed": label, "sent", "refused"} once done
//           {"cmd": "stats"} -> {"sctp": "stats", ... as above, "holes", "hole_messages",
//           "hole_overflowed", "ice_agents"}
//   "channels" may carry "observe_outages": true: each host channel with a packet
//   lifetime has its stream's outages observed, the holes counted in "stats".
//   "advertise" and "keylog" work here too.
//
// We answer as the DTLS client (a=setup:active) and the ICE-controlled side.
// Only loopback host candidates are gathered: the test never leaves the machine.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/filter.h"
#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/ice_agent.h"
#include "platform/webrtc/peer_connection/peer_connection.h"
#include "platform/webrtc/sctp/sctp_transport.h"

namespace rt = platform::runtime;
namespace webrtc = platform::webrtc;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Only a failing run gets near it.
constexpr auto kPeerLimit = 60s;

std::mutex emit_mu;
void emit(const json& j) {
  std::lock_guard lk(emit_mu);
  std::cout << j.dump() << std::endl;
}

json failed(std::string error) { return {{"state", "failed"}, {"error", std::move(error)}}; }

std::string srtp_name(std::optional<webrtc::SrtpProfile> p) {
  if (!p) return "";
  switch (*p) {
    case webrtc::SrtpProfile::aead_aes_128_gcm: return "AEAD_AES_128_GCM";
    case webrtc::SrtpProfile::aes128_cm_hmac_sha1_80: return "AES_CM_128_HMAC_SHA1_80";
    case webrtc::SrtpProfile::aes128_cm_hmac_sha1_32: return "AES_CM_128_HMAC_SHA1_32";
  }
  return "";
}

// `candidate` ("candidate:<foundation> <component> udp <priority> <address>
// <port> typ ...") with `where` ("host:port") as its address and port.
std::optional<std::string> advertised(const std::string& candidate, const std::string& where) {
  const auto colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) return std::nullopt;
  std::istringstream in(candidate);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 8 || fields[6] != "typ") return std::nullopt;
  fields[4] = where.substr(0, colon);
  fields[5] = where.substr(colon + 1);
  std::string out;
  for (const auto& f : fields) out += (out.empty() ? "" : " ") + f;
  return out;
}

// Reads the offer, answers, and runs ICE and DTLS to "connected"; the
// transport is left in `dtls` so the caller can keep it serving.
rt::Task<json> connect(json offer, std::shared_ptr<webrtc::IceLoop> loop, std::unique_ptr<webrtc::IceAgent>& agent,
                       std::unique_ptr<webrtc::DtlsTransport>& dtls) {
  if (!offer.is_object() || !offer["ufrag"].is_string() || !offer["pwd"].is_string() ||
      !offer["fingerprint"].is_string() || !offer["candidates"].is_array()) {
    co_return failed("The offer needs ufrag, pwd, fingerprint and candidates.");
  }
  auto peer_fp = webrtc::Fingerprint::parse_sdp(offer["fingerprint"].get<std::string>());
  if (!peer_fp) co_return failed(peer_fp.error().message);

  auto created = webrtc::IceAgent::create(loop, {.controlling = false, .local_addresses = {"127.0.0.1"}});
  if (!created) co_return failed(created.error().message);
  agent = std::move(*created);
  auto events = agent->take_events();
  if (auto r = agent->gather(); !r) co_return failed(r.error().message);
  std::vector<std::string> candidates;
  for (;;) {
    auto ev = co_await rt::timeout(kPeerLimit, events.recv());
    if (!ev || !*ev) co_return failed("Gathering did not finish.");
    if (auto* c = std::get_if<webrtc::IceCandidateGathered>(&**ev)) candidates.push_back(c->candidate.sdp);
    if (std::holds_alternative<webrtc::IceGatheringDone>(**ev)) break;
  }
  if (offer["advertise"].is_string()) {
    if (candidates.empty()) co_return failed("No candidate was gathered to advertise in place of.");
    auto relayed = advertised(candidates.front(), offer["advertise"].get<std::string>());
    if (!relayed) co_return failed("\"advertise\" needs host:port, and a candidate of the usual form.");
    candidates = {*relayed};
  }
  if (auto r = agent->set_remote_credentials({offer["ufrag"].get<std::string>(), offer["pwd"].get<std::string>()});
      !r) {
    co_return failed(r.error().message);
  }
  for (const auto& c : offer["candidates"]) {
    if (!c.is_string()) co_return failed("A candidate is not a string.");
    if (auto r = agent->add_remote_candidate(c.get<std::string>()); !r) co_return failed(r.error().message);
  }

  auto cert = webrtc::DtlsCertificate::generate();
  if (!cert) co_return failed(cert.error().message);
  const auto creds = agent->local_credentials();
  emit({{"ufrag", creds.ufrag},
        {"pwd", creds.pwd},
        {"fingerprint", (*cert)->fingerprint().to_sdp()},
        {"candidates", candidates},
        {"setup", "active"}});

  for (bool up = false; !up;) {
    auto ev = co_await rt::timeout(kPeerLimit, events.recv());
    if (!ev || !*ev) co_return failed("ICE did not connect.");
    if (auto* s = std::get_if<webrtc::IceStateChanged>(&**ev)) {
      if (s->state == webrtc::IceState::failed) co_return failed("ICE failed.");
      up = s->state == webrtc::IceState::connected || s->state == webrtc::IceState::completed;
    }
  }
  auto pair = agent->selected_pair();
  if (!pair) co_return failed("ICE connected without a selected pair.");

  webrtc::DtlsTransportConfig config;
  config.dtls.role = webrtc::DtlsRole::client;
  config.dtls.certificate = *cert;
  config.dtls.remote_fingerprint = *peer_fp;
  if (offer["keylog"].is_string()) config.dtls.key_log_path = offer["keylog"].get<std::string>();
  auto started = webrtc::DtlsTransport::start(std::move(config), agent->link(), agent->take_datagrams());
  if (!started) co_return failed(started.error().message);
  dtls = std::move(*started);
  auto up = co_await rt::timeout(kPeerLimit, dtls->connected());
  if (!up) co_return failed("The DTLS handshake did not finish in time.");
  if (!*up) co_return failed(up->error().message);

  // The session already refuses a certificate that does not match; this says
  // so in the result from the certificate itself.
  auto der = dtls->peer_certificate_der();
  const std::string seen = der ? webrtc::fingerprint_of_der(*der).to_sdp() : "";
  auto suite = dtls->cipher_suite();
  co_return json{{"state", "connected"},
                 {"pair", agent->selected_pair().value_or(*pair).to_string()},
                 {"peer_fingerprint", seen},
                 {"fingerprint_matches", seen == peer_fp->to_sdp()},
                 {"cipher", suite ? suite->name : ""},
                 {"srtp", srtp_name(dtls->srtp_profile())}};
}

json sctp_report(const char* what, const webrtc::sctp::SctpTransport& t, std::uint64_t echoed) {
  auto s = t.stats();
  return {{"sctp", what},
          {"state", webrtc::sctp::to_string(s.state)},
          {"failure", t.failure()},
          {"echoed", echoed},
          {"t3_expiries", s.t3_expiries},
          {"fast_retransmits", s.fast_retransmits},
          {"abandoned_chunks", s.abandoned_chunks},
          {"discarded", s.discarded},
          {"last_discard", s.last_discard},
          {"undecodable", s.undecodable},
          {"failed_writes", s.failed_writes},
          {"restarts", s.restarts},
          {"queued_bytes", s.queued_bytes},
          {"flight_bytes", s.flight_bytes},
          {"cwnd", s.cwnd},
          {"available_permits", s.available_permits},
          {"srtt_ms", s.srtt_ms.value_or(-1)},
          {"rto_ms", s.rto_ms},
          {"receive_held", s.receive_held},
          {"receive",
           {{"cumulative_tsn", s.receive_cumulative_tsn},
            {"tsns_past_hole", s.receive_tsns_past_hole},
            {"fragments", s.receive_fragments},
            {"ordered_waiting", s.receive_ordered_waiting},
            {"data_chunks", s.data_chunks_received},
            {"forward_tsns", s.forward_tsns_received}}},
          {"heartbeats", {s.heartbeats_sent, s.heartbeats_answered}}};
}

// Echoes every message back until the association ends.
rt::Task<void> echo(webrtc::sctp::SctpTransport* sctp, std::shared_ptr<std::atomic<std::uint64_t>> echoed) {
  for (;;) {
    auto m = co_await sctp->recv();
    if (!m) break;
    auto r = co_await sctp->send_admitted(m->stream_id, m->ppid, std::move(m->data), m->unordered);
    if (!r) break;
    ++*echoed;
  }
}

// Our streams' message lifetimes, {"<stream>": ms}, once established.
void set_lifetimes(webrtc::sctp::SctpTransport& sctp, const json& lifetimes) {
  if (!lifetimes.is_object()) return;
  for (const auto& [stream, ms] : lifetimes.items()) {
    const bool ok = !stream.empty() && stream.size() <= 5 &&
                    stream.find_first_not_of("0123456789") == std::string::npos && std::stoul(stream) <= 0xFFFF &&
                    ms.is_number_unsigned();
    auto r = ok ? sctp.set_stream_limit(static_cast<std::uint16_t>(std::stoul(stream)),
                                        {.lifetime_ms = ms.get<std::uint64_t>()})
                : webrtc::fail(webrtc::ErrorCode::invalid_input, "A lifetime is {\"<stream>\": ms}.");
    if (!r) emit({{"sctp", "failed"}, {"error", r.error().message}});
  }
}

// Whether the peer reset each of `streams` towards us within the peer limit;
// `seen` keeps what it reset so far, from this wait or an earlier one.
rt::Task<bool> peer_reset(webrtc::sctp::SctpTransport& t, std::set<std::uint16_t>& seen,
                          const std::vector<std::uint16_t>& streams) {
  const std::shared_ptr<const void> waited = t.waited_state();
  const rt::Instant deadline = rt::now() + kPeerLimit;
  for (;;) {
    auto news = t.reset_news();
    for (std::uint16_t s : t.take_reset_streams()) seen.insert(s);
    if (std::ranges::all_of(streams, [&](std::uint16_t s) { return seen.contains(s); })) co_return true;
    if (!co_await rt::timeout_at(deadline, news)) co_return false;
  }
}

// Runs the association until it ends and stdin has closed, obeying the
// commands that come in the meantime.
rt::Task<void> serve_sctp(webrtc::DtlsTransport& dtls, json options) {
  const bool active = !options["active"].is_boolean() || options["active"].get<bool>();
  auto started = webrtc::sctp::SctpTransport::start({.active = active}, dtls);
  if (!started) {
    emit({{"sctp", "failed"}, {"error", started.error().message}});
    co_return;
  }
  auto sctp = std::move(*started);
  auto [lines_tx, lines_rx] = rt::mpsc::unbounded_channel<std::string>();
  auto reader = rt::spawn_blocking([tx = std::move(lines_tx)]() mutable {
    std::string l;
    while (std::getline(std::cin, l)) (void)tx.send(l);
  });
  auto up = co_await rt::timeout(kPeerLimit, sctp->established());
  if (!up || !*up) {
    emit({{"sctp", "failed"}, {"error", up ? up->error().message : "The association did not come up in time."}});
  } else {
    emit({{"sctp", "established"}});
    set_lifetimes(*sctp, options["lifetime_ms"]);
  }
  auto echoed = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto echoing = rt::spawn(echo(sctp.get(), echoed));
  auto watcher =
      rt::spawn([](webrtc::sctp::SctpTransport* t, std::shared_ptr<std::atomic<std::uint64_t>> n) -> rt::Task<void> {
        co_await t->ended();
        emit(sctp_report("ended", *t, n->load()));
      }(sctp.get(), echoed));
  // TAVRIC_SCTP_TRACE=1: the association's figures on stderr every 2 s.
  std::optional<rt::AbortOnDrop<void>> tracer;
  if (std::getenv("TAVRIC_SCTP_TRACE") != nullptr) {  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
    tracer.emplace(
        rt::spawn([](webrtc::sctp::SctpTransport* t, std::shared_ptr<std::atomic<std::uint64_t>> n) -> rt::Task<void> {
          for (;;) {
            co_await rt::sleep(2s);
            std::lock_guard lk(emit_mu);
            std::cerr << sctp_report("trace", *t, n->load()).dump() << std::endl;
          }
        }(sctp.get(), echoed)));
  }
  std::set<std::uint16_t> reset_by_peer;
  for (;;) {
    auto line = co_await lines_rx.recv();
    if (!line) break;
    json cmd = json::parse(*line, nullptr, false);
    std::string c = cmd.is_object() && cmd["cmd"].is_string() ? cmd["cmd"].get<std::string>() : "";
    if (c == "shutdown") sctp->shutdown();
    if (c == "abort") sctp->abort("The test asked to abort.");
    if (c == "stats") emit(sctp_report("stats", *sctp, echoed->load()));
    if (c == "reset" && cmd["streams"].is_array()) {
      std::vector<std::uint16_t> streams;
      for (const auto& n : cmd["streams"]) {
        if (n.is_number_unsigned()) streams.push_back(n.get<std::uint16_t>());
      }
      if (cmd["after_peer"].is_boolean() && cmd["after_peer"].get<bool>() &&
          !co_await peer_reset(*sctp, reset_by_peer, streams)) {
        emit({{"sctp", "reset"}, {"error", "The peer did not reset those streams in time."}});
        continue;
      }
      auto r = sctp->reset_streams(streams);
      emit({{"sctp", "reset"}, {"error", r ? "" : r.error().message}});
    }
  }
  tracer.reset();
  sctp->abort("The test peer is ending.");
  co_await sctp->ended();
  co_await watcher;
  (void)co_await reader;
  // The echo task may wait in an admission: dropping the transport ends it.
  echoing.abort();
  sctp.reset();
}

// Each data-channel INFO line, as one output line.
class LogLines final : public platform::log::Receiver {
 public:
  void on_event(const platform::log::Event& event) noexcept override {
    std::string line;
    platform::log::append_payload(line, event.message, event.fields);
    emit({{"log", line}});
  }
};

namespace dc = platform::webrtc::datachannel;
namespace pcn = platform::webrtc::peer_connection;

json describe(const dc::DataChannel& ch) {
  return {{"label", ch.label()},
          {"protocol", ch.protocol()},
          {"id", ch.id()},
          {"ordered", ch.ordered()},
          {"max_retransmits", ch.max_retransmits() ? json(*ch.max_retransmits()) : json()},
          {"max_packet_lifetime", ch.max_packet_lifetime() ? json(*ch.max_packet_lifetime()) : json()}};
}

// Holes the host's outage observation found, over every watched stream.
struct HoleCount {
  std::atomic<std::uint64_t> holes{0};
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> overflowed{0};
};

// Echoes a channel's messages back in the order they came, one at a time.
struct Echo {
  std::vector<rt::AbortOnDrop<void>> tasks;
  std::map<std::string, std::shared_ptr<dc::DataChannel>> host_channels;
  std::shared_ptr<HoleCount> holes = std::make_shared<HoleCount>();

  void wire(const std::shared_ptr<dc::DataChannel>& ch) {
    if (ch->label().starts_with("sink:")) return sink(ch);
    auto [tx, rx] = rt::mpsc::unbounded_channel<dc::DataChannelMessage>();
    std::weak_ptr<dc::DataChannel> weak = ch;
    tasks.emplace_back(rt::spawn(
        [](std::weak_ptr<dc::DataChannel> weak, rt::mpsc::Receiver<dc::DataChannelMessage> rx) -> rt::Task<void> {
          for (;;) {
            auto m = co_await rx.recv();
            if (!m) break;
            auto c = weak.lock();
            if (!c) break;
            auto r = m->is_string ? co_await c->send_text(std::string(m->bytes.begin(), m->bytes.end()))
                                  : co_await c->send(std::move(m->bytes));
            if (!r) emit({{"echo_failed", c->label()}, {"error", r.error().message}});
          }
        }(weak, std::move(rx))));
    ch->on_message([tx = std::move(tx)](dc::DataChannelMessage m) { (void)tx.send(std::move(m)); });
    std::string label = ch->label();
    std::uint16_t id = ch->id();
    ch->on_close([label, id] { emit({{"dc", "closed"}, {"label", label}, {"id", id}}); });
  }

  // "sink:<bytes>": counts what arrives and answers "done <bytes>" once that
  // many have (the speed run's receiving end).
  static void sink(const std::shared_ptr<dc::DataChannel>& ch) {
    std::uint64_t target = std::strtoull(ch->label().c_str() + 5, nullptr, 10);
    auto count = std::make_shared<std::uint64_t>(0);
    std::weak_ptr<dc::DataChannel> weak = ch;
    ch->on_message([weak, count, target](const dc::DataChannelMessage& m) {
      std::uint64_t before = *count;
      *count += m.bytes.size();
      if (before < target && *count >= target) {
        if (auto c = weak.lock()) rt::spawn(c->send_text("done " + std::to_string(*count))).detach();
      }
    });
  }
};

// Opens the channels the offer asks the host for, each echoing, and tells
// when each opens.
void open_host_channels(pcn::PeerConnection& pc, const json& offer, Echo& echo, std::mutex& echo_mu) {
  const json& wanted = offer["channels"]["open"];
  // Read only what is there: a const json's operator[] must not meet a missing key.
  const json& channels = offer["channels"];
  bool observe = channels.contains("observe_outages") && channels["observe_outages"].is_boolean() &&
                 channels["observe_outages"].get<bool>();
  if (wanted.is_array()) {
    for (const auto& w : wanted) {
      dc::DataChannelInit init;
      init.ordered = !w.contains("ordered") || w["ordered"].get<bool>();
      if (w.contains("maxRetransmits")) init.max_retransmits = w["maxRetransmits"].get<std::uint16_t>();
      if (w.contains("maxPacketLifeTime")) init.max_packet_lifetime = w["maxPacketLifeTime"].get<std::uint16_t>();
      if (w.contains("protocol")) init.protocol = w["protocol"].get<std::string>();
      auto ch = pc.create_data_channel(w["label"].get<std::string>(), init);
      if (!ch) {
        emit({{"dc", "refused"}, {"label", w["label"]}, {"error", ch.error().message}});
        continue;
      }
      {
        std::lock_guard l(echo_mu);
        echo.wire(*ch);
        echo.host_channels[(*ch)->label()] = *ch;
      }
      std::shared_ptr<dc::DataChannel> opened = *ch;
      std::shared_ptr<pcn::OutageObservation> outages =
          observe && opened->max_packet_lifetime() ? pc.outages() : nullptr;
      auto task = rt::spawn([](std::shared_ptr<dc::DataChannel> ch, std::shared_ptr<pcn::OutageObservation> outages,
                               std::shared_ptr<HoleCount> count) -> rt::Task<void> {
        auto r = co_await ch->opened();
        json d = describe(*ch);
        d["dc"] = r ? "open" : "failed";
        d["by"] = "host";
        std::shared_ptr<rt::Notify> wake;
        if (r && outages) {
          auto watched = outages->observe(ch->id(), true);
          d["observed"] = watched.has_value();
          wake = watched ? outages->notifier(ch->id()) : nullptr;
        }
        emit(d);
        while (wake && outages->observing(ch->id())) {
          co_await wake->notified();
          while (auto hole = outages->poll(ch->id())) {
            ++count->holes;
            count->messages += hole->abandoned.size();
            if (hole->overflowed) ++count->overflowed;
          }
        }
      }(opened, outages, echo.holes));
      std::lock_guard l(echo_mu);
      echo.tasks.emplace_back(std::move(task));
    }
  }
}

// Obeys the command lines until stdin closes.
rt::Task<void> serve_commands(std::shared_ptr<pcn::PeerConnection> pc, std::shared_ptr<webrtc::IceLoop> loop,
                              rt::mpsc::Receiver<std::string>& lines_rx, Echo& echo, std::mutex& echo_mu) {
  for (;;) {
    auto line = co_await lines_rx.recv();
    if (!line) break;
    json cmd = json::parse(*line, nullptr, false);
    std::string c = cmd.is_object() && cmd["cmd"].is_string() ? cmd["cmd"].get<std::string>() : "";
    std::shared_ptr<dc::DataChannel> ch;
    if (cmd.is_object() && cmd["label"].is_string()) {
      std::lock_guard l(echo_mu);
      auto it = echo.host_channels.find(cmd["label"].get<std::string>());
      if (it != echo.host_channels.end()) ch = it->second;
    }
    if (c == "close" && ch) {
      auto r = ch->close();
      emit({{"closed", ch->label()}, {"ok", r.has_value()}, {"error", r ? "" : r.error().message}});
    }
    if (c == "burst" && ch) {
      auto count = cmd["count"].get<std::size_t>();
      auto size = cmd["size"].get<std::size_t>();
      auto lows = std::make_shared<std::atomic<int>>(0);
      ch->set_buffered_amount_low_threshold(size);
      ch->on_buffered_amount_low([lows] { ++*lows; });
      std::vector<rt::JoinHandle<webrtc::Result<void>>> sends;
      std::uint64_t peak = 0;
      for (std::size_t i = 0; i < count; ++i) {
        sends.push_back(rt::spawn(ch->send(webrtc::Bytes(size, static_cast<std::uint8_t>(i)))));
        peak = std::max(peak, ch->buffered_amount());
      }
      for (auto& s : sends) {
        (void)co_await std::move(s);
        peak = std::max(peak, ch->buffered_amount());
      }
      emit({{"burst", ch->label()}, {"peak", peak}, {"after", ch->buffered_amount()}, {"lows", lows->load()}});
    }
    if (c == "stream" && ch) {
      auto task = rt::spawn([](std::shared_ptr<dc::DataChannel> ch, std::size_t count, std::size_t size,
                               rt::Duration interval) -> rt::Task<void> {
        std::size_t sent = 0;
        std::size_t refused = 0;
        auto next = rt::now();
        for (std::size_t i = 0; i < count; ++i) {
          webrtc::Bytes b(std::max<std::size_t>(size, 4), static_cast<std::uint8_t>(i));
          for (std::size_t j = 0; j < 4; ++j) b[j] = static_cast<std::uint8_t>(i >> (8 * j));
          auto r = co_await ch->send(std::move(b));
          ++(r ? sent : refused);
          next += interval;
          co_await rt::sleep_until(next);
        }
        emit({{"streamed", ch->label()}, {"sent", sent}, {"refused", refused}});
      }(ch, cmd["count"].get<std::size_t>(), cmd["size"].get<std::size_t>(),
                                                      std::chrono::milliseconds(cmd["interval_ms"].get<int>())));
      std::lock_guard l(echo_mu);
      echo.tasks.emplace_back(std::move(task));
    }
    if (c == "stats") {
      auto st = pc->sctp() ? pc->sctp()->stats() : webrtc::sctp::SctpStats{};
      emit({{"sctp", "stats"},
            {"queued_bytes", st.queued_bytes},
            {"flight_bytes", st.flight_bytes},
            {"t3_expiries", st.t3_expiries},
            {"fast_retransmits", st.fast_retransmits},
            {"rto_ms", st.rto_ms},
            {"abandoned_chunks", st.abandoned_chunks},
            {"undecodable", st.undecodable},
            {"discarded", st.discarded},
            {"last_discard", st.last_discard},
            {"holes", echo.holes->holes.load()},
            {"hole_messages", echo.holes->messages.load()},
            {"hole_overflowed", echo.holes->overflowed.load()},
            {"ice_agents", loop->live_agents()}});
    }
    if (c == "close_pc") {
      auto sctp = pc->sctp();
      const std::uint64_t rto_ms = sctp ? sctp->stats().rto_ms : 0;
      const auto started = std::chrono::steady_clock::now();
      auto first = rt::spawn(pc->close());
      auto second = rt::spawn(pc->close());
      (void)co_await std::move(first);
      (void)co_await std::move(second);
      std::string failure = sctp ? sctp->failure() : "";
      emit({{"pc_closed", pcn::to_string(pc->connection_state())},
            {"graceful", failure.empty()},
            {"failure", failure},
            {"rto_ms", rto_ms},
            {"close_ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()},
            {"ice_agents", loop->live_agents()}});
    }
  }
}

rt::Task<int> serve_channels(json offer, std::shared_ptr<webrtc::IceLoop> loop) {
  if (!offer["ufrag"].is_string() || !offer["pwd"].is_string() || !offer["fingerprint"].is_string() ||
      !offer["candidates"].is_array()) {
    emit(failed("The offer needs ufrag, pwd, fingerprint and candidates."));
    co_return 1;
  }
  auto peer_fp = webrtc::Fingerprint::parse_sdp(offer["fingerprint"].get<std::string>());
  if (!peer_fp) {
    emit(failed(peer_fp.error().message));
    co_return 1;
  }
  platform::log::install_global(std::make_shared<LogLines>(),
                                *platform::log::Filter::parse("off,webrtc::data_channel=info"));
  // "close_grace_ms": how long a close waits for the SHUTDOWN exchange (a
  // lossy path may need its retransmissions) before it aborts.
  const std::chrono::milliseconds grace(
      offer["close_grace_ms"].is_number_unsigned() ? offer["close_grace_ms"].get<std::uint64_t>() : 1000);
  auto created = pcn::PeerConnection::create(
      loop, {.local_addresses = {"127.0.0.1"},
             .ice_controlling = false,
             .dtls_role = webrtc::DtlsRole::client,
             .close_grace = grace,
             .dtls_key_log_path = offer["keylog"].is_string() ? offer["keylog"].get<std::string>() : std::string()});
  if (!created) {
    emit(failed(created.error().message));
    co_return 1;
  }
  std::shared_ptr<pcn::PeerConnection> pc = *created;
  Echo echo;
  auto [cand_tx, cand_rx] = rt::mpsc::unbounded_channel<std::optional<webrtc::Candidate>>();
  pc->on_ice_candidate([tx = std::move(cand_tx)](std::optional<webrtc::Candidate> c) { (void)tx.send(std::move(c)); });
  auto [state_tx, state_rx] = rt::mpsc::unbounded_channel<pcn::PeerConnectionState>();
  pc->on_connection_state_change([tx = std::move(state_tx)](pcn::PeerConnectionState s) {
    emit({{"pc", pcn::to_string(s)}});
    (void)tx.send(s);
  });
  std::mutex echo_mu;
  pc->on_data_channel([&](const std::shared_ptr<dc::DataChannel>& ch) {
    json d = describe(*ch);
    d["dc"] = "open";
    d["by"] = "page";
    emit(d);
    std::lock_guard l(echo_mu);
    echo.wire(ch);
  });
  auto sources = pc->create_data_channel("sources", {.negotiated_id = 0});
  if (sources) {
    std::lock_guard l(echo_mu);
    echo.wire(*sources);
  }
  if (auto r = pc->gather(); !r) {
    emit(failed(r.error().message));
    co_return 1;
  }
  std::vector<std::string> candidates;
  for (;;) {
    auto c = co_await rt::timeout(kPeerLimit, cand_rx.recv());
    if (!c || !*c) {
      emit(failed("Gathering did not finish."));
      co_return 1;
    }
    if (!**c) break;
    candidates.push_back((**c)->sdp);
  }
  if (offer["advertise"].is_string()) {
    auto relayed =
        candidates.empty() ? std::nullopt : advertised(candidates.front(), offer["advertise"].get<std::string>());
    if (!relayed) {
      emit(failed("\"advertise\" needs host:port, and a candidate of the usual form."));
      co_return 1;
    }
    candidates = {*relayed};
  }
  if (auto r = pc->set_remote(
          {.ice = {offer["ufrag"].get<std::string>(), offer["pwd"].get<std::string>()}, .fingerprint = *peer_fp});
      !r) {
    emit(failed(r.error().message));
    co_return 1;
  }
  for (const auto& c : offer["candidates"]) {
    if (c.is_string()) (void)pc->add_remote_candidate(c.get<std::string>());
  }
  const auto creds = pc->local_credentials();
  emit({{"ufrag", creds.ufrag},
        {"pwd", creds.pwd},
        {"fingerprint", pc->local_fingerprint().to_sdp()},
        {"candidates", candidates},
        {"setup", "active"}});
  for (;;) {
    auto s = co_await rt::timeout(kPeerLimit, state_rx.recv());
    if (!s || !*s || **s == pcn::PeerConnectionState::failed || **s == pcn::PeerConnectionState::closed) {
      emit(failed("The peer connection did not connect."));
      co_await pc->close();
      co_return 1;
    }
    if (**s == pcn::PeerConnectionState::connected) break;
  }
  auto suite = pc->dtls() ? pc->dtls()->cipher_suite() : std::nullopt;
  auto pair = pc->ice()->selected_pair();
  emit({{"state", "connected"}, {"pair", pair ? pair->to_string() : ""}, {"cipher", suite ? suite->name : ""}});

  open_host_channels(*pc, offer, echo, echo_mu);
  auto [lines_tx, lines_rx] = rt::mpsc::unbounded_channel<std::string>();
  auto reader = rt::spawn_blocking([tx = std::move(lines_tx)]() mutable {
    std::string l;
    while (std::getline(std::cin, l)) (void)tx.send(l);
  });
  co_await serve_commands(pc, loop, lines_rx, echo, echo_mu);
  (void)co_await reader;
  co_await pc->close();
  {
    std::lock_guard l(echo_mu);
    echo.tasks.clear();
  }
  co_return 0;
}

}  // namespace

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::cerr << "webrtc_test_peer: no offer on stdin\n";
    return 2;
  }
  json offer = json::parse(line, nullptr, false);
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  return runtime.block_on([](json offer) -> rt::Task<int> {
    auto loop = webrtc::IceLoop::start();
    std::unique_ptr<webrtc::IceAgent> agent;
    std::unique_ptr<webrtc::DtlsTransport> dtls;
    if (offer.is_object() && offer["channels"].is_object()) co_return co_await serve_channels(std::move(offer), loop);
    json sctp = offer.is_object() ? offer["sctp"] : json();
    json result = co_await connect(std::move(offer), loop, agent, dtls);
    emit(result);
    if (sctp.is_object() && result["state"] == "connected") {
      co_await serve_sctp(*dtls, std::move(sctp));
    } else {
      // Keep the connection serving until stdin closes, so a killed parent ends the peer too.
      co_await rt::spawn_blocking([] {
        char buf[256];
        while (::read(0, buf, sizeof buf) > 0) {
        }
      });
    }
    if (dtls) dtls->close();
    dtls.reset();
    agent.reset();
    co_return result["state"] == "connected" ? 0 : 1;
  }(std::move(offer)));
}
