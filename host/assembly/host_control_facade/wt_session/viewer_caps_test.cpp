// The data-channel lane's wait for the viewer's capabilities, in virtual time:
// the caps end it when they come, a hello that promised none ends it 600 ms
// later, and 20 s without them end it with the error that names what was
// missing; a stop ends it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "host/assembly/host_control_facade/wt_session/internal/viewer_caps.h"
#include "host/viewer_control/control/caps.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session::internal {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  // What the viewer does, and when (from the start of the wait).
  std::function<rt::Task<void>(control::CapsHandshake&, stream_supervisor::StopSignal&)> viewer;
  rt::Duration ends_after;
  std::string error;  // empty: success
};

TEST(ViewerCaps, TheFirstLaneWaitsForWhatTheViewerPromised) {
  const Case cases[] = {
      {"caps after a promising hello",
       [](control::CapsHandshake& h, stream_supervisor::StopSignal&) -> rt::Task<void> {
         co_await rt::sleep(100ms);
         h.caps_pending.store(true);
         h.hello.store(true);
         co_await rt::sleep(2s);
         h.caps_seen.store(true);
       },
       2100ms, ""},
      {"a hello that promised nothing",
       [](control::CapsHandshake& h, stream_supervisor::StopSignal&) -> rt::Task<void> {
         co_await rt::sleep(100ms);
         h.hello.store(true);
       },
       700ms, ""},
      {"caps promised and never sent",
       [](control::CapsHandshake& h, stream_supervisor::StopSignal&) -> rt::Task<void> {
         h.caps_pending.store(true);
         h.hello.store(true);
         co_return;
       },
       20s, "viewer capabilities did not arrive before first video wire decision"},
      {"no hello", [](control::CapsHandshake&, stream_supervisor::StopSignal&) -> rt::Task<void> { co_return; }, 20s,
       "viewer hello did not arrive before first video wire decision"},
      {"stopped while waiting",
       [](control::CapsHandshake&, stream_supervisor::StopSignal& stop) -> rt::Task<void> {
         co_await rt::sleep(3s);
         stop.trigger();
       },
       3s, ""},
  };
  for (const auto& c : cases) {
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      control::CapsHandshake handshake;
      auto stop = stream_supervisor::StopSignal::create();
      auto viewer = rt::spawn(c.viewer(handshake, *stop));
      const rt::Instant began = rt::now();
      const auto decided = co_await viewer_caps_decided(handshake, stop);
      const rt::Duration took = rt::now() - began;
      EXPECT_EQ(decided ? std::string() : decided.error(), c.error) << c.name;
      // Polled every 10 ms: within one poll of the moment it may decide.
      EXPECT_GE(took, c.ends_after) << c.name;
      EXPECT_LE(took, c.ends_after + 20ms) << c.name;
      (void)co_await std::move(viewer);
    }(c));
  }
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session::internal
