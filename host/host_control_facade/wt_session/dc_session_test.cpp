// The viewer session services over a peer connection's data channels, on a
// real host-control actor: the control task answers on the viewer's
// "control" channel as a byte stream of [u32 length][JSON] frames in
// messages of at most 16,384 bytes; the viewer's "caps" latches the
// single-stream wire and advertises the chunk repair wires, so the next
// video lane opens as "tavric-dc-chunks-v2"; the viewer closing "control"
// ends the control task.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/carrier_web_dc/testing/fake_link.h"
#include "host/carrier_web_dc/web_rtc_carrier.h"
#include "host/host_control_facade/wt_session/internal/wt_services.h"
#include "host/host_control_facade/wt_session/testing/actor_rig.h"
#include "host/host_control_facade/wt_session/wt_sessions.h"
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

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session::internal
