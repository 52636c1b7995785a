// The viewer session services over a peer connection's data channels, on a
// real host-control actor: the control task answers on the viewer's
// "control" channel as a byte stream of [u32 length][JSON] frames in
// messages of at most 16,384 bytes; the viewer's "caps" latches the
// single-stream wire and advertises the chunk repair wires, so the next
// video lane opens as "tavric-dc-chunks-v2"; the viewer closing "control"
// ends the control task. The session's sound rides an audio lane of its own
// (partially reliable, one unit a chunk) that the viewer's "audio" requests
// switch, even when the carrier holds an Opus track sender.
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

#include "host/carrier_web_dc/testing/fake_link.h"
#include "host/carrier_web_dc/web_rtc_carrier.h"
#include "host/host_control_facade/wt_session/internal/wt_services.h"
#include "host/host_control_facade/wt_session/testing/actor_rig.h"
#include "host/host_control_facade/wt_session/wt_sessions.h"
#include "host/pump_b3/audio.h"
#include "host/stream_supervisor/stop_signal.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session::internal {
namespace {

namespace dcw = carrier_web_dc;
namespace dc = platform::webrtc::datachannel;
using namespace std::chrono_literals;

std::vector<std::uint8_t> framed(std::string_view json) {
  std::vector<std::uint8_t> frame;
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>((n >> shift) & 0xFF));
  frame.insert(frame.end(), json.begin(), json.end());
  return frame;
}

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
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig({.running_chains = true, .recording_egress = true, .quality = true});
    OwnerAdmission admission = rig.admission();
    auto admitted = co_await admission.direct_with_startup(std::nullopt);
    WT_ASSERT(admitted.has_value());
    auto committed = co_await std::move(admitted->activation).activated();
    WT_ASSERT(committed.has_value());

    auto link = std::make_shared<dcw::testing::FakeLink>();
    link->association.emplace();
    link->association->state = platform::webrtc::sctp::AssociationState::established;
    const DcCarrier carrier = dcw::WebRtcCarrier::build(link, std::nullopt, false);
    auto services = std::make_shared<WtServices>(ServiceInputs{.carrier = carrier,
                                                               .chains = nullptr,
                                                               .roles = rig.roles,
                                                               .identity = 3,
                                                               .connection = 3,
                                                               .base_bps = 8'000'000,
                                                               .fps = 30,
                                                               .display = viewer_display_wake()});
    std::optional<rt::JoinHandle<bool>> activated = services->take_lanes(*committed);
    WT_ASSERT(activated.has_value());
    const std::uint16_t control = link->open("control");
    rt::JoinHandle<control::authority::ControlResult> running =
        rt::spawn(services->run_control(std::move(*committed), control_liveness::Retirement::none()));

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
    EXPECT_EQ(carrier->multistream_latched(), std::optional<bool>(false)) << "one stream on data channels";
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
    co_await rig.stop();
  }());
}

// The units of a chunked lane whose units are one chunk each: what follows
// each message's 8-byte chunk head, in the order sent.
std::vector<std::vector<std::uint8_t>> single_chunk_units(dcw::testing::FakeLink& link, std::uint16_t stream) {
  std::vector<std::vector<std::uint8_t>> units;
  const auto& streams = link.streams();
  for (std::size_t i = 0; i < streams.sent.size(); ++i) {
    const auto& [sid, message] = streams.sent[i];
    if (sid != stream || streams.ppids.at(i) == dc::kPpidDcep) continue;
    units.emplace_back(message.size() > 8 ? message.begin() + 8 : message.end(), message.end());
  }
  return units;
}

// The sequence numbers of the audio packet messages among `units`.
std::vector<std::uint32_t> packet_seqs(const std::vector<std::vector<std::uint8_t>>& units) {
  std::vector<std::uint32_t> seqs;
  for (const auto& u : units) {
    if (u.size() <= pump_b3::audio::kAudioPacketHeader || u[0] != pump_b3::audio::kAudioPacketKind) continue;
    seqs.push_back(std::uint32_t{u[5]} << 24 | std::uint32_t{u[6]} << 16 | std::uint32_t{u[7]} << 8 | u[8]);
  }
  return seqs;
}

