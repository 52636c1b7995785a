// The viewer session services over a peer connection's data channels, on a
// real host-control actor: the control task answers on the viewer's
// "control" channel as a byte stream of [u32 length][JSON] frames in
// messages of at most 16,384 bytes; the viewer's "caps" latches the
// multistream wire it advertises and advertises the chunk repair wires, so the next
// video lane opens as "tavric-dc-chunks-v2"; the viewer closing "control"
// ends the control task. The session's sound goes to the carrier's native
// Opus track sender, switched by the viewer's "audio" requests; a carrier
// without one serves no sound, and no lane ever opens for audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/internal/wt_services.h"
#include "host/assembly/host_control_facade/wt_session/testing/actor_rig.h"
#include "host/assembly/host_control_facade/wt_session/testing/dc_viewer.h"
#include "host/assembly/host_control_facade/wt_session/wt_sessions.h"
#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/lanes/lane_pump/audio.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "platform/mac/caffeinate/caffeinate.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session::internal {
namespace {

namespace dcw = carrier_web_dc;
namespace dc = platform::webrtc::datachannel;
using namespace std::chrono_literals;

using testing::framed;

// What the host wrote on `stream`: its messages, and their bytes read back
// as frames (the JSON texts; "broken" when a length runs past the end).
struct Written {
  std::vector<std::size_t> sizes;
  std::vector<std::string> frames;
};

Written written_on(dcw::testing::FakeLink& link, std::uint16_t stream) {
  Written out;
  std::vector<std::uint8_t> bytes;
  const auto& streams = link.streams();
  for (std::size_t i = 0; i < streams.sent.size(); ++i) {
    const auto& [sid, message] = streams.sent[i];
    if (sid != stream || streams.ppids.at(i) == dc::kPpidDcep) continue;
    out.sizes.push_back(message.size());
    bytes.insert(bytes.end(), message.begin(), message.end());
  }
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = at + 4 > bytes.size() ? bytes.size()
                                                : std::size_t{bytes[at]} << 24 | std::size_t{bytes[at + 1]} << 16 |
                                                      std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    if (at + 4 + n > bytes.size()) {
      out.frames.emplace_back("broken");
      break;
    }
    out.frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += 4 + n;
  }
  return out;
}

template <typename F>
rt::Task<bool> dc_until(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) co_await rt::sleep(1ms);
  co_return done();
}

TEST(DcSession, TheControlTaskRunsOnTheViewersControlChannelAndCapsChooseTheLaneWire) {
  platform::mac::caffeinate::testing::reset();
  const platform::mac::tools::testing::FakeTools tools;  // the display hold runs the fake power tool
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig({.running_chains = true, .recording_egress = true, .quality = true});
    std::optional<testing::OwnerSession> owner = co_await rig.admit_owner();
    WT_ASSERT(owner.has_value());

    auto link = testing::established_link();
    const DcCarrier carrier = dcw::WebRtcCarrier::build(link, std::nullopt, false);
    auto services = std::make_shared<WtServices>(HostContext{.role_adapter = rig.roles, .chains = nullptr},
                                                 testing::ActorRig::owner_inputs(carrier));
    std::optional<rt::JoinHandle<bool>> activated = services->take_lanes(owner->committed);
    WT_ASSERT(activated.has_value());
    // The hold starts on the blocking pool, not in the activation.
    const bool display_held = co_await dc_until([] { return platform::mac::caffeinate::testing::live().size() == 1U; });
    EXPECT_TRUE(display_held) << "the active session holds the display";
    const std::uint16_t control = link->open("control");
    rt::JoinHandle<control::authority::ControlResult> running =
        rt::spawn(services->run_control(std::move(owner->committed), control_liveness::Retirement::none()));

    // The owner holds control: its role frame reaches the viewer, framed.
    const std::string role = R"({"t":"role","role":"controller","gen":1})";
    const auto has_role = [&] {
      const Written w = written_on(*link, control);
      for (const auto& f : w.frames)
        if (f == role) return true;
      return false;
    };
    EXPECT_TRUE(co_await dc_until(has_role)) << "the role frame on \"control\"";
    const Written before = written_on(*link, control);
    for (const std::size_t size : before.sizes) EXPECT_TRUE(size > 0 && size <= dcw::kMaxMessage) << size;
    for (const auto& f : before.frames) EXPECT_NE(f, "broken");

    EXPECT_FALSE(carrier->multistream_latched().has_value()) << "nothing latched before the viewer's caps";
    link->message(control, framed(R"({"t":"caps","av1":true,"hevc":false,"multistream":true,"max_streams":4,)"
                                  R"("dc_chunk_repair_v2":true})"));
    EXPECT_TRUE(co_await dc_until([&] { return carrier->multistream_latched().has_value(); }));
    EXPECT_EQ(carrier->multistream_latched(), std::optional<bool>(true))
        << "the carrier takes the viewer's multistream";
    auto opening = carrier->open_uni(wire::StreamIdent{}, carrier::LanePriority::Video);
    auto lane = co_await std::move(opening);
    EXPECT_TRUE(lane.has_value());
    WT_ASSERT(!link->created.empty());
    EXPECT_EQ(link->created.back()->label(), "video-0");
    EXPECT_EQ(link->created.back()->protocol(), "tavric-dc-chunks-v2") << "caps advertised the v2 chunk wire";

    // The viewer closes "control": the control task ends.
    link->close_channel(control);
    auto ended =
        co_await rt::timeout(10s, [](rt::JoinHandle<control::authority::ControlResult> task) -> rt::Task<void> {
          (void)co_await std::move(task);
        }(std::move(running)));
    EXPECT_TRUE(ended.has_value()) << "the control task ends with its channel";
    activated->abort();
    (void)co_await std::move(*activated);
    EXPECT_TRUE(platform::mac::caffeinate::testing::live().empty()) << "the session's end lets the display go";
    co_await rig.stop();
  }());
}

