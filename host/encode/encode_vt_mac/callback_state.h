// State a VideoToolbox session shares with its output callback. One per
// session, at a fixed address for the session's life: that address is the
// session tag. Every map is keyed by the submission's receipt id and each
// has its own lock; no two are held together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/encode/encode_vt_mac/vt_au.h"
#include "host/media/native_source_work/receipts.h"
#include "host/policy/admission/admission.h"
#include "host/policy/recovery_publication/recovery_publication.h"

namespace tavric_host::encode_vt_mac {

enum class SpsPatchMode : std::uint8_t { LowLatency, LowLatencyFullRange };

using OnAu = std::function<void(VtAu)>;

inline constexpr std::size_t kInFlightBound = 256;
inline constexpr std::uint32_t kReceiptsExhausted = 4294967295u;

// Whole milliseconds since the process epoch (taken at first use).
std::uint64_t process_ms();

struct CallbackState {
  CallbackState(std::uint32_t w, std::uint32_t h, std::optional<SpsPatchMode> patch, bool is_hevc, OnAu sink,
                std::shared_ptr<LossBook> loss_book);

  std::uintptr_t tag() const noexcept { return reinterpret_cast<std::uintptr_t>(this); }
  // Removes and finishes the receipt's admission completion, outside the lock.
  void finish_admission(std::uint32_t receipt, bool success);

  std::mutex admissions_mu;
  std::unordered_map<std::uint32_t, admission::Completion> admissions;
  std::mutex source_work_mu;
  native_source_work::Receipts source_work;
  std::mutex recovery_mu;
  // A recovery frame lost inside the session asks for a fresh capture.
  recovery_publication::Receipts recovery{/*retry=*/true};
  std::atomic<std::uint64_t> delta_aus{0};
  std::atomic<std::uint64_t> delta_bytes{0};
  std::atomic<std::uint64_t> key_aus{0};
  std::atomic<std::uint64_t> key_bytes{0};
  OnAu on_au;
  // The book the session's losses are noted in (its chain's); never null.
  const std::shared_ptr<LossBook> losses;
  // A frame's capture time and, while the frame trace is on, when it was submitted.
  struct SampleStamps {
    std::chrono::steady_clock::time_point sample;
    std::optional<std::chrono::steady_clock::time_point> submitted;
  };
  std::mutex sample_times_mu;
  std::map<std::uint32_t, SampleStamps> sample_times;
  std::mutex codec_mu;
  std::optional<std::string> codec;
  std::atomic<std::uint64_t> submitted{0};
  std::atomic<std::uint64_t> returned{0};
  std::atomic<std::uint64_t> row_window_start_ms;
  std::atomic<std::uint32_t> next_receipt{1};
  const std::uint32_t width;
  const std::uint32_t height;
  std::atomic<bool> source_work_seen{false};
  std::atomic<bool> first_output_seen{false};
  const std::optional<SpsPatchMode> sps_patch;
  const bool hevc;
};

}  // namespace tavric_host::encode_vt_mac
