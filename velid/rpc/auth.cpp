/*
 * Merges what is configured for a peer with what a pluggable source answers, then narrows the
 * roles to a cached set of the same generation. Configured attributes, source slot and role cache
 * each have their own lock, taken one at a time, so a resolve is not one atomic snapshot. The
 * source is called with none of these locks held.
 */
#include "velid/rpc/auth.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <vector>

#include "velid/rpc/identity.h"

namespace velid::rpc::auth {

CapabilityRequirement require_role(std::string role) {
  CapabilityRequirement r;
  r.roles = {std::move(role)};
  return r;
}

// Copies of a store share these three objects, so a source set through one copy is seen by the
// others; the const setters write through the pointers.
AttributeStore::AttributeStore()
    : peers_(std::make_shared<Peers>()), slot_(std::make_shared<Slot>()), roles_(std::make_shared<RoleCache>()) {}

std::shared_ptr<AttributeSource> AttributeStore::source() const {
  std::shared_lock lock(slot_->mu);
  return slot_->source;
}

std::optional<std::pair<Attributes, std::uint64_t>> AttributeStore::sourced(const std::string& peer) const {
  auto src = source();
  if (!src) return std::nullopt;
  return src->attributes(peer);
}

std::shared_ptr<const admission::CallerAdmission> AttributeStore::admission(const std::string& caller) const {
  auto src = source();
  if (!src) return nullptr;
  return src->admission(caller);
}

// The entry is looked up again under the exclusive lock, because another thread may have cached
// roles since resolve read it: with answer generation 3, an entry now at 3 stays and one at 2
// goes.
void AttributeStore::evict(const std::string& peer, std::optional<std::uint64_t> unless_generation) const {
  std::unique_lock lock(roles_->mu);
  auto it = roles_->map.find(peer);
  if (it == roles_->map.end()) return;
  if (unless_generation && it->second.first == *unless_generation) return;  // refreshed meanwhile
  roles_->map.erase(it);
}

Resolved AttributeStore::resolve(const std::string& peer) const {
  Attributes attrs;
  {
    std::shared_lock lock(peers_->mu);
    if (auto it = peers_->map.find(peer); it != peers_->map.end()) attrs = it->second;
  }
  auto answer = sourced(peer);
  if (!answer) {
    if (has_cached_roles(peer)) evict(peer, std::nullopt);
    return {std::move(attrs), false};
  }
  const std::string key(identity::kRoleKey);
  // Configured roles go even when the answer names none, so they do not add to a sourced peer's.
  attrs.erase(key);
  for (auto& [k, v] : answer->first) attrs[k] = v;
  std::optional<std::pair<std::uint64_t, std::set<std::string>>> cached;
  {
    std::shared_lock lock(roles_->mu);
    // Copied out so the shared lock is released before evict asks for the exclusive one on the
    // same mutex, which would deadlock.
    if (auto it = roles_->map.find(peer); it != roles_->map.end()) cached = it->second;
  }
  if (!cached) return {std::move(attrs), true};
  if (cached->first != answer->second) {
    evict(peer, answer->second);
    return {std::move(attrs), true};
  }
  std::vector<std::string> kept;
  if (auto it = attrs.find(key); it != attrs.end()) {
    for (std::string& r : identity::split_roles(it->second)) {
      if (cached->second.contains(r)) kept.push_back(std::move(r));
    }
  }
  if (kept.empty()) {
    attrs.erase(key);
  } else {
    attrs[key] = fmt::format("{}", fmt::join(kept, ","));
  }
  return {std::move(attrs), true};
}

void AttributeStore::set_peer_attributes(const std::string& peer, Attributes attributes) const {
  std::unique_lock lock(peers_->mu);
  peers_->map[peer] = std::move(attributes);
}

void AttributeStore::set_source(std::shared_ptr<AttributeSource> source) const {
  std::unique_lock lock(slot_->mu);
  slot_->source = std::move(source);
}

void AttributeStore::cache_roles(const std::string& peer, std::uint64_t generation, std::set<std::string> roles) const {
  std::unique_lock lock(roles_->mu);
  roles_->map[peer] = {generation, std::move(roles)};
}

bool AttributeStore::has_cached_roles(const std::string& peer) const {
  std::shared_lock lock(roles_->mu);
  return roles_->map.contains(peer);
}

}  // namespace velid::rpc::auth
