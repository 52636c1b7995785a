// A book of frames a VideoToolbox session will never deliver, read by the
// capture sink's held-frame retry, and the count of outputs dropped. Each
// capture chain keeps one (in its tables) and hands it to every encoder it
// builds; the encoders' output callbacks note losses by their session tag.
// Bounded at 64 entries; the oldest is forgotten first.
//
//   auto losses = std::make_shared<LossBook>();
//   auto enc = VtH264Encoder::new_full(..., on_au, losses);
//   losses->lost(enc->session_tag(), fid);  // on the capture queue
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tavric_host::encode_vt_mac {

struct VtLossReceipt {
  const char* reason = "unknown";
  std::int32_t status = 0;
  std::uint32_t info_flags = 0;
  bool sample_was_null = false;
};

inline constexpr std::size_t kLossBookBound = 64;

class LossBook {
 public:
  LossBook() = default;
  LossBook(const LossBook&) = delete;
  LossBook& operator=(const LossBook&) = delete;

  // Counts an output that was dropped or had no sample; the count so far,
  // this one included.
  std::uint64_t note_frame_dropped() noexcept;
  // Outputs that were dropped or had no sample, since the book was made.
  std::uint64_t frames_dropped() const noexcept;

  void note_loss_receipt(std::uintptr_t session, std::uint32_t fid, const VtLossReceipt& receipt);
  // A loss noted outside the output callback.
  void note_lost(std::uintptr_t session, std::uint32_t fid);
  bool lost(std::uintptr_t session, std::uint32_t fid) const;
  // Forgets every loss of `session` (a new session may reuse a freed one's tag).
  void clear(std::uintptr_t session);
  std::size_t size() const;

 private:
  struct Entry {
    std::uintptr_t session;
    std::uint32_t fid;
    VtLossReceipt receipt;
  };
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // the newest last; guarded by mu_
  std::atomic<std::uint64_t> frames_dropped_{0};
};

}  // namespace tavric_host::encode_vt_mac
