// The reference primary lane end to end over the in-memory carrier, as the
// data-channel carrier (planned writes, a recovery service note) and as the
// WebTransport carrier (direct writes), on virtual time: the new viewer gets
// the INIT and the cached key first, then the live units; a viewer whose
// hello never comes ends the session at 20 s; a stop before the base lane
// opens or during the start-up retires the lane cleanly; a failure latched
// while the lane closes still fails the session; and the session ends
// within 2 s of the lane however its children behave.
#include "host/lanes/stream_supervisor/primary_lane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/lanes/stream_supervisor/testing/stubborn_child.h"
#include "host/lanes/stream_supervisor/unsupervised_finish.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;
namespace dp = lane_pump::dc_primary;
using carrier::testing::MemoryCarrier;
using link_tick::EstimatorEnd;
using namespace std::chrono_literals;

video_au::BaseAu unit(std::uint8_t kind, std::uint32_t fid) {
  video_au::BaseAu u;
  u.kind = kind;
  u.fid = fid;
  u.ts_us = fid * 1000ULL;
  u.width = 64;
  u.height = 32;
  const std::vector<std::uint8_t> data(24, static_cast<std::uint8_t>(fid));
  u.data = media_core::frame::SharedBytes::copy_of(data);
  return u;
}

struct Message {
  std::uint8_t kind;
  std::vector<std::uint8_t> payload;
  std::uint32_t fid() const {
    std::uint32_t f = 0;
    for (int i = 0; i < 4; ++i) f = (f << 8) | payload[i];
    return f;
  }
  nlohmann::json json() const { return nlohmann::json::parse(payload.begin(), payload.end()); }
};

std::vector<Message> messages(const std::vector<std::uint8_t>& bytes) {
  std::vector<Message> out;
  std::size_t at = 0;
  while (at + 5 <= bytes.size()) {
    std::uint32_t len = 0;
    for (int i = 1; i <= 4; ++i) len = (len << 8) | bytes[at + i];
    out.push_back({bytes[at], std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                                                        bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + len))});
    at += 5 + len;
  }
  return out;
}

// One session's primary lane over an in-memory carrier of either kind.
struct Session {
  explicit Session(bool data_channel)
      : data_channel(data_channel),
        carrier(carrier::testing::MemoryCarrierOptions{.key_write_abandons_older_units = !data_channel,
                                                       .video_lane_lossy = data_channel}) {}

  bool data_channel;
  MemoryCarrier carrier;
  std::shared_ptr<StopSignal> stop = StopSignal::create();
  lane_pump::lane_gate::LaneFailure failure;
  std::shared_ptr<dp::CapsHandshake> handshake = std::make_shared<dp::CapsHandshake>();
  std::optional<rt::broadcast::Sender<video_au::BaseAu>> tx;
  std::vector<std::string> forced;
  int notes = 0;
  bool service_accepts = true;
  bool seed_wanted = true;

  void viewer_ready() {
    handshake->control_open.store(true);
    handshake->hello_received.store(true);
    handshake->caps_received.store(true);
  }

  PrimaryLane<MemoryCarrier> lane() {
    auto [sender, receiver] = rt::broadcast::channel<video_au::BaseAu>(4);
    tx.emplace(std::move(sender));
    PrimaryLane<MemoryCarrier> p{.carrier = std::make_shared<const MemoryCarrier>(carrier),
                                 .lane = {0, 7, std::nullopt},
                                 .units = std::move(receiver),
                                 .stop = stop,
                                 .failure = failure,
                                 .handshake = handshake,
                                 .data_channel = data_channel};
    p.startup.wants_hevc = [] { return false; };
    p.startup.hevc_built = [] { return false; };
    p.startup.force_key = [this](std::string_view why) { forced.emplace_back(why); };
    p.startup.cached_key = [] { return std::optional<video_au::BaseAu>(unit(wire::KIND_KEY, 9)); };
    p.loop.force_key = p.startup.force_key;
    if (data_channel) {
      // The data-channel primary of stream 0: its units go under plans, and
      // its recovery service hears of each one.
      p.loop.plan_and_owner = [this](const video_au::BaseAu& u, rt::Instant now) {
        const bool wanted = u.fid != 9 || seed_wanted;
        return std::pair{
            lane_pump::MediaWritePlan{
                nullptr, std::make_shared<const std::function<bool()>>([wanted] { return wanted; }), now + 15s},
            std::uint64_t{5}};
      };
      p.loop.service_note = [this](std::uint32_t, std::uint64_t, std::uint64_t owner, rt::Instant,
                                   const std::function<bool()>&) {
        ++notes;
        EXPECT_EQ(owner, 5u);
        return service_accepts;
      };
    }
    return p;
  }
};

