// What the AV1 encoder was handed and what it emitted over the last 15 s:
// one entry per submission (kind 2) and per output (kind 0 a
// delta frame, 1 or 3 a key frame). Tier selection summarises a window of it
// to tell whether the AV1 tier holds its rate and cadence.
//
// Each chain's tables hold one (`chain_api::ChainTables::av1_ring`): the
// chain's capture run's AV1 worker writes it and every session's tier
// selection reads the primary's; tests make their own.
//
//   ring.push({now_us, bytes, encode_us, qp, rate_bps, 0, fps});
//   auto stats = ring.since(window_start_us, now_us);
//
// The ring keeps entries no more than 15 s older than the newest and at most
// 8192; a push into a full ring is dropped. Times are wall-clock µs passed
// in, so tests script them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavric_host::tier_select {

struct Av1Out {
  std::uint64_t at_us = 0;
  std::uint64_t bytes = 0;
  std::uint64_t encode_us = 0;
  std::uint32_t qp = 0;
  std::uint32_t rate_bps = 0;
  std::uint8_t kind = 0;  // 0 delta, 1 or 3 key, 2 submission
  std::uint32_t fps = 0;
  bool operator==(const Av1Out&) const = default;
};

inline constexpr std::uint8_t kAv1Delta = 0;
inline constexpr std::uint8_t kAv1Submission = 2;
inline constexpr std::uint64_t kAv1WindowUs = 15'000'000;
inline constexpr std::size_t kAv1Cap = 8192;

struct Av1Stats {
  double qp50 = 0;  // median quantiser of the rate-bound deltas
  std::uint64_t enc_ms_p90 = 0;
  std::uint32_t submitted = 0;
  std::uint32_t emitted = 0;
  std::uint32_t fps = 0;  // of the last output
  std::uint32_t deltas = 0;
  std::uint32_t rate_bound = 0;  // deltas of at least 80 % of a frame's share of the rate
  bool operator==(const Av1Stats&) const = default;
};

class Av1Ring {
 public:
  // False when the ring was full and the entry was dropped.
  bool push(const Av1Out& out);
  // Over the entries with start <= at_us <= now.
  Av1Stats since(std::uint64_t start_us, std::uint64_t now_us) const;
  // Size of the oldest key frame with start <= at_us <= end.
  std::optional<std::uint64_t> first_key_since(std::uint64_t start_us, std::uint64_t end_us) const;
  // Sizes of the first `n` key frames at or after `start_us`, oldest first.
  std::vector<std::uint64_t> key_bytes_since(std::uint64_t start_us, std::size_t n) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Av1Out> entries_;
};

}  // namespace tavric_host::tier_select
