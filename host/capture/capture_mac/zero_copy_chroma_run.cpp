#include "host/capture/capture_mac/zero_copy_chroma_run.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "host/capture/capture_mac/display.h"
#include "host/encode/chroma_pack/chroma_pack.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/media/wire/lane_frame.h"
#include "host/policy/adaptive/frame_size.h"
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

// The probe's key units, (owner, codec), sent from its output thread and
// drained by the worker without blocking.
struct ChromaWorker::ProbeBox {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::string>> keys;
};

namespace {

class TableChromaOffers final : public ChromaOffers {
 public:
  TableChromaOffers(std::shared_ptr<adaptive::ChromaOfferRegistry> offers,
                    std::shared_ptr<const ladder_alloc::AllocRegistry> votes)
      : offers_(std::move(offers)), votes_(std::move(votes)) {}
  std::uint64_t begin_owner(std::uint32_t sid) override { return offers_->begin_owner(sid); }
  bool note(std::uint32_t sid, std::uint64_t owner, std::uint32_t width, std::uint32_t height,
            std::optional<std::string> codec) override {
    return offers_->note(sid, owner, width, height, std::move(codec));
  }
  adaptive::ChromaCodecChoice codec_choice(std::uint32_t sid, std::uint32_t width, std::uint32_t height) override {
    return adaptive::chroma_codec_choice(*offers_, votes_.get(), sid, width, height);
  }
  bool has_offer(std::uint32_t sid, std::uint32_t width, std::uint32_t height) override {
    return offers_->offer(sid, width, height).has_value();
  }

 private:
  std::shared_ptr<adaptive::ChromaOfferRegistry> offers_;
  std::shared_ptr<const ladder_alloc::AllocRegistry> votes_;
};

}  // namespace

std::shared_ptr<ChromaOffers> table_chroma_offers(std::shared_ptr<adaptive::ChromaOfferRegistry> offers,
                                                  std::shared_ptr<const ladder_alloc::AllocRegistry> votes) {
  if (!offers) return nullptr;
  return std::make_shared<TableChromaOffers>(std::move(offers), std::move(votes));
}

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

ChromaWorker::~ChromaWorker() {
  drop_probe();
  drop_encoder();
}

void ChromaWorker::drop_encoder() {
  // The epoch moves first: the old session may still deliver while it drains.
  out_->emit_epoch.fetch_add(1, std::memory_order_acq_rel);
  enc_.reset();
  built_choice_.reset();
}

void ChromaWorker::release_sessions() {
  drop_encoder();
  drop_probe();
  probe_submits_ = 0;
  packer_.reset();
  packer_dims_.reset();
  chroma_scaler_.reset();
  std::vector<std::uint8_t>().swap(luma_);
  std::vector<std::uint8_t>().swap(scaled_);
}

void ChromaWorker::drop_probe() {
  probe_.reset();
  probe_box_.reset();
}

void ChromaWorker::reset_epoch() {
  drop_probe();
  probe_submits_ = 0;
  failed_hevc_.reset();
  failed_h264_.reset();
  built_choice_.reset();
}

void ChromaWorker::withdraw_offer(std::uint32_t nw, std::uint32_t ch) {
  if (parts_.offers && offer_owner_)
    (void)parts_.offers->note(parts_.chain->sid(), *offer_owner_, nw, ch, std::nullopt);
}

void ChromaWorker::flush() {
  if (enc_) enc_->flush();
  if (probe_) probe_->flush();
}

