// The fields of an access unit that key and FEC evidence compare, and a
// chain's key-frame size estimate (kept in the chain's tables).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "host/media/chain_api/chain_tables.h"
#include "host/media/video_au/base_au.h"

namespace tavric_host::key_budget {

struct FrameIdentity {
  std::string codec{};
  std::uint64_t source_generation = 0;
  std::uint64_t bytes = 0;
  std::uint32_t fid = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t kind = 0;
  bool operator==(const FrameIdentity&) const = default;

  // Only H.264 and HEVC units ("avc1", "avc3", "hvc1", "hev1") with a
  // payload, dimensions and kind key or delta.
  static std::optional<FrameIdentity> from_au(const video_au::BaseAu& au);
};

struct KeySizeEstimate {
  std::uint64_t bytes = 0;
  std::uint64_t source_gen = 0;
  std::uint64_t revision = 0;
  bool operator==(const KeySizeEstimate&) const = default;
};

// "KeySizeEstimate { bytes: .., source_gen: .., revision: .. }"
std::string debug_text(const KeySizeEstimate& e);

// One chain's key-frame size estimate, written by its base unit sink and
// read by the cut before a recovery key. Held for one lookup or store.
class KeySizeEstimates {
 public:
  // The estimate when it was taken for that source generation.
  std::optional<KeySizeEstimate> find(std::uint64_t source_gen) const;
  // Stores the estimate (replacing the previous one).
  void note(const KeySizeEstimate& estimate);

 private:
  mutable std::mutex mutex_;
  std::optional<KeySizeEstimate> estimate_;
};

// The stream's estimate in the host's chain tables when it was taken for that
// source generation; none when the stream has no tables or no estimate.
std::optional<KeySizeEstimate> key_size_estimate(const chain_api::ChainTablesBook& book, std::uint32_t sid,
                                                 std::uint64_t source_gen);

}  // namespace tavric_host::key_budget
