#include "host/viewer_control/session_registry/registry.h"

#include <random>

#include "platform/log/log.h"

namespace tavric_host::session_registry {

namespace {
constexpr const char* kTarget = "tavric_host::session_registry";

std::uint64_t draw_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}
}  // namespace

void Changes::append(Changes more) {
  handoffs.insert(handoffs.end(), more.handoffs.begin(), more.handoffs.end());
  roles.insert(roles.end(), more.roles.begin(), more.roles.end());
}

std::size_t SeededHash::operator()(std::uint64_t id) const noexcept {
  std::uint64_t x = id ^ seed;  // splitmix64's finaliser
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

Registry::Registry() : entries_(0, SeededHash{draw_seed()}) {}

Entry* Registry::find(std::uint64_t id) {
  const auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

Changes Registry::set_controller(std::uint64_t next) {
  Changes changes;
  if (next == controller_) return changes;
  const std::uint64_t previous = controller_;
  controller_ = next;
  gen_ += 1;
  const Entry* was = previous != 0 ? find(previous) : nullptr;
  changes.handoffs.push_back({was ? was->cid : 0, gen_});
  if (was) changes.roles.push_back({previous, Role::rider});
  if (next != 0) changes.roles.push_back({next, Role::controller});
  return changes;
}

Changes Registry::promote_if_single() {
  if (controller_ != 0) return {};
  std::uint64_t candidate = 0;
  std::size_t candidates = 0;
  for (const auto& [id, entry] : entries_) {
    if (!entry.visible || entry.retired || entry.lapsed) continue;
    candidate = id;
    candidates += 1;
  }
  return candidates == 1 ? set_controller(candidate) : Changes{};
}

std::optional<Registered> Registry::reg_register(std::uint64_t cid) {
  if (entries_.size() >= kCapacity) {
    TAVRIC_WARN(kTarget, "session registry at capacity — refusing registration", {"cap", kCapacity});
    return std::nullopt;
  }
  const std::uint64_t id = next_id_++;
  auto [tx, rx] = platform::runtime::watch::channel(RoleState{Role::rider, gen_});
  entries_.emplace(id, Entry{cid, std::make_shared<RolePublisher>(std::move(tx)), false, true, false});
  Changes changes;
  if (controller_ == 0) changes = set_controller(id);
  TAVRIC_INFO(kTarget, "session registered", {"id", id}, {"cid", cid}, {"controller", controller_});
  return Registered{std::move(rx), id, std::move(changes)};
}

Changes Registry::deregister(std::uint64_t id) {
  const bool was_controller = entries_.erase(id) > 0 && controller_ == id;
  Changes changes;
  if (was_controller) changes = set_controller(0);
  changes.append(promote_if_single());
  return changes;
}

Changes Registry::claim(std::uint64_t id, std::uint64_t) {
  const Entry* entry = find(id);
  if (!entry || !entry->visible || entry->retired || entry->lapsed || controller_ == id) return {};
  TAVRIC_INFO(kTarget, "control claimed (active tab)", {"id", id}, {"prev", controller_});
  return set_controller(id);
}

Changes Registry::set_visible(std::uint64_t id, bool visible) {
  Entry* entry = find(id);
  if (!entry || entry->retired) return {};
  entry->visible = visible;
  Changes changes;
  if (controller_ == id && !visible) changes = set_controller(0);
  changes.append(promote_if_single());
  return changes;
}

Changes Registry::set_lapsed(std::uint64_t id, bool lapsed) {
  Entry* entry = find(id);
  if (!entry || entry->retired || entry->lapsed == lapsed) return {};
  entry->lapsed = lapsed;
  Changes changes;
  if (controller_ == id && lapsed) changes = set_controller(0);
  changes.append(promote_if_single());
  TAVRIC_INFO(kTarget, lapsed ? "control released (liveness lapsed)" : "liveness renewed", {"id", id},
              {"controller", controller_});
  return changes;
}

void Registry::publish(const std::vector<RoleChange>& roles) const {
  for (const RoleChange& change : roles) {
    const auto it = entries_.find(change.id);
    if (it == entries_.end() || it->second.role_tx->receiver_count() == 0) continue;
    it->second.role_tx->send_replace(RoleState{change.role, gen_});
  }
}

void Registry::republish(const std::vector<RoleChange>& roles) const {
  std::vector<RoleChange> now;
  now.reserve(roles.size());
  for (const RoleChange& change : roles)
    now.push_back({change.id, change.id == controller_ ? Role::controller : Role::rider});
  publish(now);
}

}  // namespace tavric_host::session_registry