bool ChromaWorker::build_encoder(std::uint32_t nw, std::uint32_t ch, const Failure& here, Choice choice) {
  drop_encoder();
  const bool hevc = choice.first;
  const std::uint64_t epoch = out_->emit_epoch.load(std::memory_order_acquire);
  const std::uint32_t scale = switches_.full ? 2 : 1;
  const std::uint32_t ladder = parts_.chain->hints().chroma_bitrate.load(std::memory_order_relaxed);
  const std::uint32_t br = sat_mul(ladder != 0 ? ladder : parts_.bitrate, scale);
  applied_br_ = br;
  const auto owner_at_build = offer_owner_;
  encode_vt_mac::OnAu on_au = [out = out_, offers = parts_.offers, hevc, epoch, owner_at_build, nw,
                               ch](encode_vt_mac::VtAu au) {
    if (out->emit_epoch.load(std::memory_order_acquire) != epoch) return;
    const auto owner_now = out->chain->chroma_key().chroma_offer_owner();
    if (owner_now.registry && owner_now.owner != owner_at_build) return;
    // The session's real profile and level label is published before its
    // key reaches a lane; a changed label needs a fresh vote.
    if (hevc && au.keyframe && offers && owner_at_build) {
      (void)offers->note(out->chain->sid(), *owner_at_build, nw, ch, au.codec);
    }
    out->produced.fetch_add(1, std::memory_order_relaxed);
    // Chroma counts as caught up only on real delivery, not at hand-off.
    out->last_chroma_fid->store(au.fid, std::memory_order_relaxed);
    out->chain->chroma_key().chroma_demand().note_produced();
    ChromaAu unit;
    unit.kind = au.keyframe ? wire::KIND_KEY : wire::KIND_DELTA;
    unit.fid = au.fid;
    unit.data = media_core::frame::SharedBytes(std::move(au.data));
    unit.codec = std::move(au.codec);
    unit.src_w = nw;
    unit.src_h = ch;
    (void)out->chroma_tx.send(std::move(unit));  // no receiver is not an error
  };
  // The chroma sessions keep their losses in a book of their own: no
  // held-frame retry reads them.
  auto made = hevc ? encode_vt_mac::VtH264Encoder::new_hevc(nw, ch, br, CHROMA_FPS, CHROMA_MAX_KEY_INTERVAL,
                                                            switches_.max_qp, false, std::move(on_au), nullptr)
                   : encode_vt_mac::VtH264Encoder::new_with_sps_patch_and_max_qp(
                         nw, ch, br, CHROMA_FPS, encode_vt_mac::SpsPatchMode::LowLatencyFullRange,
                         CHROMA_MAX_KEY_INTERVAL, switches_.max_qp, false, std::move(on_au), nullptr);
  if (made) {
    enc_ = std::move(*made);
    built_choice_ = choice;
    return true;
  }
  if (hevc) {
    TAVRIC_WARN(kChromaTarget, "qualified VT HEVC chroma build failed; downgrading this source to H264",
                {"error", made.error().message});
    failed_hevc_ = here;
    withdraw_offer(nw, ch);
    return false;
  }
  TAVRIC_ERROR(kChromaTarget, "VT H264 chroma encoder create failed: " + made.error().message + "; base-only");
  failed_h264_ = here;
  return true;
}

void ChromaWorker::start_probe(std::uint32_t nw, std::uint32_t ch, const Failure& here) {
  auto box = std::make_shared<ProbeBox>();
  encode_vt_mac::OnAu on_au = [box, owner = offer_owner_.value_or(0)](encode_vt_mac::VtAu au) {
    if (!au.keyframe) return;
    std::lock_guard lock(box->mu);
    box->keys.emplace_back(owner, std::move(au.codec));
  };
  auto made = encode_vt_mac::VtH264Encoder::new_hevc(nw, ch, applied_br_, CHROMA_FPS, CHROMA_MAX_KEY_INTERVAL,
                                                     switches_.max_qp, false, std::move(on_au), nullptr);
  if (!made) {
    TAVRIC_WARN(kChromaTarget, "VT HEVC chroma qualification failed; H264 remains active",
                {"error", made.error().message});
    failed_hevc_ = here;
    return;
  }
  probe_ = std::move(*made);
  probe_box_ = std::move(box);
}

void ChromaWorker::feed_probe(
    const std::function<std::expected<void, encode_vt_mac::Error>(encode_vt_mac::VtH264Encoder&)>& submit,
    const Failure& here) {
  if (!probe_) return;
  if (!submit(*probe_)) {
    TAVRIC_WARN(kChromaTarget, "VT HEVC chroma probe submit failed");
    drop_probe();
    failed_hevc_ = here;
    return;
  }
  // After the last probe frame its pending output is emitted, so the next
  // turn sees every key it will ever give.
  if (++probe_submits_ == CHROMA_PROBE_LIMIT) probe_->flush();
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
  const bool packed = switches_.full ? chroma_pack::pack_chroma_luma(src, stride, w, h, luma_)
                                     : chroma_pack::pack_chroma_luma_half(src, stride, w, h, luma_);
  if (!packed) return false;
  // An odd height leaves the half picture one row short of the session's
  // plane; the missing row is neutral chroma.
  const std::size_t plane = std::size_t{nw} * (switches_.full ? std::size_t{nh} * 2 : nh);
  if (luma_.size() < plane) luma_.resize(plane, 128);
  return true;
}

