// Blocking request shapes that timed out: after a statement timeout, the same
// shape from the same caller under the same regular-expression scope is
// refused with 429 "QueryBlocked" until the block expires. Read preparation
// takes a guard per read with a shape id; the execution paths report a
// timeout through it. An engine without a block skips all of this.
//
//   auto block = std::make_shared<TimeoutBlock>(std::chrono::seconds(60));
//   auto guard = block->guard(principal, plan, root, shape_id, planned, deadline);  // or the 429
//   if (*guard) (*guard)->note(error);   // a statement timeout blocks the key
//
// Anonymous callers share one key per shape and scope (they have no subject):
// one anonymous caller's timeout blocks that shape for every anonymous caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/runtime/clock.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/odata/error.h"
#include "velid-webdata/planner/planner.h"

namespace velid_webdata_odata::timeout_block {

namespace ir = velid_webdata_ir;
using platform::runtime::Instant;

struct BlockKey {
  std::vector<std::string> scope;  // the plan's literal regex patterns, sorted, distinct
  std::uint64_t shape = 0;
  std::optional<std::string> subject;
  friend bool operator==(const BlockKey&, const BlockKey&) = default;
};

struct BlockKeyHash {
  std::size_t operator()(const BlockKey& k) const;
};

// What the log says about a shape.
struct Note {
  std::optional<std::string> shape_text;
  std::string backends;  // the fragments' backends, sorted, distinct, joined with ","
};

class TimeoutBlock;

class TimeoutGuard {
 public:
  TimeoutGuard(std::shared_ptr<const Note> note, BlockKey key, std::shared_ptr<TimeoutBlock> block,
               std::optional<Instant> deadline)
      : note_(std::move(note)), key_(std::move(key)), block_(std::move(block)), deadline_(deadline) {}
  // Blocks the key when the outcome is a statement timeout that came before
  // the request's own deadline.
  void note(const ir::fragment::BackendError& outcome) const;
  const BlockKey& key() const { return key_; }

 private:
  std::shared_ptr<const Note> note_;
  BlockKey key_;
  std::shared_ptr<TimeoutBlock> block_;
  std::optional<Instant> deadline_;
};

class TimeoutBlock : public std::enable_shared_from_this<TimeoutBlock> {
 public:
  static constexpr std::size_t kMaxEntries = 10000;

  explicit TimeoutBlock(platform::runtime::Duration block_for) : block_for_(block_for) {}

  // No guard without a shape id; the 429 while the key is blocked.
  std::expected<std::optional<std::shared_ptr<const TimeoutGuard>>, error::ODataError> guard(
      const std::optional<ir::exec::Principal>& principal, const ir::plan::Plan& plan, ir::id::PlanId root,
      std::optional<std::uint64_t> shape, const velid_webdata_planner::Planned& planned,
      std::optional<Instant> deadline);

  // Records a timeout of `key` at `now`.
  void record(const BlockKey& key, Instant now);
  std::size_t blocked() const { return count_.load(std::memory_order_acquire); }
  platform::runtime::Duration block_for() const { return block_for_; }

  // Process-wide counters: requests refused, timeouts recorded.
  static std::uint64_t refused_total();
  static std::uint64_t recorded_total();

 private:
  std::shared_ptr<const Note> note_for(std::uint64_t shape, const ir::plan::Plan& plan, ir::id::PlanId root,
                                       const velid_webdata_planner::Planned& planned);

  platform::runtime::Duration block_for_;
  mutable std::shared_mutex notes_mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<const Note>> notes_;
  std::mutex table_mutex_;
  std::unordered_map<BlockKey, std::pair<Instant, std::uint64_t>, BlockKeyHash> blocked_;
  std::map<std::uint64_t, BlockKey> order_;
  std::uint64_t sequence_ = 0;
  std::atomic<std::size_t> count_{0};
};

// The sorted, distinct literal patterns of every regex match in the plan.
std::vector<std::string> scope_names(const ir::plan::Plan& plan, ir::id::PlanId root);

}  // namespace velid_webdata_odata::timeout_block
