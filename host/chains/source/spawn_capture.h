// How a viewer session's media start obtains the primary display's encoded
// video: the first successful call starts, once per process, the primary
// chain's capture thread ("tavric-sck-zc-capture") with the base broadcast
// (capacity 4) and, when asked for, the chroma broadcast (capacity 8) it
// publishes into. Every call hands out fresh receivers and asks the primary
// for a key frame, so the new receiver can start decoding.
//
//   auto media = source::spawn_capture_sck_zerocopy(megabits_to_bps(8), megabits_to_bps(4), true, std::nullopt);
//   if (!media) fail_session(media.error());
//
// The senders are kept for the whole process, so the channels never close.
// The capture thread is never restarted by this entry; once it has ended,
// receivers handed out before stay open (and silent) and later calls fail
// with CAPTURE_ENDED_ERROR instead of handing out receivers nothing feeds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/capture/capture_mac/chroma_au.h"
#include "host/capture/capture_mac/zc_base_run.h"
#include "host/media/video_au/base_au.h"
#include "host/viewer_control/input/client_message.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/mpsc.h"

namespace tavric_host::source {

inline constexpr std::size_t ZC_BASE_CAPACITY = 4;
inline constexpr std::size_t ZC_CHROMA_CAPACITY = 8;
inline constexpr std::string_view NO_DISPLAY_ERROR =
    "ScreenCaptureKit found no capturable display — grant Screen Recording permission in System Settings → Privacy & "
    "Security, then retry";

inline constexpr std::string_view CAPTURE_ENDED_ERROR =
    "Screen capture has ended and will not restart — restart Tavric Desktop to stream this display again";

// The session's input sink: control messages queued to the input injector.
using InputSink = platform::runtime::mpsc::Sender<input::ClientMessage>;

struct ZcReceivers {
  platform::runtime::broadcast::Receiver<video_au::BaseAu> base;
  std::optional<platform::runtime::broadcast::Receiver<capture_mac::ChromaAu>> chroma;
};

std::expected<ZcReceivers, std::string> spawn_capture_sck_zerocopy(std::uint32_t base_bitrate,
                                                                   std::uint32_t chroma_bitrate, bool chroma,
                                                                   std::optional<InputSink> input);

namespace testing {
// The timing the capture thread is started with (before the first start).
void set_run_timing(std::shared_ptr<capture_mac::zc_base_run::RunTiming> timing);
// Returns once the capture thread's run has returned.
void wait_capture_ended();
// The display id the capture was started for, once started.
std::optional<std::uint32_t> started_display();
}  // namespace testing

}  // namespace tavric_host::source
