// Which connection a packet belongs to, by its destination connection id.
// A connection registers every id it issues (and the one the client chose
// for its first packet) and removes them when it retires them or ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::quic::internal {

struct Conn;
struct Core;

// Lets a received packet's connection id be looked up without a copy.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
};

using CidMap = std::unordered_map<std::string, std::shared_ptr<Conn>, CidHash, std::equal_to<>>;

// All of these run with Core::mu held.
void register_cid(Core& core, const std::shared_ptr<Conn>& c, const std::uint8_t* cid, std::size_t len);
void unregister_cid(Core& core, Conn& c, const std::uint8_t* cid, std::size_t len);
// Removes every id of `c`: packets for it are no longer routed to it.
void unregister_all_cids(Core& core, Conn& c);
std::shared_ptr<Conn> find_by_cid(const Core& core, std::string_view cid);

}  // namespace platform::quic::internal
