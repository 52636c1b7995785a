/*
 * Keeps one process-wide list of blocks behind its own mutex; tests add to it or clear it, and a
 * sync start is matched against it.
 */
#include "velid-transport-core/doc_sync/test_support.h"

#include <algorithm>
#include <mutex>

namespace velid_transport_core::doc_sync::test_support {
namespace {

struct Blocks {
  std::mutex mu;
  std::vector<SyncBlock> blocks;
};
Blocks& sync_blocks() {
  static Blocks b;
  return b;
}

}  // namespace

std::shared_ptr<std::atomic<std::uint64_t>> block_sync(std::string label, std::string peer) {
  // Shared with the list, so the caller can still read the count after clear_sync_blocks.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::lock_guard lock(sync_blocks().mu);
  sync_blocks().blocks.push_back({std::move(label), std::move(peer), counter});
  return counter;
}

void clear_sync_blocks() {
  std::lock_guard lock(sync_blocks().mu);
  sync_blocks().blocks.clear();
}

bool take_lost_sync_start(const std::string& label, const std::vector<std::string>& peers) {
  std::lock_guard lock(sync_blocks().mu);
  for (const SyncBlock& b : sync_blocks().blocks) {
    if (b.label == label && std::find(peers.begin(), peers.end(), b.peer) != peers.end()) {
      // The first matching block takes the whole start: its count rises by one even when several
      // blocks or peers match.
      ++*b.swallowed;
      return true;
    }
  }
  return false;
}

}  // namespace velid_transport_core::doc_sync::test_support
