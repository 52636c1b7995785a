#include "platform/quic/internal/cid_table.h"

#include <algorithm>

#include "platform/quic/internal/state.h"

namespace platform::quic::internal {

namespace {
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
}  // namespace

void register_cid(Core& core, const std::shared_ptr<Conn>& c, const std::uint8_t* cid, std::size_t len) {
  std::string key = cid_key(cid, len);
  core.by_cid[key] = c;
  c->cids.push_back(std::move(key));
}

void unregister_cid(Core& core, Conn& c, const std::uint8_t* cid, std::size_t len) {
  std::string key = cid_key(cid, len);
  core.by_cid.erase(key);
  std::erase(c.cids, key);
}

void unregister_all_cids(Core& core, Conn& c) {
  for (auto& key : c.cids) core.by_cid.erase(key);
  c.cids.clear();
}

std::shared_ptr<Conn> find_by_cid(const Core& core, std::string_view cid) {
  if (auto it = core.by_cid.find(cid); it != core.by_cid.end()) return it->second;
  return nullptr;
}

}  // namespace platform::quic::internal