// Runs `test` in virtual time on a fresh session over the carrier of the kind given.
void on_a_session(bool data_channel, const std::function<rt::Task<void>(Session&)>& test) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    Session s(data_channel);
    co_await test(s);
  }());
}

// Lets the spawned lane run for `run_for`, stops the session, and joins the lane.
rt::Task<rt::JoinResult<Result>> stop_after(rt::JoinHandle<Result> running, std::shared_ptr<StopSignal> stop,
                                            rt::Duration run_for) {
  co_await rt::sleep(run_for);
  stop->trigger();
  co_return co_await std::move(running);
}

// The lane, if it was opened, was finished with nothing on it.
rt::Task<void> expect_finished_empty(std::optional<carrier::testing::OpenedLane>& opened, const char* why) {
  if (!opened) co_return;
  auto bytes = co_await opened->reader.read_to_end();
  EXPECT_TRUE(bytes && bytes->empty()) << why;
}

// The joined lane ended cleanly, or failed with `error`.
void expect_ended(const rt::JoinResult<Result>& r, const std::optional<std::string>& error) {
  EXPECT_TRUE(r.has_value());
  if (r) {
    EXPECT_EQ(r->has_value(), !error.has_value());
    if (!*r && error) EXPECT_EQ(r->error().text, *error);
  }
}

class PrimaryLaneOnBothCarriers : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
};

TEST_P(PrimaryLaneOnBothCarriers, ANewViewerGetsTheCachedKeyThenLiveUnitsAndTheSessionEndsWithTheLane) {
  on_a_session(GetParam(), [](Session& s) -> rt::Task<void> {
    s.viewer_ready();
    rt::Instant pump_ended;
    // An estimator that ignores its cancellation: the session still ends 2 s after the lane.
    auto estimator = std::make_shared<testing::StubbornChild<EstimatorEnd>>(0);
    LaneReaper reaper;
    rt::JoinHandle<Result> body =
        rt::spawn(run_unsupervised_pump(run_primary_lane(s.lane()), ChildHandle<EstimatorEnd>(estimator), std::nullopt,
                                        s.failure, reaper, &pump_ended));
    std::optional<carrier::testing::OpenedLane> opened = co_await s.carrier.next_opened();
    if (!opened) {
      ADD_FAILURE() << "no base lane was opened";
      co_return;
    }
    co_await rt::sleep(1ms);
    (void)s.tx->send(unit(wire::KIND_KEY, 10));
    co_await rt::sleep(1ms);
    (void)s.tx->send(unit(wire::KIND_DELTA, 11));
    co_await rt::sleep(1ms);
    s.stop->trigger();  // the session's stop
    auto ended = co_await std::move(body);
    const rt::Instant session_ended = rt::now();
    EXPECT_EQ(session_ended - pump_ended, 2s) << "the wedged estimator is given its 2 s, no more";
    EXPECT_EQ(reaper.parked_len(), 1u);
    EXPECT_TRUE(ended.has_value());
    auto bytes = co_await opened->reader.read_to_end();
    if (!bytes) {
      ADD_FAILURE() << "the base lane was not finished";
      co_return;
    }
    const std::vector<Message> got = messages(*bytes);
    std::string kinds;
    for (const Message& m : got) kinds += static_cast<char>('0' + m.kind);
    // The seed's INIT and key, then the live key (under a new INIT) and its delta.
    EXPECT_EQ(kinds, "01012");
    if (got.size() == 5) {
      EXPECT_EQ(got[1].fid(), 9u);
      EXPECT_EQ(got[3].fid(), 10u);
      EXPECT_EQ(got[4].fid(), 11u);
      EXPECT_EQ(got[0].json()["codec"], dp::kDefaultBaseCodec);
      // Only a lane with a recovery service announces the owner it writes for.
      EXPECT_EQ(got[0].json().contains("sourceOwner"), s.data_channel);
    }
    EXPECT_EQ(s.forced, std::vector<std::string>{std::string(dp::kStartResumeReason)});
    EXPECT_EQ(s.notes, s.data_channel ? 3 : 0);
  });
  EXPECT_EQ(log->count("B3 zero-copy(mac) seeded client with cached keyframe"), 1u);
  EXPECT_EQ(log->count("B3 zero-copy(mac) primary forwarder stopped (unsubscribed)"), 1u);
}

