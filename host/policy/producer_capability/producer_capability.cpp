#include "host/policy/producer_capability/producer_capability.h"

#include <mutex>
#include <unordered_map>

namespace tavric_host::producer_capability {

namespace {

struct Declared {
  std::mutex mu;
  std::unordered_map<std::uint32_t, ProducerCapability> by_sid;
};

// Lives for the whole process: chains are never freed, nor are their entries.
Declared& declared() {
  static auto* table = new Declared();
  return *table;
}

ProducerCapability lookup(std::uint32_t sid) {
  Declared& table = declared();
  const std::scoped_lock lock(table.mu);
  const auto it = table.by_sid.find(sid);
  return it == table.by_sid.end() ? ProducerCapability{} : it->second;
}

}  // namespace

void declare(std::uint32_t sid, std::optional<ProducerCapability> capability) {
  Declared& table = declared();
  const std::scoped_lock lock(table.mu);
  if (capability) {
    table.by_sid.insert_or_assign(sid, *capability);
  } else {
    table.by_sid.erase(sid);
  }
}

std::uint8_t codec_policy(std::uint32_t sid) {
  const ProducerCapability c = lookup(sid);
  if (c.first_codec == c.second_codec) return 0;
  return c.first_codec ? 1 : 2;
}

bool software(std::uint32_t sid) { return lookup(sid).software; }
bool chroma444(std::uint32_t sid) { return lookup(sid).chroma444; }
bool resolution_floor(std::uint32_t sid) { return lookup(sid).resolution_floor; }

}  // namespace tavric_host::producer_capability
