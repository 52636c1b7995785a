// The chroma worker of a capture run: the thread "tavric-sck-zc-chroma" that
// turns the surfaces the chroma gate and the settle hand it into the 4:4:4
// enhancement layer. For each frame it packs Cb above Cr into one tall 8-bit
// picture, encodes that picture with its own H.264 session (full-range SPS,
// no reordering) and publishes each unit as a `ChromaAu` carrying the fid of
// the base frame it completes. Packing and encoding never run on the capture
// queue.
//
//   platform::runtime::Thread<void> t("tavric-sck-zc-chroma", [=] {
//     zc_chroma_run::run_zerocopy_chroma_worker({chain, slot, chroma_tx, 4'000'000, last_chroma_fid, stash});
//   });
//
// It encodes only while some chroma lane could forward a unit (the chain's
// chroma demand); a staged frame and a pending key wait meanwhile, latest
// wins. A frame that was already encoded is encoded again only to deliver a
// key. A geometry, source or offer-owner change starts a new epoch: the
// session is rebuilt and earlier codec failures are forgotten. Units of a
// replaced session or a retired owner never reach the broadcast.
//
// In full mode the surface is packed on the GPU (scaled there first when the
// base is scaled) and handed to the session without a CPU copy; half mode,
// and a scaled frame once GPU scaling has failed, pack on the CPU from a
// readback. HEVC qualification of the chroma layer is not part of this
// worker yet (it always encodes H.264).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "host/capture_mac/chain.h"
#include "host/capture_mac/chroma_au.h"
#include "host/capture_mac/pixels.h"
#include "host/capture_mac/zc_sink.h"
#include "host/chroma_pack_metal/chroma_pack_metal.h"
#include "host/encode_vt_mac/pixel_scaler.h"
#include "platform/runtime/broadcast.h"

namespace tavric_host::encode_vt_mac {
class VtH264Encoder;
}

namespace tavric_host::capture_mac::zc_chroma_run {

// Re-check interval while no chroma lane admits a unit.
inline constexpr std::chrono::milliseconds CHROMA_HELD_POLL{10};
// Longest wait for a hand-off before the key and idle paths are tried.
inline constexpr std::chrono::milliseconds CHROMA_SLOT_WAIT{100};
inline constexpr std::uint32_t CHROMA_FPS = 60;
inline constexpr std::int32_t CHROMA_MAX_KEY_INTERVAL = 120;

// `TAVRIC_CHROMA_FULL` and `TAVRIC_CHROMA_MAX_QP`, read once per worker with
// the integer-knob reader.
struct ChromaSwitches {
  // Full-resolution chroma (picture height 2·h); false: half (height h).
  bool full = true;
  // QP ceiling of every chroma session; none means no ceiling.
  std::optional<std::uint32_t> max_qp = 16;
  static ChromaSwitches read();
};
// The QP ceiling a knob value gives: 0 none, above 51 is 51.
std::optional<std::uint32_t> chroma_max_qp(std::uint32_t knob);

// The stashed settle frame, taken only when it belongs to `generation` and
// is newer than the retained frame (or nothing is retained); otherwise it
// stays where it is.
std::optional<pixels::RetainedPixelBuffer> take_newer_settle(pixels::SettleStash& stash,
                                                             std::optional<std::uint32_t> retained_fid,
                                                             std::uint64_t generation);

struct WorkerParts {
  std::shared_ptr<chain::CaptureChain> chain;
  std::shared_ptr<zc_sink::ChromaSlot> slot;
  platform::runtime::broadcast::Sender<ChromaAu> chroma_tx;
  // Used until the ladder publishes a chroma rate.
  std::uint32_t bitrate = 0;
  // The fid of the newest chroma unit delivered.
  std::shared_ptr<std::atomic<std::uint32_t>> last_chroma_fid;
  pixels::SharedSettleStash settle_stash;
};

class ChromaWorker {
 public:
  struct Waits {
    std::chrono::milliseconds held_poll = CHROMA_HELD_POLL;
    std::chrono::milliseconds slot_wait = CHROMA_SLOT_WAIT;
  };
  ChromaWorker(WorkerParts parts, ChromaSwitches switches, Waits waits);
  ChromaWorker(const ChromaWorker&) = delete;
  ChromaWorker& operator=(const ChromaWorker&) = delete;
  // Releases the retained frame and drops the session (its pending units
  // are discarded).
  ~ChromaWorker();

  // One iteration of the loop; false once the chain is stopping.
  bool turn();
  // Delivers every unit the session still holds (tests, shutdown).
  void flush();

 private:
  struct Output;
  using Failure = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>;  // generation, width, plane height

  bool build_encoder(std::uint32_t nw, std::uint32_t ch, std::uint64_t gen);
  bool pack(const pixels::RetainedPixelBuffer& rb, std::uint32_t nw, std::uint32_t nh);
  // The GPU path's pack and submit; false when the active session's submit
  // failed. A frame that cannot be scaled or packed is skipped (`packed`
  // stays false).
  bool pack_and_submit_gpu(const pixels::RetainedPixelBuffer& rb, std::uint32_t nw, std::uint32_t nh, bool want_key,
                           bool& packed, std::chrono::steady_clock::time_point& submit_start);
  void drop_encoder();
  void log_cadence(double pack_ms, double submit_ms, const char* pack);

  WorkerParts parts_;
  ChromaSwitches switches_;
  Waits waits_;
  std::shared_ptr<Output> out_;
  std::unique_ptr<encode_vt_mac::VtH264Encoder> enc_;
  std::optional<chain::Dims> dims_;
  std::uint64_t source_gen_ = 0;
  std::optional<std::uint64_t> offer_owner_;
  bool built_ = false;
  std::optional<Failure> failed_h264_;
  std::uint32_t applied_br_ = 0;
  std::optional<pixels::RetainedPixelBuffer> retained_last_;
  std::optional<chroma_pack_metal::MetalChromaPacker> packer_;
  std::optional<chain::Dims> packer_dims_;
  std::optional<encode_vt_mac::VtPixelScaler> chroma_scaler_;
  // Set for the rest of the worker's life after any GPU scaling failure.
  bool gpu_scale_broken_ = false;
  std::vector<std::uint8_t> luma_;
  std::vector<std::uint8_t> scaled_;
  std::uint64_t submits_ = 0;
  double sum_pack_ms_ = 0;
  double sum_submit_ms_ = 0;
  double max_submit_ms_ = 0;
  std::chrono::steady_clock::time_point window_start_;
};

// The thread body: turns until the chain is stopping.
void run_zerocopy_chroma_worker(WorkerParts parts);

}  // namespace tavric_host::capture_mac::zc_chroma_run
