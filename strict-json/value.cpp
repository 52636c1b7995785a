#include "strict-json/value.h"

#include <algorithm>

namespace strict_json {

void Document::grow() {
  // Grows geometrically; the node count is bounded by the input length, since
  // every node starts at its own input byte.
  std::size_t next = capacity_ * 2;
  auto bigger = std::make_unique<detail::Node[]>(next);
  std::copy(data_, data_ + size_, bigger.get());
  heap_ = std::move(bigger);
  data_ = heap_.get();
  capacity_ = next;
}

}  // namespace strict_json
