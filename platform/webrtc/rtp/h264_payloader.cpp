/*
 * Cuts an Annex B frame into NAL units and turns them into RTP payloads within a byte limit.
 * Parameter sets go into members instead of the output, and the next unit of another kind sends
 * them out ahead of itself. Those members are the only state kept between calls, so frames must be
 * passed in stream order.
 */
#include "platform/webrtc/rtp/h264_payloader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace platform::webrtc::rtp {
namespace {

constexpr std::uint8_t kSps = 7, kPps = 8, kAud = 9, kFiller = 12;
constexpr std::uint8_t kStapA = 24, kFuA = 28;

}  // namespace

std::vector<ByteView> split_annex_b(ByteView s) {
  std::vector<ByteView> out;
  // Start of each unit: the byte after a 00 00 01.
  std::size_t start = std::string_view::npos;
  // Ends the open unit at the given position; before the first start code there is none, so
  // leading bytes are skipped.
  auto close = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    // A 4-byte start code's leading zero, and trailing zeros, belong to no unit.
    while (end > start && s[end - 1] == 0) --end;
    if (end > start) out.push_back(s.subspan(start, end - start));
  };
  for (std::size_t i = 0; i + 2 < s.size();) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      close(i);
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  close(s.size());
  return out;
}

Result<std::vector<Bytes>> H264Payloader::payload(std::size_t limit, ByteView frame) {
  ParameterSetSummary ignored;
  return payload_counting(limit, frame, ignored);
}

Result<std::vector<Bytes>> H264Payloader::payload_counting(std::size_t limit, ByteView frame,
                                                           ParameterSetSummary& summary) {
  // Reset before the limit is checked, so a refused call does not leave the counts of an earlier
  // frame.
  summary = {};
  if (limit < 3)
    return fail(ErrorCode::invalid_input,
                fmt::format("An H.264 payload limit of {} cannot carry an FU-A fragment.", limit));
  std::vector<Bytes> out;
  auto emit = [&](ByteView nal) {
    if (nal.size() <= limit) {
      out.emplace_back(nal.begin(), nal.end());
      return;
    }
    // The F and NRI bits of the NAL header stay in the indicator, while its type moves to the
    // second byte of the fragment.
    std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | kFuA);
    std::uint8_t type = nal[0] & 0x1F;
    std::size_t room = limit - 2;
    // Starts at 1 because those two bytes replace the NAL header. With a limit of 5, a unit of 8
    // bytes gives fragments of 3, 3 and 1 bytes, flagged start, none and end. A unit over the
    // limit needs at least two, so start and end do not meet in one fragment.
    for (std::size_t at = 1; at < nal.size(); at += room) {
      std::size_t n = std::min(room, nal.size() - at);
      Bytes fu;
      fu.reserve(2 + n);
      fu.push_back(indicator);
      fu.push_back(static_cast<std::uint8_t>((at == 1 ? 0x80 : 0) | (at + n == nal.size() ? 0x40 : 0) | type));
      fu.insert(fu.end(), nal.begin() + static_cast<std::ptrdiff_t>(at),
                nal.begin() + static_cast<std::ptrdiff_t>(at + n));
      out.push_back(std::move(fu));
    }
  };
  // Both held: one STAP-A when it fits, else each on its own. A lone one
  // goes on its own: a set is never dropped, and the order is kept.
  auto flush_parameter_sets = [&] {
    // One STAP-A header byte, and a 2-byte length before each set.
    std::size_t stap = 1 + 2 + sps_.size() + 2 + pps_.size();
    if (!sps_.empty() && !pps_.empty() && stap <= limit && std::max(sps_.size(), pps_.size()) <= 0xFFFF) {
      Bytes a;
      a.reserve(stap);
      // The aggregate takes the higher importance of the two sets, and the F bit if either has it.
      std::uint8_t nri = static_cast<std::uint8_t>(std::max(sps_[0] & 0x60, pps_[0] & 0x60));
      std::uint8_t f = (sps_[0] | pps_[0]) & 0x80;
      a.push_back(static_cast<std::uint8_t>(f | nri | kStapA));
      for (const Bytes* u : {&sps_, &pps_}) {
        a.push_back(static_cast<std::uint8_t>(u->size() >> 8));
        a.push_back(static_cast<std::uint8_t>(u->size()));
        a.insert(a.end(), u->begin(), u->end());
      }
      out.push_back(std::move(a));
    } else {
      for (const Bytes* u : {&sps_, &pps_})
        if (!u->empty()) emit(*u);
    }
    // Cleared once sent, so later units in the frame do not repeat the sets.
    sps_.clear();
    pps_.clear();
  };
  for (ByteView nal : split_annex_b(frame)) {
    // split_annex_b drops empty units, so the first byte exists.
    std::uint8_t type = nal[0] & 0x1F;
    if (type == kAud || type == kFiller) continue;
    if (type == kSps || type == kPps) {
      if (summary.valid) {
        // Checks before adding; once the summary is invalid it stays so for the rest of the frame.
        if (summary.bytes > std::numeric_limits<std::size_t>::max() - nal.size() ||
            summary.count == std::numeric_limits<std::size_t>::max())
          summary.valid = false;
        else
          summary.bytes += nal.size(), ++summary.count;
      }
      (type == kSps ? sps_ : pps_).assign(nal.begin(), nal.end());
      // A frame holding only parameter sets returns no payloads. The members own copies, so the
      // sets outlast the frame's buffer.
      continue;
    }
    flush_parameter_sets();
    emit(nal);
  }
  return out;
}

}  // namespace platform::webrtc::rtp
