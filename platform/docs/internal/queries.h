// The store's reads of one namespace's entries on a read connection. Each
// reads the table in its own order (namespace, key, author), so SQLite runs
// neither a sorter nor an aggregate: the ordering by author and the choice of
// the newest entry per key happen here, on rows read once, straight into the
// answer. Internal to platform::docs.
#pragma once

#include <optional>
#include <vector>

#include "platform/docs/internal/sqlite.h"
#include "platform/docs/internal/state.h"
#include "platform/docs/store.h"

namespace platform::docs::internal {

// Every author's entries in the range, by author then key.
Result<std::vector<Entry>> read_prefix(const Connection& c, const NamespaceId& ns, const KeyRange& range,
                                       const QueryOptions& options);
// For each key in the range, the newest entry (on equal stamps the smaller
// author's), by key; a key whose newest entry is a deletion marker is left
// out unless asked for.
Result<std::vector<Entry>> read_latest_prefix(const Connection& c, const NamespaceId& ns, const KeyRange& range,
                                              const QueryOptions& options);
// The newest entry under exactly `key` (chosen as above), unless it is a deletion marker.
Result<std::optional<Entry>> read_latest_exact(const Connection& c, const NamespaceId& ns, crypto::ByteView key);

}  // namespace platform::docs::internal
