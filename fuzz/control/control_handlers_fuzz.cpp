// Feeds arbitrary bytes as a viewer's control stream to the message loop over
// the session's own handlers (capabilities, media preferences, receipts,
// link feedback, key-frame requests) with scripted owners and feedback book.
// The first byte sets the session: carrier, permissions, actor mode,
// multistream, an open recovery episode, a repair owner for outage holes;
// the rest is the stream: length prefixes and payloads.
// Besides the sanitizers' checks: the loop ends with success or a length
// error, and when it has ended this viewer holds no HEVC vote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "host/media/carrier/lane_io.h"
#include "host/viewer_control/control/caps_handlers.h"
#include "host/viewer_control/control/control_rate.h"
#include "host/viewer_control/control/feedback_message.h"
#include "host/viewer_control/control/message_loop.h"
#include "host/viewer_control/control/testing/fake_feedback_book.h"
#include "host/viewer_control/control/testing/fake_media_owners.h"
#include "host/viewer_control/control/testing/recording_authority.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace {

namespace rt = platform::runtime;
namespace ctl = tavric_host::control;
namespace car = tavric_host::carrier;

// Serves the fuzz input as the stream the message loop reads from. It only views the fuzzer's
// bytes, which stay valid because block_on finishes before the entry point returns.
struct StreamReader {
  std::span<const std::uint8_t> rest;

  // Copies as much as both the buffer and the remaining input allow, then drops it from rest. With
  // 3 bytes left and a 4-byte buffer it returns 3, then 0 on later calls; it never returns an
  // error.
  rt::Task<std::expected<std::size_t, car::LaneIoError>> read(std::span<std::uint8_t> buffer) {
    const std::size_t n = std::min(buffer.size(), rest.size());
    std::copy_n(rest.begin(), n, buffer.begin());
    rest = rest.subspan(n);
    co_return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a flags byte, size - 1 below would wrap around.
  if (size < 1) return 0;
  // Each bit switches one condition: 0x45 (64 + 4 + 1) gives WebRTC, actor mode and permission to
  // act, with audio and camera denied.
  const std::uint8_t flags = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  rt::Runtime runtime = rt::Runtime::virtual_time();
  // The coroutine reaches flags and stream through the closure's references, so the closure must
  // outlive it; the temporary lasts until the whole block_on call ends.
  runtime.block_on([&]() -> rt::Task<void> {
    ctl::testing::RecordingAuthority authority(ctl::testing::Mode::actor);
    authority.record = false;
    ctl::testing::FixedPermissions permissions;
    permissions.act = (flags & 1) != 0;
    permissions.audio = (flags & 2) != 0;
    permissions.camera = (flags & 2) != 0;
    ctl::testing::FakeMediaOwners owners;
    owners.actor = (flags & 4) != 0;
    owners.lanes = {{0, 1}, {1, 1}, {2, 3}};
    owners.offer = 7;
    ctl::testing::FakeFeedbackBook book;
    // Uses the same bit as owners.actor, so both fakes agree on the mode, and a producer exists
    // only in actor mode.
    book.actor = (flags & 4) != 0;
    book.producer = book.actor ? std::make_shared<int>(0) : nullptr;
    book.multistream = (flags & 8) != 0;
    book.episode_open = (flags & 16) != 0;
    book.abilities = {.wt_probe = true,
                      .dc_probe = true,
                      .wt_frame_probe = true,
                      .wt_single_mixed = true,
                      .mixed_chroma = true,
                      .wt_single_mixed_switch = true,
                      .mixed_chroma_switch = true};
    book.open_unit = 3;
    for (std::uint32_t sid : {0u, 1u, 2u}) {
      // The epoch equals the stream id, so the three streams differ in epoch alone.
      book.streams[sid] = {.live = true,
                           .epoch = sid,
                           .has_record = true,
                           .owner_managed = true,
                           .decoder_generation = 2,
                           .allows_reference_recovery = true,
                           .decoded_fid = 10,
                           .decoded_at_us = 1'000};
    }
    if ((flags & 32) != 0) {
      auto owner = std::make_shared<ctl::testing::FakeRepairOwner>();
      owner->source_gen = 8;
      owner->outcome = {ctl::OutageRepairOwner::HoleCheck::accepted, ""};
      owner->fid = 40;
      book.owner = owner;
    }
    ctl::testing::FakeSecondaryKeyframes secondary;
    secondary.active_sids = {{1, true}};
    std::atomic<bool> seen{false};
    ctl::KeyframeRequestGate gate;
    // Time moves only when it is read: the first reading is 1,100,000, the next 1,200,000. No two
    // readings are equal, and the same input replays the same times.
    std::uint64_t clock_us = 1'000'000;
    ctl::FeedbackContext feedback{
        .book = &book, .seen_visible = &seen, .keyframes = &gate, .secondary = &secondary, .now_us = [&clock_us] {
          return clock_us += 100'000;
        }};
    car::WireNegotiation wire;
    ctl::ViewerMediaState state;
    // The carrier is multistream in every run, while the book's own multistream setting follows
    // the input, so the two can disagree.
    ctl::SessionViewerHandlers handlers(ctl::ViewerHandlersContext{
        .wire = &wire,
        .carrier_multistream = true,
        .carrier = (flags & 64) != 0 ? ctl::CarrierKind::webrtc : ctl::CarrierKind::webtransport,
        .owners = &owners,
        .state = &state,
        .permissions = &permissions,
        .feedback_book = &feedback});
    ctl::ControlRate rate = ctl::ControlRate::control_lane();
    ctl::LoopContext ctx{.cid = 1, .permissions = &permissions, .rate = &rate, .handlers = &handlers};
    // The context holds pointers to locals of this coroutine, so the loop must be awaited before
    // they go out of scope.
    auto loop = ctl::run_message_loop(StreamReader{stream}, authority, ctx);
    auto result = co_await std::move(loop);
    // Matches the error's wording, so rewording the length error in the loop makes this abort.
    if (!result && !result.error().text.starts_with("control message length ")) std::abort();
    // The handlers are still alive here, so votes must be gone by the loop's end; cleanup left to
    // the handlers' destructor would come too late.
    if (!owners.registered.empty()) std::abort();
  }());
  return 0;
}
