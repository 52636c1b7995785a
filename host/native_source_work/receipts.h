// Per-session book of the native work items attached to submitted frames,
// keyed by the submission's receipt id until its output comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/native_source_work/work.h"

namespace tavric_host::native_source_work {

class Receipts {
 public:
  static constexpr std::size_t kBound = 256;

  // Fails, dropping the list, when the id is already booked or the book is full.
  std::expected<void, std::string> insert(std::uint32_t receipt, std::vector<Encoding> work);
  // The id's list, or an empty one.
  std::vector<Encoding> remove(std::uint32_t receipt);
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::unordered_map<std::uint32_t, std::vector<Encoding>> entries_;
};

}  // namespace tavric_host::native_source_work
