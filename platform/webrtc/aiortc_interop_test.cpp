// DTLS over ICE against aiortc (Debian's python3-aiortc), a peer nobody here
// wrote: the handshake completes in both roles over loopback, each side sees
// the certificate the other announced, and the exported SRTP keying material
// is identical.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/runtime/process.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/ice_agent.h"

namespace platform::webrtc {
namespace {

// One packet as a write request. (g++ 12 cannot keep a braced list of
// vectors alive across co_await, so no `{packet}` at the call.)
std::vector<Bytes> aiortc_packets(Bytes packet) {
  std::vector<Bytes> v;
  v.push_back(std::move(packet));
  return v;
}

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using nlohmann::json;

// The DTLS side of one end, over a peer that announced `peer`.
DtlsTransportConfig aiortc_dtls_config(DtlsRole role, std::shared_ptr<const DtlsCertificate> cert, Fingerprint peer) {
  DtlsTransportConfig c;
  c.dtls.role = role;
  c.dtls.certificate = std::move(cert);
  c.dtls.remote_fingerprint = std::move(peer);
  return c;
}

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

constexpr auto kLimit = 60s;  // only a failing run gets near it
constexpr const char* kPython = "/usr/bin/python3";

std::string hex(const Bytes& b) {
  std::string s;
  for (std::uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

rt::Task<std::optional<json>> read_json(rt::LineReader& lines) {
  auto line = co_await rt::timeout(kLimit, lines.next_line());
  if (!line || !*line || !**line) co_return std::nullopt;
  co_return json::parse(***line, nullptr, false);
}

// The aiortc peer, in the DTLS role opposite ours.
rt::Command aiortc_command(DtlsRole ours) {
  return {
      .program = kPython,
      .args = {std::string(TAVRIC_TEST_DATA_DIR) + "/aiortc_peer.py", ours == DtlsRole::server ? "client" : "server"},
      .pipe_stdin = true,
      .pipe_stdout = true,
      .stderr_to_null = false,
      .kill_on_drop = true};
}

std::string answer_line(const IceCredentials& creds, const std::vector<std::string>& candidates,
                        const Fingerprint& fp) {
  json answer{{"ufrag", creds.ufrag}, {"pwd", creds.pwd}, {"candidates", candidates}, {"fingerprint", fp.value}};
  return answer.dump() + "\n";
}

IceAgentConfig loopback_agent(bool controlling) {
  return {.controlling = controlling, .local_addresses = {"127.0.0.1"}};
}

class AiortcInteropTest : public ::testing::TestWithParam<DtlsRole> {};

// The race detector's build runs the agents' threads in the loopback agent
// test; here a Python peer races the slowed-down process on a loaded machine,
// which once failed without a trace, so that build leaves this exchange to
// the sanitizer build that runs it as is.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRaceDetector = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kRaceDetector = true;
#else
constexpr bool kRaceDetector = false;
#endif
#else
constexpr bool kRaceDetector = false;
#endif

TEST_P(AiortcInteropTest, HandshakeOverLoopbackIceAgreesOnCertificatesAndSrtpKeys) {
  if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  if (kRaceDetector) GTEST_SKIP() << "the aiortc exchange runs in the address-sanitizer build";
  const DtlsRole ours = GetParam();
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([](DtlsRole ours) -> rt::Task<void> {
    auto child = rt::Child::spawn(aiortc_command(ours));
    CO_ASSERT(child);
    rt::LineReader lines(*child->take_stdout());
    auto offer = co_await read_json(lines);
    CO_ASSERT(offer && !offer->is_discarded());

    // The peer's ICE role follows its DTLS role: a DTLS client answers and is controlled.
    auto loop = IceLoop::start();
    auto agent = IceAgent::create(loop, loopback_agent(ours == DtlsRole::server));
    CO_ASSERT(agent);
    auto events = (*agent)->take_events();
    CO_ASSERT((*agent)->gather());
    std::vector<std::string> candidates;
    for (;;) {
      auto ev = co_await rt::timeout(kLimit, events.recv());
      CO_ASSERT(ev && *ev);
      if (auto* c = std::get_if<IceCandidateGathered>(&**ev)) candidates.push_back(c->candidate.sdp);
      if (std::holds_alternative<IceGatheringDone>(**ev)) break;
    }
    IceCredentials remote;
    remote.ufrag = (*offer)["ufrag"].get<std::string>();
    remote.pwd = (*offer)["pwd"].get<std::string>();
    CO_ASSERT((*agent)->set_remote_credentials(remote));
    for (const auto& c : (*offer)["candidates"]) CO_ASSERT((*agent)->add_remote_candidate(c.get<std::string>()));
    auto peer_fp = Fingerprint::parse_sdp("sha-256 " + (*offer)["fingerprint"].get<std::string>());
    CO_ASSERT(peer_fp);

    auto cert = *DtlsCertificate::generate();
    IceCredentials creds = (*agent)->local_credentials();
    CO_ASSERT(co_await child->stdin_pipe()->write_all(answer_line(creds, candidates, cert->fingerprint()), kLimit));

    for (bool done = false; !done;) {
      auto ev = co_await rt::timeout(kLimit, events.recv());
      CO_ASSERT(ev && *ev);
      if (auto* s = std::get_if<IceStateChanged>(&**ev)) {
        CO_ASSERT(s->state != IceState::failed);
        done = s->state == IceState::completed || s->state == IceState::connected;
      }
    }
    auto pair = (*agent)->selected_pair();
    CO_ASSERT(pair);
    EXPECT_TRUE(pair->to_string().starts_with("(local) udp host 127.0.0.1:")) << pair->to_string();

    auto dtls =
        DtlsTransport::start(aiortc_dtls_config(ours, cert, *peer_fp), (*agent)->link(), (*agent)->take_datagrams());
    CO_ASSERT(dtls);
    auto connected = co_await rt::timeout(kLimit, (*dtls)->connected());
    CO_ASSERT(connected);
    CO_ASSERT(*connected);
    Bytes ping{'p', 'i', 'n', 'g'};  // not braced inside the co_await: g++ 12 loses the list
    CO_ASSERT(co_await (*dtls)->write_packets_with_custody(aiortc_packets(ping)));
    auto echo = co_await rt::timeout(kLimit, (*dtls)->recv());
    CO_ASSERT(echo && *echo);
    EXPECT_EQ(std::string((*echo)->begin(), (*echo)->end()), "echo:ping");

    auto result = co_await read_json(lines);
    CO_ASSERT(result && !result->is_discarded());
    EXPECT_EQ((*result)["state"], "connected");
    // Fingerprints match the descriptions on both sides.
    EXPECT_EQ(fingerprint_of_der(*(*dtls)->peer_certificate_der()), *peer_fp);
    EXPECT_EQ((*result)["local_fingerprint"], (*offer)["fingerprint"]);
    EXPECT_EQ((*result)["peer_fingerprint"].get<std::string>(), cert->fingerprint().value);
    // The same keying material on both sides (aiortc offers only this profile).
    auto keys = (*dtls)->srtp_keying_material();
    CO_ASSERT(keys);
    EXPECT_EQ(keys->profile, SrtpProfile::aes128_cm_hmac_sha1_80);
    EXPECT_EQ(hex(keys->exported), (*result)["keying"].get<std::string>());
    auto suite = (*dtls)->cipher_suite();
    CO_ASSERT(suite);
    EXPECT_TRUE(record_size(*suite, 1).has_value()) << suite->name;

    child->stdin_pipe()->close();
    auto status = co_await rt::timeout(kLimit, child->wait());
    CO_ASSERT(status && *status);
    EXPECT_TRUE((*status)->success());
  }(ours));
}

INSTANTIATE_TEST_SUITE_P(Roles, AiortcInteropTest, ::testing::Values(DtlsRole::server, DtlsRole::client),
                         [](const auto& info) {
                           return info.param == DtlsRole::server ? "WeAreServer" : "WeAreClient";
                         });

}  // namespace
}  // namespace platform::webrtc