void ChromaWorker::follow_epoch(chain::Dims dims, std::uint64_t gen, const chain::ChromaOwnerLookup& owner) {
  if (dims_ != dims || source_gen_ != gen) {
    dims_ = dims;
    source_gen_ = gen;
    offer_owner_ = parts_.offers ? std::optional(parts_.offers->begin_owner(parts_.chain->sid())) : owner.owner;
    reset_epoch();
  } else if (owner.registry && offer_owner_ != owner.owner) {
    offer_owner_ = owner.owner;
    reset_epoch();
  }
}

void ChromaWorker::drain_probe(std::uint32_t nw, std::uint32_t ch, const Failure& here) {
  // The probe's first key of this owner qualifies HEVC: its codec is
  // offered and a chroma key is asked for so the vote can follow.
  if (probe_box_) {
    std::vector<std::pair<std::uint64_t, std::string>> keys;
    {
      std::lock_guard lock(probe_box_->mu);
      keys.swap(probe_box_->keys);
    }
    for (auto& [key_owner, codec] : keys) {
      if (probe_ && offer_owner_ == key_owner && failed_hevc_ != here &&
          parts_.offers->note(parts_.chain->sid(), key_owner, nw, ch, std::move(codec))) {
        parts_.chain->chroma_key().request_chroma_keyframe();
        drop_probe();
      }
    }
  }
  if (probe_ && probe_submits_ >= CHROMA_PROBE_LIMIT) {
    TAVRIC_WARN(kChromaTarget, "VT HEVC chroma probe produced no qualified key AU; keeping H264", {"nw", nw},
                {"ch", ch});
    drop_probe();
    failed_hevc_ = here;
  }
}

void ChromaWorker::fail_active(std::uint32_t nw, std::uint32_t ch, const Failure& here) {
  // A failed HEVC session falls back to H.264 and withdraws the offer.
  const bool was_hevc = enc_ && enc_->is_hevc();
  drop_encoder();
  if (was_hevc) {
    failed_hevc_ = here;
    withdraw_offer(nw, ch);
  } else {
    failed_h264_ = here;
  }
}

void ChromaWorker::hold_while_unwanted() {
  const auto now = std::chrono::steady_clock::now();
  if (!unwanted_since_) unwanted_since_ = now;
  if (now - *unwanted_since_ >= waits_.release_linger && (enc_ || probe_ || packer_ || chroma_scaler_)) {
    release_sessions();
    TAVRIC_INFO(kChromaTarget, "no lane wants chroma: chroma sessions released");
  }
  hold_input(now);
}

bool ChromaWorker::settling(std::chrono::steady_clock::time_point now) {
  if (!wanted_since_) wanted_since_ = now;
  if (enc_ || probe_ || packer_ || chroma_scaler_) return false;
  return now - *wanted_since_ < waits_.build_settle;
}

void ChromaWorker::hold_input(std::chrono::steady_clock::time_point now) {
  keep_retained_private();
  if (!parts_.slot->has()) {
    staged_seen_.reset();
  } else if (!staged_seen_) {
    staged_seen_ = now;
  }
  if (staged_seen_ && now - *staged_seen_ >= waits_.held_copy_after) {
    hold_staged_privately();
    staged_seen_.reset();
  }
  parts_.slot->wait_for(waits_.held_poll);
}

void ChromaWorker::take_input(chain::CaptureChain& chain, std::optional<pixels::RetainedPixelBuffer>& rb,
                              bool& want_key, bool& fresh) {
  // A hand-off held while the lanes were closed counts as one; anything
  // newer in the slot replaces it.
  auto staged = parts_.slot->take_within(held_staged_ ? std::chrono::milliseconds(0) : waits_.slot_wait);
  if (!staged) staged = std::exchange(held_staged_, std::nullopt);
  held_staged_.reset();
  if (staged) {
    rb.emplace(std::move(staged->first));
    want_key = staged->second;
    fresh = true;
  } else {
    keep_retained_private();
  }
  if (!rb && chain.chroma_key().chroma_keyframe_pending()) {
    const auto retained_fid = retained_last_ ? std::optional(retained_last_->fid) : std::nullopt;
    if (auto settle = take_newer_settle(*parts_.settle_stash, retained_fid, chain.generation())) {
      rb.emplace(std::move(*settle));
      fresh = true;
    }
  }
  if (!rb && retained_last_) rb.emplace(retained_last_->retain_av1_copy());
}

