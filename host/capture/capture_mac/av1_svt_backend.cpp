#include "host/capture/capture_mac/av1_svt_backend.h"

#include <algorithm>
#include <charconv>
#include <expected>
#include <span>
#include <string>

#include "host/capture/capture_mac/av1_gop.h"
#include "host/capture/capture_mac/display.h"
#include "host/capture/time_code_strip/time_code_strip.h"
#include "host/media/wire/wire.h"
#include "host/platform/quality_floor/quality_floor.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::capture_mac::av1 {
namespace {

constexpr std::string_view kSvtTarget = "tavric_host::capture_mac::av1";
constexpr std::uint32_t kDefaultBitrate = 1'500'000;

// This encoder scales and converts in one step, so the strip is drawn into
// the scaled picture's luma plane (a BGRA copy would carry the same blocks).
void burn_downscaled_strip(std::span<std::uint8_t> luma, std::size_t stride, std::uint32_t width, std::uint32_t height,
                           std::uint64_t capture_us) {
  (void)time_code_strip::draw_into_luma(luma, stride, width, height, capture_us);
}

// Test-only: the encoder "fails" once it has published this many units, as
// an encoder the library can no longer make would.
std::optional<std::uint64_t> fail_after_from(const platform::env::Value& v) {
  const auto text = v.text();
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}
constinit platform::env::Switch<std::optional<std::uint64_t>> kTestFailAfter("TAVRIC_TEST_AV1_FAIL_AFTER_UNITS",
                                                                             fail_after_from);

}  // namespace

std::uint32_t creation_preset(std::uint32_t bitrate_bps) {
  const std::uint32_t requested = display::env_u32("TAVRIC_AV1_PRESET").value_or(bitrate_bps <= 3'000'000 ? 8 : 11);
  return std::max<std::uint32_t>(requested, 7);
}

SvtBackend::SvtBackend(BackendParts parts, std::shared_ptr<tier_select::Av1Ring> ring,
                       std::shared_ptr<std::mutex> creation_lock)
    : parts_(std::move(parts)),
      ring_(std::move(ring)),
      creation_lock_(std::move(creation_lock)),
      finite_gop_(native_av1_finite_gop_requested(platform::env::read("TAVRIC_NATIVE_AV1_FINITE_GOP"))) {}

SvtBackend::Wanted SvtBackend::plan(std::uint32_t width, std::uint32_t height, std::uint64_t src_gen) const {
  const auto dims = parts_.chain->av1_target_dims(width, height, src_gen);
  const std::uint32_t target = parts_.chain->hints().target_bitrate.load(std::memory_order_relaxed);
  const std::uint32_t bitrate = target == 0 ? kDefaultBitrate : target;
  const std::uint32_t fps = std::max<std::uint32_t>(parts_.chain->hints().av1_fps.load(std::memory_order_relaxed), 1);
  const std::uint32_t w = dims.first & ~1U;
  const std::uint32_t h = dims.second & ~1U;
  std::optional<GopConfig> previous;
  if (encoder_) {
    const auto& c = encoder_->config();
    previous = GopConfig{c.width, c.height, c.fps, false, gop_};
  }
  const auto gop = creation_gop(previous, w, h, chain_av1_gop(*parts_.chain, fps, finite_gop_), false);
  const auto period = gop.kind == av1_worker::GopPolicy::Kind::NativeFinite && gop.period > 0
                          ? static_cast<std::uint32_t>(gop.period)
                          : 0U;
  // The top rung is part of the encoder's identity only while its quantiser
  // floor is configured.
  const bool top_rung =
      quality_floor::top_rung_override_set() && parts_.chain->ladders().targets(parts_.chain->sid()).top_rung;
  return {{.width = w,
           .height = h,
           .bitrate_bps = bitrate,
           .fps = fps,
           .preset = creation_preset(bitrate),
           .key_interval = period,
           .top_rung = top_rung},
          gop};
}

std::optional<av1_worker::GopPolicy> SvtBackend::encoder_gop() {
  if (!encoder_) return std::nullopt;
  return gop_;
}

