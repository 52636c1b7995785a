// A lane's byte ledger behind its own mutex, shared by everyone who feeds or
// reads it: the lane pump, the link-feedback application, the lane's repair
// handle and the link tick. It outlives the hub while others hold it.
//
// The ledger lock is only ever held alone: look the cell up in the hub,
// release the hub, then lock the cell.
//
//   auto locked = cell->lock();
//   locked.ledger.record_handed_after_ingest(...);
#pragma once

#include <memory>
#include <mutex>

#include "host/viewer_feedback/feedback/byte_ledger.h"

namespace tavric_host::feedback {

class LedgerCell {
 public:
  struct Locked {
    std::unique_lock<std::mutex> guard;
    ByteLedger& ledger;
  };
  Locked lock() { return Locked{std::unique_lock(mutex_), ledger_}; }

 private:
  std::mutex mutex_;
  ByteLedger ledger_;
};
using SharedLedger = std::shared_ptr<LedgerCell>;

}  // namespace tavric_host::feedback
