// The session's output callback: each compressed sample becomes an Annex B
// access unit for the unit sink, or a recorded loss.
#include <fmt/format.h>

#include "host/encode/encode_vt_mac/callback_state.h"
#include "host/encode/encode_vt_mac/codec_string.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/encode/encode_vt_mac/output_callback.h"
#include "host/encode/encode_vt_mac/switches.h"
#include "host/media/h264_sps/h264_sps.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "platform/log/log.h"
#include "platform/mac/videotoolbox/session.h"

namespace tavric_host::encode_vt_mac {
namespace vt = platform::mac::videotoolbox;
namespace rp = recovery_publication;

namespace {
constexpr const char* kTarget = "tavric_host::encode_vt_mac";
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

// Writes one NAL unit in Annex B form: the four-byte start code, then the payload unchanged.
void append_nal(std::vector<std::uint8_t>& out, const std::uint8_t* p, std::size_t n) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), p, p + n);
}

// Taking the submission out under the lock means one receipt settles it once. The failure is
// reported after the lock is released, so recovery_mu is not held during that call. A receipt with
// no recovery attached does nothing.
void fail_recovery(CallbackState& st, std::uint32_t receipt, const rp::NativeFailureReason& reason) {
  std::optional<rp::Submission> sub;
  {
    std::lock_guard lock(st.recovery_mu);
    sub = st.recovery.take_output(receipt);
  }
  if (sub) sub->note_failure(reason);
}

// The unit's bytes, or the status that stopped it.
struct Built {
  vt::OSStatus status = 0;
  std::vector<std::uint8_t> data;
  std::string codec;
};

// Parameter sets go first on a key frame, then the sample's length-prefixed NAL units are
// rewritten with start codes. A nonzero status tells the caller to discard the whole unit,
// including bytes already appended.
Built build_unit(CallbackState& st, const vt::EncodedSample& sample, bool key) {
  Built b;
  if (key && sample.format) {
    const auto& desc = *sample.format;
    const std::uint8_t* ps = nullptr;
    std::size_t size = 0;
    std::size_t count = 0;
    if (st.hevc) {
      // HEVC orders its sets VPS, SPS, PPS, so index 1 is the SPS that the codec string is read
      // from. Without that string the unit fails.
      vt::OSStatus s = vt::parameter_set_at_index(desc, 1, &ps, &size, &count);
      auto codec = s == vt::kNoErr ? hevc_codec_string({ps, size}) : std::nullopt;
      if (!codec) {
        b.status = -1;
        return b;
      }
      std::lock_guard lock(st.codec_mu);
      st.codec = std::move(codec);
    } else if (vt::parameter_set_at_index(desc, 0, &ps, &size, &count) == vt::kNoErr && size >= 1) {
      std::lock_guard lock(st.codec_mu);
      st.codec = h264_codec_string({ps, size});
    }
    // Asks for the count alone; the loop below then emits the sets in index order.
    vt::parameter_set_at_index(desc, 0, nullptr, nullptr, &count);
    for (std::size_t i = 0; i < count; ++i) {
      if (vt::parameter_set_at_index(desc, i, &ps, &size, nullptr) != vt::kNoErr || ps == nullptr || size == 0) break;
      // The patch applies to the H.264 SPS alone. The codec string was taken above from the
      // unpatched bytes.
      if (!st.hevc && i == 0 && st.sps_patch) {
        auto patched =
            h264_sps::patch_sps_low_latency_inner({ps, size}, *st.sps_patch == SpsPatchMode::LowLatencyFullRange);
        append_nal(b.data, patched.data(), patched.size());
      } else {
        append_nal(b.data, ps, size);
      }
    }
  }
  if (!sample.data) {
    b.status = -1;
    return b;
  }
  const std::size_t len = sample.data->size();
  if (len > 0) {
    std::vector<std::uint8_t> bytes(len, 0);
    if (vt::OSStatus s = vt::copy_data_bytes(sample, 0, len, bytes.data()); s != vt::kNoErr) {
      b.status = s;
      return b;
    }
    std::size_t i = 0;
    // Each NAL unit has a four-byte big-endian length: 00 00 00 05 gives n = 5, so i moves 4 past
    // the prefix and then 5 past the payload. Because n is checked against the bytes left, i stays
    // at or below len and len - i cannot wrap.
    while (len - i >= 4) {
      std::size_t n = (std::size_t{bytes[i]} << 24) | (std::size_t{bytes[i + 1]} << 16) |
                      (std::size_t{bytes[i + 2]} << 8) | bytes[i + 3];
      i += 4;
      if (n == 0 || n > len - i) {
        // A malformed length would put a cut unit on the wire as if whole.
        b.status = -1;
        return b;
      }
      append_nal(b.data, bytes.data() + i, n);
      i += n;
    }
    // One to three bytes left over cannot hold a length prefix, so the sample is rejected.
    if (i != len) {
      b.status = -1;
      return b;
    }
  }
  // The string is kept in the shared state because delta frames bring no parameter sets here; they
  // reuse the one from the last key frame. HEVC has no default to fall back on, so a missing
  // string fails the unit.
  std::lock_guard lock(st.codec_mu);
  if (st.codec) {
    b.codec = *st.codec;
  } else if (st.hevc) {
    b.status = -1;
  } else {
    b.codec = kDefaultH264Codec;
  }
  return b;
}

}  // namespace

