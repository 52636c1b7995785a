// The encoded units of one access unit for all its viewers, at most one per
// Work, which each viewer's pump claims. Each Work keeps weak references to
// the publications that hold its bytes (at most 512 live), oldest first, so
// closing a Work empties them and a claim drops the older ones it skipped.
//
//   auto publication = Publication::make(std::move(encoded));   // registers
//   auto mine = publication->claim(work);                      // drops older
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host/media/native_source_work/encoding.h"
#include "host/media/native_source_work/ledger.h"

namespace tavric_host::native_source_work {

namespace internal {
struct PublicationCore {
  std::mutex mutex;
  std::vector<Encoded> entries;
};
// Swap-removes `work`'s entry under the publication's mutex.
std::optional<Encoded> take_from(PublicationCore& core, const Work& work);
}  // namespace internal

// A unit's size as published by a sink that carries no ledger holders.
struct EncodedItem {
  std::uint64_t work_id = 0;
  std::uint64_t bytes = 0;
};

class Publication {
 public:
  // The label form: names the Works and sizes, holds no bytes.
  explicit Publication(std::vector<EncodedItem> items);
  const std::vector<EncodedItem>& items() const noexcept { return items_; }

  // Registers every entry with its Work. A Work named twice closes every
  // listed Work ("duplicate viewer in source publication"); a closed Work or
  // one whose registry is full is closed and its entry dropped.
  static std::expected<Publication, std::string_view> make(std::vector<Encoded> entries);
  // A warm start from a cached key unit; the publication is not registered.
  static std::expected<Publication, std::string_view> cached_startup(const Work& work,
                                                                     const std::optional<Publication>& cached,
                                                                     std::uint64_t cost);

  std::optional<Encoded> take(const Work& work) const;
  // Takes `work`'s entry after dropping its entries in older publications
  // it never claimed.
  std::optional<Encoded> claim(const Work& work) const;
  // One receipt per distinct owner among the entries' frames.
  std::vector<NativeReceipt> native_output_proof() const;
  std::size_t size() const;

 private:
  Publication() = default;
  std::vector<EncodedItem> items_;
  std::shared_ptr<internal::PublicationCore> core_;
};

// What an encoder's sink hands on for one access unit: each reservation that
// holds a ledger is priced against `payload` (a refused one returns its
// bytes and tells its frame's receipt why) and the priced units become one
// registered publication; reservations that are only labels give the label
// form. None only when nothing was reserved; a unit whose every reservation
// was refused gives an empty publication, so it stays a managed one.
std::shared_ptr<const Publication> publish_output(std::vector<Encoding> work, std::span<const std::uint8_t> payload,
                                                  const NativeReceipt& expected, Instant now);

}  // namespace tavric_host::native_source_work
