/*
 * Wraps the Opus and video streams of a session in a Writer that is transparent until the
 * coordinator is installed, then sends audio through write_audio and video through an
 * OriginalBinding. Tap keeps one generation cell per SSRC under mutex_; the queued packets share
 * it, and rebinding, unbinding or closing sets it to 0 and requests a stop. Incoming RTCP is
 * passed to the same coordinator.
 */
#include "host/policy/native_googcc_transport/tap.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "host/policy/native_googcc_transport/audio.h"
#include "host/policy/native_googcc_transport/original.h"
#include "platform/webrtc/media/media_engine.h"

namespace tavric_host::native_googcc_transport {

namespace {

using native_googcc_coordinator::error;
using platform::runtime::Task;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_audio(std::string_view mime) { return lower(mime) == "audio/opus"; }
bool is_video(std::string_view mime) { return mime.size() >= 6 && lower(mime).starts_with("video/"); }

// Looked up anew on each use, so streams bound before the coordinator existed switch over at their
// next packet.
std::optional<Handle> installed(const adaptive::NativeTxStats& stats) {
  auto inner = stats.coordinator();
  if (!inner) return std::nullopt;
  return Handle(std::move(inner));
}

}  // namespace

// Does nothing when the session is gone or has no coordinator yet. The abandonment goes on the
// timeline before the stop is requested.
void stop_rule(const std::weak_ptr<adaptive::NativeTxStats>& stats, std::string_view reason) {
  auto live = stats.lock();
  if (!live) return;
  auto handle = installed(*live);
  if (!handle) return;
  handle->timeline().abandoned({0});
  handle->request_stop(reason);
}

Task<Result<std::size_t>> Writer::write(platform::webrtc::rtp::Packet packet) {
  auto stats = stats_.lock();
  if (!stats) co_return std::unexpected(error("native session retired"));
  auto handle = installed(*stats);
  // Before the coordinator (and for audio the session keeps on the stack's
  // path) the writer is transparent.
  const bool stack_audio = audio_ && !audio_slot_;
  if (!handle || stack_audio) co_return co_await downstream_->write(std::move(packet));
  // Checked only after the transparent path, so a stream without the extension can still send
  // until the coordinator is installed.
  if (!twcc_id_) co_return std::unexpected(error("selected media lacks TWCC"));
  if (audio_) {
    co_return co_await write_audio(*handle, *stats, *audio_slot_, std::move(packet), downstream_, generation_,
                                   *twcc_id_);
  }
  // The inner block releases the send book's lock before the write suspends. The overhead is read
  // per packet, so a change applies from the next one.
  std::uint64_t overhead = 0;
  {
    auto book = stats->send_book()->lock();
    overhead = book.book.session_overhead();
  }
  if (overhead > 65'535) co_return std::unexpected(error("selected overhead out of range"));
  OriginalBinding binding(*handle, downstream_, generation_, static_cast<std::uint16_t>(overhead), *twcc_id_);
  co_return co_await binding.write(std::move(packet));
}

std::shared_ptr<platform::webrtc::media::RtpWriter> Tap::bind_local_stream(
    const platform::webrtc::media::StreamInfo& info, std::shared_ptr<platform::webrtc::media::RtpWriter> next) {
  const bool audio = is_audio(info.mime_type);
  if (!audio && !is_video(info.mime_type)) return next;
  // A stream that names an associated SSRC keeps the stack's own writer.
  if (info.associated_ssrc) return next;
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(1);
  {
    std::lock_guard lock(mutex_);
    // If SSRC 7 is bound twice, the first cell drops from 1 to 0 and a new cell at 1 replaces it.
    // Packets queued under the first binding hold the old cell, which no longer matches their
    // expected generation of 1.
    auto [at, inserted] = streams_.try_emplace(info.ssrc, cell);
    if (!inserted) {
      at->second->store(0, std::memory_order_seq_cst);
      at->second = cell;
      stop_rule(stats_, "explicit-stop");
    }
  }
  std::optional<std::uint8_t> twcc;
  // An id outside 1 to 255 counts as not negotiated, so the cast cannot truncate it.
  if (auto id = info.extension_id(platform::webrtc::media::kTransportWideCcUri); id && *id >= 1 && *id <= 255) {
    twcc = static_cast<std::uint8_t>(*id);
  }
  return std::make_shared<Writer>(std::move(next), stats_, std::move(cell), twcc, audio, audio_slot_);
}

void Tap::unbind_local_stream(const platform::webrtc::media::StreamInfo& info) {
  std::lock_guard lock(mutex_);
  auto found = streams_.find(info.ssrc);
  // Streams that were passed through unwrapped are not in the map, so unbinding them does not stop
  // the session.
  if (found == streams_.end()) return;
  found->second->store(0, std::memory_order_seq_cst);
  streams_.erase(found);
  stop_rule(stats_, "explicit-stop");
}

void Tap::close() {
  {
    std::lock_guard lock(mutex_);
    // Entries stay in the map, so generation() still returns their cells, now at 0.
    for (auto& [ssrc, cell] : streams_) cell->store(0, std::memory_order_seq_cst);
  }
  stop_rule(stats_, "explicit-stop");
}

Generation Tap::generation(std::uint32_t ssrc) const {
  std::lock_guard lock(mutex_);
  auto found = streams_.find(ssrc);
  return found == streams_.end() ? nullptr : found->second;
}

void feedback_observer(const std::weak_ptr<adaptive::NativeTxStats>& stats, platform::crypto::ByteView bytes,
                       platform::runtime::Instant at) {
  auto live = stats.lock();
  if (!live) return;
  // Noted even without a coordinator. The bytes are copied for the coordinator because the view
  // does not own them.
  live->rtcp_heard()->heard(at);
  if (auto handle = installed(*live))
    handle->observe_feedback(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), at);
}

void Tap::install_feedback(platform::webrtc::media::MediaSettings& settings) const {
  // Captures the weak pointer and not the Tap, so the observer neither keeps the session alive nor
  // depends on the Tap's lifetime.
  settings.rtcp_observer = [weak = stats_](platform::crypto::ByteView bytes, platform::runtime::Instant at) {
    feedback_observer(weak, bytes, at);
  };
}

}  // namespace tavric_host::native_googcc_transport