// Settles one frame: it collects what was stored under the frame's receipt, then either records a
// loss and returns or hands a finished unit to the sink. A null context is ignored.
void vt_output_callback(void* context, std::uintptr_t frame_refcon, vt::OSStatus status, vt::InfoFlags flags,
                        const vt::EncodedSample* sample) {
  if (context == nullptr) return;
  auto& st = *static_cast<CallbackState*>(context);
  // The refcon packs two ids: 0x0000000700000003 splits into receipt 7 and frame id 3. The receipt
  // keys the per-submission tables, while the frame id names the frame in the loss book and the
  // unit.
  const auto receipt = static_cast<std::uint32_t>(static_cast<std::uint64_t>(frame_refcon) >> 32);
  const auto fid = static_cast<std::uint32_t>(frame_refcon & 0xFFFFFFFFu);

  std::optional<std::chrono::steady_clock::time_point> sample_time;
  std::optional<frame_trace::EncodeTimes> encode_times;
  {
    // Done before the status is examined, so failed frames also remove their entry and the map
    // does not grow with losses.
    std::lock_guard lock(st.sample_times_mu);
    if (auto it = st.sample_times.find(receipt); it != st.sample_times.end()) {
      sample_time = it->second.sample;
      // The encoder's span ends here, before the unit is assembled.
      if (it->second.submitted) encode_times = {*it->second.submitted, std::chrono::steady_clock::now()};
      st.sample_times.erase(it);
    }
  }
  std::vector<native_source_work::Encoding> work;
  // The flag spares the lock while no source work has been seen.
  if (st.source_work_seen.load(std::memory_order_acquire)) {
    std::lock_guard lock(st.source_work_mu);
    work = st.source_work.remove(receipt);
  }
  // fetch_add returns the count before this frame, so in_flight includes the frame itself: 5
  // submitted and 3 already returned gives 2. The comparison keeps the unsigned subtraction from
  // wrapping.
  const std::uint64_t r = st.returned.fetch_add(1);
  const std::uint64_t submitted = st.submitted.load();
  const auto in_flight = static_cast<std::uint32_t>(submitted >= r ? submitted - r : 0);
  const bool sample_null = sample == nullptr;

  // The failure exits share a pattern: close the admission as failed, fail the attached recovery,
  // then note the loss for the held-frame retry to find.
  if (status != 0) {
    st.finish_admission(receipt, false);
    fail_recovery(st, receipt, {rp::NativeFailureKind::CallbackError, st.tag(), status, flags, sample_null});
    st.losses->note_loss_receipt(st.tag(), fid, {"callback_error", status, flags, sample_null});
    TAVRIC_WARN(kTarget, "VT output callback: encode error", {"status", status}, {"fid", fid});
    return;
  }
  const bool dropped = (flags & vt::kInfoFrameDropped) != 0;
  // This exit alone raises the drop count; encode errors and failed builds do not. When the flag
  // is set and the sample is also null, the reason given is the drop.
  if (sample_null || dropped) {
    st.finish_admission(receipt, false);
    std::uint64_t total = st.losses->note_frame_dropped();
    fail_recovery(st, receipt,
                  {dropped ? rp::NativeFailureKind::FrameDropped : rp::NativeFailureKind::NullSample, st.tag(), status,
                   flags, sample_null});
    st.losses->note_loss_receipt(st.tag(), fid,
                                 {dropped ? "frame_dropped" : "null_sample", status, flags, sample_null});
    if (vt_trace()) {
      TAVRIC_INFO(kTarget, "VT frame dropped", {"fid", fid}, {"info_flags", flags}, {"in_flight", in_flight},
                  {"dropped", total});
    }
    return;
  }

  // VideoToolbox marks the frames that are not sync points, so a sample without attachments counts
  // as a key frame.
  bool key = true;
  std::optional<std::int64_t> ltr_token;
  if (!sample->attachments.empty()) {
    key = !sample->attachments[0].not_sync;
    ltr_token = sample->attachments[0].require_ltr_acknowledgement_token;
  }

  Built built = build_unit(st, *sample, key);
  if (built.status != 0) {
    st.finish_admission(receipt, false);
    fail_recovery(st, receipt, {rp::NativeFailureKind::AuBuildFailed, st.tag(), built.status, flags, false});
    st.losses->note_loss_receipt(st.tag(), fid, {"au_build_failed", built.status, flags, false});
    TAVRIC_WARN(kTarget, "VT output callback: AU build failed", {"status", built.status}, {"fid", fid});
    return;
  }

  // Admission succeeds only once the unit is built, since a build failure must still close it as
  // failed.
  st.finish_admission(receipt, true);
  std::optional<rp::Submission> recovery;
  {
    // The submission leaves the table here and travels with the unit, leaving its outcome to the
    // receiver.
    std::lock_guard lock(st.recovery_mu);
    recovery = st.recovery.take_output(receipt);
  }
  if (base_au_diag::enabled() && (key || recovery)) {
    TAVRIC_INFO(kTarget, "BASE recovery VT callback built", {"session", st.tag()}, {"fid", fid},
                {"receipt_id", receipt}, {"key", key}, {"recovery", recovery.has_value()});
  }
  st.first_output_seen.store(true, std::memory_order_release);
  // Read before built.data is moved into the unit below.
  const std::uint64_t bytes = built.data.size();
  if (key) {
    st.key_aus.fetch_add(1);
    st.key_bytes.fetch_add(bytes);
  } else {
    st.delta_aus.fetch_add(1);
    st.delta_bytes.fetch_add(bytes);
  }
  VtAu au;
  au.fid = fid;
  au.pts_us = sample->presentation_time.value;
  au.keyframe = key;
  au.data = std::move(built.data);
  au.codec = std::move(built.codec);
  au.width = st.width;
  au.height = st.height;
  au.in_flight = in_flight;
  au.ltr_token = ltr_token;
  au.sample_time = sample_time;
  au.encode_times = encode_times;
  au.source_work = std::move(work);
  au.recovery = std::move(recovery);
  // Called with none of this function's locks held, so the sink may take time without blocking
  // them.
  if (st.on_au) st.on_au(std::move(au));
}

}  // namespace tavric_host::encode_vt_mac