TEST_P(PrimaryLaneOnBothCarriers, AViewerWithoutAHelloEndsTheSessionAt20s) {
  on_a_session(GetParam(), [](Session& s) -> rt::Task<void> {
    s.handshake->control_open.store(true);
    const rt::Instant began = rt::now();
    rt::Instant pump_ended;
    auto ending = run_unsupervised_pump(run_primary_lane(s.lane()), std::nullopt, std::nullopt, s.failure, LaneReaper{},
                                        &pump_ended);
    const Result r = co_await std::move(ending);
    EXPECT_GE(pump_ended - began, 20s);
    EXPECT_LE(pump_ended - began, 20s + 10ms);
    EXPECT_EQ(rt::now(), pump_ended);
    EXPECT_FALSE(r.has_value());
    if (!r) EXPECT_EQ(r.error().text, dp::kHelloMissing);
    EXPECT_TRUE(s.forced.empty()) << "a failed start-up asks for no key";
  });
}

TEST_P(PrimaryLaneOnBothCarriers, AStopBeforeTheBaseLaneOpensRetiresTheLaneUnopened) {
  on_a_session(GetParam(), [](Session& s) -> rt::Task<void> {
    s.viewer_ready();
    s.stop->trigger();
    auto running = run_primary_lane(s.lane());
    const Result r = co_await std::move(running);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(s.carrier.opened_count(), 0u);
  });
  EXPECT_EQ(log->count("primary retired before its base lane opened"), 1u);
}

TEST_P(PrimaryLaneOnBothCarriers, ALaneThatIsNoLongerTheSessionsOpensNothing) {
  on_a_session(GetParam(), [](Session& s) -> rt::Task<void> {
    s.viewer_ready();
    PrimaryLane<MemoryCarrier> lane = s.lane();
    lane.shared.ledger = nullptr;
    int claims = 0;
    lane.claim_lane = [&claims]() -> feedback::SharedLedger {
      ++claims;
      return nullptr;
    };
    auto running = run_primary_lane(std::move(lane));
    const Result r = co_await std::move(running);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(claims, 1);
    EXPECT_EQ(s.carrier.opened_count(), 0u);
  });
  EXPECT_EQ(log->count("primary body cancelled before its first poll"), 1u);
}

TEST_P(PrimaryLaneOnBothCarriers, AStopDuringTheStartUpClosesTheLaneWithNoSeedAndNoKey) {
  on_a_session(GetParam(), [](Session& s) -> rt::Task<void> {
    s.handshake->control_open.store(true);  // the hello is still awaited
    rt::JoinHandle<Result> running = rt::spawn(run_primary_lane(s.lane()));
    std::optional<carrier::testing::OpenedLane> opened = co_await s.carrier.next_opened();
    auto r = co_await stop_after(std::move(running), s.stop, 3s);
    EXPECT_TRUE(r && r->has_value());
    EXPECT_TRUE(s.forced.empty());
    co_await expect_finished_empty(opened, "the lane is finished with nothing on it");
  });
  EXPECT_EQ(log->count("primary retired during startup — no seed, no forced IDR"), 1u);
}

