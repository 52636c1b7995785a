// Which connection a packet belongs to, by its destination connection id.
// A connection registers every id it issues (and the one the client chose
// for its first packet) and removes them when it retires them or ends.
// `C` keeps the ids it registered in `std::vector<std::string> cids`, so
// that all of them go when it does. Guarded by the endpoint's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::quic::transport {

// Lets a received packet's connection id be looked up without a copy.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
};

template <typename C>
class CidTable {
 public:
  void add(const std::shared_ptr<C>& c, const std::uint8_t* cid, std::size_t len) {
    std::string key = key_of(cid, len);
    map_[key] = c;
    c->cids.push_back(std::move(key));
  }

  void remove(C& c, const std::uint8_t* cid, std::size_t len) {
    const std::string key = key_of(cid, len);
    map_.erase(key);
    std::erase(c.cids, key);
  }

  // Removes every id of `c`: packets for it are no longer routed to it.
  void remove_all(C& c) {
    for (auto& key : c.cids) map_.erase(key);
    c.cids.clear();
  }

  std::shared_ptr<C> find(std::string_view cid) const {
    if (auto it = map_.find(cid); it != map_.end()) return it->second;
    return nullptr;
  }

 private:
  static std::string key_of(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  std::unordered_map<std::string, std::shared_ptr<C>, CidHash, std::equal_to<>> map_;
};

}  // namespace platform::quic::transport
