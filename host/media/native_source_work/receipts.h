// Per-session book of the encoder reservations attached to submitted frames,
// keyed by the submission's id until its output comes back. At most 256
// submissions wait; a refused list is dropped, which returns its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/media/native_source_work/encoding.h"

namespace tavric_host::native_source_work {

class Receipts {
 public:
  static constexpr std::size_t kBound = 256;

  // An empty list is dropped without taking an entry. Fails, dropping the
  // list, when the id is already booked or the book is full.
  std::expected<void, std::string> insert(std::uint32_t receipt, std::vector<Encoding> work);
  // The id's list, or an empty one.
  std::vector<Encoding> remove(std::uint32_t receipt);
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::unordered_map<std::uint32_t, std::vector<Encoding>> entries_;
};

}  // namespace tavric_host::native_source_work
