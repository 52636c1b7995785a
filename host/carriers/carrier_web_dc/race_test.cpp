// The carrier's rules with their parties on different worker threads (the
// viewer's channel and state callbacks arrive on the connection's tasks, the
// session's readers on the host's): what each race may end in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/carriers/carrier_web_dc/testing/co_assert.h"
#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/media/carrier/control_slot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_dc {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
using namespace std::chrono_literals;
using testing::FakeLink;
using PcState = platform::webrtc::peer_connection::PeerConnectionState;

constexpr int kRaceRounds = 20;

struct RaceSession {
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::shared_ptr<WebRtcCarrier> carrier;
  explicit RaceSession(bool claim_required = false)
      : carrier(WebRtcCarrier::build(link, std::nullopt, claim_required)) {}
  std::optional<std::string> reason() const { return carrier->closed_signal()->reason(); }
};

// Waits on the runtime's clock until `done` holds, for at most 5 s.
template <typename F>
rt::Task<bool> race_until(F done) {
  const auto deadline = rt::now() + 5s;
  while (!done()) {
    if (rt::now() > deadline) co_return false;
    co_await rt::sleep(100us);
  }
  co_return true;
}

// The viewer's 129 feedback messages come from another worker while the
// bridge runs on the host's and nobody reads: 128 wait, the 129th is
// dropped, and the session lives on.
TEST(WebRtcCarrierRaces, UnreadFeedbackPastTheBridgeQueueIsDroppedAndTheSessionKept) {
  for (int round = 0; round < kRaceRounds; ++round) {
    rt::Runtime runtime = rt::Runtime::multi_thread(2);
    runtime.block_on([]() -> rt::Task<void> {
      RaceSession s;
      const auto feedback = s.link->open("feedback");
      auto rx = s.carrier->unreliable_rx();
      CO_ASSERT(rx);
      auto viewer = [](std::shared_ptr<FakeLink> link, std::uint16_t stream,
                       rt::mpsc::Receiver<std::vector<std::uint8_t>>* queue) -> rt::Task<bool> {
        for (int i = 0; i < 129; ++i) {
          link->message(stream, web::Bytes(4, static_cast<std::uint8_t>(i)));
          // Each one reaches the bridge's queue (or is dropped there) before
          // the next: only the bridge's bound is in play, not the channel's.
          const std::size_t want = static_cast<std::size_t>(std::min(i + 1, 128));
          if (!co_await race_until([&] { return queue->len() >= want; })) co_return false;
        }
        co_return true;
      };
      auto sent = co_await rt::spawn(viewer(s.link, feedback, &*rx));
      CO_ASSERT(sent && *sent);
      // The 129th through the bridge, which says nothing when it drops one:
      // read too soon, the queue makes room for it. 1 ms was too short under
      // TSan on a loaded machine.
      co_await rt::sleep(100ms);
      EXPECT_FALSE(s.reason());
      EXPECT_EQ(s.link->closes.load(), 0);
      std::size_t n = 0;
      while (auto m = rx->try_recv()) {
        EXPECT_EQ((*m)[0], static_cast<std::uint8_t>(n));
        ++n;
      }
      EXPECT_EQ(n, 128u);
    }());
  }
}

// The connection closes from another worker while the session waits in
// accept_control: the wait ends with the closed-before-control answer,
// whichever came first.
TEST(WebRtcCarrierRaces, ClosedWhileAcceptControlWaits) {
  for (int round = 0; round < kRaceRounds; ++round) {
    rt::Runtime runtime = rt::Runtime::multi_thread(2);
    runtime.block_on([]() -> rt::Task<void> {
      RaceSession s(true);
      auto accepting = rt::spawn(s.carrier->accept_control());
      auto closing = rt::spawn([](std::shared_ptr<FakeLink> link) -> rt::Task<void> {
        link->state(PcState::closed);
        co_return;
      }(s.link));
      (void)co_await std::move(closing);
      auto got = co_await rt::timeout(5s, std::move(accepting));
      CO_ASSERT(got && *got);
      CO_ASSERT(!**got);
      EXPECT_EQ((*got)->error(), std::string(carrier::kClosedBeforeControl));
      EXPECT_EQ(s.reason(), std::optional<std::string>(std::string(kReasonPcClosed)));
    }());
  }
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc
