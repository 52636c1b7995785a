/*
 * Keeps a map from lane incarnation to a weakly held repair handle, and resolves the texts of a
 * viewer's request to one of them. Binding and releasing change the map under the mutex, while a
 * lookup parses its texts first and takes the mutex for the map alone. Lanes own their handles, so
 * an entry may expire at any time.
 */
#include "host/viewer_feedback/feedback/repair_owners.h"

#include <charconv>
#include <utility>

namespace tavric_host::feedback {

std::optional<std::uint64_t> canonical_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 and is refused
  // by the end check; 18446744073709551616 is refused by the error code.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool RepairOwners::bind_repair_owner(std::uint64_t lane_inc, std::shared_ptr<dc_repair::Handle> owner) {
  if (!owner) return false;
  std::lock_guard lock(mutex_);
  std::erase_if(owners_, [](const auto& entry) { return entry.second.expired(); });
  auto [it, inserted] = owners_.try_emplace(lane_inc, owner);
  if (inserted) return true;
  const auto held = it->second.lock();
  // Binding the same handle again succeeds, and an expired or closed one gives up its place.
  if (held && held != owner && !held->is_closed()) return false;
  it->second = owner;
  return true;
}

void RepairOwners::release_repair_owner(std::uint64_t lane_inc) {
  std::lock_guard lock(mutex_);
  owners_.erase(lane_inc);
}

std::expected<std::shared_ptr<dc_repair::Handle>, std::string> RepairOwners::repair_owner_checked(
    std::string_view session, std::string_view clock, std::string_view lane_inc) {
  // Each field is checked in turn, and a refusal names the first that
  // fails: a malformed session is the session's fault, not the lane's.
  const auto s = canonical_decimal(session);
  if (!s || *s != reporter_id_) return std::unexpected(std::string("session"));
  const auto c = canonical_decimal(clock);
  if (!c || *c != *s) return std::unexpected(std::string("clock"));
  const auto inc = canonical_decimal(lane_inc);
  if (!inc) return std::unexpected(std::string("lane"));
  std::lock_guard lock(mutex_);
  const auto it = owners_.find(*inc);
  std::shared_ptr<dc_repair::Handle> owner = it == owners_.end() ? nullptr : it->second.lock();
  if (!owner || owner->is_closed()) return std::unexpected(std::string("lane"));
  return owner;
}

}  // namespace tavric_host::feedback