TEST_P(PrimaryLaneOnBothCarriers, AFailureLatchedWhileTheLaneClosesStillFailsTheSession) {
  on_a_session(GetParam(), [](Session& s) -> rt::Task<void> {
    s.viewer_ready();
    PrimaryLane<MemoryCarrier> lane = s.lane();
    // The chroma lane breaks as the session stops, after the base lane has left its loop.
    lane.start_chroma = [stop = s.stop, failure = s.failure](const MemoryCarrier::UniWriter&) {
      return rt::spawn(
          [](std::shared_ptr<StopSignal> stop, lane_pump::lane_gate::LaneFailure failure) -> rt::Task<bool> {
            co_await stop->wait();
            co_await rt::sleep(5ms);
            failure.fail("chroma", "reset");
            co_return true;
          }(stop, failure));
    };
    rt::JoinHandle<Result> body = rt::spawn(
        run_unsupervised_pump(run_primary_lane(std::move(lane)), std::nullopt, std::nullopt, s.failure, LaneReaper{}));
    auto r = co_await stop_after(std::move(body), s.stop, 10ms);
    EXPECT_TRUE(r && !r->has_value());
    if (r && !r->has_value()) {
      EXPECT_EQ(r->error().text,
                "a transport-class lane failure was latched but lost the terminal race: chroma lane failed: reset");
    }
    EXPECT_EQ(s.carrier.opened_count(), 2u) << "the base and the chroma lane";
  });
}

INSTANTIATE_TEST_SUITE_P(Carriers, PrimaryLaneOnBothCarriers, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "DataChannel" : "WebTransport";
                         });

TEST(PrimaryLaneDataChannel, APlannedSeedNotHandedOverFailsTheStartUp) {
  on_a_session(true, [](Session& s) -> rt::Task<void> {
    s.viewer_ready();
    s.seed_wanted = false;  // the seed's owner gives it up in flight
    auto running = run_primary_lane(s.lane());
    const Result r = co_await std::move(running);
    EXPECT_FALSE(r.has_value());
    if (!r) EXPECT_EQ(r.error().text, dp::kPlannedSeedFailed);
    EXPECT_TRUE(s.forced.empty());
  });
}

TEST(PrimaryLaneDataChannel, ARecoveryServiceThatDeclinesTheSeedLeavesTheViewerToTheLiveKey) {
  on_a_session(true, [](Session& s) -> rt::Task<void> {
    s.viewer_ready();
    s.service_accepts = false;
    rt::JoinHandle<Result> running = rt::spawn(run_primary_lane(s.lane()));
    std::optional<carrier::testing::OpenedLane> opened = co_await s.carrier.next_opened();
    auto r = co_await stop_after(std::move(running), s.stop, 1ms);
    EXPECT_TRUE(r && r->has_value());
    EXPECT_EQ(s.forced, std::vector<std::string>{std::string(dp::kStartResumeReason)});
    co_await expect_finished_empty(opened, "");
  });
}

// The in-memory carrier whose chroma lane opens never, or fails to.
struct ChromaTroubleCarrier : MemoryCarrier {
  explicit ChromaTroubleCarrier(bool refuse) : refuse(refuse) {}
  rt::Task<std::expected<UniWriter, carrier::LaneIoError>> open_uni(wire::StreamIdent ident,
                                                                    carrier::LanePriority lane) const {
    if (lane != carrier::LanePriority::VideoEnhancement) co_return co_await MemoryCarrier::open_uni(ident, lane);
    if (refuse) co_return std::unexpected(carrier::LaneIoError{"refused"});
    co_await rt::sleep(1h);
    co_return std::unexpected(carrier::LaneIoError{"never"});
  }
  bool refuse;
};
static_assert(carrier::MediaCarrier<ChromaTroubleCarrier>);

