#include "host/capture_mac/zc_chroma_run.h"

#include <algorithm>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "host/adaptive/frame_size.h"
#include "host/adaptive/zc_state.h"
#include "host/capture_mac/display.h"
#include "host/encode_vt_mac/encoder.h"
#include "host/pump_b3/chroma_pack.h"
#include "host/wire/lane_frame.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::zc_chroma_run {
namespace {
namespace cv = platform::mac::corevideo;

constexpr std::string_view kChromaTarget = "tavric_host::capture_mac::zc_chroma_run";
constexpr auto kCadenceWindow = std::chrono::seconds(2);

std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t p = std::uint64_t{a} * b;
  return p > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(p);
}

// Wrapping order of fids: a is ahead of b.
bool fid_ahead(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

// What the session's output callback needs; shared with the VideoToolbox
// output thread.
struct ChromaWorker::Output {
  Output(std::shared_ptr<chain::CaptureChain> c, platform::runtime::broadcast::Sender<ChromaAu> tx,
         std::shared_ptr<std::atomic<std::uint32_t>> last)
      : chain(std::move(c)), chroma_tx(std::move(tx)), last_chroma_fid(std::move(last)) {}
  std::shared_ptr<chain::CaptureChain> chain;
  platform::runtime::broadcast::Sender<ChromaAu> chroma_tx;
  std::shared_ptr<std::atomic<std::uint32_t>> last_chroma_fid;
  // Bumped before every drop or replacement of the session, so units a
  // draining session still delivers are discarded.
  std::atomic<std::uint64_t> emit_epoch{0};
  std::atomic<std::uint64_t> produced{0};
};

std::optional<std::uint32_t> chroma_max_qp(std::uint32_t knob) {
  if (knob == 0) return std::nullopt;
  return std::min(knob, encode_vt_mac::kHighestQp);
}

ChromaSwitches ChromaSwitches::read() {
  return ChromaSwitches{display::env_u32("TAVRIC_CHROMA_FULL").value_or(1) != 0,
                        chroma_max_qp(display::env_u32("TAVRIC_CHROMA_MAX_QP").value_or(16))};
}

std::optional<pixels::RetainedPixelBuffer> take_newer_settle(pixels::SettleStash& stash,
                                                             std::optional<std::uint32_t> retained_fid,
                                                             std::uint64_t generation) {
  return stash.take_if([&](const pixels::RetainedPixelBuffer& rb) {
    return rb.gen == generation && (!retained_fid || fid_ahead(rb.fid, *retained_fid));
  });
}

ChromaWorker::ChromaWorker(WorkerParts parts, ChromaSwitches switches, Waits waits)
    : parts_(std::move(parts)),
      switches_(switches),
      waits_(waits),
      out_(std::make_shared<Output>(parts_.chain, parts_.chroma_tx, parts_.last_chroma_fid)),
      window_start_(std::chrono::steady_clock::now()) {}

ChromaWorker::~ChromaWorker() { drop_encoder(); }

void ChromaWorker::drop_encoder() {
  // The epoch moves first: the old session may still deliver while it drains.
  out_->emit_epoch.fetch_add(1, std::memory_order_acq_rel);
  enc_.reset();
  built_ = false;
}

void ChromaWorker::flush() {
  if (enc_) enc_->flush();
}

bool ChromaWorker::build_encoder(std::uint32_t nw, std::uint32_t ch, std::uint64_t gen) {
  drop_encoder();
  const std::uint64_t epoch = out_->emit_epoch.load(std::memory_order_acquire);
  const std::uint32_t scale = switches_.full ? 2 : 1;
  const std::uint32_t ladder = adaptive::ZC_CHROMA_BITRATE.load(std::memory_order_relaxed);
  const std::uint32_t br = sat_mul(ladder != 0 ? ladder : parts_.bitrate, scale);
  applied_br_ = br;
  const auto owner_at_build = offer_owner_;
  encode_vt_mac::OnAu on_au = [out = out_, epoch, owner_at_build, nw, ch](encode_vt_mac::VtAu au) {
    if (out->emit_epoch.load(std::memory_order_acquire) != epoch) return;
    if (out->chain->chroma_offer_owner().owner != owner_at_build) return;
    out->produced.fetch_add(1, std::memory_order_relaxed);
    // Chroma counts as caught up only on real delivery, not at hand-off.
    out->last_chroma_fid->store(au.fid, std::memory_order_relaxed);
    out->chain->chroma_demand().note_produced();
    ChromaAu unit;
    unit.kind = au.keyframe ? wire::KIND_KEY : wire::KIND_DELTA;
    unit.fid = au.fid;
    unit.data = media_core::frame::SharedBytes(std::move(au.data));
    unit.codec = std::move(au.codec);
    unit.src_w = nw;
    unit.src_h = ch;
    (void)out->chroma_tx.send(std::move(unit));  // no receiver is not an error
  };
  auto made = encode_vt_mac::VtH264Encoder::new_with_sps_patch_and_max_qp(
      nw, ch, br, CHROMA_FPS, encode_vt_mac::SpsPatchMode::LowLatencyFullRange, CHROMA_MAX_KEY_INTERVAL,
      switches_.max_qp, false, std::move(on_au));
  if (!made) {
    TAVRIC_ERROR(kChromaTarget, "VT H264 chroma encoder create failed: " + made.error().message + "; base-only");
    failed_h264_ = Failure{gen, nw, ch};
    return false;
  }
  enc_ = std::move(*made);
  built_ = true;
  return true;
}

bool ChromaWorker::pack(const pixels::RetainedPixelBuffer& rb, std::uint32_t nw, std::uint32_t nh) {
  const auto frame = rb.readback();
  if (!frame) return false;
  std::span<const std::uint8_t> src(frame->pixels.data(), frame->pixels.size());
  std::size_t stride = frame->stride;
  std::uint32_t w = frame->width, h = frame->height;
  if (nw != w || nh != h) {
    scaled_.resize(std::size_t{nw} * nh * 4);
    if (!adaptive::downscale_bgra(src, stride, w, h, scaled_, nw, nh)) return false;
    src = scaled_;
    stride = std::size_t{nw} * 4;
    w = nw;
    h = nh;
  }
  const bool packed = switches_.full ? pump_b3::pack_chroma_luma(src, stride, w, h, luma_)
                                     : pump_b3::pack_chroma_luma_half(src, stride, w, h, luma_);
  if (!packed) return false;
  // An odd height leaves the half picture one row short of the session's
  // plane; the missing row is neutral chroma.
  const std::size_t plane = std::size_t{nw} * (switches_.full ? std::size_t{nh} * 2 : nh);
  if (luma_.size() < plane) luma_.resize(plane, 128);
  return true;
}

bool ChromaWorker::turn() {
  chain::CaptureChain& chain = *parts_.chain;
  // 0. With no session served the base has released its stream and encoder:
  //    the chroma session and its retained frame go too (an encoder's
  //    workers and buffers are not held for nobody), and the chain's next
  //    viewer gets a fresh session that starts on a key.
  if (chain.should_idle()) {
    if (enc_) drop_encoder();
    built_ = false;
    retained_last_.reset();
    (void)chain.wait_while_idle(waits_.held_poll);
    return !chain.should_stop();
  }
  // 1. No lane could forward a unit now: the staged frame and any key
  //    request wait, so the release encodes the newest frame.
  if (!chain.chroma_demand().admits()) {
    parts_.slot->wait_for(waits_.held_poll);
    return !chain.should_stop();
  }
  // 2. Input: a hand-off; else, for a pending key, a settle frame newer than
  //    what chroma last saw; else the retained frame again.
  std::optional<pixels::RetainedPixelBuffer> rb;
  bool want_key = false;
  bool fresh = false;
  if (auto staged = parts_.slot->take_within(waits_.slot_wait)) {
    rb.emplace(std::move(staged->first));
    want_key = staged->second;
    fresh = true;
  } else if (chain.chroma_keyframe_pending()) {
    const auto retained_fid = retained_last_ ? std::optional(retained_last_->fid) : std::nullopt;
    if (auto settle = take_newer_settle(*parts_.settle_stash, retained_fid, chain.generation())) {
      rb.emplace(std::move(*settle));
      fresh = true;
    }
  }
  if (!rb && retained_last_) rb.emplace(retained_last_->retain_av1_copy());
  if (!rb) return !chain.should_stop();
  // 3.
  if (chain.should_stop()) return false;
  // 4.
  if (fresh) retained_last_.emplace(rb->retain_av1_copy());
  // 5. The request is consumed here even when the frame is skipped below.
  if (chain.take_chroma_keyframe()) want_key = true;
  // 6.
  const auto [w, h] = rb->dims();
  if (rb->gen != chain.generation() || w == 0 || h == 0) return true;
  // 7. The base's target size, so base and chroma pair by fid.
  const auto [nw, nh] = chain.h264_target_dims(w, h, rb->gen);
  if (nw == 0 || nh == 0) return true;
  const std::uint32_t ch = switches_.full ? sat_mul(nh, 2) : nh;
  // 8. A registry without an owner for the stream: the chain is retired.
  const auto owner = chain.chroma_offer_owner();
  if (owner.registry && !owner.owner) return true;
  // 9. A new epoch on a geometry, source or owner change.
  if (dims_ != chain::Dims{nw, nh} || source_gen_ != rb->gen || offer_owner_ != owner.owner) {
    dims_ = chain::Dims{nw, nh};
    source_gen_ = rb->gen;
    offer_owner_ = owner.owner;
    failed_h264_.reset();
    built_ = false;
  }
  // 10.
  if (parts_.chroma_tx.receiver_count() == 0) return true;
  // 13. A session that is not built for this epoch starts on a key.
  if (!built_) want_key = true;
  // 14. Re-encoding an encoded frame only delivers a key.
  if (!fresh && built_ && !want_key) return true;
  // 15.
  const Failure here{rb->gen, nw, ch};
  if ((!built_ || !enc_) && failed_h264_ != here) (void)build_encoder(nw, ch, rb->gen);
  // 17.
  if (!enc_) return true;
  // 18. Live rate.
  const std::uint32_t target =
      sat_mul(adaptive::ZC_CHROMA_BITRATE.load(std::memory_order_relaxed), switches_.full ? 2 : 1);
  if (target != 0 && target != applied_br_ && enc_->set_bitrate(target)) applied_br_ = target;
  // 19. Pack and submit: on the GPU in full mode unless a scaled frame can
  //     no longer be scaled there.
  const bool scaled = nw != w || nh != h;
  const bool use_gpu = switches_.full && !(scaled && gpu_scale_broken_);
  const auto pack_start = std::chrono::steady_clock::now();
  auto submit_start = pack_start;
  std::expected<void, encode_vt_mac::Error> submitted;
  if (use_gpu) {
    bool packed = false;
    const bool ok = pack_and_submit_gpu(*rb, nw, nh, want_key, packed, submit_start);
    if (!packed) return true;
    if (!ok) submitted = std::unexpected(encode_vt_mac::Error{"chroma submit failed"});
  } else {
    if (!pack(*rb, nw, nh)) return true;
    submit_start = std::chrono::steady_clock::now();
    submitted = enc_->submit_luma(luma_, rb->fid, rb->fid, want_key);
    if (!submitted) TAVRIC_WARN(kChromaTarget, "SCK zero-copy chroma submit error: " + submitted.error().message);
  }
  const auto submit_end = std::chrono::steady_clock::now();
  // 20.
  if (!submitted) {
    drop_encoder();
    failed_h264_ = here;
    return true;
  }
  log_cadence(ms_between(pack_start, submit_start), ms_between(submit_start, submit_end), use_gpu ? "gpu" : "cpu");
  return true;
}

bool ChromaWorker::pack_and_submit_gpu(const pixels::RetainedPixelBuffer& rb, std::uint32_t nw, std::uint32_t nh,
                                       bool want_key, bool& packed,
                                       std::chrono::steady_clock::time_point& submit_start) {
  const auto [w, h] = rb.dims();
  const bool scaled = nw != w || nh != h;
  // The scaled buffer lives until the submit is done.
  std::optional<encode_vt_mac::ScaledBuffer> scaled_buffer;
  cv::PixelBufferRef source = rb.as_ptr();
  if (scaled) {
    source = nullptr;
    if (!chroma_scaler_) {
      auto made = encode_vt_mac::VtPixelScaler::create(nw, nh);
      if (made) {
        chroma_scaler_.emplace(std::move(*made));
        TAVRIC_INFO(kChromaTarget, "chroma GPU scaler created (scaled 4:4:4 stays on GPU)", {"nw", nw}, {"nh", nh});
      } else {
        TAVRIC_WARN(kChromaTarget, "chroma GPU scaler create failed — CPU fallback", {"error", made.error().message});
        gpu_scale_broken_ = true;
      }
    }
    if (chroma_scaler_) {
      auto out = chroma_scaler_->scale(rb.as_ptr(), nw, nh);
      if (out) {
        scaled_buffer.emplace(std::move(*out));
        source = scaled_buffer->as_ptr();
      } else {
        TAVRIC_WARN(kChromaTarget, "chroma GPU scale failed — CPU fallback", {"error", out.error().message});
        gpu_scale_broken_ = true;
      }
    }
  }
  // Scaling just failed: this frame is dropped, the next takes the CPU path.
  if (source == nullptr) return true;
  const chain::Dims pack_dims = scaled ? chain::Dims{nw, nh} : chain::Dims{w, h};
  if (!packer_ || packer_dims_ != pack_dims) {
    auto made = chroma_pack_metal::MetalChromaPacker::make(pack_dims.first, pack_dims.second);
    if (made) {
      packer_.emplace(std::move(*made));
      packer_dims_ = pack_dims;
      TAVRIC_INFO(kChromaTarget, "GPU chroma packer (re)created (off-queue)", {"pw", pack_dims.first},
                  {"ph", pack_dims.second});
    } else {
      TAVRIC_ERROR(kChromaTarget, "GPU chroma packer create failed: " + made.error());
      packer_.reset();
      packer_dims_.reset();
      return true;
    }
  }
  auto chroma = packer_->pack(source);
  if (!chroma) {
    TAVRIC_WARN(kChromaTarget, "GPU chroma pack failed: " + chroma.error());
    return true;
  }
  packed = true;
  submit_start = std::chrono::steady_clock::now();
  const auto submitted = enc_->submit(chroma->as_ptr(), rb.fid, rb.fid, want_key);
  if (!submitted) {
    TAVRIC_WARN(kChromaTarget, "SCK zero-copy chroma submit error: " + submitted.error().message);
    return false;
  }
  return true;
}

void ChromaWorker::log_cadence(double pack_ms, double submit_ms, const char* pack) {
  ++submits_;
  sum_pack_ms_ += pack_ms;
  sum_submit_ms_ += submit_ms;
  max_submit_ms_ = std::max(max_submit_ms_, submit_ms);
  const auto now = std::chrono::steady_clock::now();
  if (now - window_start_ < kCadenceWindow) return;
  const double n = static_cast<double>(submits_);
  TAVRIC_INFO(kChromaTarget, "SCK zero-copy chroma cadence (HW VideoToolbox)", {"submits_2s", submits_},
              {"produced_2s", out_->produced.exchange(0, std::memory_order_relaxed)}, {"pack", pack},
              {"pack_ms", fmt::format("{:.1f}", sum_pack_ms_ / n)},
              {"submit_ms", fmt::format("{:.1f}/{:.0f}", sum_submit_ms_ / n, max_submit_ms_)});
  submits_ = 0;
  sum_pack_ms_ = sum_submit_ms_ = max_submit_ms_ = 0;
  window_start_ = now;
}

void run_zerocopy_chroma_worker(WorkerParts parts) {
  ChromaWorker worker(std::move(parts), ChromaSwitches::read(), ChromaWorker::Waits{});
  while (worker.turn()) {
  }
}

}  // namespace tavric_host::capture_mac::zc_chroma_run
