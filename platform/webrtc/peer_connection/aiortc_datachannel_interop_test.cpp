// Our peer connection against aiortc's data channels (Debian's
// python3-aiortc, testdata/aiortc_peer.py in its "channels" mode), over
// loopback: each side opens ordered, unordered, maxRetransmits 0 and
// lifetime-1,000 channels with DCEP, labels and protocols arriving
// byte-exact, a pre-negotiated "sources" on id 0 beside them; text and
// binary messages of 0, 1, 16,384 and 65,540 bytes come back whole from the
// other side's echo (on the partially reliable ones, those not given up);
// each side closes one channel and the other sees it closed; our close
// (asked twice) ends the association gracefully.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/runtime/process.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/peer_connection/peer_connection.h"

namespace platform::webrtc::peer_connection::aiortc_interop {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using datachannel::DataChannel;
using datachannel::DataChannelInit;
using datachannel::DataChannelMessage;
using datachannel::ReadyState;
using nlohmann::json;

constexpr auto kLimit = 60s;  // only a failing run gets near it
constexpr const char* kPython = "/usr/bin/python3";
// An empty message is its own case because SCTP cannot carry zero bytes of user data, and 65,540
// is just past 65,535, the largest length that fits in 16 bits.
constexpr std::array<std::size_t, 4> kSizes = {0, 1, 16384, 65540};

// Gives nullopt when the wait runs out or when either layer of next_line's own result is empty.
rt::Task<std::optional<json>> read_json(rt::LineReader& lines) {
  auto line = co_await rt::timeout(kLimit, lines.next_line());
  if (!line || !*line || !**line) co_return std::nullopt;
  // With exceptions off, a line that is not JSON comes back as a discarded value, not as nullopt,
  // so callers check is_discarded() as well.
  co_return json::parse(***line, nullptr, false);
}

// The next line of the peer's that `pred` accepts; the others are skipped.
rt::Task<std::optional<json>> read_until(rt::LineReader& lines, std::function<bool(const json&)> pred) {
  // Skipped lines are gone for good, so calls must follow the order in which the peer writes. Each
  // line gets a fresh kLimit, and a line that is not JSON ends the search.
  for (;;) {
    auto j = co_await read_json(lines);
    if (!j || j->is_discarded()) co_return std::nullopt;
    if (pred(*j)) co_return j;
  }
}

struct Kind {
  std::string name;
  DataChannelInit init;
};

// Expected settings for both directions: our channels are named "host " plus the name, the peer's
// "aiortc " plus the name. At most one of the two reliability limits is set per kind, as DCEP
// allows no more.
std::vector<Kind> kinds() {
  return {{"ordered", {}},
          {"unordered", {.ordered = false}},
          {"rexmit-0", {.ordered = false, .max_retransmits = 0}},
          {"lifetime-1000", {.ordered = false, .max_packet_lifetime = 1000, .protocol = "tavric-dc-chunks-v2"}}};
}

// Test pattern that differs by seed, each byte wrapping at 256. For one byte on "host ordered" (12
// characters) the seed is 13, and 13 * 31 = 403 is stored as 147.
Bytes sized(std::size_t n, std::size_t seed) {
  Bytes b(n);
  for (std::size_t j = 0; j < n; ++j) b[j] = static_cast<std::uint8_t>(seed * 31 + j);
  return b;
}

// State shared between the channel callbacks and the test body. Both maps are touched under `mu`,
// and a callback that adds to one then notifies `changed` to wake until().
struct Seen {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<DataChannel>> announced;
  std::map<std::string, std::vector<DataChannelMessage>> messages;
  rt::Notify changed;
};

// Sends every message back on the channel it came from. The callback cannot await a send, so it
// queues the message, and one task drains the queue in arrival order.
void echo(const std::shared_ptr<DataChannel>& ch) {
  std::weak_ptr<DataChannel> weak = ch;
  auto [tx, rx] = rt::mpsc::unbounded_channel<DataChannelMessage>();
  // The weak pointer and receiver are parameters, not captures: a coroutine keeps its parameters
  // in its own frame, while captures would die with the lambda temporary at the end of this
  // statement.
  rt::spawn([](std::weak_ptr<DataChannel> weak, rt::mpsc::Receiver<DataChannelMessage> rx) -> rt::Task<void> {
    for (;;) {
      auto m = co_await rx.recv();
      if (!m) break;
      // The strong reference lasts for one send only. Held across recv(), it would keep alive the
      // channel whose handler owns the sender, and the queue would never end.
      auto c = weak.lock();
      if (!c) break;
      // Text must go back as text, or the far side would see the right bytes under the wrong type.
      if (m->is_string) {
        (void)co_await c->send_text(std::string(m->bytes.begin(), m->bytes.end()));
      } else {
        (void)co_await c->send(std::move(m->bytes));
      }
    }
  }(weak, std::move(rx)))
      .detach();
  ch->on_message([tx = std::move(tx)](DataChannelMessage m) { (void)tx.send(std::move(m)); });
}

// Waits until `done` holds or `limit` passes. `done` runs with seen.mu held, so it may read the
// maps but must not lock the mutex itself.
rt::Task<bool> until(Seen& seen, std::function<bool()> done, rt::Duration limit = kLimit) {
  auto deadline = rt::now() + limit;
  for (;;) {
    auto n = seen.changed.notified();
    // Registered before the check, so a change landing between the check and the wait still wakes
    // us.
    n.enable();
    {
      // The lock ends with this block because the coroutine may resume on another thread after the
      // wait, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard l(seen.mu);
      if (done()) co_return true;
    }
    if (rt::now() > deadline) co_return false;
    // The tick brings the loop round to the deadline check even if nothing ever notifies.
    rt::Sleep tick(rt::now() + 20ms);
    co_await rt::select_biased(n, tick);
  }
}

#if defined(__SANITIZE_THREAD__)
// GCC defines this macro; Clang is asked through __has_feature, in a nested #if because a
// preprocessor without it could not parse the call.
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

// Signalling runs over the child's pipes, one JSON object per line: its offer comes in, our answer
// goes out, later its reports come in and a close command goes out. The stages depend on that
// order.
TEST(AiortcDataChannelInteropTest, ChannelsOfEveryKindBothWaysThenCloses) {
  if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  // A Python peer racing the slowed-down process.
  if (kRaceDetector) GTEST_SKIP() << "the aiortc exchange runs in the address-sanitizer build";
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto child =
        rt::Child::spawn({.program = kPython,
                          .args = {std::string(TAVRIC_TEST_DATA_DIR) + "/aiortc_peer.py", "client", "channels"},
                          .pipe_stdin = true,
                          .pipe_stdout = true,
                          .stderr_to_null = false,
                          .kill_on_drop = true});
    // Failures that end the test use ADD_FAILURE and co_return, since the ASSERT macros expand to
    // a plain return, which a coroutine may not contain. kill_on_drop then ends the child on such
    // early exits.
    if (!child) {
      ADD_FAILURE() << "aiortc did not start";
      co_return;
    }
    rt::LineReader lines(*child->take_stdout());
    auto offer = co_await read_json(lines);
    if (!offer || offer->is_discarded()) {
      ADD_FAILURE() << "no offer from aiortc";
      co_return;
    }
    // aiortc is the DTLS client and ICE-controlled: its ids are even, ours odd.
    auto loop = IceLoop::start();
    auto pc = *PeerConnection::create(
        loop, {.local_addresses = {"127.0.0.1"}, .ice_controlling = true, .dtls_role = DtlsRole::server});
    Seen seen;
    auto [cand_tx, cand_rx] = rt::mpsc::unbounded_channel<std::optional<Candidate>>();
    // The handlers are set before gather() so that no candidate is missed.
    pc->on_ice_candidate([tx = std::move(cand_tx)](std::optional<Candidate> c) { (void)tx.send(std::move(c)); });
    pc->on_data_channel([&seen](const std::shared_ptr<DataChannel>& ch) {
      echo(ch);
      std::lock_guard l(seen.mu);
      seen.announced[ch->label()] = ch;
      seen.changed.notify_waiters();
    });
    // Pre-negotiated, so no DCEP open announces it, and the count of announced channels below
    // stays at four.
    auto sources = *pc->create_data_channel("sources", {.negotiated_id = 0});
    echo(sources);
    EXPECT_TRUE(pc->gather());
    std::vector<std::string> candidates;
    for (;;) {
      auto c = co_await rt::timeout(kLimit, cand_rx.recv());
      if (!c || !*c) {
        ADD_FAILURE() << "gathering did not finish";
        co_return;
      }
      // An empty candidate marks the end of gathering; only then is the list complete enough for
      // the single answer.
      if (!**c) break;
      candidates.push_back((**c)->sdp);
    }
    // The offer carries the bare fingerprint value, so the algorithm name is put in front for the
    // parser.
    auto fp = Fingerprint::parse_sdp("sha-256 " + (*offer)["fingerprint"].get<std::string>());
    EXPECT_TRUE(pc->set_remote(
        {.ice = {(*offer)["ufrag"].get<std::string>(), (*offer)["pwd"].get<std::string>()}, .fingerprint = *fp}));
    for (const auto& c : (*offer)["candidates"]) EXPECT_TRUE(pc->add_remote_candidate(c.get<std::string>()));
    auto creds = pc->local_credentials();
    json answer{{"ufrag", creds.ufrag},
                {"pwd", creds.pwd},
                {"candidates", candidates},
                {"fingerprint", pc->local_fingerprint().value}};
    // dump() without an indent gives a single line, and the newline ends it for the peer.
    auto wrote = co_await child->stdin_pipe()->write_all(answer.dump() + "\n", kLimit);
    EXPECT_TRUE(wrote);

    // Ours, each kind; then every channel of aiortc's announced.
    std::map<std::string, std::shared_ptr<DataChannel>> ours;
    for (const auto& k : kinds()) {
      auto ch = *pc->create_data_channel("host " + k.name, k.init);
      // Captures the label, not the channel: a handler holding its own channel's shared pointer
      // would keep it alive in a cycle.
      ch->on_message([&seen, label = ch->label()](DataChannelMessage m) {
        std::lock_guard l(seen.mu);
        seen.messages[label].push_back(std::move(m));
        seen.changed.notify_waiters();
      });
      ours[ch->label()] = ch;
    }
    for (auto& [label, ch] : ours) {
      auto open = co_await rt::timeout(kLimit, ch->opened());
      EXPECT_TRUE(open && *open) << label;
    }
    EXPECT_EQ(pc->connection_state(), PeerConnectionState::connected);
    std::function<bool()> announced = [&seen] { return seen.announced.size() == kinds().size(); };
    bool all_announced = co_await until(seen, announced);
    EXPECT_TRUE(all_announced);
    for (const auto& k : kinds()) {
      SCOPED_TRACE(k.name);
      std::shared_ptr<DataChannel> ch;
      {
        std::lock_guard l(seen.mu);
        ch = seen.announced["aiortc " + k.name];
      }
      if (!ch) {
        ADD_FAILURE() << "aiortc's channel was not announced";
        continue;
      }
      EXPECT_EQ(ch->protocol(), k.init.protocol);
      EXPECT_EQ(ch->ordered(), k.init.ordered);
      EXPECT_EQ(ch->max_retransmits(), k.init.max_retransmits);
      EXPECT_EQ(ch->max_packet_lifetime(), k.init.max_packet_lifetime);
      EXPECT_EQ(ch->id() % 2, 0);
      EXPECT_EQ(ours["host " + k.name]->id() % 2, 1);
    }

    // Our sizes out on each of ours, one channel at a time; aiortc echoes.
    for (auto& [label, ch] : ours) {
      for (std::size_t n : kSizes) {
        // Binary then text for each size makes eight messages per channel. The two empty ones
        // differ only in their type flag.
        auto bin = co_await ch->send(sized(n, n + label.size()));
        auto txt = co_await ch->send_text(std::string(n, 't'));
        EXPECT_TRUE(bin && txt) << label;
      }
      // Partially reliable: a message either side gives up (the other slow
      // to acknowledge for longer than the packet lifetime, as a loaded
      // machine can be) never comes back; what does must be whole and sent.
      bool lossy = ch->max_retransmits().has_value() || ch->max_packet_lifetime().has_value();
      // Named: g++ 12 destroys a lambda temporary's captures twice across co_await.
      std::string waited = label;
      std::function<bool()> all_back = [&seen, &waited] { return seen.messages[waited].size() == 2 * kSizes.size(); };
      // A lossy channel may never reach eight, so it waits only two seconds and running out of
      // time is no failure there.
      bool back = co_await until(seen, all_back, lossy ? rt::Duration(2s) : rt::Duration(kLimit));
      // Held to the end of this pass because `got` refers into the map; no co_await may come after
      // it.
      std::lock_guard l(seen.mu);
      const auto& got = seen.messages[label];
      EXPECT_TRUE(back || lossy) << label << ": " << got.size() << " came back";
      // Multisets ignore arrival order but count repeats, so a message echoed twice fails even the
      // subset check. Their sorted iteration is what std::includes requires.
      std::multiset<std::pair<bool, Bytes>> want, have;
      for (std::size_t n : kSizes) {
        want.insert({false, sized(n, n + label.size())});
        std::string t(n, 't');
        want.insert({true, Bytes(t.begin(), t.end())});
      }
      for (const auto& m : got) have.insert({m.is_string, m.bytes});
      if (lossy) {
        EXPECT_TRUE(std::includes(want.begin(), want.end(), have.begin(), have.end())) << label;
      } else {
        EXPECT_TRUE(want == have) << label;
      }
    }

    // aiortc's report: ours as it saw them, its own as our echo brought them back.
    std::function<bool(const json&)> is_report = [](const json& j) { return j.value("dc", "") == "report"; };
    auto report = co_await read_until(lines, is_report);
    if (!report) {
      ADD_FAILURE() << "no report from aiortc";
      co_return;
    }
    for (const auto& k : kinds()) {
      SCOPED_TRACE(k.name);
      const json& o = (*report)["ours"]["host " + k.name];
      EXPECT_EQ(o["protocol"], k.init.protocol);
      EXPECT_EQ(o["ordered"], k.init.ordered);
      EXPECT_EQ(o["id"], ours["host " + k.name]->id());
      // An unset limit must arrive as JSON null. The test is for presence, not value, so rexmit-0
      // expects the number 0.
      EXPECT_EQ(o["max_retransmits"], k.init.max_retransmits ? json(*k.init.max_retransmits) : json());
      EXPECT_EQ(o["max_packet_lifetime"], k.init.max_packet_lifetime ? json(*k.init.max_packet_lifetime) : json());
      const json& r = (*report)["own"]["aiortc " + k.name];
      if (r["lossy"].get<bool>()) {
        EXPECT_TRUE(r["subset"].get<bool>()) << r.dump();
      } else {
        EXPECT_TRUE(r["whole"].get<bool>()) << r.dump();
        if (k.init.ordered) EXPECT_TRUE(r["in_order"].get<bool>()) << r.dump();
      }
    }

    // Each side closes one; the other sees it closed.
    auto mine = ours["host unordered"];
    EXPECT_TRUE(mine->close());
    std::function<bool(const json&)> is_closed = [](const json& j) {
      return j.value("dc", "") == "closed" && j.value("label", "") == "host unordered";
    };
    // Comes after the report has been read, since read_until would have thrown that line away.
    auto told = co_await read_until(lines, is_closed);
    EXPECT_TRUE(told);
    auto closed_here = co_await rt::timeout(kLimit, mine->closed());
    EXPECT_TRUE(closed_here);
    std::shared_ptr<DataChannel> theirs;
    {
      std::lock_guard l(seen.mu);
      theirs = seen.announced["aiortc ordered"];
    }
    json cmd{{"cmd", "close"}, {"label", "aiortc ordered"}};
    auto sent = co_await child->stdin_pipe()->write_all(cmd.dump() + "\n", kLimit);
    EXPECT_TRUE(sent);
    if (theirs) {
      auto closed_there = co_await rt::timeout(kLimit, theirs->closed());
      EXPECT_TRUE(closed_there);
    }
    // Closing single channels must leave the others, and the association, running.
    EXPECT_EQ(ours["host ordered"]->ready_state(), ReadyState::open);

    // Ours closes, twice at once: one SHUTDOWN, answered.
    auto c1 = rt::spawn(pc->close());
    auto c2 = rt::spawn(pc->close());
    (void)co_await std::move(c1);
    (void)co_await std::move(c2);
    EXPECT_EQ(pc->connection_state(), PeerConnectionState::closed);
    EXPECT_TRUE(pc->sctp() && pc->sctp()->failure().empty()) << (pc->sctp() ? pc->sctp()->failure() : "");
    EXPECT_EQ(sources->ready_state(), ReadyState::closed);
    // Gives the peer end of input before its exit is awaited.
    child->stdin_pipe()->close();
    auto status = co_await rt::timeout(kLimit, child->wait());
    EXPECT_TRUE(status && *status && (*status)->success());
  }());
}

}  // namespace
}  // namespace platform::webrtc::peer_connection::aiortc_interop
