#include "host/sessions/media_session/reference_media.h"

#include <utility>

#include "platform/log/log.h"

namespace tavric_host::media_session {

namespace {
namespace rt = platform::runtime;
namespace me = media_exclusivity;
}  // namespace

rt::Task<std::expected<CaptureFeed, std::string>> ZeroCopyReferenceCapture::start(std::uint32_t base_bps,
                                                                                  std::uint32_t chroma_bps) {
  // The session's input is not handed to the capture: the control task
  // aims the injector itself.
  co_return capture_->spawn(base_bps, chroma_bps, /*chroma=*/true, std::nullopt);
}

rt::Task<Result> run_reference_media(MediaBodyStart start, ReferenceMediaParts parts) {
  // Decided before any capture starts: without zero-copy there is nothing
  // this build could encode with.
  const auto mode = me::media_mode(start.zero_copy_allowed, start.native, start.supervised);
  if (!mode) co_return stream_supervisor::fail(mode.error());
  auto starting = parts.capture->start(me::rate_bps(parts.base_mbps), me::rate_bps(parts.chroma_mbps));
  auto feed = co_await std::move(starting);
  if (!feed) co_return stream_supervisor::fail(std::move(feed.error()));
  switch (*mode) {
    case me::MediaMode::Native: {
      auto running = parts.modes->native(std::move(*feed), std::move(start));
      co_return co_await std::move(running);
    }
    case me::MediaMode::Supervised: {
      TAVRIC_INFO("tavric_host::media_session", "session media: supervised (R4f forwarder set owns the primary lane)");
      auto running = parts.modes->supervised(std::move(*feed), std::move(start));
      co_return co_await std::move(running);
    }
    case me::MediaMode::Unsupervised: break;
  }
  auto running = parts.modes->unsupervised(std::move(*feed), std::move(start));
  co_return co_await std::move(running);
}

}  // namespace tavric_host::media_session
