// The native media path's work items as the encoder side sees them: opaque
// values that sessions store, move and drop, and the publication that ties the
// items made from one encoded unit to that unit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tavric_host::native_source_work {

// One reserved item of source work.
struct Work {
  std::uint64_t id = 0;
};

// One work item attached to a submitted frame.
struct Encoding {
  std::uint64_t work_id = 0;
};

// One item encoded for a published unit.
struct EncodedItem {
  std::uint64_t work_id = 0;
  std::uint64_t bytes = 0;
};

class Publication {
 public:
  explicit Publication(std::vector<EncodedItem> items) : items_(std::move(items)) {}
  const std::vector<EncodedItem>& items() const noexcept { return items_; }

 private:
  std::vector<EncodedItem> items_;
};

}  // namespace tavric_host::native_source_work
