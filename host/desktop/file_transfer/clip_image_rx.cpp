/*
 * Assembles one clipboard image at a time from parsed messages and gives it to the sink once the
 * bytes held equal the size declared at begin. A begin discards whatever was being collected,
 * chunks append in arrival order, and a matching done either delivers or drops, leaving the
 * receiver idle both ways.
 */
#include "host/desktop/file_transfer/clip_image_rx.h"

#include <utility>

#include "host/desktop/file_transfer/internal/log_target.h"
#include "host/desktop/file_transfer/wire.h"
#include "platform/log/log.h"

namespace tavric_host::file_transfer {
using internal::kTarget;

void ClipImageRx::reset() {
  // Swapping with an empty temporary releases the capacity too, which clear() would keep, so an
  // idle receiver does not hold on to a 32 MiB reservation.
  std::vector<std::uint8_t>().swap(bytes_);
  size_ = 0;
  id_ = 0;
  active_ = false;
}

void ClipImageRx::on_frame(std::span<const std::uint8_t> message) {
  const auto parsed = parse_image(message);
  if (!parsed) return;
  if (const auto* begin = std::get_if<ImageBegin>(&*parsed)) {
    reset();
    if (begin->size == 0 || begin->size > kMaxClipImage) {
      TAVRIC_WARN(kTarget, "clipboard image rejected — empty or too large", {"size", begin->size});
      return;
    }
    bytes_.reserve(begin->size);
    size_ = begin->size;
    id_ = begin->id;
    active_ = true;
  } else if (const auto* chunk = std::get_if<UploadChunk>(&*parsed)) {
    if (!active_ || chunk->id != id_) return;
    // Checked before the append, so the buffer stays within its reservation: with 8 of 10 bytes
    // held, a 3-byte chunk makes 11 and drops the image.
    if (bytes_.size() + chunk->data.size() > size_) {
      TAVRIC_WARN(kTarget, "clipboard image aborted — chunks exceed declared size");
      reset();
      return;
    }
    bytes_.insert(bytes_.end(), chunk->data.begin(), chunk->data.end());
  } else if (const auto* done = std::get_if<UploadDone>(&*parsed)) {
    if (!active_ || done->id != id_) return;
    if (bytes_.size() == size_) {
      TAVRIC_INFO(kTarget, "clipboard image received → OS clipboard", {"bytes", std::uint64_t{bytes_.size()}});
      sink_(std::move(bytes_));
    } else {
      TAVRIC_WARN(kTarget, "clipboard image size mismatch — dropped", {"got", std::uint64_t{bytes_.size()}},
                  {"declared", size_});
    }
    reset();
  } else {
    reset();
  }
}

}  // namespace tavric_host::file_transfer
