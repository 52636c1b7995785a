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
// chroma demand: a lane with its chroma switched on and open); a staged
// frame and a pending key wait meanwhile, latest wins. Nothing is built
// before the first wanted frame, and once no lane has wanted chroma for
// `CHROMA_RELEASE_LINGER` the sessions and the packer are released; the
// next wanted frame builds them again and starts on a key. A frame that
// was already encoded is encoded again only to deliver a key. A geometry,
// source or offer-owner change starts a new epoch: the session is rebuilt
// and earlier codec failures are forgotten. Units of a replaced session or
// a retired owner never reach the broadcast.
//
// In full mode the surface is packed on the GPU (scaled there first when the
// base is scaled) and handed to the session without a CPU copy; half mode,
// and a scaled frame once GPU scaling has failed, pack on the CPU from a
// readback.
//
// With an offer registry the chroma layer may be HEVC. Each epoch begins a
// fresh offer owner and qualifies HEVC with a probe session beside the H.264
// one: up to four forced keys, and the first key unit's codec becomes the
// stream's offer (and a chroma key is requested). Once the viewers' vote
// accepts that offer (`chroma_codec_choice`), the active session is rebuilt
// as HEVC on a key. A probe that never yields a key, or any HEVC build or
// submit failure, keeps H.264 for the rest of the epoch and withdraws the
// offer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/chroma_au.h"
#include "host/capture/capture_mac/pixels.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/chroma_pack_metal/chroma_pack_metal.h"
#include "host/encode/encode_vt_mac/error.h"
#include "host/encode/encode_vt_mac/pixel_scaler.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "platform/runtime/broadcast.h"

namespace tavric_host::encode_vt_mac {
class VtH264Encoder;
}