// The owner on the local network signs out: the host answers "logout_ok" on
// "control" at once, where the page would otherwise wait out its bound.
TEST(DcSession, TheOwnersSignOutIsAcknowledgedOnControl) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig({.running_chains = true, .recording_egress = true, .quality = true});
    std::optional<testing::OwnerSession> owner = co_await rig.admit_owner();
    WT_ASSERT(owner.has_value());

    auto link = testing::established_link();
    auto services =
        std::make_shared<WtServices>(HostContext{.role_adapter = rig.roles, .chains = nullptr},
                                     SessionInputs{.carrier = dcw::WebRtcCarrier::build(link, std::nullopt, false),
                                                   .identity = 3,
                                                   .connection = 3,
                                                   .fps = 30});
    std::optional<rt::JoinHandle<bool>> activated = services->take_lanes(owner->committed);
    WT_ASSERT(activated.has_value());
    const std::uint16_t control = link->open("control");
    rt::JoinHandle<control::authority::ControlResult> running =
        rt::spawn(services->run_control(std::move(owner->committed), control_liveness::Retirement::none()));
    const auto acks = [&] {
      const Written w = written_on(*link, control);
      return std::count(w.frames.begin(), w.frames.end(), std::string(R"({"t":"logout_ok"})"));
    };
    // The writer is running once the owner's role frame is out.
    EXPECT_TRUE(co_await dc_until([&] { return !written_on(*link, control).frames.empty(); }));
    EXPECT_EQ(acks(), 0) << "nothing is acknowledged before the viewer signs out";

    link->message(control, framed(R"({"t":"logout"})"));
    EXPECT_TRUE(co_await dc_until([&] { return acks() == 1; })) << "the sign-out is acknowledged";

    link->close_channel(control);
    (void)co_await rt::timeout(10s, std::move(running));
    activated->abort();
    (void)co_await std::move(*activated);
    co_await rig.stop();
  }());
}

// The carrier of a data-channel session as the negotiation builds it, with
// or without the native Opus track's packet channel.
struct TrackedCarrier {
  std::shared_ptr<dcw::testing::FakeLink> link = testing::established_link();
  std::optional<rt::mpsc::Receiver<std::vector<std::uint8_t>>> track;
  DcCarrier carrier;

  explicit TrackedCarrier(bool with_track) {
    std::optional<dcw::WebRtcCarrier::AudioSender> sender;
    if (with_track) {
      auto [tx, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(16);
      sender.emplace(std::move(tx));
      track.emplace(std::move(rx));
    }
    carrier = dcw::WebRtcCarrier::build(link, std::move(sender), false);
  }
};

// Every packet waiting in the track's channel.
std::size_t drain(rt::mpsc::Receiver<std::vector<std::uint8_t>>& track) {
  std::size_t n = 0;
  while (auto packet = track.try_recv()) {
    EXPECT_FALSE(packet->empty()) << "raw Opus, with FEC no empty packet";
    EXPECT_NE(packet->front(), lane_pump::audio::kAudioPacketKind) << "no lane framing on the track";
    ++n;
  }
  return n;
}

TEST(DcSession, TheSessionsSoundFeedsTheNativeTrackAndTheViewersAudioRequestsSwitchIt) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig({.running_chains = true, .recording_egress = true, .quality = true});
    std::optional<testing::OwnerSession> owner = co_await rig.admit_owner();
    WT_ASSERT(owner.has_value());

