#include "host/sessions/session_data/session_data.h"

#include <gtest/gtest.h>

#include "host/carriers/carrier_web_wt/testing/fake_quic_connection.h"
#include "host/carriers/carrier_web_wt/testing/fake_wt_session.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/media/quic_path/remote_address.h"

namespace tavric_host::session_data {
namespace {

// Watches whose threads never run: a start is only counted.
struct CountedSurfaces {
  int starts = 0;
  Surfaces surfaces;
  CountedSurfaces() {
    auto start = [this](const std::function<void()>&) {
      ++starts;
      return true;
    };
    surfaces.clipboard = clipboard::Clipboard::create(start);
    surfaces.text_focus = text_focus::TextFocusWatch::create([] { return std::optional<std::uint32_t>(1); }, start);
  }
};

TEST(SessionData, AudioThatIsNotPermittedIsOffBeforeAnyLaneAndTheHubKnows) {
  struct Case {
    bool permitted;
    bool enabled;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    carrier::testing::MemoryCarrier carrier;
    SessionData data = with_surfaces(carrier, {.audio_permitted = c.permitted});
    EXPECT_EQ(data.audio->settings_snapshot().enabled, c.enabled) << c.permitted;
    EXPECT_EQ(data.audio->settings_snapshot().bitrate, 96u);
    EXPECT_EQ(data.feedback->audio_off.load(), !c.permitted);
    // The carrier reports into this hub, and the data-channel side of the
    // allocator knows no address.
    EXPECT_EQ(carrier.bound_feedback().lock(), data.feedback);
    EXPECT_EQ(data.feedback->quality_requests().allocator()->peer(), std::nullopt);
    EXPECT_FALSE(data.native_video->load());
    EXPECT_TRUE(data.chroma_enabled->load());
    EXPECT_TRUE(data.chroma_allowed->load());
    EXPECT_FALSE(data.link_flag->load() || data.fixed_av1->load());
    EXPECT_EQ(data.link_counter->load(), 0u);
  }
}

TEST(SessionData, SurfacesAreFollowedOnlyWhenAsked) {
  carrier::testing::MemoryCarrier carrier;
  CountedSurfaces host;
  {
    SessionData data = with_surfaces(carrier, {.with_surfaces = false, .surfaces = &host.surfaces});
    EXPECT_FALSE(data.cursor || data.clipboard || data.text_focus);
    EXPECT_EQ(host.starts, 0);  // no watch started for a session that follows none
  }
  SessionData data =
      with_surfaces(carrier, {.audio_permitted = true, .with_surfaces = true, .surfaces = &host.surfaces});
  EXPECT_TRUE(data.clipboard.has_value());
  EXPECT_TRUE(data.text_focus.has_value());
  EXPECT_FALSE(data.cursor.has_value());  // the host has no cursor watch
  EXPECT_EQ(host.starts, 2);
}

TEST(SessionData, TheLadderWatchStartsWithTheContainerFlagOfASoftwareProducer) {
  struct Case {
    bool software, container, flag;
  };
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    carrier::testing::MemoryCarrier carrier;
    SessionData data = with_surfaces(carrier, {.ladder = {.rung_kbps = 3'000, .fps_cap = 60},
                                               .software_producer = c.software,
                                               .is_container = [&] { return c.container; }});
    const control::LadderState s = *data.ladder_rx.borrow();
    EXPECT_EQ(s.software_in_container, c.flag) << c.software << c.container;
    EXPECT_EQ(s.rung_kbps, 3'000u);
    EXPECT_EQ(s.fps_cap, 60u);
  }
}

TEST(SessionData, AWebTransportViewerIsReportedByItsAddressAndAMappedOneAsIpv4) {
  struct Case {
    std::optional<std::string> socket;
    std::optional<std::string> peer;
  };
  const std::vector<Case> cases = {{"[::ffff:192.0.2.7]:5000", "192.0.2.7"},
                                   {"198.51.100.4:443", "198.51.100.4"},
                                   {"[2001:db8::1]:443", "2001:db8::1"},
                                   {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    auto conn = std::make_shared<carrier_web_wt::testing::FakeQuicConnection>();
    if (c.socket) conn->set_path(quic_path::parse_socket_address(*c.socket), carrier_web_wt::PathStats{});
    const auto carrier =
        carrier_web_wt::WebWtCarrier::create(std::make_shared<carrier_web_wt::testing::FakeWtSession>(), conn);
    SessionData data = with_surfaces(carrier, {});
    EXPECT_EQ(data.feedback->quality_requests().allocator()->peer(), c.peer) << c.socket.value_or("none");
  }
}

}  // namespace
}  // namespace tavric_host::session_data