std::uint32_t SvtBackend::motion_preset_for(const av1_worker::WorkerInput& input, std::uint32_t creation) {
  if (input.kind != av1_worker::WorkerInputKind::Staged) return creation;
  const auto& f = input.frame;
  const std::uint64_t area = std::uint64_t{f.width} * f.height;
  std::uint32_t share = 1000;
  if (!f.damage_rects.empty() && area != 0 && !input.damage_unknown) {
    std::uint64_t sum = 0;
    for (const auto& r : f.damage_rects) sum += std::uint64_t{r.width} * r.height;
    for (const auto& r : input.gathered) sum += std::uint64_t{r.width} * r.height;
    share = static_cast<std::uint32_t>(std::min<std::uint64_t>(1000, sum * 1000 / area));
  }
  const std::uint64_t last_input = parts_.last_input_us ? parts_.last_input_us() : 0;
  const bool moving = motion_.update(share, f.capture_wallclock_us, last_input);
  moving_ = moving;
  const std::uint32_t quick = motion_.config().preset;
  return moving && creation > 10 && creation < quick ? quick : creation;
}

bool SvtBackend::prepare(const av1_worker::WorkerInput& input) {
  auto [cfg, gop] = plan(input.frame.width, input.frame.height, input.src_gen);
  cfg.preset = motion_preset_for(input, cfg.preset);
  const auto fail_after = kTestFailAfter.get();
  const bool failing = fail_after && published_ >= *fail_after;
  // This library changes no preset on a running encoder: a motion preset
  // alone does not remake it (that would cost a key), it waits for the next
  // creation.
  if (encoder_ && !failing && encoder_->config().preset != cfg.preset) {
    auto same = cfg;
    same.preset = encoder_->config().preset;
    if (encoder_->config() == same) {
      if (!preset_deferral_logged_) {
        preset_deferral_logged_ = true;
        TAVRIC_INFO(kSvtTarget, "SVT-AV1 preset cannot change on a running encoder; it applies at the next creation",
                    {"sid", parts_.chain->sid()}, {"running", same.preset}, {"wanted", cfg.preset});
      }
      return true;
    }
  }
  // This encoder changes neither rate nor frame rate in place: a change
  // makes a new one (which starts with a key).
  if (encoder_ && encoder_->config() == cfg && !failing) return true;
  // The encoder being replaced still holds its newest picture: it goes out
  // before the new encoder's first.
  finish_encoder();
  std::expected<std::unique_ptr<av1_worker::SvtEncoder>, std::string> made;
  if (failing) {
    made = std::unexpected("failed on purpose after " + std::to_string(*fail_after) + " units");
  } else {
    made = av1_worker::SvtEncoder::create(cfg, creation_lock_);
  }
  if (!made) {
    TAVRIC_ERROR(kSvtTarget, "SVT-AV1 encoder create failed: " + made.error() + " — falling back to H.264",
                 {"sid", parts_.chain->sid()});
    parts_.chain->hints().av1_healthy.store(false, std::memory_order_relaxed);
    return false;
  }
  encoder_ = std::move(*made);
  gop_ = gop;
  // Late keys of the encoder this one replaces no longer count.
  budget_session_ = parts_.chain->keyframes().begin_av1_budget_session();
  parts_.chain->hints().av1_healthy.store(true, std::memory_order_relaxed);
  TAVRIC_INFO(kSvtTarget, "SVT-AV1 (re)created for AV1 rung", {"cap_w", input.frame.width},
              {"cap_h", input.frame.height}, {"enc_w", cfg.width}, {"enc_h", cfg.height},
              {"kbps", cfg.bitrate_bps / 1000}, {"fps", cfg.fps}, {"preset", cfg.preset},
              {"gop", av1_worker::debug_string(gop)});
  return true;
}

