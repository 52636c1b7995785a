#include "host-control/journal/ring.h"

#include <utility>

namespace tavric_host_control::journal::ring {

DecisionRing::DecisionRing(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  slots_.reserve(capacity_);
}

void DecisionRing::append(DecisionRecord record) {
  if (last_sequence_ && record.sequence <= *last_sequence_) {
    ++out_of_order_;
    return;
  }
  last_sequence_ = record.sequence;
  if (slots_.size() < capacity_) {
    slots_.push_back(std::move(record));
    ++size_;
    return;
  }
  // Full: the oldest record's slot takes the new one.
  slots_[head_] = std::move(record);
  head_ = (head_ + 1) % capacity_;
  ++dropped_;
}

std::vector<const DecisionRecord*> DecisionRing::records() const {
  std::vector<const DecisionRecord*> oldest_first;
  oldest_first.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) oldest_first.push_back(&slots_[(head_ + i) % slots_.size()]);
  return oldest_first;
}

}  // namespace tavric_host_control::journal::ring
