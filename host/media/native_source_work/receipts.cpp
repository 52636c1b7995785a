/*
 * Holds each submission's reservations between `insert` and `remove`. The list is taken by value,
 * so a refused insert destroys it on return.
 */
#include "host/media/native_source_work/receipts.h"

namespace tavric_host::native_source_work {

std::expected<void, std::string> Receipts::insert(std::uint32_t receipt, std::vector<Encoding> work) {
  if (work.empty()) return {};
  if (entries_.contains(receipt)) {
    return std::unexpected("duplicate work submission receipt");
  }
  if (entries_.size() >= kBound) {
    return std::unexpected("work submission receipt bound reached");
  }
  entries_.emplace(receipt, std::move(work));
  return {};
}

std::vector<Encoding> Receipts::remove(std::uint32_t receipt) {
  const auto it = entries_.find(receipt);
  if (it == entries_.end()) {
    return {};
  }
  // The list is moved out before the erase, which would otherwise destroy the reservations along
  // with the map entry.
  std::vector<Encoding> work = std::move(it->second);
  entries_.erase(it);
  return work;
}

}  // namespace tavric_host::native_source_work