TEST(PrimaryLaneChroma, AChromaLaneThatFailsOrIsStoppedWhileOpeningClosesTheBaseLane) {
  struct Case {
    bool refuse;
    std::optional<std::string> error;
    const char* line;
  };
  const Case cases[] = {
      {true, "primary chroma lane could not be opened: refused", "primary chroma lane could not be opened"},
      {false, std::nullopt, "primary retired before its chroma lane opened"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    on_a_session(false, [&c](Session& s) -> rt::Task<void> {
      s.viewer_ready();
      ChromaTroubleCarrier trouble(c.refuse);
      PrimaryLane<MemoryCarrier> plain = s.lane();
      PrimaryLane<ChromaTroubleCarrier> lane{.carrier = std::make_shared<const ChromaTroubleCarrier>(trouble),
                                             .lane = plain.lane,
                                             .units = std::move(plain.units),
                                             .stop = s.stop,
                                             .failure = s.failure,
                                             .handshake = s.handshake,
                                             .startup = plain.startup};
      int started = 0;
      lane.start_chroma = [&started](const MemoryCarrier::UniWriter&) {
        ++started;
        return rt::spawn([]() -> rt::Task<bool> { co_return true; }());
      };
      rt::JoinHandle<Result> running = rt::spawn(run_primary_lane(std::move(lane)));
      std::optional<carrier::testing::OpenedLane> base = co_await trouble.next_opened();
      auto r = co_await stop_after(std::move(running), s.stop, 1s);
      expect_ended(r, c.error);
      EXPECT_EQ(started, 0);
      EXPECT_TRUE(s.forced.empty());
      co_await expect_finished_empty(base, "the base lane is finished with nothing on it");
    });
    EXPECT_EQ(log->count(c.line), 1u);
    platform::log::testing::reset_global();
  }
}

TEST(PrimaryLaneChroma, ARetiredStartUpJoinsTheChromaWriterAndReportsHowItEnded) {
  struct Case {
    bool closed;
    bool cancelled;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {true, false, std::nullopt},
      {false, false, "primary chroma lane was not definitively closed during a retired startup"},
      {true, true, "primary chroma task did not complete normally during a retired startup: task was cancelled"},
  };
  for (const Case& c : cases) {
    on_a_session(false, [&c](Session& s) -> rt::Task<void> {
      s.handshake->control_open.store(true);  // the hello never comes
      PrimaryLane<MemoryCarrier> lane = s.lane();
      lane.start_chroma = [&c, stop = s.stop](const MemoryCarrier::UniWriter&) {
        rt::JoinHandle<bool> h = rt::spawn([](std::shared_ptr<StopSignal> stop, bool closed) -> rt::Task<bool> {
          co_await stop->wait();
          co_return closed;
        }(stop, c.closed));
        if (c.cancelled) h.abort();
        return h;
      };
      rt::JoinHandle<Result> running = rt::spawn(run_primary_lane(std::move(lane)));
      auto r = co_await stop_after(std::move(running), s.stop, 1s);
      expect_ended(r, c.error);
    });
  }
}

// A recovery service that takes every unit and, once told to, reports its
// recovery exhausted.
struct FakeService final : DcRecoveryService {
  Poll poll(rt::Instant) override { return Poll{std::nullopt, exhausted}; }
  platform::runtime::Notify& notify() override { return news; }
  bool note(std::uint32_t fid, std::uint64_t, std::optional<std::uint64_t>, rt::Instant, Check check) override {
    noted.push_back(fid);
    wanted = check && check();
    return true;
  }
  void fail(std::uint32_t, std::uint64_t, std::optional<std::uint64_t>) override {}
  bool exhausted = false;
  bool wanted = false;
  std::vector<std::uint32_t> noted;
  platform::runtime::Notify news;
};

TEST(PrimaryLaneDataChannel, StreamZeroRunsBesideItsRecoveryServiceAndAnExhaustedRecoveryFailsACleanEnd) {
  on_a_session(true, [](Session& s) -> rt::Task<void> {
    s.viewer_ready();
    auto service = std::make_shared<FakeService>();
    PrimaryLane<MemoryCarrier> lane = s.lane();
    lane.loop.service_note = nullptr;  // the lane's own service hears of the units
    int made = 0;
    lane.dc = DataChannelStartup{
        .label = "video", .channel_id = 3, .make_service = [&made, service](const DcRecoverySetup& setup) {
          ++made;
          EXPECT_EQ(setup.label, "video");
          EXPECT_EQ(setup.channel_id, 3);
          return std::shared_ptr<DcRecoveryService>(service);
        }};
    rt::JoinHandle<Result> running = rt::spawn(run_primary_lane(std::move(lane)));
    co_await rt::sleep(1ms);
    (void)s.tx->send(unit(wire::KIND_KEY, 10));
    co_await rt::sleep(1ms);
    service->exhausted = true;
    service->news.notify_waiters();
    co_await rt::sleep(1ms);
    s.stop->trigger();
    auto r = co_await std::move(running);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(service->noted, (std::vector<std::uint32_t>{9, 10})) << "the seed and the live key";
    EXPECT_TRUE(service->wanted) << "each note carries the unit's still-wanted question";
    EXPECT_TRUE(r && !r->has_value());
    if (r && !r->has_value()) EXPECT_EQ(r->error().text, kDcRecoveryExhausted);
  });
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
