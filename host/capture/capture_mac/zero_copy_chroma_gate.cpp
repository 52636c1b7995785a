// The chroma gate, the frame callback's last step: chroma competes with the
// base for the hardware encoder, so under sustained motion a frame goes to
// the chroma worker only when it is a key, when chroma has starved for the
// heartbeat, or at a scene cut; a frame kept base-only becomes the settle's
// candidate.
#include "host/capture/capture_mac/chroma_settle.h"
#include "host/capture/capture_mac/zero_copy_sink.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

constexpr std::size_t kGateMaxRects = 64;

// No rectangles, an empty list or too many to count is motion everywhere.
bool large_damage(const std::optional<std::vector<platform::mac::corevideo::DirtyRect>>& rects,
                  std::pair<std::uint32_t, std::uint32_t> cap) {
  if (!rects || rects->empty() || rects->size() > kGateMaxRects) return true;
  const double area = static_cast<double>(cap.first) * static_cast<double>(cap.second);
  if (!(area > 0)) return false;
  double damaged = 0;
  for (const auto& r : *rects) damaged += std::max(r.width, 0.0) * std::max(r.height, 0.0);
  return damaged >= area * 0.5;
}

}  // namespace

void FrameCallback::chroma_gate(bool key, std::uint32_t frame_fid, std::uint64_t now_us,
                                const std::optional<std::vector<platform::mac::corevideo::DirtyRect>>& rects,
                                platform::mac::corevideo::PixelBufferRef pb) {
  if (!shared_.chroma_in) return;
  const std::uint64_t previous = last_img_us->exchange(now_us, std::memory_order_relaxed);
  // The first frame of a producer never starts motion.
  if (previous != 0 && now_us > previous && now_us - previous < chroma::ZC_MOTION_GAP_US)
    motion_until_us->store(now_us + chroma::ZC_MOTION_HOLD_US, std::memory_order_relaxed);
  const bool large = large_damage(rects, shared_.cap_dims);
  // A rising edge into large damage (a tab switch) refreshes chroma at once;
  // sustained large damage (a video) rides the heartbeat.
  const bool scene_cut = !last_damage_large.exchange(large, std::memory_order_relaxed) && large;
  const std::uint64_t fed = last_chroma_feed_us->load(std::memory_order_relaxed);
  const bool starved = scene_cut || now_us - std::min(fed, now_us) >= chroma::CHROMA_HEARTBEAT_US;
  if (!chroma_no_gate() && !key && !starved && now_us < motion_until_us->load(std::memory_order_relaxed)) {
    if (shared_.chroma_settle)
      shared_.chroma_settle->stash_gated(pixels::RetainedPixelBuffer::retain(pb, frame_fid, shared_.built_gen), now_us);
    return;
  }
  shared_.diag->set_op(diag::zc_op::CHROMA_HANDOFF);
  shared_.chroma_in->put(pixels::RetainedPixelBuffer::retain(pb, frame_fid, shared_.built_gen), key);
  // Not `last_chroma_fid`: a hand-off is not a delivery; the worker advances
  // it from its output.
  last_chroma_feed_us->store(now_us, std::memory_order_relaxed);
}

}  // namespace tavric_host::capture_mac::zc_sink
