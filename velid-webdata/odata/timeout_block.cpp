/*
 * Refuses, for a set time, requests whose shape timed out earlier in the same scope and for the
 * same subject. `guard` answers either a refusal with the seconds left or a `TimeoutGuard`; when
 * that guard is told of a timeout, its `note` calls `record`, which blocks the key. Blocked keys
 * sit in a map with their expiry and in an index by sequence number, changed together under one
 * mutex, while an atomic count spares `guard` the lock when nothing is blocked.
 */
#include "velid-webdata/odata/timeout_block.h"

#include <algorithm>
#include <set>

#include "platform/log/log.h"
#include "velid-webdata/fingerprint/canon.h"
#include "velid-webdata/ir/plan_copy.h"

namespace velid_webdata_odata::timeout_block {

namespace {

// A static inside the function, so the count is shared by all blocks in the process.
std::atomic<std::uint64_t>& refused_counter() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}
std::atomic<std::uint64_t>& recorded_counter() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

}  // namespace

std::size_t BlockKeyHash::operator()(const BlockKey& k) const {
  std::size_t h = std::hash<std::uint64_t>()(k.shape);
  const auto mix = [&](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (const auto& s : k.scope) mix(std::hash<std::string>()(s));
  mix(k.subject ? std::hash<std::string>()(*k.subject) : 0x5bd1e995U);
  return h;
}

// Collects the string literals used as regex patterns anywhere in the reachable plan. The set
// sorts them and drops repeats, so the order in which filters were written does not change the
// key.
std::vector<std::string> scope_names(const ir::plan::Plan& plan, ir::id::PlanId root) {
  std::set<std::string> names;
  const ir::arena::ExprArena& arena = plan.arena();
  for (const ir::id::PlanId id : ir::plan::reachable(plan, root)) {
    std::vector<ir::id::ExprId> stack = plan.node(id).exprs();
    while (!stack.empty()) {
      const ir::expr::Expr& e = arena.get(stack.back());
      stack.pop_back();
      if (const auto* r = e.get<ir::expr::Regex>()) {
        if (const auto* lit = arena.get(r->pattern).get<ir::expr::Literal>();
            lit != nullptr && lit->value.kind() == ir::value::Value::Kind::String) {
          names.insert(lit->value.as_string().str());
        }
      }
      e.for_each_child([&](ir::id::ExprId c) { stack.push_back(c); });
    }
  }
  return {names.begin(), names.end()};
}

std::uint64_t TimeoutBlock::refused_total() { return refused_counter().load(); }
std::uint64_t TimeoutBlock::recorded_total() { return recorded_counter().load(); }

std::shared_ptr<const Note> TimeoutBlock::note_for(std::uint64_t shape, const ir::plan::Plan& plan, ir::id::PlanId root,
                                                   const velid_webdata_planner::Planned& planned) {
  {
    std::shared_lock lock(notes_mutex_);
    if (const auto it = notes_.find(shape); it != notes_.end()) return it->second;
  }
  // Built outside the lock, so two threads may both build a note for a new shape; the later one
  // replaces the other in the map, and each caller's pointer stays good.
  auto note = std::make_shared<Note>();
  if (auto key = velid_webdata_fingerprint::canon::cache_key(plan, root)) note->shape_text = key->shape_text();
  std::set<std::string> backends;
  for (const auto& f : planned.graph.fragments) backends.insert(ir::source::to_string(f.backend));
  for (const auto& b : backends) note->backends += (note->backends.empty() ? "" : ",") + b;
  std::unique_lock lock(notes_mutex_);
  // Once full, the map takes no more: further notes are returned but not kept.
  if (notes_.size() < kMaxEntries) notes_.insert_or_assign(shape, note);
  return note;
}

std::expected<std::optional<std::shared_ptr<const TimeoutGuard>>, error::ODataError> TimeoutBlock::guard(
    const std::optional<ir::exec::Principal>& principal, const ir::plan::Plan& plan, ir::id::PlanId root,
    std::optional<std::uint64_t> shape, const velid_webdata_planner::Planned& planned,
    std::optional<Instant> deadline) {
  if (!shape) return std::optional<std::shared_ptr<const TimeoutGuard>>();
  BlockKey key{scope_names(plan, root), *shape, std::nullopt};
  if (principal && principal->subject) key.subject = principal->subject->str();
  const Instant now = platform::runtime::now();
  if (count_.load(std::memory_order_acquire) > 0) {
    std::lock_guard lock(table_mutex_);
    if (const auto it = blocked_.find(key); it != blocked_.end()) {
      if (now < it->second.first) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(it->second.first - now).count();
        // Rounds up: 1.2 s left becomes 2, and exactly 1 s stays 1.
        const std::uint64_t secs = (static_cast<std::uint64_t>(left) + 999'999'999ULL) / 1'000'000'000ULL;
        refused_counter().fetch_add(1);
        return std::unexpected(error::ODataError::query_blocked(std::max<std::uint64_t>(secs, 1)));
      }
      // Must come first, as the sequence number is read from the entry that the next line
      // destroys.
      order_.erase(it->second.second);
      blocked_.erase(it);
      count_.store(blocked_.size(), std::memory_order_release);
    }
  }
  auto note = note_for(*shape, plan, root, planned);
  // The guard gets a share of this block, so the block itself must be owned by a shared_ptr.
  return std::optional<std::shared_ptr<const TimeoutGuard>>(
      std::make_shared<const TimeoutGuard>(std::move(note), std::move(key), shared_from_this(), deadline));
}

void TimeoutBlock::record(const BlockKey& key, Instant now) {
  {
    std::lock_guard lock(table_mutex_);
    const std::uint64_t seq = ++sequence_;
    // If the sum overflows, the block lasts until the greatest instant there is.
    const Instant until = platform::runtime::checked_add(now, block_for_).value_or(Instant::max());
    auto [it, fresh] = blocked_.try_emplace(key, until, seq);
    // A key blocked again gets a new expiry and moves to the young end. Were its old number left
    // in `order_`, the eviction below could drop the renewed block too early.
    if (!fresh) {
      order_.erase(it->second.second);
      it->second = {until, seq};
    }
    order_.emplace(seq, key);
    while (blocked_.size() > kMaxEntries) {
      const auto oldest = order_.begin();
      blocked_.erase(oldest->second);
      order_.erase(oldest);
    }
    count_.store(blocked_.size(), std::memory_order_release);
  }
  recorded_counter().fetch_add(1);
}

void TimeoutGuard::note(const ir::fragment::BackendError& outcome) const {
  if (outcome.kind() != ir::fragment::BackendError::Kind::Timeout) return;
  const Instant now = platform::runtime::now();
  // A timeout at or after the request's own deadline is put down to that deadline, not to the
  // shape.
  if (deadline_ && now >= *deadline_) return;
  block_->record(key_, now);
  const std::string shape = note_->shape_text.value_or("") + (note_->backends.empty() ? "" : " on " + note_->backends);
  const std::string scope = key_.subject.value_or("unauthenticated");
  const auto seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(block_->block_for()).count());
  TAVRIC_ERROR("velid_webdata::timeout_block", "a statement timed out; this request shape is blocked for the scope",
               {"shape", shape}, {"scope", scope}, {"blocked_for_seconds", seconds});
}

}  // namespace velid_webdata_odata::timeout_block
