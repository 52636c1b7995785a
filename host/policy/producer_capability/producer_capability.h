// What each stream's capture producer can do, declared once when its chain
// is constructed and read fact by fact by stream id. A stream id that
// declared nothing answers with the defaults: codec policy 0, not software,
// 4:4:4 chroma available, no resolution floor.
//
//   ProducerCapabilities producers;                // the host's, one per process
//   producers.declare(sid, ProducerCapability{});
//   if (producers.chroma444(sid)) ...
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tavric_host::producer_capability {

struct ProducerCapability {
  // The producer's codec declaration, read only through `codec_policy`.
  bool first_codec = true;
  bool second_codec = true;
  bool software = false;
  bool chroma444 = true;
  bool resolution_floor = false;
  bool operator==(const ProducerCapability&) const = default;
};

// The declarations by stream id; any thread may declare or ask, each call
// holding the table's lock for one lookup or one change.
class ProducerCapabilities {
 public:
  // A present value inserts or replaces the stream's entry; none removes it.
  void declare(std::uint32_t sid, std::optional<ProducerCapability> capability);

  // 0 when nothing is declared or both codec flags are equal, 1 when only
  // the first is set, 2 when only the second is.
  std::uint8_t codec_policy(std::uint32_t sid) const;
  bool software(std::uint32_t sid) const { return lookup(sid).software; }
  bool chroma444(std::uint32_t sid) const { return lookup(sid).chroma444; }
  bool resolution_floor(std::uint32_t sid) const { return lookup(sid).resolution_floor; }

 private:
  ProducerCapability lookup(std::uint32_t sid) const;

  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, ProducerCapability> by_sid_;
};

}  // namespace tavric_host::producer_capability