av1_worker::SubmitOutcome SvtBackend::submit(av1_worker::WorkerInput input) {
  if (!encoder_) return av1_worker::SubmitOutcome::failed("SVT-AV1 submit: no encoder");
  using Kind = av1_worker::WorkerInputKind;
  const std::uint64_t now = parts_.now_us ? parts_.now_us() : media_core::frame::wallclock_us();
  if (input.kind == Kind::Cadence) {
    TAVRIC_INFO(kSvtTarget, "AV1 retained real frame admitted at cadence deadline", {"fid", input.fid},
                {"retained_source_fid", input.source_fid}, {"src_gen", input.src_gen},
                {"original_capture_us", input.source_capture_us}, {"submit_us", now}, {"force_key", false},
                {"reason", "cadence-retained"});
  }
  const auto kind = input.kind;
  const std::uint32_t fid = input.fid;
  const std::uint32_t source_fid = input.source_fid;
  const std::uint64_t src_gen = input.src_gen;
  const std::uint64_t original_capture_us = input.source_capture_us;
  const std::uint64_t submitted_us = input.frame.capture_wallclock_us;
  const bool want_kf = input.want_kf;
  // The time-code strip goes into the downscaled picture at the coded size,
  // with the capture time the frame is submitted with.
  const av1_worker::DownscaledMark mark = time_code_strip::enabled() ? &burn_downscaled_strip : nullptr;
  // A measurement samples and retains the image handed to the encoder.
  const auto& measure = parts_.measure;
  const auto& f = input.frame;
  if (measure) {
    if (measure->sample_due(f.capture_wallclock_us)) {
      measure->dump_source(input.fid, "bgra", f.pixels.span(), f.stride, f.width, f.height);
    }
    measure->native_av1_cold_source(input.fid, f.capture_wallclock_us, f.pixels.span(), f.stride, f.width, f.height);
  }
  // Only a staged frame's damage is relative to the picture before it; a
  // re-encode of the retained frame is converted whole.
  const av1_worker::Conversion conversion{.replaced = input.gathered,
                                          .damage_unknown = input.damage_unknown,
                                          .partial_allowed = kind == Kind::Staged && !moving_};
  encoder_->set_recovery_owner(recovery_owner_, recovery_generation_);
  auto out = encoder_->submit(
      input.frame, {.fid = input.fid, .src_gen = input.src_gen, .force_key = input.want_kf, .mark = mark}, conversion);
  if (!out) {
    if (measure) measure->native_av1_cold_discard(input.fid);
    return av1_worker::SubmitOutcome::failed(out.error());
  }
  last_submit_us_ = parts_.now_us ? parts_.now_us() : media_core::frame::wallclock_us();
  last_src_gen_ = input.src_gen;
  last_fid_ = input.fid;
  publish(std::move(*out));
  // A re-encode of the retained still after motion stopped, or the idle key.
  if (kind == Kind::Settle || kind == Kind::Idle) {
    const char* reason = kind == Kind::Idle ? "idle-key" : (want_kf ? "settle-key" : "settle-delta");
    TAVRIC_INFO(kSvtTarget, "AV1 settle refresh submitted", {"fid", fid}, {"retained_source_fid", source_fid},
                {"src_gen", src_gen}, {"original_capture_us", original_capture_us}, {"submit_us", submitted_us},
                {"force_key", want_kf}, {"reason", reason});
  }
  return av1_worker::SubmitOutcome::submitted();
}

void SvtBackend::submit_failed(const av1_worker::WorkerInput& input, const std::string& error) {
  // A settle refresh repeats a picture already sent: its failure costs no
  // viewer a frame and is not an encoder fault.
  if (input.kind == av1_worker::WorkerInputKind::Settle) {
    TAVRIC_WARN(kSvtTarget, "SVT-AV1 settle refresh: " + error, {"sid", parts_.chain->sid()});
    return;
  }
  TAVRIC_WARN(kSvtTarget, "SVT-AV1 submit_bgra: " + error, {"sid", parts_.chain->sid()});
  parts_.submit_errors->fetch_add(1, std::memory_order_relaxed);
}

