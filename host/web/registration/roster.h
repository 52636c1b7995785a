// The admitted edge roster: which edge nodes may call this host's services.
// The edge publishes its nodes in a replicated document, one key
// "edge/<node id>" each; `reload_set` reads the newest entry of every such
// key and publishes the ids into the shared set, and `staleness_watchdog`
// empties the set when the roster has not been confirmed for more than
// 20 minutes (fail closed).
//
//   auto edges = registration::new_set();
//   auto stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
//   co_await registration::reload_set(edges, stamp, doc, routes_edge_ready);   // after the join, after each change
//   spawn(registration::staleness_watchdog(edges, stamp, routes_edge_ready));   // with the supervisor
//   { auto admitted = co_await edges->read(); admitted->contains(peer); }
//
// The sync stamp is the wall-clock second of the last successful query, at
// least 1, so a clock before 1970 still counts as synced; 0 means never.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/rwlock.h"
#include "platform/runtime/task.h"

#include "velid-transport-core/docs_client/docs_client.h"

namespace velid::docs {
class Doc;
}

namespace tavric_host::registration {

using AdmittedSet = std::shared_ptr<platform::runtime::RwLock<std::set<std::string>>>;
using SyncStamp = std::shared_ptr<std::atomic<std::uint64_t>>;
// Hears whether the set is non-empty after every change (the local controls' edge-ready flag).
using EdgeReady = std::function<void(bool)>;
// The newest entry of every key under a byte prefix, or the query's error text.
using RosterQuery =
    std::function<platform::runtime::Task<std::expected<std::vector<velid_transport_core::CoreDocEntry>, std::string>>(
        std::vector<std::uint8_t> prefix)>;
// Whole seconds since 1970 by the wall clock; none when it cannot be read so.
using WallSeconds = std::function<std::optional<std::uint64_t>()>;

inline constexpr std::uint64_t kStaleAfterSecs = 1'200;
inline constexpr std::chrono::seconds kWatchdogEvery{60};

AdmittedSet new_set();
// Seconds since 1970; 0 for a clock before it.
std::uint64_t now_unix();
WallSeconds system_wall();

// Re-reads the roster through `query` and publishes it; failures are logged, never returned.
platform::runtime::Task<void> reload_set(AdmittedSet set, SyncStamp stamp, RosterQuery query, EdgeReady edge_ready,
                                         WallSeconds wall = system_wall());
// The same over the joined roster document.
platform::runtime::Task<void> reload_set(AdmittedSet set, SyncStamp stamp, const velid::docs::Doc& doc,
                                         EdgeReady edge_ready);
// Every 60 s: empties a non-empty set once the last sync is more than 1,200 s old. Never returns.
platform::runtime::Task<void> staleness_watchdog(AdmittedSet set, SyncStamp stamp, EdgeReady edge_ready,
                                                 WallSeconds wall = system_wall());

}  // namespace tavric_host::registration
