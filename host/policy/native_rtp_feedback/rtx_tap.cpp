/*
 * Watches a session's streams as they are bound, remembers the writers of its repair streams and
 * forwards transport feedback while one of them is known. Binding fills a slot chosen by MIME type
 * and hands the writer back unchanged, so the media path is not altered. on_rtcp() reads the slots
 * to decide what to forward; unbinding or closing empties them. Each slot has its own mutex, and
 * get() returns a copy, so a writer is used without holding the lock.
 */
#include "host/policy/native_rtp_feedback/rtx_tap.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/log/log.h"

namespace tavric_host::native_rtp_feedback {
namespace {

namespace media = platform::webrtc::media;
namespace rtcp = platform::webrtc::rtcp;

constexpr std::string_view kTapTarget = "tavric_host::native_rtp_feedback";

bool same_mime(std::string_view a, std::string_view b) {
  // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF.
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::uint16_t RtxCounter::next(std::uint16_t seed_last) {
  // Later seeds are ignored, and a caller racing with the first waits here until the seed is
  // stored.
  std::call_once(once_, [&] { value_.store(seed_last, std::memory_order_relaxed); });
  // The sum is widened and then cut to 16 bits: after 65,535 it is 65,536, which becomes 0.
  return static_cast<std::uint16_t>(value_.fetch_add(1, std::memory_order_relaxed) + 1U);
}

std::optional<RtxWriter> RtxSlot::get() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

void RtxSlot::set(RtxWriter writer) {
  std::lock_guard lock(mutex_);
  writer_ = std::move(writer);
}

void RtxSlot::clear_if(std::uint32_t ssrc, std::uint8_t payload_type, std::uint32_t media_ssrc) {
  std::lock_guard lock(mutex_);
  // All three must match, so a late unbind of an old stream leaves a newer binding in place.
  if (writer_ && writer_->ssrc == ssrc && writer_->payload_type == payload_type && writer_->media_ssrc == media_ssrc) {
    writer_.reset();
  }
}

void RtxSlot::clear() {
  std::lock_guard lock(mutex_);
  writer_.reset();
}

std::shared_ptr<RtxSlot> RtxTap::slot_for(const media::StreamInfo& info) const {
  // Callers dereference associated_ssrc whenever they get a slot, so this check must stay.
  if (!info.associated_ssrc) return nullptr;
  if (same_mime(info.mime_type, "video/rtx")) return rtx_;
  if (same_mime(info.mime_type, "video/flexfec-03")) return fec_;
  return nullptr;
}

std::shared_ptr<media::RtpWriter> RtxTap::bind_local_stream(const media::StreamInfo& info,
                                                            std::shared_ptr<media::RtpWriter> next) {
  const auto slot = slot_for(info);
  if (!slot) return next;
  TAVRIC_INFO(kTapTarget, "native RTP: managed repair stream bound", {"ssrc", info.ssrc}, {"pt", info.payload_type},
              {"media_ssrc", *info.associated_ssrc}, {"apt", info.associated_payload_type.value_or(0)},
              {"mime", info.mime_type});
  slot->set(RtxWriter{
      .writer = next, .ssrc = info.ssrc, .media_ssrc = *info.associated_ssrc, .payload_type = info.payload_type});
  return next;
}

void RtxTap::unbind_local_stream(const media::StreamInfo& info) {
  if (const auto slot = slot_for(info)) slot->clear_if(info.ssrc, info.payload_type, *info.associated_ssrc);
}

void RtxTap::on_rtcp(const std::vector<rtcp::Packet>& compound, platform::runtime::Instant arrival) {
  if (compound.empty()) return;
  // Noted before the binding check, so RTCP arrivals register even with no repair stream bound.
  heard_->heard(arrival);
  std::optional<RtxWriter> bound = rtx_->get();
  if (!bound) bound = fec_->get();
  if (!bound) return;
  for (const auto& p : compound) {
    const auto* feedback = std::get_if<rtcp::TransportFeedback>(&p);
    if (feedback == nullptr || feedback->media_ssrc == bound->media_ssrc) continue;
    (void)feedback_tx_.send(*feedback);  // a closed channel drops it
  }
}

void RtxTap::close() {
  rtx_->clear();
  fec_->clear();
}

}  // namespace tavric_host::native_rtp_feedback