std::optional<bool> ChromaWorker::hold_turn(chain::CaptureChain& chain) {
  // 0. With no session served the base has released its stream and encoder:
  //    the chroma session and its retained frame go too (an encoder's
  //    workers and buffers are not held for nobody), and the chain's next
  //    viewer gets a fresh session that starts on a key.
  if (chain.run_gate().should_idle()) {
    wanted_since_.reset();
    if (enc_) drop_encoder();
    drop_probe();
    probe_submits_ = 0;
    built_choice_.reset();
    retained_last_.reset();
    held_staged_.reset();
    (void)chain.run_gate().wait_while_idle(waits_.idle_poll);
    return std::optional<bool>(!chain.run_gate().should_stop());
  }
  // 1. No lane could forward a unit now: the staged frame and any key
  //    request wait, so the release encodes the newest frame.
  //    Nothing held meanwhile keeps a pooled surface.
  //    After the linger nothing is kept for nobody.
  if (!chain.chroma_key().chroma_demand().admits()) {
    wanted_since_.reset();
    hold_while_unwanted();
    return std::optional<bool>(!chain.run_gate().should_stop());
  }
  unwanted_since_.reset();
  // 1a. While no lane has registered, nothing is built until chroma has been
  //     wanted for the settle: a session takes its chroma units a moment
  //     before its lane says whether it wants any, and a lane that turns out
  //     closed would leave the sessions built for nobody through the linger.
  //     A lane that wants chroma has them built at once.
  if (const auto now = std::chrono::steady_clock::now();
      !chain.chroma_key().chroma_demand().has_lanes() && settling(now)) {
    hold_input(now);
    return std::optional<bool>(!chain.run_gate().should_stop());
  }
  return std::nullopt;
}

bool ChromaWorker::turn() {
  chain::CaptureChain& chain = *parts_.chain;
  if (const std::optional<bool> held = hold_turn(chain)) return *held;
  staged_seen_.reset();
  // 2. Input: a hand-off; else, for a pending key, a settle frame newer than
  //    what chroma last saw; else the retained frame again.
  std::optional<pixels::RetainedPixelBuffer> rb;
  bool want_key = false;
  bool fresh = false;
  take_input(chain, rb, want_key, fresh);
  if (!rb) return !chain.run_gate().should_stop();
  // 3.
  if (chain.run_gate().should_stop()) return false;
  // 4.
  if (fresh) {
    retained_last_.emplace(rb->retain_av1_copy());
    retained_private_ = false;
  }
  // 5. The request is consumed here even when the frame is skipped below.
  if (chain.chroma_key().take_chroma_keyframe()) want_key = true;
  // 6.
  const auto [w, h] = rb->dims();
  if (rb->gen != chain.generation() || w == 0 || h == 0) return true;
  // 7. The base's target size, so base and chroma pair by fid.
  const auto [nw, nh] = chain.h264_target_dims(w, h, rb->gen);
  if (nw == 0 || nh == 0) return true;
  const std::uint32_t ch = switches_.full ? sat_mul(nh, 2) : nh;
  // 8. A registry without an owner for the stream: the chain is retired.
  const auto owner = chain.chroma_key().chroma_offer_owner();
  if (owner.registry && !owner.owner) return true;
  const std::uint32_t sid = chain.sid();
  follow_epoch(chain::Dims{nw, nh}, rb->gen, owner);  // 9.
  // 10.
  if (parts_.chroma_tx.receiver_count() == 0) {
    drop_probe();
    probe_submits_ = 0;
    return true;
  }
  const Failure here{rb->gen, nw, ch};
  drain_probe(nw, ch, here);  // 11-12.
  // 13. A session not built for the current choice starts on a key.
  const auto choice = parts_.offers ? parts_.offers->codec_choice(sid, nw, ch) : adaptive::ChromaCodecChoice{};
  const bool use_hevc = choice.hevc && failed_hevc_ != here;
  const Choice wanted{use_hevc, choice.generation};
  if (built_choice_ != wanted) want_key = true;
  // 14. Re-encoding an encoded frame only delivers a key, a codec change or
  //     a probe frame.
  if (!fresh && built_choice_ == wanted && !want_key && !probe_) return true;
  // 15.
  if ((built_choice_ != wanted || !enc_) && (use_hevc || failed_h264_ != here)) {
    if (!build_encoder(nw, ch, here, wanted)) return true;
  }
  // 16. Qualify HEVC once per epoch while H.264 is active and nothing is
  //     offered at this size yet.
  if (parts_.offers && !probe_ && !use_hevc && failed_hevc_ != here && !parts_.offers->has_offer(sid, nw, ch) &&
      probe_submits_ == 0) {
    start_probe(nw, ch, here);
  }
  // 17.
  if (!enc_ && !probe_) return true;
  // 18. Live rate.
  const std::uint32_t target =
      sat_mul(parts_.chain->hints().chroma_bitrate.load(std::memory_order_relaxed), switches_.full ? 2 : 1);
  if (enc_ && target != 0 && target != applied_br_ && enc_->set_bitrate(target)) applied_br_ = target;
  // 19. Pack and submit: on the GPU in full mode unless a scaled frame can
  //     no longer be scaled there.
  const bool scaled = nw != w || nh != h;
  const bool use_gpu = switches_.full && !(scaled && gpu_scale_broken_);
  const auto pack_start = std::chrono::steady_clock::now();
  auto submit_start = pack_start;
  std::expected<void, encode_vt_mac::Error> submitted;
  if (use_gpu) {
    bool packed = false;
    const bool ok = pack_and_submit_gpu(*rb, nw, nh, want_key, here, packed, submit_start);
    if (!packed) return true;
    if (!ok) submitted = std::unexpected(encode_vt_mac::Error{"chroma submit failed"});
  } else {
    if (!pack(*rb, nw, nh)) return true;
    submit_start = std::chrono::steady_clock::now();
    if (enc_) {
      submitted = enc_->submit_luma(luma_, rb->fid, rb->fid, want_key);
      if (!submitted) TAVRIC_WARN(kChromaTarget, "SCK zero-copy chroma submit error: " + submitted.error().message);
    }
    feed_probe([&](encode_vt_mac::VtH264Encoder& p) { return p.submit_luma(luma_, rb->fid, rb->fid, true); }, here);
  }
  const auto submit_end = std::chrono::steady_clock::now();
  // 20.
  if (!submitted) {
    fail_active(nw, ch, here);
    return true;
  }
  if (!enc_) return true;
  log_cadence(ms_between(pack_start, submit_start), ms_between(submit_start, submit_end), use_gpu ? "gpu" : "cpu");
  return true;
}

