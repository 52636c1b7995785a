/*
 * Polls the handshake's flags until the first video wire decision can be made, and gives an error
 * if the total bound passes first. A stop also returns success, so the caller has to check its
 * stop signal itself.
 */
#include "host/assembly/host_control_facade/wt_session/internal/viewer_caps.h"

#include <chrono>
#include <optional>
#include <utility>

#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session::internal {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

namespace {

constexpr auto kTotalBound = 20s;
constexpr auto kAfterHello = 600ms;
constexpr auto kPoll = 10ms;

}  // namespace

rt::Task<std::expected<void, std::string>> viewer_caps_decided(const control::CapsHandshake& handshake,
                                                               std::shared_ptr<stream_supervisor::StopSignal> stop) {
  const rt::Instant began = rt::now();
  std::optional<rt::Instant> hello_at;
  for (;;) {
    if (stop && stop->is_set()) co_return std::expected<void, std::string>{};
    const rt::Instant now = rt::now();
    if (handshake.caps_seen.load(std::memory_order_acquire)) co_return std::expected<void, std::string>{};
    // Keeps the time of the first poll that saw the hello, so the 600 ms run from there: seen at
    // 100 ms, the wait ends at about 700 ms.
    if (!hello_at && handshake.hello.load(std::memory_order_acquire)) hello_at = now;
    // Tested before the grace period: a hello first seen at 19.5 s still fails at 20 s, although
    // its 600 ms would end at 20.1 s.
    if (now - began >= kTotalBound) {
      co_return std::unexpected(std::string(hello_at
                                                ? "viewer capabilities did not arrive before first video wire decision"
                                                : "viewer hello did not arrive before first video wire decision"));
    }
    // The hello raises its flag after the promise, so a promise is seen here.
    if (hello_at && !handshake.caps_pending.load(std::memory_order_acquire) && now - *hello_at >= kAfterHello)
      co_return std::expected<void, std::string>{};
    co_await rt::sleep(kPoll);
  }
}

}  // namespace tavric_host::host_control_facade::wt_session::internal
