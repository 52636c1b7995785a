#include "host/lanes/lane_pump/native_pump/probe_fill.h"

#include <algorithm>
#include <iterator>

namespace tavric_host::lane_pump::native_pump {
namespace {
namespace rtp = platform::webrtc::rtp;

// What a copy is assumed to carry before one is chosen.
constexpr std::uint64_t kRtxFillerPayload = 1202;
// Copies are taken from the newest retained originals only: a receiver
// holds a short reorder window (aiortc's is 100 numbers), and a copy from
// further back makes it throw its buffer away and show an old picture again.
constexpr std::size_t kFillerRecentOriginals = 63;

std::uint64_t rtx_overhead(const native_payload::PacketOverhead& o) {
  return (o.rtx_header != 0 ? o.rtx_header : o.media_header) + o.third + o.fourth;
}

}  // namespace

ProbeFill::ProbeFill(const native_payload::PacketOverhead& overhead, std::uint16_t rtx_seed)
    : rtx_overhead_(rtx_overhead(overhead)), rtx_last_(rtx_seed) {}

const rtp::Packet* ProbeFill::next_original(const std::deque<rtp::Packet>& kept) const {
  const auto recent = kept.size() > kFillerRecentOriginals
                          ? kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - kFillerRecentOriginals)
                          : kept.begin();
  auto from = recent;
  if (cursor_) {
    const auto at =
        std::find_if(recent, kept.end(), [&](const rtp::Packet& p) { return p.header.sequence_number == *cursor_; });
    if (at != kept.end()) from = std::next(at);
  }
  const auto next = std::find_if(from, kept.end(),
                                 [](const rtp::Packet& p) { return p.padding_size == 0 && !p.payload_view().empty(); });
  return next == kept.end() ? nullptr : &*next;
}

std::uint64_t ProbeFill::next_wire(const std::deque<rtp::Packet>& kept) const {
  const auto& w = filler_.window();
  const bool padding = !w || w->rate_bps < kRtxFillerBps;
  if (padding) return padding_wire();
  const rtp::Packet* original = next_original(kept);
  const std::uint64_t payload = original ? original->payload_view().size() : kRtxFillerPayload;
  return rtx_overhead_ + payload + 2;
}

std::uint64_t ProbeFill::copy_wire(const rtp::Packet& original) const {
  return rtx_overhead_ + original.payload_view().size() + 2;
}

}  // namespace tavric_host::lane_pump::native_pump
