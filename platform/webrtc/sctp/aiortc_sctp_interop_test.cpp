// Our association against aiortc's (Debian's python3-aiortc), a peer nobody
// here wrote, over our ICE and DTLS on loopback: two pre-negotiated data
// channels (id 0 ordered, id 1 unordered) carry messages of 1 to 65,536
// bytes each way, each arriving once and whole, the ordered ones in order,
// then the association ends by our SHUTDOWN, our ABORT or aiortc's ABORT.
// aiortc connects when it is the ICE-controlling side (our DTLS client role);
// there we also connect at once (crossing INITs) or only answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/runtime/process.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/ice_agent.h"
#include "platform/webrtc/sctp/sctp_transport.h"

namespace platform::webrtc::sctp {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using nlohmann::json;

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

constexpr auto kLimit = 120s;  // only a failing run gets near it
constexpr const char* kPython = "/usr/bin/python3";
constexpr std::uint32_t kBinaryPpid = 53;  // WebRTC Binary

// The peer script's message formula (testdata/aiortc_peer.py): sizes start at
// the fragmenters' edges, then spread up to 65,536; bytes follow the sender
// and index, the first four the index.
constexpr std::size_t kEdges[] = {1, 1132, 1133, 1200, 1201, 65536};
std::size_t message_size(std::uint32_t i) {
  return i < std::size(kEdges) ? kEdges[i] : 4 + (std::size_t{i} * 40503) % 65533;
}
Bytes message_bytes(std::uint32_t sender, std::uint32_t i) {
  std::size_t n = message_size(i);
  Bytes b(n);
  std::size_t start = (std::size_t{i} * 31 + sender) & 0xFF;
  for (std::size_t j = 0; j < n; ++j) b[j] = static_cast<std::uint8_t>(start + j);
  if (n >= 4)
    for (std::size_t j = 0; j < 4; ++j) b[j] = static_cast<std::uint8_t>(i >> (24 - 8 * j));
  return b;
}
std::uint16_t message_channel(std::uint32_t i) { return i % 3 == 2 ? 1 : 0; }
std::uint32_t message_index(const Bytes& b) {
  if (b.size() < 4) return 0;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// ctest runs a few hundred (aiortc is Python); more by hand with
// TAVRIC_AIORTC_SCTP_MESSAGES=10000.
std::uint32_t message_count() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the runtime starts its threads
  const char* env = std::getenv("TAVRIC_AIORTC_SCTP_MESSAGES");
  return env != nullptr ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : 300;
}

enum class Close { our_shutdown, our_abort, their_abort };

struct Case {
  const char* name;
  DtlsRole ours;
  bool active;  // we send INIT (aiortc does when we are the DTLS client)
  Close close;
};

rt::Task<std::optional<json>> read_json(rt::LineReader& lines) {
  auto line = co_await rt::timeout(kLimit, lines.next_line());
  if (!line || !*line || !**line) co_return std::nullopt;
  co_return json::parse(***line, nullptr, false);
}

// The messages of one run, ours to the peer: each waits for its bytes'
// permits, so the queue stays bounded.
rt::Task<Result<void>> send_all(SctpTransport* sctp, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    auto r =
        co_await sctp->send_admitted(message_channel(i), kBinaryPpid, message_bytes(0, i), message_channel(i) == 1);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

class AiortcSctpInteropTest : public ::testing::TestWithParam<Case> {};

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

TEST_P(AiortcSctpInteropTest, MessagesBothWaysThenClose) {
  if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  // As with the DTLS exchange: a Python peer racing the slowed-down process.
  if (kRaceDetector) GTEST_SKIP() << "the aiortc exchange runs in the address-sanitizer build";
  const Case c = GetParam();
  const std::uint32_t count = message_count();
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([](Case c, std::uint32_t count) -> rt::Task<void> {
    auto child = rt::Child::spawn({.program = kPython,
                                   .args = {std::string(TAVRIC_TEST_DATA_DIR) + "/aiortc_peer.py",
                                            c.ours == DtlsRole::server ? "client" : "server", "sctp",
                                            std::to_string(count), c.close == Close::their_abort ? "theirs" : "ours"},
                                   .pipe_stdin = true,
                                   .pipe_stdout = true,
                                   .stderr_to_null = false,
                                   .kill_on_drop = true});
    CO_ASSERT(child);
    rt::LineReader lines(*child->take_stdout());
    auto offer = co_await read_json(lines);
    CO_ASSERT(offer && !offer->is_discarded());

    // A DTLS client answers and is ICE-controlled, on both sides.
    auto loop = IceLoop::start();
    auto agent = IceAgent::create(loop, {.controlling = c.ours == DtlsRole::server, .local_addresses = {"127.0.0.1"}});
    CO_ASSERT(agent);
    auto events = (*agent)->take_events();
    CO_ASSERT((*agent)->gather());
    std::vector<std::string> candidates;
    for (;;) {
      auto ev = co_await rt::timeout(kLimit, events.recv());
      CO_ASSERT(ev && *ev);
      if (auto* g = std::get_if<IceCandidateGathered>(&**ev)) candidates.push_back(g->candidate.sdp);
      if (std::holds_alternative<IceGatheringDone>(**ev)) break;
    }
    IceCredentials remote;
    remote.ufrag = (*offer)["ufrag"].get<std::string>();
    remote.pwd = (*offer)["pwd"].get<std::string>();
    CO_ASSERT((*agent)->set_remote_credentials(remote));
    for (const auto& cand : (*offer)["candidates"]) CO_ASSERT((*agent)->add_remote_candidate(cand.get<std::string>()));
    auto peer_fp = Fingerprint::parse_sdp("sha-256 " + (*offer)["fingerprint"].get<std::string>());
    CO_ASSERT(peer_fp);
    auto cert = *DtlsCertificate::generate();
    IceCredentials creds = (*agent)->local_credentials();
    json answer{{"ufrag", creds.ufrag},
                {"pwd", creds.pwd},
                {"candidates", candidates},
                {"fingerprint", cert->fingerprint().value}};
    CO_ASSERT(co_await child->stdin_pipe()->write_all(answer.dump() + "\n", kLimit));

    DtlsTransportConfig config;
    config.dtls.role = c.ours;
    config.dtls.certificate = cert;
    config.dtls.remote_fingerprint = *peer_fp;
    auto dtls = DtlsTransport::start(std::move(config), (*agent)->link(), (*agent)->take_datagrams());
    CO_ASSERT(dtls);
    auto sctp = SctpTransport::start({.active = c.active}, **dtls);
    CO_ASSERT(sctp);
    auto up = co_await rt::timeout(kLimit, (*sctp)->established());
    CO_ASSERT(up);
    CO_ASSERT(*up);

    auto sender = rt::spawn(send_all(sctp->get(), count));
    std::set<std::uint32_t> seen;
    std::uint32_t next_ordered = 0;
    while (seen.size() < count) {
      auto m = co_await rt::timeout(kLimit, (*sctp)->recv());
      CO_ASSERT(m && *m);
      const std::uint32_t i = message_index((*m)->data);
      CO_ASSERT(i < count);
      EXPECT_TRUE(seen.insert(i).second) << "message " << i << " arrived twice";
      EXPECT_EQ((*m)->stream_id, message_channel(i)) << i;
      EXPECT_EQ((*m)->unordered, message_channel(i) == 1) << i;
      EXPECT_EQ((*m)->ppid, kBinaryPpid) << i;
      EXPECT_TRUE((*m)->data == message_bytes(1, i)) << "message " << i << ": " << (*m)->data.size() << " bytes";
      if ((*m)->stream_id == 0) {
        while (next_ordered < count && message_channel(next_ordered) != 0) ++next_ordered;
        EXPECT_EQ(i, next_ordered) << "ordered message out of order";
        next_ordered = i + 1;
      }
    }
    auto sent = co_await rt::timeout(kLimit, std::move(sender));
    CO_ASSERT(sent);
    CO_ASSERT(*sent);
    EXPECT_TRUE(**sent) << (**sent).error().message;

    // aiortc checked ours the same way.
    auto received = co_await read_json(lines);
    CO_ASSERT(received && !received->is_discarded());
    EXPECT_EQ((*received)["received"], count);
    EXPECT_TRUE((*received)["problems"].empty()) << (*received)["problems"].dump();

    switch (c.close) {
      case Close::our_shutdown: (*sctp)->shutdown(); break;
      case Close::our_abort: (*sctp)->abort("test over"); break;
      case Close::their_abort:
        // aiortc stops its association once told that all of its messages are here.
        CO_ASSERT(co_await child->stdin_pipe()->write_all("all received\n", kLimit));
        break;
    }
    CO_ASSERT(co_await rt::timeout(kLimit, (*sctp)->ended()));
    // A graceful close ends closed on both sides; an ABORT either way fails ours.
    EXPECT_EQ((*sctp)->state(), c.close == Close::our_shutdown ? AssociationState::closed : AssociationState::failed)
        << (*sctp)->failure();
    auto ended = co_await read_json(lines);
    CO_ASSERT(ended && !ended->is_discarded());
    EXPECT_EQ((*ended)["state"], "closed") << ended->dump();
    SctpStats stats = (*sctp)->stats();
    EXPECT_EQ(stats.undecodable, 0U);
    EXPECT_EQ(stats.failed_writes, 0U);

    child->stdin_pipe()->close();
    auto status = co_await rt::timeout(kLimit, child->wait());
    CO_ASSERT(status && *status);
    EXPECT_TRUE((*status)->success());
  }(c, count));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AiortcSctpInteropTest,
    ::testing::Values(Case{"WeAreDtlsServerAndConnectThenShutDown", DtlsRole::server, true, Close::our_shutdown},
                      Case{"CrossingInitsThenTheyAbort", DtlsRole::client, true, Close::their_abort},
                      Case{"TheyConnectThenWeAbort", DtlsRole::client, false, Close::our_abort}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::webrtc::sctp
