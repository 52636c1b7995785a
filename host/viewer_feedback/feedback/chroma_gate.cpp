/*
 * Tracks chroma work with guards that add one to a shared counter when made and take it back when
 * destroyed, and answers under a mutex whether both gate flags are set.
 */
#include "host/viewer_feedback/feedback/chroma_gate.h"

#include <utility>

namespace tavric_host::feedback {

CountGuard::CountGuard(std::shared_ptr<std::atomic<std::uint64_t>> counter) : counter_(std::move(counter)) {
  counter_->fetch_add(1, std::memory_order_acq_rel);
}

CountGuard::~CountGuard() {
  // A moved-from guard holds null, so each unit is given back once.
  if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
}

void ChromaActivity::set_gate(ChromaGate gate) {
  std::lock_guard lock(gate_mutex_);
  gate_ = std::move(gate);
}

void ChromaActivity::reset_gate() {
  std::lock_guard lock(gate_mutex_);
  gate_.reset();
}

bool ChromaActivity::gate_quiet() const {
  std::lock_guard lock(gate_mutex_);
  return !(gate_ && gate_->one->load(std::memory_order_acquire) && gate_->two->load(std::memory_order_acquire));
}

}  // namespace tavric_host::feedback
