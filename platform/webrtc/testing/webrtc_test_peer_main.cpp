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
//   in:     {"cmd": "reset", "streams": [n, ...]}: our outgoing streams reset (RE-CONFIG)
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
// We answer as the DTLS client (a=setup:active) and the ICE-controlled side.
// Only loopback host candidates are gathered: the test never leaves the machine.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/ice_agent.h"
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
          {"srtt_ms", s.srtt_ms.value_or(-1)}};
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
