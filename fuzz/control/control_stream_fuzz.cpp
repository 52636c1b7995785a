// Feeds arbitrary bytes to the control message loop as the viewer's control
// stream. The first byte picks the largest read the stream answers at once
// (so frames arrive split at every place), the second the session's mode,
// console-only flag and the fakes' refusals and waits; the rest is the
// stream: length prefixes and payloads.
// Besides the sanitizers' checks: the loop ends with success, or with the
// out-of-range error of a length that is 0 or above 65536, or with an error
// one of the fakes raised; it never hands on more messages than frames read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <span>
#include <string>

#include "host/media/carrier/lane_io.h"
#include "host/viewer_control/control/control_frame.h"
#include "host/viewer_control/control/control_rate.h"
#include "host/viewer_control/control/message_loop.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace {

namespace rt = platform::runtime;
namespace ctl = tavric_host::control;
namespace car = tavric_host::carrier;

// The stream, answered in pieces of at most `chunk` bytes.
struct PieceReader {
  std::span<const std::uint8_t> rest;
  std::size_t chunk = 1;

  rt::Task<std::expected<std::size_t, car::LaneIoError>> read(std::span<std::uint8_t> buffer) {
    const std::size_t n = std::min({buffer.size(), rest.size(), chunk});
    std::copy_n(rest.begin(), n, buffer.begin());
    rest = rest.subspan(n);
    co_return n;
  }
};

// The reasons the loop may end with: a length outside 1..65536, or one the
// fakes were told to raise.
bool expected_end(const std::string& text) {
  constexpr std::string_view head = "control message length ";
  constexpr std::string_view tail = " out of range";
  if (text.starts_with(head) && text.ends_with(tail)) {
    const std::string digits = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (digits.empty() || digits.size() > 10) return false;
    const unsigned long long n = std::stoull(digits);
    return n == 0 || n > ctl::kMaxControlPayload;
  }
  return text.starts_with("capability commit: ") || text == "dictation queue full";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = data[0] == 0 ? 256 : data[0];
  const bool reference = (data[1] & 1) != 0;
  const bool console = (data[1] & 2) != 0;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    ctl::testing::RecordingAuthority authority(reference ? ctl::testing::Mode::reference : ctl::testing::Mode::actor);
    authority.refuse_caps = (data[1] & 4) != 0 ? std::optional<std::string>("refused") : std::nullopt;
    ctl::testing::RecordingHandlers handlers;
    handlers.record = false;
    handlers.dictation_full = (data[1] & 8) != 0;
    handlers.media_waits = (data[1] & 16) != 0;
    ctl::testing::FixedPermissions permissions;
    permissions.console = console;
    ctl::ControlRate rate = ctl::ControlRate::control_lane();
    ctl::LoopContext ctx{.cid = 1,
                         .permissions = &permissions,
                         .lease_in_use = true,
                         .lease_enabled = true,
                         .liveness_ready = std::make_shared<std::atomic<bool>>(false),
                         .rate = &rate,
                         .handlers = &handlers};
    auto loop = ctl::run_message_loop(PieceReader{stream, chunk}, authority, ctx);
    auto result = co_await std::move(loop);
    if (!result && !expected_end(result.error().text)) std::abort();
    // Every message needs at least a length prefix and one byte.
    if (authority.seen.size() > stream.size() / 5) std::abort();
    if (handlers.ended != 1) std::abort();
  }());
  return 0;
}
