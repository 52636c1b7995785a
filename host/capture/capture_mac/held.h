// The held frame of the zero-copy sink: the frame last submitted to
// VideoToolbox, kept until its output confirms it (and, when it carried a key
// request, until a key at or after it came out). A frame the encoder lost is
// resubmitted with back-off for as long as it is the latest content; a frame
// still inside the encoder is never submitted twice.
//
// Frame ids are compared with wrap-around: a is at or after b when a − b,
// read as a signed 32-bit value, is not negative.
#pragma once

#include <cstdint>
#include <optional>

#include "host/capture/capture_mac/pixels.h"

namespace tavric_host::capture_mac::cadence {

// 250 ms, 500 ms, 1 s, then 2 s for every further try.
inline constexpr std::uint64_t HELD_BACKOFF_US = 250'000;
inline constexpr std::uint64_t HELD_BACKOFF_MAX_US = 2'000'000;

struct Held {
  pixels::RetainedPixelBuffer rb;
  std::uintptr_t session = 0;
  // The fid of the first submission that carried an outstanding key request;
  // only a key output at or after it answers it.
  std::optional<std::uint32_t> key_from;
  // The requirement is the structural key of an in-place low-latency swap.
  bool vt_swap_key = false;
  std::uint64_t vt_epoch = 0;
  std::uint8_t tries = 0;
  std::uint64_t next_us = 0;
  bool source_wait = false;
};

struct HeldAction {
  enum class Kind : std::uint8_t {
    Wait,        // inside the encoder, or lost but not due yet
    Done,        // delivered with any owed key, or no longer current
    Superseded,  // newer stashed content carries the update (and, with `key`, the request)
    Resubmit,    // lost or delivered without its key: send again (with `key` as key request)
  };
  Kind kind = Kind::Wait;
  bool key = false;
  friend bool operator==(const HeldAction&, const HeldAction&) = default;
};

// a is at or after b, with wrap-around.
inline bool fid_at_or_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

// Whether a key requirement from `key_from` is still unanswered.
bool key_outstanding(std::optional<std::uint32_t> key_from, std::optional<std::uint32_t> newest_key_out);

// The key requirement a new submission holds: the previous one while it is
// outstanding, else this fid when it asks for a key.
std::optional<std::uint32_t> held_key_from(const Held* previous, std::optional<std::uint32_t> newest_key_out,
                                           std::uint32_t fid, bool key);

std::uint64_t held_retry_backoff_us(std::uint8_t tries);

// `newest_out` / `newest_key_out` are this producer's newest output and key
// output fids (none before any output); `since_last_submit_us` and
// `interval_us` gate a resubmission like any other submission.
HeldAction held_frame_action(const Held& held, std::uint64_t now_us, std::optional<std::uint32_t> newest_out,
                             std::optional<std::uint32_t> newest_key_out, bool current, bool lost, bool newer_stashed,
                             std::uint64_t since_last_submit_us, std::optional<std::uint64_t> interval_us);

}  // namespace tavric_host::capture_mac::cadence