namespace tavric_host::capture_mac::zc_chroma_run {

// Re-check interval while no chroma lane admits a unit.
inline constexpr std::chrono::milliseconds CHROMA_HELD_POLL{10};
// The idled worker's wait: a resume and a stop both wake it, so the bound
// only re-checks (an idle host is not woken a hundred times a second).
inline constexpr std::chrono::milliseconds CHROMA_IDLE_POLL{250};
// Longest wait for a hand-off before the key and idle paths are tried.
inline constexpr std::chrono::milliseconds CHROMA_SLOT_WAIT{100};
// How long no lane may want chroma (every viewer's Sharp text off, or every
// lane closed) before the sessions and the packer are released. A short
// closing (a lagging lane, a held enhancement) keeps them.
inline constexpr std::chrono::milliseconds CHROMA_RELEASE_LINGER{5'000};
// How long a hand-off stays in the slot while no lane admits before it is
// copied out: the base encoder reads the same surface just after the
// hand-off, and a copy beside it would delay that picture.
inline constexpr std::chrono::milliseconds CHROMA_HELD_COPY_AFTER{50};
// How long chroma must have been wanted, with no lane registered, before
// sessions are built. A viewer's session takes its chroma units a moment
// before its lane says whether it wants any, and a chain with no lane at all
// admits: without the wait each first viewer had the H.264 and HEVC sessions
// built for a lane that turned out closed, kept through the release linger
// (about 80 MB of a 1080p host's peak). Frames and key requests wait meanwhile
// as they do while no lane wants chroma; a registered lane that wants chroma
// has them built at once.
inline constexpr std::chrono::milliseconds CHROMA_BUILD_SETTLE{500};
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

// HEVC qualification gives up after this many probe frames without a key.
inline constexpr std::uint32_t CHROMA_PROBE_LIMIT = 4;

// The stream's chroma offer record as the worker drives it; thread-safe (the
// active session's output thread publishes its key units' codec).
class ChromaOffers {
 public:
  virtual ~ChromaOffers() = default;
  virtual std::uint64_t begin_owner(std::uint32_t sid) = 0;
  // True when a change was recorded; a codec of none withdraws the offer.
  virtual bool note(std::uint32_t sid, std::uint64_t owner, std::uint32_t width, std::uint32_t height,
                    std::optional<std::string> codec) = 0;
  virtual adaptive::ChromaCodecChoice codec_choice(std::uint32_t sid, std::uint32_t width, std::uint32_t height) = 0;
  // An offer with a codec exists for exactly that size.
  virtual bool has_offer(std::uint32_t sid, std::uint32_t width, std::uint32_t height) = 0;
};
// The offer registry of a chain's tables (`offers`; none: no offers, so the
// layer stays H.264), voted through the streams' ceilings in the host's
// allocation registry `votes` (none: no vote, so the layer stays H.264).
std::shared_ptr<ChromaOffers> table_chroma_offers(std::shared_ptr<adaptive::ChromaOfferRegistry> offers,
                                                  std::shared_ptr<const ladder_alloc::AllocRegistry> votes);

struct WorkerParts {
  std::shared_ptr<chain::CaptureChain> chain;
  std::shared_ptr<zc_sink::ChromaSlot> slot;
  platform::runtime::broadcast::Sender<ChromaAu> chroma_tx;
  // Used until the ladder publishes a chroma rate.
  std::uint32_t bitrate = 0;
  // The fid of the newest chroma unit delivered.
  std::shared_ptr<std::atomic<std::uint32_t>> last_chroma_fid;
  pixels::SharedSettleStash settle_stash;
  // None: no offer is made and the layer stays H.264.
  std::shared_ptr<ChromaOffers> offers;
};

class ChromaWorker {
 public:
  struct Waits {
    std::chrono::milliseconds held_poll = CHROMA_HELD_POLL;
    std::chrono::milliseconds idle_poll = CHROMA_IDLE_POLL;
    std::chrono::milliseconds slot_wait = CHROMA_SLOT_WAIT;
    std::chrono::milliseconds release_linger = CHROMA_RELEASE_LINGER;
    std::chrono::milliseconds held_copy_after = CHROMA_HELD_COPY_AFTER;
    // The worker's thread waits CHROMA_BUILD_SETTLE; none unless asked.
    std::chrono::milliseconds build_settle{0};
  };
  ChromaWorker(WorkerParts parts, ChromaSwitches switches, Waits waits);
  ChromaWorker(const ChromaWorker&) = delete;
  ChromaWorker& operator=(const ChromaWorker&) = delete;
  // Releases the retained frame and drops the session (its pending units
  // are discarded).
  ~ChromaWorker();

  // One iteration of the loop; false once the chain is stopping.
  bool turn();
  // Delivers every unit the session and the probe still hold (tests,
  // shutdown).
  void flush();

 private:
  struct Output;
  struct ProbeBox;
  using Failure = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>;  // generation, width, plane height
  using Choice = std::pair<bool, std::uint32_t>;                            // HEVC, choice generation

  // False when the frame is to be skipped (a failed HEVC build).
  bool build_encoder(std::uint32_t nw, std::uint32_t ch, const Failure& here, Choice choice);
  void start_probe(std::uint32_t nw, std::uint32_t ch, const Failure& here);
  void drop_probe();
  void reset_epoch();
  // The packed frame handed to the probe as a forced key.
  void feed_probe(const std::function<std::expected<void, encode_vt_mac::Error>(encode_vt_mac::VtH264Encoder&)>& submit,
                  const Failure& here);
  void withdraw_offer(std::uint32_t nw, std::uint32_t ch);
  // A new epoch on a geometry or source change (with a fresh offer owner,
  // which ends the stream's previous offer even when nobody receives
  // chroma), or when the owner was replaced without one.
  void follow_epoch(chain::Dims dims, std::uint64_t gen, const chain::ChromaOwnerLookup& owner);
  // Qualifies HEVC from the probe's keys, or gives up after the probe limit.
  void drain_probe(std::uint32_t nw, std::uint32_t ch, const Failure& here);
  // The active session's submit failed.
  void fail_active(std::uint32_t nw, std::uint32_t ch, const Failure& here);
  bool pack(const pixels::RetainedPixelBuffer& rb, std::uint32_t nw, std::uint32_t nh);
  // The GPU path's pack and submit; false when the active session's submit
  // failed. A frame that cannot be scaled or packed is skipped (`packed`
  // stays false).
  bool pack_and_submit_gpu(const pixels::RetainedPixelBuffer& rb, std::uint32_t nw, std::uint32_t nh, bool want_key,
                           const Failure& here, bool& packed, std::chrono::steady_clock::time_point& submit_start);
  void drop_encoder();
  // Drops the sessions, the probe, the packer, the scaler and the pack
  // buffers; the next wanted frame builds a fresh session that starts on a
  // key.
  void release_sessions();
  // One turn while no lane wants chroma: after the linger the sessions are
  // released; a hand-off that waited is copied out of the slot, and the
  // turn waits for the next.
  void hold_while_unwanted();
  // One turn of holding the input for later: a hand-off that waited is
  // copied out of the slot, and the turn waits for the next.
  void hold_input(std::chrono::steady_clock::time_point now);
  // Steps 0-1a of a turn: an idled chain, no lane that could forward, or the
  // build settle end the turn here (its answer); none goes on to encode.
  std::optional<bool> hold_turn(chain::CaptureChain& chain);
  // True while chroma has been wanted for less than the build settle and
  // nothing is built yet (the turn then only holds its input).
  bool settling(std::chrono::steady_clock::time_point now);
  // A turn's input: a hand-off (one held while the lanes were closed
  // counts); else, for a pending key, a settle frame newer than what chroma
  // last saw; else the retained frame again. None: nothing to encode.
  void take_input(chain::CaptureChain& chain, std::optional<pixels::RetainedPixelBuffer>& rb, bool& want_key,
                  bool& fresh);
  // Swaps the retained frame's pooled surface for a private copy.
  void keep_retained_private();
  // Moves a waiting hand-off out of the slot into `held_staged_`.
  void hold_staged_privately();
  void log_cadence(double pack_ms, double submit_ms, const char* pack);

  WorkerParts parts_;
  ChromaSwitches switches_;
  Waits waits_;
  std::shared_ptr<Output> out_;
  std::unique_ptr<encode_vt_mac::VtH264Encoder> enc_;
  std::optional<chain::Dims> dims_;
  std::uint64_t source_gen_ = 0;
  std::optional<std::uint64_t> offer_owner_;
  // What the active session was built for; none: rebuild.
  std::optional<Choice> built_choice_;
  std::optional<Failure> failed_h264_;
  std::optional<Failure> failed_hevc_;
  std::unique_ptr<encode_vt_mac::VtH264Encoder> probe_;
  std::shared_ptr<ProbeBox> probe_box_;
  std::uint32_t probe_submits_ = 0;
  std::uint32_t applied_br_ = 0;
  // The last frame chroma saw, for a key on a still screen. It starts as a
  // retention of the captured surface and becomes a private copy on the
  // first turn without a hand-off: the capture source draws into a small
  // pool and stops while too many of its surfaces are held, so nothing
  // waiting for a new frame may keep one.
  std::optional<pixels::RetainedPixelBuffer> retained_last_;
  bool retained_private_ = false;
  // The newest hand-off taken out of the slot while no lane admitted, as a
  // private copy (and its key flag): a held slot would otherwise keep a
  // pooled surface for as long as the lanes stay closed.
  std::optional<std::pair<pixels::RetainedPixelBuffer, bool>> held_staged_;
  std::optional<chroma_pack_metal::MetalChromaPacker> packer_;
  std::optional<chain::Dims> packer_dims_;
  std::optional<encode_vt_mac::VtPixelScaler> chroma_scaler_;
  // Set for the rest of the worker's life after any GPU scaling failure.
  bool gpu_scale_broken_ = false;
  std::vector<std::uint8_t> luma_;
  std::vector<std::uint8_t> scaled_;
  // Since when no lane has wanted chroma; none while some lane does.
  std::optional<std::chrono::steady_clock::time_point> unwanted_since_;
  // Since when chroma has been wanted without a break; none while unwanted.
  std::optional<std::chrono::steady_clock::time_point> wanted_since_;
  // Since when a hand-off has waited in the slot while no lane admits.
  std::optional<std::chrono::steady_clock::time_point> staged_seen_;
  std::uint64_t submits_ = 0;
  double sum_pack_ms_ = 0;
  double sum_submit_ms_ = 0;
  double max_submit_ms_ = 0;
  std::chrono::steady_clock::time_point window_start_;
};

// The thread body: turns until the chain is stopping.
void run_zerocopy_chroma_worker(WorkerParts parts);

}  // namespace tavric_host::capture_mac::zc_chroma_run
