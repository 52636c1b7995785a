/*
 * Mirrors the edge ids of the roster document into a shared admitted set and empties that set once
 * syncs stop arriving. A reload queries the prefixed entries, reduces them to ids, stamps the time
 * and replaces the set if it differs. The watchdog compares that stamp with the wall clock, so it
 * must share the set and stamp the reloads use. A failed query touches neither, which leaves the
 * old ids admitted until the stamp goes stale.
 */
#include "host/web/registration/roster.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "platform/log/log.h"
#include "platform/runtime/time.h"

#include "velid/docs/docs.h"

namespace tavric_host::registration {

namespace {

namespace rt = platform::runtime;
constexpr const char* kTarget = "tavric_host::registration";
constexpr std::string_view kPrefix = "edge/";

bool valid_utf8(const std::vector<std::uint8_t>& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      extra = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the key is rejected before its bytes are read: E2 82 alone
    // has extra 2, and 0 + 2 >= 2.
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // The minimum is picked by sequence length: C0 80 decodes to 0, below 0x80, and fails.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Entries with empty content count as absent, and repeated keys collapse into one id. "edge/ab"
// yields "ab".
std::set<std::string> roster_of(const std::vector<velid_transport_core::CoreDocEntry>& entries) {
  std::set<std::string> out;
  for (const auto& entry : entries) {
    if (entry.content_len == 0 || !valid_utf8(entry.key)) continue;
    const std::string key(entry.key.begin(), entry.key.end());
    if (!key.starts_with(kPrefix)) continue;
    out.insert(key.substr(kPrefix.size()));
  }
  return out;
}

}  // namespace

AdmittedSet new_set() { return std::make_shared<rt::RwLock<std::set<std::string>>>(); }

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

WallSeconds system_wall() {
  return []() -> std::optional<std::uint64_t> {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (secs < 0) return std::nullopt;
    return static_cast<std::uint64_t>(secs);
  };
}

rt::Task<void> reload_set(AdmittedSet set, SyncStamp stamp, RosterQuery query, EdgeReady edge_ready, WallSeconds wall) {
  auto entries = co_await query(std::vector<std::uint8_t>(kPrefix.begin(), kPrefix.end()));
  if (!entries) {
    TAVRIC_WARN(kTarget, "edge roster query failed", {"error", entries.error()});
    co_return;
  }
  std::set<std::string> fresh = roster_of(*entries);
  // At least 1: a clock before 1970 still counts as synced, so the set can go stale.
  stamp->store(std::max<std::uint64_t>(wall().value_or(0), 1), std::memory_order_release);
  auto admitted = co_await set->write();
  // An unchanged roster is neither logged nor rewritten.
  if (fresh != *admitted) {
    TAVRIC_INFO(kTarget, "edge roster synced", {"edges", fresh.size()});
    *admitted = std::move(fresh);
  }
  // Reported even when nothing changed, and with the write lock still held, so the callback must
  // not wait for this set.
  if (edge_ready) edge_ready(!admitted->empty());
}

rt::Task<void> reload_set(AdmittedSet set, SyncStamp stamp, const velid::docs::Doc& doc, EdgeReady edge_ready) {
  // The closure holds `doc` by reference, so the document must outlive the whole reload.
  RosterQuery query = [&doc](std::vector<std::uint8_t> prefix)
      -> rt::Task<std::expected<std::vector<velid_transport_core::CoreDocEntry>, std::string>> {
    auto entries = co_await doc.query_latest_prefix(std::move(prefix));
    if (!entries) co_return std::unexpected(entries.error().display());
    co_return std::move(*entries);
  };
  co_await reload_set(std::move(set), std::move(stamp), std::move(query), std::move(edge_ready));
}

rt::Task<void> staleness_watchdog(AdmittedSet set, SyncStamp stamp, EdgeReady edge_ready, WallSeconds wall) {
  for (;;) {
    co_await rt::sleep(kWatchdogEvery);
    const std::uint64_t synced = stamp->load(std::memory_order_acquire);
    const auto now = wall();
    // Zero means no reload has succeeded yet; without a usable clock no age can be computed.
    if (synced == 0 || !now) continue;
    // A clock set back gives age 0 instead of wrapping: synced 160, now 100.
    const std::uint64_t stale = *now > synced ? *now - synced : 0;
    if (stale <= kStaleAfterSecs) continue;
    auto admitted = co_await set->write();
    // Skipping an empty set keeps the warning from repeating on each tick.
    if (admitted->empty()) continue;
    TAVRIC_WARN(kTarget, "edge roster stale past deadline — clearing admitted set (fail closed)",
                {"stale_secs", stale});
    admitted->clear();
    if (edge_ready) edge_ready(false);
  }
}

}  // namespace tavric_host::registration
