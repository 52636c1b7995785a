// Source generation of each frame id in flight through the AV1 encoder.
//
// The AV1 encoder works asynchronously, so its output callback cannot know
// which source generation a frame came from. The worker reserves (fid,
// generation) just before it submits, discards the entry when a submission is
// skipped, and the output resolves it to stamp the unit.
//
// The book is bounded: when it holds more than 256 entries, reserving drops the
// oldest reservations first. Those belong to frames the encoder has long
// stopped emitting, while the recent ones are still in flight and must keep
// their generation: a unit that resolves to 0 is refused by every consumer of a
// chain whose generation has moved on.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace tavric_host::video_au {

class FidProvenance {
 public:
  static constexpr std::size_t kBound = 256;

  // Records fid → generation, replacing an earlier entry for the same fid.
  void reserve(std::uint32_t fid, std::uint64_t generation);
  // Removes fid's entry and returns its generation; 0 when there is none.
  std::uint64_t resolve(std::uint32_t fid);
  // Removes fid's entry, if any.
  void discard(std::uint32_t fid);

  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t generation;
    std::uint64_t order;  // reservation sequence: smaller is older
  };
  void evict_oldest();

  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::uint64_t next_order_ = 0;
};

}  // namespace tavric_host::video_au
