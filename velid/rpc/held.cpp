/*
 * Decides whether this node may serve a call on a named resource, from a map that writers change
 * under the exclusive lock and lookups read under the shared one. Copies of a `HeldResources`
 * share that map, which is why const methods can change it.
 */
#include "velid/rpc/held.h"

#include <mutex>

namespace velid::rpc::held {

void HeldResources::set(const std::string& name, Held held) const {
  std::unique_lock lock(inner_->mu);
  inner_->map.insert_or_assign(name, std::move(held));
}

void HeldResources::remove(const std::string& name) const {
  std::unique_lock lock(inner_->mu);
  inner_->map.erase(name);
}

std::pair<std::uint64_t, HeldState> HeldResources::get(const std::string& name) const {
  std::shared_lock lock(inner_->mu);
  auto it = inner_->map.find(name);
  if (it == inner_->map.end()) return {0, HeldState::Unknown};
  const Held& h = it->second;
  // Without a probe the flag alone decides. With one, a flagged entry is held only while the probe
  // reports 0, asked afresh on each lookup.
  const bool live = h.held && (!h.probe || h.probe->status() == 0);
  return {h.epoch, live ? HeldState::Held : HeldState::NotHeld};
}

std::uint64_t parse_epoch(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(v, 10U, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return 0;
    }
  }
  return v;
}

std::optional<RpcStatus> HeldResources::check(const std::string& name,
                                              std::optional<std::string_view> required_epoch) const {
  const std::uint64_t required = parse_epoch(required_epoch);
  const auto [epoch, state] = get(name);
  if (state == HeldState::Held && epoch >= required) return std::nullopt;
  RpcStatus s = RpcStatus::not_dispatched(9, "this node does not hold " + name);
  s.detail_keys.emplace_back("velid.lease.not_holder");
  s.detail_values.emplace_back("true");
  s.detail_keys.emplace_back("velid.lease.epoch");
  // Held at 5 with "6" required, the refusal reports "5". A resource that is not held reports "0",
  // even when `get` returned a stored epoch.
  s.detail_values.push_back(state == HeldState::Held ? std::to_string(epoch) : "0");
  return s;
}

}  // namespace velid::rpc::held