    TrackedCarrier tracked(true);
    auto& link = tracked.link;
    auto& track = *tracked.track;
    auto services = std::make_shared<WtServices>(
        HostContext{.role_adapter = rig.roles, .chains = nullptr},
        SessionInputs{.carrier = tracked.carrier, .identity = 3, .connection = 3, .fps = 30});
    std::optional<rt::JoinHandle<bool>> activated = services->take_lanes(owner->committed);
    WT_ASSERT(activated.has_value());
    const std::uint16_t control = link->open("control");
    rt::JoinHandle<control::authority::ControlResult> running =
        rt::spawn(services->run_control(std::move(owner->committed), control_liveness::Retirement::none()));

    audio_source::AudioBus bus;
    auto stop = stream_supervisor::StopSignal::create();
    auto starter = audio_starter(tracked.carrier, services->audio(), bus);
    rt::JoinHandle<lane_pump::audio::AudioEnd> audio = rt::spawn(starter(stop));

    // One second of sound: fifty 20 ms packets, one buffer each, on the track.
    std::size_t packets = 0;
    for (std::size_t i = 0; i < 50; ++i) {
      // The feeder subscribes when it starts: publish until it hears.
      bus.publish(testing::sine_frame(i));
      co_await rt::sleep(20ms);
      packets += drain(track);
    }
    EXPECT_GE(packets, 40U);
    EXPECT_TRUE(link->created.empty()) << "no lane opens for audio";

    // The viewer's "audio" off on "control": the sound stops; on again: it flows.
    link->message(control, framed(R"({"t":"audio","on":false,"kbps":64})"));
    EXPECT_TRUE(co_await dc_until([&] { return !services->audio()->enabled_copy(); }));
    (void)drain(track);
    for (std::size_t i = 50; i < 55; ++i) {
      bus.publish(testing::sine_frame(i));
      co_await rt::sleep(20ms);
    }
    EXPECT_EQ(drain(track), 0U) << "nothing is sent while the viewer has the sound off";
    link->message(control, framed(R"({"t":"audio","on":true,"kbps":64})"));
    EXPECT_TRUE(co_await dc_until([&] { return services->audio()->enabled_copy(); }));
    bus.publish(testing::sine_frame(55));
    std::size_t again = 0;
    EXPECT_TRUE(co_await dc_until([&] { return (again += drain(track)) > 0; }));

    // The root's stop ends the child; still no lane.
    stop->trigger();
    auto end = co_await std::move(audio);
    EXPECT_TRUE(end.has_value() && *end == lane_pump::audio::AudioEnd::source_closed());
    EXPECT_TRUE(link->created.empty());

    link->close_channel(control);
    (void)co_await std::move(running);
    activated->abort();
    (void)co_await std::move(*activated);
    co_await rig.stop();
  }());
}

// The path choice on a data-channel carrier, never a lane: no track sender
// → not served at once; a track whose writer is gone → the sink-closed
// failure; a stop already set → source closed before the track is looked at.
TEST(DcSession, TheAudioPathOnADataChannelCarrierIsTheTrackOrNothing) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    struct Case {
      const char* name;
      bool with_track;
      bool writer_gone;
      bool stopped;
      lane_pump::audio::AudioEnd end;
    };
    const std::vector<Case> cases = {
        {"no track sender", false, false, false, lane_pump::audio::AudioEnd::not_served()},
        {"track writer gone", true, true, false,
         lane_pump::audio::AudioEnd::lane_failed("native audio track sink closed")},
        {"stop set first", false, false, true, lane_pump::audio::AudioEnd::source_closed()},
    };
    for (const Case& c : cases) {
      TrackedCarrier tracked(c.with_track);
      if (c.writer_gone) tracked.track.reset();
      auto ctrl = lane_pump::audio::AudioCtrl::create();
      audio_source::AudioBus bus;
      auto stop = stream_supervisor::StopSignal::create();
      if (c.stopped) stop->trigger();
      auto starter = audio_starter(tracked.carrier, ctrl, bus);
      rt::JoinHandle<lane_pump::audio::AudioEnd> audio = rt::spawn(starter(stop));
      for (std::size_t i = 0; c.writer_gone && i < 5 && !audio.is_finished(); ++i) {
        bus.publish(testing::sine_frame(i));
        co_await rt::sleep(20ms);
      }
      auto end = co_await std::move(audio);
      EXPECT_TRUE(end.has_value() && *end == c.end)
          << c.name << ": " << (end ? lane_pump::audio::describe_child_value(*end) : "aborted");
      EXPECT_TRUE(tracked.link->created.empty()) << c.name << ": no lane opens for audio";
    }
  }());
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session::internal
