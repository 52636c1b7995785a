// An immutable, reference-counted byte buffer: pixels, encoded units and
// damage bitmaps are built once and then shared by every consumer, never copied.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace media_core::frame {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the vector's storage; no copy.
  explicit SharedBytes(std::vector<std::uint8_t> bytes)
      : storage_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  const std::uint8_t* data() const noexcept { return storage_ ? storage_->data() : nullptr; }
  std::size_t size() const noexcept { return storage_ ? storage_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data(), size()}; }
  std::uint8_t operator[](std::size_t i) const noexcept { return (*storage_)[i]; }

  // Whether two values share one allocation (clones do).
  bool shares_storage_with(const SharedBytes& other) const noexcept {
    return storage_ != nullptr && storage_ == other.storage_;
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return std::ranges::equal(a.span(), b.span());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> storage_;
};

}  // namespace media_core::frame
