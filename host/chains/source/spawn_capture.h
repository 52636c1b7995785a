// How a viewer session's media start obtains the primary display's encoded
// video: the first successful call of a `ZeroCopyCapture` (the program that
// runs it makes one) starts, once for that object, the primary chain's
// capture thread ("tavric-sck-zc-capture") with the base broadcast
// (capacity 4) and, when asked for, the chroma broadcast (capacity 8) it
// publishes into. Every call hands out fresh receivers and asks the primary
// for a key frame, so the new receiver can start decoding.
//
//   source::ZeroCopyCapture capture;
//   auto media = capture.spawn(megabits_to_bps(8), megabits_to_bps(4), true, std::nullopt);
//   if (!media) fail_session(media.error());
//
// The senders are kept as long as the object and its capture thread, so the
// channels never close before both are gone.
// With the capture starts its idle watch ("tavric-zc-idle"): once no
// receiver of the base has been held for `chain_core::IDLE_LINGER`, the
// primary chain idles (its stream and encoder released, nothing captured or
// encoded); the next call resumes it at once, and the rebuilt stream starts on
// a key.
// The stream's system audio goes onto the audio bus the capture is given (the
// host's, which every viewer session's audio lane hears); given none, onto a
// bus of the capture's own, which nobody hears.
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
#include "host/capture/capture_mac/zero_copy_base_run.h"
#include "host/media/video_au/base_au.h"
#include "host/viewer_control/input/client_message.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/mpsc.h"

namespace tavric_host::capture_mac::chain {
class CaptureChain;
class ChainRegistry;
}  // namespace tavric_host::capture_mac::chain

namespace tavric_host::chain_core {
class WatchClock;
}

namespace tavric_host::workspace_gen {
class WorkspaceGeneration;
}

namespace tavric_host::audio_source {
class AudioBus;
}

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

class ZeroCopyCapture {
 public:
  // The primary chain's fact sink republishes `workspace` (none: a
  // generation of the capture's own, which nothing watches).
  explicit ZeroCopyCapture(std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace = nullptr,
                           std::shared_ptr<audio_source::AudioBus> audio_bus = nullptr);

  std::expected<ZcReceivers, std::string> spawn(std::uint32_t base_bitrate, std::uint32_t chroma_bitrate, bool chroma,
                                                std::optional<InputSink> input);

  // The timing the capture thread is started with (before the first start;
  // tests).
  void set_run_timing(std::shared_ptr<capture_mac::zc_base_run::RunTiming> timing);
  // The clock the idle watch looks on (before the first start; tests).
  void set_watch_clock(std::shared_ptr<chain_core::WatchClock> clock);
  // Returns once the capture thread's run and the idle watch have returned.
  void wait_capture_ended();
  // The display id the capture was started for, once started.
  std::optional<std::uint32_t> started_display() const;
  // The capture chains of this capture (its own: no host hands it any).
  const std::shared_ptr<capture_mac::chain::ChainRegistry>& chains() const;

 private:
  struct State;
  void start_idle_watch(const platform::runtime::broadcast::Sender<video_au::BaseAu>& base,
                        const std::shared_ptr<capture_mac::chain::CaptureChain>& primary);
  // Shared with the capture thread, which may outlive the object.
  std::shared_ptr<State> state_;
};

}  // namespace tavric_host::source
