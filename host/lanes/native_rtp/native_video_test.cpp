// The native video service's forwarder builder on virtual time: the lane
// opened report is the stream's readiness, the task's end is the
// forwarder's result, and each start runs the session's pump.
#include "host/lanes/native_rtp/native_video.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/broadcast.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_rtp {
namespace {

using namespace std::chrono_literals;
namespace media = platform::webrtc::media;
namespace rt = platform::runtime;
namespace ss = stream_supervisor;
using native_googcc_root::ConnectionState;
using rt::Task;

struct SinkWriter final : media::RtpWriter {
  Task<platform::webrtc::Result<std::size_t>> write(platform::webrtc::rtp::Packet) override { co_return 1; }
};

struct Started {
  std::optional<ss::Result> result;
  std::string opened = "<none>";
};

// One stream of a service: started, run until `stop` (if given) fires
// after a second, and read back.
struct Service {
  std::shared_ptr<BoundTrack> track =
      BoundTrack::make(std::make_shared<media::StaticRtpTrack>(media::CodecParameters{"video/H264", 90'000, 0, {}}));
  ConnectionState state = ConnectionState::Connected;
  bool fixed_av1 = false;

  std::shared_ptr<NativeTrackFactory> factory() {
    auto stats = std::make_shared<adaptive::NativeTxStats>();
    NativeVideo video({.track = track, .connection = [this] { return state; }, .stats = stats, .fixed_av1 = fixed_av1});
    return std::static_pointer_cast<NativeTrackFactory>(video.factory({}));
  }

  static Task<Started> start(NativeTrackFactory& f, rt::broadcast::Receiver<video_au::BaseAu> base, bool stop) {
    auto ledger = std::make_shared<feedback::LedgerCell>();
    auto signal = ss::StopSignal::create();
    auto [tx, rx] = rt::oneshot::channel<ss::LaneOpened>();
    std::optional<Task<ss::Result>> body;
    {
      auto locked = ledger->lock();  // as the forwarder set calls it
      body.emplace(f.start(std::move(base), signal, std::move(tx), ledger, locked.ledger));
    }
    auto running = rt::spawn(std::move(*body));
    co_await rt::sleep(1s);
    if (stop) signal->trigger();
    Started out;
    if (auto ended = co_await running) out.result = std::move(*ended);
    if (auto got = rx.try_recv()) out.opened = *got ? "ok" : got->error();
    co_return out;
  }
};

TEST(NativeVideoService, ReportsEachStreamsReadinessAsItsLaneOpenedAndNumbersItsStarts) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> Task<void> {
    Service service;
    auto factory = service.factory();
    EXPECT_EQ(factory->next_generation(), 1u);
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
    auto unbound = co_await Service::start(*factory, rx.resubscribe(), true);
    EXPECT_TRUE(unbound.result.has_value());
    if (!(unbound.result.has_value())) co_return;
    EXPECT_TRUE(unbound.result->has_value());
    EXPECT_EQ(unbound.opened, "native track stopped before binding");
    EXPECT_EQ(factory->next_generation(), 2u);

    Service av1;
    av1.fixed_av1 = true;
    EXPECT_TRUE(av1.track->bind({media::StreamInfo{"video/AV1", 0xA, 45, 90'000}, std::make_shared<SinkWriter>()}));
    auto unarmed = co_await Service::start(*av1.factory(), rx.resubscribe(), false);
    EXPECT_TRUE(unarmed.result.has_value());
    if (!(unarmed.result.has_value())) co_return;
    EXPECT_EQ(unarmed.result->error().text, "fixed native AV1 startup claim was not armed");
    EXPECT_EQ(unarmed.opened, "fixed native AV1 startup claim was not armed");

    Service failed;
    failed.state = ConnectionState::Failed;
    EXPECT_TRUE(failed.track->bind({media::StreamInfo{"video/H264", 0xB, 96, 90'000}, std::make_shared<SinkWriter>()}));
    auto ended = co_await Service::start(*failed.factory(), rx.resubscribe(), false);
    EXPECT_TRUE(ended.result.has_value());
    if (!(ended.result.has_value())) co_return;
    EXPECT_EQ(ended.result->error().text, "native peer ended before connection");
    EXPECT_EQ(ended.opened, "native peer ended before connection");
  }());
}

TEST(NativeVideoService, AReadyStreamRunsTheSessionsPumpUntilItsSourceCloses) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> Task<void> {
    Service service;
    EXPECT_TRUE(
        service.track->bind({media::StreamInfo{"video/H264", 0xA, 96, 90'000}, std::make_shared<SinkWriter>()}));
    auto factory = service.factory();
    std::optional<Started> ran;
    {
      auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
      auto running = rt::spawn(Service::start(*factory, std::move(rx), false));
      co_await rt::sleep(10ms);
      { auto closed = std::move(tx); }
      if (auto got = co_await running) ran = std::move(*got);
    }
    EXPECT_TRUE(ran && ran->result);
    if (!(ran && ran->result)) co_return;
    EXPECT_EQ(ran->opened, "ok");
    EXPECT_TRUE(ran->result->has_value()) << ran->result->error().text;
  }());
}

TEST(NativeVideoKeyRequests, AViewersRequestRaisesThePumpsFlagWhereThePumpFollowsRecoveries) {
  using Reason = feedback::KeyframeReason;
  namespace np = lane_pump::native_pump;
  struct Case {
    const char* name;
    bool arms_recovery;
    bool fixed_av1;
    bool raises_flag;
  };
  const Case cases[] = {
      {"a pump that follows recoveries", true, false, true},
      {"no way to arm a recovery", false, false, false},
      {"a fixed AV1 session", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    KeyRequests keys;
    EXPECT_FALSE(keys.request(Reason::RtcpPli)) << "nothing is asked before a stream starts";
    ss::NativePumpSession session;
    if (c.arms_recovery) session.arm_recovery = [](np::KeyReason) { return std::optional<np::ArmedRecovery>(); };
    std::vector<Reason> asked;
    route_key_requests(
        keys,
        [&asked](Reason r) {
          asked.push_back(r);
          return false;
        },
        session, c.fixed_av1);
    const bool taken = keys.request(Reason::RtcpPli);
    if (!c.raises_flag) {
      EXPECT_FALSE(taken) << "the gate's answer";
      EXPECT_EQ(asked, std::vector<Reason>{Reason::RtcpPli});
      EXPECT_EQ(session.key_request, nullptr);
      continue;
    }
    EXPECT_TRUE(taken);
    EXPECT_TRUE(asked.empty());
    ASSERT_TRUE(session.key_request && session.key_request_woken);
    EXPECT_TRUE(session.key_request->load());
    // The pump that sleeps is woken at once.
    runtime.block_on(
        [](std::shared_ptr<rt::Notify> woken) -> Task<void> { co_await woken->notified(); }(session.key_request_woken));
  }
}

}  // namespace
}  // namespace tavric_host::native_rtp

namespace tavric_host::native_rtp {
namespace {

// The pump's codec against the session's reservation, as each stream's
// pump is set up.
TEST(CodecReservation, APumpRunsOnlyOnACodecItsSessionReserved) {
  using lane_pump::native_payload::NativeCodec;
  struct Case {
    NativeCodec pump;
    std::optional<NativeCodec> reserved;
    bool fixed_av1;
    const char* error;  // none: the pump goes on
  } cases[] = {
      {NativeCodec::Av1, std::nullopt, false, "native AV1 requires an admitted fixed codec reservation"},
      {NativeCodec::Av1, NativeCodec::Av1, false, nullptr},
      {NativeCodec::Av1, NativeCodec::H264, false, "native track differs from its codec reservation"},
      {NativeCodec::H264, NativeCodec::Hevc, false, "native track differs from its codec reservation"},
      {NativeCodec::Hevc, NativeCodec::H264, false, "native track differs from its codec reservation"},
      {NativeCodec::H264, NativeCodec::H264, false, nullptr},
      // An unmanaged session (its reservation refused) still sends.
      {NativeCodec::H264, std::nullopt, false, nullptr},
      // A fixed-AV1 session's track is built H.264 over its AV1 reservation.
      {NativeCodec::H264, NativeCodec::Av1, true, nullptr},
      {NativeCodec::H264, NativeCodec::Av1, false, "native track differs from its codec reservation"},
  };
  for (const auto& c : cases) {
    const auto checked = check_codec_reservation(c.pump, c.reserved, c.fixed_av1);
    if (c.error) {
      ASSERT_FALSE(checked) << static_cast<int>(c.pump);
      EXPECT_EQ(checked.error(), c.error);
    } else {
      EXPECT_TRUE(checked) << static_cast<int>(c.pump) << ": " << (checked ? "" : checked.error());
    }
  }
}

// A lane that fails once its connection has ended went with its session (told
// at info); one that fails on a live connection, or before it connected, is a
// fault. Either way the lane's own text is kept.
TEST(NativeVideo, LaneEndFollowsTheConnection) {
  using State = native_googcc_root::ConnectionState;
  struct Case {
    State state;
    stream_supervisor::LaneEnd end;
  } cases[] = {
      {State::New, stream_supervisor::LaneEnd::fault},
      {State::Connecting, stream_supervisor::LaneEnd::fault},
      {State::Connected, stream_supervisor::LaneEnd::fault},
      // A connection that lost its path may still come back.
      {State::Disconnected, stream_supervisor::LaneEnd::fault},
      {State::Failed, stream_supervisor::LaneEnd::viewer_closed},
      {State::Closed, stream_supervisor::LaneEnd::viewer_closed},
  };
  for (const auto& c : cases) {
    const auto failed = lane_result(std::unexpected(std::string("native sender lifetime ended")), c.state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().end, c.end) << static_cast<int>(c.state);
    EXPECT_EQ(failed.error().text, "native sender lifetime ended");
    EXPECT_TRUE(lane_result(Outcome{}, c.state));
  }
}

}  // namespace
}  // namespace tavric_host::native_rtp
