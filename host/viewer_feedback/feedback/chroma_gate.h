// Whether chroma is running beside the base on the WebTransport capacity
// lane: the lane's chroma gate (two flags its owner sets; the lane is quiet
// unless both are) behind its own lock, and the counts of mixed chroma writes
// and mixed frame tasks in progress, each held by a `CountGuard`. A capacity
// probe does not begin while chroma runs. Each hub owns one `ChromaActivity`;
// the gate's lock is taken alone or after the hub's inner lock.
//
//   auto guard = chroma.begin_mixed_chroma_write();   // counted while alive
//   if (chroma.gate_quiet()) ...
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace tavric_host::feedback {

// The chroma gate of the WebTransport capacity lane; its owner gives the two
// flags their meaning, the hub only asks whether both are set.
struct ChromaGate {
  std::shared_ptr<std::atomic<bool>> one;
  std::shared_ptr<std::atomic<bool>> two;
};

// Holds one unit of a hub counter (mixed chroma writes, mixed frame tasks)
// for its lifetime.
class CountGuard {
 public:
  explicit CountGuard(std::shared_ptr<std::atomic<std::uint64_t>> counter);
  CountGuard(CountGuard&& other) noexcept = default;
  CountGuard& operator=(CountGuard&&) = delete;
  CountGuard(const CountGuard&) = delete;
  CountGuard& operator=(const CountGuard&) = delete;
  ~CountGuard();

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

class ChromaActivity {
 public:
  void set_gate(ChromaGate gate);
  void reset_gate();
  // False only while the gate is present and both its flags are set.
  bool gate_quiet() const;

  CountGuard begin_mixed_chroma_write() const { return CountGuard(mixed_chroma_writes_); }
  CountGuard begin_mixed_frame_task() const { return CountGuard(mixed_frame_tasks_); }
  std::uint64_t mixed_chroma_writes() const noexcept { return mixed_chroma_writes_->load(); }
  std::uint64_t mixed_frame_tasks() const noexcept { return mixed_frame_tasks_->load(); }

 private:
  mutable std::mutex gate_mutex_;
  std::optional<ChromaGate> gate_;
  std::shared_ptr<std::atomic<std::uint64_t>> mixed_chroma_writes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> mixed_frame_tasks_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tavric_host::feedback
