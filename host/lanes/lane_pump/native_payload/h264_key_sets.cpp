/*
 * Scans each access unit for SPS, PPS and IDR NAL units, keeps copies of the newest sets and, when
 * an IDR slice came without them, builds a longer unit with the kept ones in front. `inner_` makes
 * the payloads either way. The sets are learned from the units passed through, so units must come
 * in stream order.
 */
#include "host/lanes/lane_pump/native_payload/h264_key_sets.h"

namespace tavric_host::lane_pump::native_payload {
namespace rtp = platform::webrtc::rtp;

namespace {
constexpr std::uint8_t kIdr = 5, kSps = 7, kPps = 8;
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

void append_unit(rtp::Bytes& out, const rtp::Bytes& nal) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}
}  // namespace

platform::webrtc::Result<std::vector<rtp::Bytes>> H264KeySets::payload(std::size_t limit, rtp::ByteView frame) {
  bool sps = false, pps = false, idr_bare = false;
  for (rtp::ByteView nal : rtp::split_annex_b(frame)) {
    const std::uint8_t type = nal[0] & 0x1F;
    if (type == kSps) {
      sps = true;
      sps_.assign(nal.begin(), nal.end());
    } else if (type == kPps) {
      pps = true;
      pps_.assign(nal.begin(), nal.end());
    } else if (type == kIdr && (!sps || !pps)) {
      idr_bare = true;
    }
  }
  // A bare IDR slice also goes through as it came while a set it lacks has not been seen yet: with
  // an SPS kept but no PPS, nothing is put back.
  if (!idr_bare || (!sps && sps_.empty()) || (!pps && pps_.empty())) return inner_.payload(limit, frame);
  // The remembered sets first, then the unit as it came: the payloader
  // keeps the order and sends the sets together ahead of the slice.
  rtp::Bytes whole;
  whole.reserve(frame.size() + sps_.size() + pps_.size() + 2 * sizeof(kStartCode));
  if (!sps) append_unit(whole, sps_);
  if (!pps) append_unit(whole, pps_);
  whole.insert(whole.end(), frame.begin(), frame.end());
  return inner_.payload(limit, whole);
}

}  // namespace tavric_host::lane_pump::native_payload