std::optional<std::chrono::microseconds> SvtBackend::quiet(std::uint64_t now_us) {
  if (!encoder_ || !encoder_->holds_new_picture()) return std::nullopt;
  const std::uint64_t interval = 1'000'000 / std::max<std::uint32_t>(encoder_->config().fps, 1);
  const std::uint64_t waited = now_us > last_submit_us_ ? now_us - last_submit_us_ : 0;
  if (waited < interval) return std::chrono::microseconds(interval - waited);
  const std::uint32_t fid = parts_.fid ? parts_.fid->fetch_add(1, std::memory_order_relaxed) : last_fid_;
  auto out = encoder_->push_out({.fid = fid, .src_gen = last_src_gen_});
  if (!out) {
    TAVRIC_WARN(kSvtTarget, "SVT-AV1 submit_bgra: " + out.error(), {"sid", parts_.chain->sid()});
    parts_.submit_errors->fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  publish(std::move(*out));
  return std::nullopt;
}

void SvtBackend::finish_encoder() {
  if (encoder_) publish(encoder_->finish());
  encoder_.reset();
}

void SvtBackend::publish(std::vector<av1_worker::SvtPacket> packets) {
  const auto& cfg = encoder_->config();
  for (auto& p : packets) {
    // Units of an encoder whose codec is no longer in force go nowhere.
    if (!parts_.chain->hints().av1_owns_wire()) continue;
    const std::uint64_t now = media_core::frame::wallclock_us();
    const std::uint64_t bytes = p.data.size();
    const std::uint64_t age = now > p.capture_us ? now - p.capture_us : 0;
    // A keyless settle refresh's unit says so, and counts in the settle report.
    const bool settle = origins_ && origins_->consume(p.fid, p.key);
    if (settle && !p.repeat) origins_->note_settle_au(p.qp, bytes, cfg.preset);
    video_au::BaseAu au;
    au.idle_refresh = p.repeat || settle;
    au.src_gen = p.src_gen;
    au.kind = p.key ? wire::KIND_KEY : wire::KIND_DELTA;
    au.fid = p.fid;
    au.ts_us = p.capture_us;
    au.data = media_core::frame::SharedBytes(std::move(p.data));
    const media_core::frame::SharedBytes dumped = au.data;  // shares the bytes
    const std::uint32_t fid = p.fid;
    au.codec = std::string(av1_worker::kAv1CodecString);
    au.width = cfg.width;
    au.height = cfg.height;
    // A key of the source in force is the chain's key budget; a retired
    // source's key is still published, but its cost proves nothing now.
    if (p.key && p.src_gen == parts_.chain->generation()) {
      parts_.chain->keyframes().record_key_budget_session(au, cfg.bitrate_bps, budget_session_);
    }
    // The fence keeps units off the wire while a switch to AV1 waits for
    // its first key.
    const bool key = p.key;
    const std::uint64_t src_gen = p.src_gen;
    bool admitted = false;
    const bool sent = parts_.chain->hints().av1_fence.publish(key, p.capture_us, [&] {
      admitted = true;
      return parts_.base_tx.send(std::move(au)).has_value();
    });
    // A unit that was not published drops its submission unsettled.
    if (admitted && p.recovery) {
      p.recovery->output_kind_with_native_custody(receipt_accepted(src_gen, sent, key), false, true);
    }
    p.recovery.reset();
    if (admitted) ++published_;
    if (admitted && parts_.measure) {
      parts_.measure->dump_au("av01", fid, key, dumped.span(), cfg.width, cfg.height, p.capture_us, p.capture_us + age);
    }
    if (admitted && ring_) {
      av1_worker::record_av1_output(
          *ring_,
          {.bytes = bytes,
           .age_us = age,
           .qp = p.qp,
           .rate_bps = cfg.bitrate_bps,
           .fps = std::max<std::uint32_t>(parts_.chain->hints().av1_fps.load(std::memory_order_relaxed), 1),
           .key = p.key},
          now);
    }
  }
}

bool SvtBackend::receipt_accepted(std::uint64_t src_gen, bool sent, bool key) const {
  // A replaced encoder's late key is still published, but answers no
  // recovery of the encoder that followed it.
  return sent && key && src_gen == parts_.chain->generation() &&
         parts_.chain->keyframes().av1_budget_session() == budget_session_;
}

BackendFactory svt_backend_factory(std::shared_ptr<tier_select::Av1Ring> ring) {
  return [ring = std::move(ring), lock = std::make_shared<std::mutex>()](
             const BackendParts& parts) -> std::unique_ptr<av1_worker::EncoderBackend> {
    return std::make_unique<SvtBackend>(parts, ring, lock);
  };
}

}  // namespace tavric_host::capture_mac::av1
