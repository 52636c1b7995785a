// The process-wide book of frames a VideoToolbox session will never deliver,
// read by the capture sink's held-frame retry, and the count of outputs
// dropped. Bounded at 64 entries; the oldest is forgotten first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavric_host::encode_vt_mac {

struct VtLossReceipt {
  const char* reason = "unknown";
  std::int32_t status = 0;
  std::uint32_t info_flags = 0;
  bool sample_was_null = false;
};

inline constexpr std::size_t kLossBookBound = 64;

// Counts an output that was dropped or had no sample; the count so far,
// this one included.
std::uint64_t note_vt_frame_dropped() noexcept;
// Outputs that were dropped or had no sample, since the process started.
std::uint64_t vt_frames_dropped() noexcept;

void note_vt_loss_receipt(std::uintptr_t session, std::uint32_t fid, const VtLossReceipt& receipt);
// A loss noted outside the output callback.
void note_vt_lost(std::uintptr_t session, std::uint32_t fid);
bool vt_lost(std::uintptr_t session, std::uint32_t fid);
void clear_vt_lost(std::uintptr_t session);

namespace testing {
std::size_t loss_book_size();
void clear_loss_book();
}  // namespace testing

}  // namespace tavric_host::encode_vt_mac