TEST(DcSession, TheSessionsSoundRidesAnAudioLaneThatTheViewersAudioRequestsSwitch) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    testing::ActorRig rig({.running_chains = true, .recording_egress = true, .quality = true});
    OwnerAdmission admission = rig.admission();
    auto admitted = co_await admission.direct_with_startup(std::nullopt);
    WT_ASSERT(admitted.has_value());
    auto committed = co_await std::move(admitted->activation).activated();
    WT_ASSERT(committed.has_value());

    auto link = std::make_shared<dcw::testing::FakeLink>();
    link->association.emplace();
    link->association->state = platform::webrtc::sctp::AssociationState::established;
    // As the negotiation builds it: with an Opus track sender that no track
    // writer reads (dropped at once here).
    const DcCarrier carrier =
        dcw::WebRtcCarrier::build(link, rt::mpsc::channel<std::vector<std::uint8_t>>(16).first, false);
    auto services = std::make_shared<WtServices>(ServiceInputs{
        .carrier = carrier, .chains = nullptr, .roles = rig.roles, .identity = 3, .connection = 3, .fps = 30});
    std::optional<rt::JoinHandle<bool>> activated = services->take_lanes(*committed);
    WT_ASSERT(activated.has_value());
    const std::uint16_t control = link->open("control");
    rt::JoinHandle<control::authority::ControlResult> running =
        rt::spawn(services->run_control(std::move(*committed), control_liveness::Retirement::none()));

    // The root's audio child over the session's carrier: the lane opens as
    // the carrier's first "video-N" channel, partially reliable, and its
    // first unit is the audio INIT.
    audio_source::AudioBus bus;
    auto stop = stream_supervisor::StopSignal::create();
    auto starter = audio_starter(carrier, services->audio(), bus);
    rt::JoinHandle<pump_b3::audio::AudioEnd> audio = rt::spawn(starter(stop));
    const auto lane_units = [&] {
      return link->created.empty() ? std::vector<std::vector<std::uint8_t>>{}
                                   : single_chunk_units(*link, link->created.front()->id());
    };
    WT_ASSERT(co_await dc_until([&] { return !lane_units().empty(); }));
    const auto& lane = link->created.front();
    EXPECT_EQ(lane->label(), "video-0");
    EXPECT_FALSE(lane->ordered());
    EXPECT_EQ(lane->max_packet_lifetime(), std::optional<std::uint16_t>(1000));
    const auto init = pump_b3::audio::audio_init_message();
    EXPECT_EQ(lane_units().front(), std::vector<std::uint8_t>(init.begin(), init.end()));

    // One second of sound: fifty packets, one unit each, numbered from 0.
    for (std::size_t i = 0; i < 50; ++i) {
      bus.publish(testing::sine_frame(i));
      EXPECT_TRUE(co_await dc_until([&] { return packet_seqs(lane_units()).size() == i + 1; })) << i;
    }
    std::vector<std::uint32_t> seqs = packet_seqs(lane_units());
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
    EXPECT_EQ(lane_units().size(), 51U) << "the INIT and fifty packets, nothing else";

    // The viewer's "audio" off on "control": the sound stops; on again: the
    // lane goes on where it was.
    link->message(control, framed(R"({"t":"audio","on":false,"kbps":64})"));
    EXPECT_TRUE(co_await dc_until([&] { return !services->audio()->enabled_copy(); }));
    for (std::size_t i = 50; i < 55; ++i) {
      bus.publish(testing::sine_frame(i));
      co_await rt::sleep(20ms);
    }
    EXPECT_EQ(packet_seqs(lane_units()).size(), 50U) << "nothing is sent while the viewer has the sound off";
    link->message(control, framed(R"({"t":"audio","on":true,"kbps":64})"));
    EXPECT_TRUE(co_await dc_until([&] { return services->audio()->enabled_copy(); }));
    bus.publish(testing::sine_frame(55));
    EXPECT_TRUE(co_await dc_until([&] { return packet_seqs(lane_units()).size() == 51U; }));
    seqs = packet_seqs(lane_units());
    WT_ASSERT(seqs.size() == 51U);
    EXPECT_EQ(seqs.back(), 50U);

    // The root's stop ends the child and closes the lane's channel.
    stop->trigger();
    auto end = co_await std::move(audio);
    EXPECT_TRUE(end.has_value() && *end == pump_b3::audio::AudioEnd::source_closed());
    const auto& resets = link->streams().resets;
    EXPECT_TRUE(std::find(resets.begin(), resets.end(), lane->id()) != resets.end()) << "the lane is closed";

    link->close_channel(control);
    (void)co_await std::move(running);
    activated->abort();
    (void)co_await std::move(*activated);
    co_await rig.stop();
  }());
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session::internal