bool ChromaWorker::pack_and_submit_gpu(const pixels::RetainedPixelBuffer& rb, std::uint32_t nw, std::uint32_t nh,
                                       bool want_key, const Failure& here, bool& packed,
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
  bool ok = true;
  if (enc_) {
    const auto submitted = enc_->submit(chroma->as_ptr(), rb.fid, rb.fid, want_key);
    if (!submitted) {
      TAVRIC_WARN(kChromaTarget, "SCK zero-copy chroma submit error: " + submitted.error().message);
      ok = false;
    }
  }
  feed_probe([&](encode_vt_mac::VtH264Encoder& p) { return p.submit(chroma->as_ptr(), rb.fid, rb.fid, true); }, here);
  return ok;
}

void ChromaWorker::keep_retained_private() {
  if (!retained_last_ || retained_private_) return;
  // A frame that cannot be copied is let go rather than kept pooled: a key
  // then waits for the next frame, which the source can now capture.
  auto copy = retained_last_->private_copy();
  retained_last_ = std::move(copy);
  retained_private_ = retained_last_.has_value();
}

void ChromaWorker::hold_staged_privately() {
  auto staged = parts_.slot->take();
  if (!staged) return;
  // The copy held so far is replaced: its surface takes the newer picture.
  auto copy = staged->first.private_copy_reusing(held_staged_ ? &held_staged_->first : nullptr);
  // A held copy whose surface was written over and not replaced is gone.
  if (held_staged_ && held_staged_->first.as_ptr() == nullptr) held_staged_.reset();
  // Without a copy the hand-off is dropped, not kept pooled; a key it
  // asked for is asked of the chain instead, so it is not lost.
  if (copy) {
    held_staged_.emplace(std::move(*copy), staged->second);
  } else if (staged->second) {
    parts_.chain->chroma_key().request_chroma_keyframe();
  }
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
  ChromaWorker worker(std::move(parts), ChromaSwitches::read(),
                      ChromaWorker::Waits{.build_settle = CHROMA_BUILD_SETTLE});
  while (worker.turn()) {
  }
}

}  // namespace tavric_host::capture_mac::zc_chroma_run
