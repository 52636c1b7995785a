#include "host-control/journal/ring.h"

#include <utility>

namespace tavric_host_control::journal::ring {

DecisionRing::DecisionRing(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

void DecisionRing::append(DecisionRecord record) {
  if (last_sequence_ && record.sequence <= *last_sequence_) {
    ++out_of_order_;
    return;
  }
  last_sequence_ = record.sequence;
  if (size_ == slots_.size()) {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    ++dropped_;
  }
  slots_[(head_ + size_) % slots_.size()].emplace(std::move(record));
  ++size_;
}

std::vector<const DecisionRecord*> DecisionRing::records() const {
  std::vector<const DecisionRecord*> oldest_first;
  oldest_first.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) oldest_first.push_back(&*slots_[(head_ + i) % slots_.size()]);
  return oldest_first;
}

}  // namespace tavric_host_control::journal::ring
