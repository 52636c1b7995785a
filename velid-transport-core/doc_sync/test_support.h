// Fault injection for the keeper's tests: a block swallows every sync start
// that names its (label, peer), as if the start had been handed over, and
// counts them. Nothing in the product fills the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velid_transport_core::doc_sync::test_support {

struct SyncBlock {
  std::string label;
  std::string peer;
  std::shared_ptr<std::atomic<std::uint64_t>> swallowed;
};

// Adds a block and returns its counter; clear_sync_blocks removes them all.
std::shared_ptr<std::atomic<std::uint64_t>> block_sync(std::string label, std::string peer);
void clear_sync_blocks();

// True (and the block's counter raised) when a block matches the label and
// one of the peers.
bool take_lost_sync_start(const std::string& label, const std::vector<std::string>& peers);

}  // namespace velid_transport_core::doc_sync::test_support
