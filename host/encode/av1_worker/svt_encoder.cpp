#include "host/encode/av1_worker/svt_encoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <svt-av1/EbSvtAv1Enc.h>
#include <svt-av1/EbSvtAv1ErrorCodes.h>

#include <cstdio>

extern "C" {
#include <libswscale/swscale.h>
}

#include "host/encode/av1_worker/svt_profile.h"
#include "host/encode/bgra_i420/bgra_i420.h"
#include "host/platform/quality_floor/quality_floor.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/thread_name.h"

namespace tavric_host::av1_worker {
namespace {

namespace frame = media_core::frame;
namespace rp = recovery_publication;

// The encoder runs its pictures on its own threads; pushing a held picture
// out waits this long for its packet.
constexpr std::uint32_t kMinSide = 64;
// The encoder's threads: a few (low delay takes at most 3), the machine
// being shared with the capture and the other encoders.
constexpr int kEncoderThreads = 3;

// Frames between keys that stands for "no periodic keys".
constexpr std::int32_t kNoPeriod = (1 << 30) - 1;
constexpr int kMaxEmptyPolls = 100'000;

// "SVT-AV1 {step}: error 0x{code}", the code in lower-case hexadecimal.
std::string svt_error(const char* step, EbErrorType code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
  return std::string("SVT-AV1 ") + step + ": error 0x" + hex;
}

AVPixelFormat pixel_format(frame::ChannelOrder order) {
  switch (order) {
    case frame::ChannelOrder::Bgra: return AV_PIX_FMT_BGRA;
    case frame::ChannelOrder::Rgbx: return AV_PIX_FMT_RGB0;
    case frame::ChannelOrder::Rgba: return AV_PIX_FMT_RGBA;
  }
  return AV_PIX_FMT_NONE;
}

constexpr std::string_view kSvtTarget = "tavric_host::av1_worker::svt";

// A runtime outside the pinned release takes no live rate change, so every
// change of rate makes a new encoder. That is how this host runs on a
// distribution's SVT-AV1, so it is told with each creation, not warned.
void note_runtime_release() {
  const char* linked = svt_av1_get_version();
  const std::string version = linked != nullptr ? linked : "";
  if (is_pinned_release(version)) return;
  TAVRIC_INFO(kSvtTarget, "SVT-AV1 runtime is outside the pin; falling back to rebuild on rate change",
              {"linked_version", version}, {"expected", "v4.3.1"});
}

}  // namespace

std::expected<std::unique_ptr<SvtEncoder>, std::string> SvtEncoder::create(const SvtEncoderConfig& config,
                                                                           std::shared_ptr<std::mutex> creation_lock) {
  SvtEncoderConfig cfg = config;
  cfg.width &= ~1U;
  cfg.height &= ~1U;
  cfg.fps = std::max<std::uint32_t>(cfg.fps, 1);
  cfg.preset = std::clamp<std::uint32_t>(cfg.preset, 7, 13);
  cfg.bitrate_bps = std::max<std::uint32_t>(cfg.bitrate_bps, 1000);
  if (cfg.width < kMinSide || cfg.height < kMinSide)
    return std::unexpected("SVT-AV1 create: coded size " + std::to_string(cfg.width) + "x" +
                           std::to_string(cfg.height) + " is below 64x64");
  std::unique_ptr<SvtEncoder> enc(new SvtEncoder());
  enc->config_ = cfg;
  enc->creation_lock_ = creation_lock ? std::move(creation_lock) : std::make_shared<std::mutex>();
  if (auto opened = enc->open(); !opened) return std::unexpected(opened.error());
  return enc;
}

std::expected<void, std::string> SvtEncoder::open() {
  EbSvtAv1EncConfiguration cfg{};
  EbComponentType* handle = nullptr;
  if (const EbErrorType r = svt_av1_enc_init_handle(&handle, nullptr, &cfg); r != EB_ErrorNone)
    return std::unexpected(svt_error("init_handle", r));
  // Released on every failure below.
  struct HandleGuard {
    EbComponentType* h;
    std::mutex* mu;
    ~HandleGuard() {
      if (h != nullptr) {
        const std::lock_guard lock(*mu);
        (void)svt_av1_enc_deinit_handle(h);
      }
    }
  } guard{handle, creation_lock_.get()};
  cfg.source_width = config_.width;
  cfg.source_height = config_.height;
  cfg.encoder_bit_depth = 8;
  cfg.encoder_color_format = EB_YUV420;
  // Low delay (no B-frames, so no reordering), no lookahead, constant
  // bitrate, no scene-change keys, a few threads (low delay takes at most 3).
  const std::pair<const char*, std::string> params[] = {
      {"preset", std::to_string(config_.preset)},
      {"pred-struct", "1"},
      {"scd", "0"},
      {"rc", "2"},
      {"lookahead", "0"},
      {"tbr", std::to_string(config_.bitrate_bps / 1000)},
      {"fps-num", std::to_string(config_.fps)},
      {"fps-denom", "1"},
      {"lp", std::to_string(kEncoderThreads)},
  };
  for (const auto& [key, value] : params) {
    if (const EbErrorType r = svt_av1_enc_parse_parameter(&cfg, key, value.c_str()); r != EB_ErrorNone)
      return std::unexpected(svt_error(key, r));
  }
  // Without a period, keys come only when asked (see submit): the longest
  // period the library takes stands for "none". A "keyint" among the extra
  // parameters below replaces it.
  cfg.intra_period_length = config_.key_interval > 0 ? static_cast<std::int32_t>(config_.key_interval) : kNoPeriod;
  // The rate-control buffer: an older library may refuse it, which is no
  // reason to fail.
  for (const auto& [key, value] : buffer_params(platform::env::read("TAVRIC_AV1_BUFSZ_MS"))) {
    if (const EbErrorType r = svt_av1_enc_parse_parameter(&cfg, key.c_str(), value.c_str()); r != EB_ErrorNone) {
      TAVRIC_WARN(kSvtTarget, "svt-av1: VBV clamp param rejected (older SVT?) — continuing without it", {"param", key},
                  {"error", svt_error(key.c_str(), r)});
    }
  }
  const SvtParams extra = svt_extra_params(platform::env::read("TAVRIC_AV1_SVT_PARAMS"));
  for (const auto& [key, value] : extra) {
    if (const EbErrorType r = svt_av1_enc_parse_parameter(&cfg, key.c_str(), value.c_str()); r != EB_ErrorNone)
      return std::unexpected(svt_error(key.c_str(), r));
    TAVRIC_INFO(kSvtTarget, "SVT-AV1 parameter from TAVRIC_AV1_SVT_PARAMS", {"param", key}, {"value", value});
  }
  // The high-rate tuning. This library (1.x) has no key-frame size cap or
  // transform limit: what it refuses is left at its default.
  const std::optional<std::uint32_t> top_min_qp =
      config_.top_rung ? quality_floor::svt_top_min_qp_override() : std::nullopt;
  for (const auto& [key, value] : creation_profile(
           {.real_time = true, .bitrate_bps = config_.bitrate_bps, .preset = config_.preset, .top_min_qp = top_min_qp},
           extra)) {
    if (const EbErrorType r = svt_av1_enc_parse_parameter(&cfg, key.c_str(), value.c_str()); r != EB_ErrorNone) {
      TAVRIC_DEBUG(kSvtTarget, "SVT-AV1 creation profile: parameter not in this library", {"param", key},
                   {"error", svt_error(key.c_str(), r)});
    }
  }
  note_runtime_release();
  cfg.color_primaries = EB_CICP_CP_BT_709;
  cfg.transfer_characteristics = EB_CICP_TC_BT_709;
  cfg.matrix_coefficients = EB_CICP_MC_BT_709;
  cfg.color_range = EB_CR_STUDIO_RANGE;
  if (const EbErrorType r = svt_av1_enc_set_parameter(handle, &cfg); r != EB_ErrorNone)
    return std::unexpected(svt_error("set_parameter", r));
  {
    // The encoder's threads take the name of the thread that opens it.
    const platform::runtime::ScopedThreadName naming("tavric-av1-enc");
    const std::lock_guard lock(*creation_lock_);
    if (const EbErrorType r = svt_av1_enc_init(handle); r != EB_ErrorNone) return std::unexpected(svt_error("init", r));
  }
  guard.h = nullptr;
  handle_ = handle;
  pictures_ = 0;
  return {};
}

void SvtEncoder::close(std::vector<SvtPacket>& out) {
  if (handle_ == nullptr) return;
  // Ends the stream; the library hands out what it still holds, then the
  // end-of-stream packet.
  EbBufferHeaderType eos{};
  eos.size = sizeof eos;
  eos.flags = EB_BUFFERFLAG_EOS;
  if (svt_av1_enc_send_picture(handle_, &eos) == EB_ErrorNone) {
    for (int empty = 0; empty < kMaxEmptyPolls;) {
      EbBufferHeaderType* p = nullptr;
      const EbErrorType r = svt_av1_enc_get_packet(handle_, &p, 1);
      if (r == EB_NoErrorEmptyQueue || (r == EB_ErrorNone && p == nullptr)) {
        ++empty;
        continue;
      }
      if (r != EB_ErrorNone) break;
      const bool end = (p->flags & EB_BUFFERFLAG_EOS) != 0;
      take(p, out);
      if (end) break;
    }
  }
  {
    const std::lock_guard lock(*creation_lock_);
    (void)svt_av1_enc_deinit(handle_);
    (void)svt_av1_enc_deinit_handle(handle_);
  }
  handle_ = nullptr;
  // Pictures the library ended without a packet give their submissions up.
  for (const Pending& gone : pending_) drop_receipt(gone.receipt);
  pending_.clear();
  held_new_ = false;
}

void SvtEncoder::set_recovery_owner(std::shared_ptr<chain_facts::RecoveryOwner> owner, std::uint64_t generation) {
  owner_ = std::move(owner);
  owner_generation_ = generation;
}

void SvtEncoder::drop_receipt(std::uint32_t receipt) { (void)receipts_.take_output(receipt); }

std::vector<SvtPacket> SvtEncoder::finish() {
  std::vector<SvtPacket> out;
  close(out);
  held_new_ = false;
  return out;
}

SvtEncoder::~SvtEncoder() {
  std::vector<SvtPacket> dropped;
  close(dropped);
  sws_freeContext(sws_);
}

void SvtEncoder::take(EbBufferHeaderType* p, std::vector<SvtPacket>& out) {
  if (p->p_buffer != nullptr && p->n_filled_len > 0) {
    SvtPacket packet;
    packet.data.assign(p->p_buffer, p->p_buffer + p->n_filled_len);
    packet.key = p->pic_type == EB_AV1_KEY_PICTURE;
    packet.qp = p->qp;
    // Pictures come out in order; any before this one gave no packet.
    while (!pending_.empty() && pending_.front().pts < p->pts) {
      drop_receipt(pending_.front().receipt);
      pending_.pop_front();
    }
    if (!pending_.empty() && pending_.front().pts == p->pts) {
      packet.fid = pending_.front().picture.fid;
      packet.src_gen = pending_.front().picture.src_gen;
      packet.capture_us = pending_.front().capture_us;
      packet.repeat = pending_.front().picture.repeat;
      packet.recovery = receipts_.take_output(pending_.front().receipt);
      pending_.pop_front();
    }
    out.push_back(std::move(packet));
  }
  svt_av1_enc_release_out_buffer(&p);
}

std::expected<void, std::string> SvtEncoder::convert(const frame::Frame& f, bool key, Conversion conversion) {
  const AVPixelFormat fmt = pixel_format(f.order);
  if (fmt == AV_PIX_FMT_NONE) return std::unexpected(std::string("unknown channel order"));
  if (f.width == 0 || f.height == 0 || f.stride < std::uint64_t{f.width} * 4)
    return std::unexpected(std::string("frame of no size or a short stride"));
  if (f.pixels.size() < std::uint64_t{f.stride} * f.height)
    return std::unexpected("frame holds " + std::to_string(f.pixels.size()) + " bytes, less than stride × height");
  const int w = static_cast<int>(config_.width);
  const int h = static_cast<int>(config_.height);
  luma_.resize(std::size_t(w) * h);
  cb_.resize(std::size_t(w / 2) * (h / 2));
  cr_.resize(cb_.size());
  // A frame at the coded size (an odd last column or row is left out) is
  // converted in place, all of it or only its damage.
  if ((f.width & ~1U) == config_.width && (f.height & ~1U) == config_.height) {
    const bool partial = conversion.partial_allowed && primed_ && !key && !conversion.damage_unknown &&
                         !f.damage_rects.empty() && f.order == last_order_;
    if (partial) {
      std::vector<frame::DamageRect> damage(f.damage_rects.begin(), f.damage_rects.end());
      damage.insert(damage.end(), conversion.replaced.begin(), conversion.replaced.end());
      bgra_i420::to_i420_regions(f.order, f.pixels.span(), f.stride, config_.width, config_.height, luma_, cb_, cr_,
                                 damage);
    } else {
      bgra_i420::to_i420(f.order, f.pixels.span(), f.stride, config_.width, config_.height, luma_, cb_, cr_);
    }
    primed_ = true;
    last_order_ = f.order;
    return {};
  }
  // A scaled picture is no base for the damage of the next frame.
  primed_ = false;
  sws_ = sws_getCachedContext(sws_, static_cast<int>(f.width), static_cast<int>(f.height), fmt, w, h,
                              AV_PIX_FMT_YUV420P, SWS_AREA | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
  if (sws_ == nullptr) return std::unexpected(std::string("no conversion context"));
  // The stream says BT.709, limited range.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  std::uint8_t* dst[4] = {luma_.data(), cb_.data(), cr_.data(), nullptr};
  const int dst_stride[4] = {w, w / 2, w / 2, 0};
  const std::uint8_t* src[4] = {f.pixels.data(), nullptr, nullptr, nullptr};
  const int stride[4] = {static_cast<int>(f.stride), 0, 0, 0};
  if (sws_scale(sws_, src, stride, 0, static_cast<int>(f.height), dst, dst_stride) <= 0)
    return std::unexpected(std::string("conversion failed"));
  return {};
}

bool SvtEncoder::drain(std::vector<SvtPacket>& out) {
  for (;;) {
    EbBufferHeaderType* p = nullptr;
    const EbErrorType r = svt_av1_enc_get_packet(handle_, &p, 0);
    if (r == EB_NoErrorEmptyQueue || (r == EB_ErrorNone && p == nullptr)) return true;
    if (r != EB_ErrorNone) return false;
    take(p, out);
  }
}

std::expected<std::vector<SvtPacket>, std::string> SvtEncoder::submit(const frame::Frame& f, const SvtPicture& picture,
                                                                      Conversion conversion) {
  if (auto converted = convert(f, picture.force_key, conversion); !converted)
    return std::unexpected("SVT-AV1 submit: " + converted.error());
  if (picture.mark != nullptr && (f.width != config_.width || f.height != config_.height)) {
    picture.mark(luma_, config_.width, config_.width, config_.height, f.capture_wallclock_us);
  }
  // Used-up receipt ids refuse the picture before an owner's capture is
  // taken or a key reopens the encoder.
  if (receipt_counter_ == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string(kReceiptsExhausted));
  auto [key, selection] = decide_key(picture);
  // A recovery is coded as a full key here.
  if (selection) selection.emplace(std::move(*selection).full_key_submitted());
  SvtPicture sent_picture = picture;
  sent_picture.force_key = key;
  std::vector<SvtPacket> out;
  if (key && pictures_ > 0) {
    // This encoder takes no asked keys in its low-delay, constant-bitrate
    // mode: a new one starts with a key. What the old one held comes out
    // first.
    close(out);
    if (auto opened = open(); !opened) return std::unexpected(opened.error());
  }
  if (auto sent = send(sent_picture, f.capture_wallclock_us, std::move(selection)); !sent)
    return std::unexpected(sent.error());
  held_new_ = true;
  if (!drain(out)) return std::unexpected(std::string("SVT-AV1 get_packet: encoder error"));
  return out;
}

std::pair<bool, std::optional<rp::Selection>> SvtEncoder::decide_key(const SvtPicture& picture) {
  if (!owner_) return {picture.force_key, std::nullopt};
  auto [key, selection] = owner_->take_key_request(owner_generation_, picture.force_key);
  // A key of the caller's own joins the open episode, if there is one.
  if (key && !selection) {
    if (auto joined = owner_->join_structural_request(owner_generation_))
      selection.emplace(std::move(*joined).at_fid(picture.fid));
  }
  return {key, std::move(selection)};
}

std::expected<void, std::string> SvtEncoder::send(const SvtPicture& picture, std::uint64_t capture_us,
                                                  std::optional<rp::Selection> selection) {
  if (handle_ == nullptr) return std::unexpected(std::string("SVT-AV1 submit: no encoder"));
  if (receipt_counter_ == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string(kReceiptsExhausted));
  const std::uint32_t receipt = ++receipt_counter_;
  const std::int64_t pts = next_pts_++;
  EbSvtIOFormat planes{};
  planes.luma = luma_.data();
  planes.cb = cb_.data();
  planes.cr = cr_.data();
  planes.y_stride = config_.width;
  planes.cb_stride = config_.width / 2;
  planes.cr_stride = config_.width / 2;
  planes.width = config_.width;
  planes.height = config_.height;
  planes.color_fmt = EB_YUV420;
  planes.bit_depth = EB_EIGHT_BIT;
  EbBufferHeaderType in{};
  in.size = sizeof in;
  in.p_buffer = reinterpret_cast<std::uint8_t*>(&planes);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  in.n_filled_len = static_cast<std::uint32_t>(luma_.size() + cb_.size() + cr_.size());
  in.n_alloc_len = in.n_filled_len;
  in.pts = pts;
  in.pic_type = EB_AV1_INVALID_PICTURE;
  pending_.push_back({pts, picture, capture_us, receipt});
  receipts_.submit_source(receipt, picture.fid, std::move(selection));
  if (const EbErrorType r = svt_av1_enc_send_picture(handle_, &in); r != EB_ErrorNone) {
    pending_.pop_back();
    drop_receipt(receipt);
    return std::unexpected(svt_error("send_picture", r));
  }
  ++pictures_;
  return {};
}

std::expected<std::vector<SvtPacket>, std::string> SvtEncoder::push_out(const SvtPicture& repeat) {
  std::vector<SvtPacket> out;
  if (!held_new_ || pending_.empty()) return out;
  const std::int64_t held = pending_.back().pts;
  const std::uint64_t capture_us = pending_.back().capture_us;
  // The planes still hold the last picture sent.
  SvtPicture again = repeat;
  again.repeat = true;
  again.force_key = false;
  if (auto sent = send(again, capture_us); !sent) return std::unexpected(sent.error());
  held_new_ = false;
  const auto deadline = std::chrono::steady_clock::now() + config_.output_wait;
  for (;;) {
    if (!drain(out)) return std::unexpected(std::string("SVT-AV1 get_packet: encoder error"));
    const bool waiting = !pending_.empty() && pending_.front().pts <= held;
    if (!waiting || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return out;
}

}  // namespace tavric_host::av1_worker
