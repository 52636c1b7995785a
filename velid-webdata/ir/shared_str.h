// SharedStr: immutable, reference-counted text. Every name inside values, types
// and plans is one, so copying a type, value or node never copies characters.
// The empty text of a default-constructed one holds no allocation at all:
// types and nodes carry many unused names, and copying or dropping those then
// touches no reference count.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velid_webdata_ir::shared_str {

class SharedStr {
 public:
  // The empty text, without an allocation.
  SharedStr() = default;
  SharedStr(std::string text);  // texts convert freely
  SharedStr(std::string_view text);
  SharedStr(const char* text);

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  const std::string& str() const { return text_ ? *text_ : empty_text(); }
  std::size_t size() const { return text_ ? text_->size() : 0; }
  bool empty() const { return !text_ || text_->empty(); }
  // True when both hold the very same allocation (or both are default-constructed).
  bool same(const SharedStr& other) const { return text_ == other.text_; }
  long use_count() const { return text_.use_count(); }

  friend bool operator==(const SharedStr& a, const SharedStr& b) { return a.text_ == b.text_ || a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const SharedStr& a, const SharedStr& b) {
    return a.view().compare(b.view()) <=> 0;
  }
  friend bool operator==(const SharedStr& a, std::string_view b) { return a.view() == b; }

 private:
  static const std::string& empty_text();
  std::shared_ptr<const std::string> text_;  // none for the empty text of a default-constructed one
};

// Immutable shared bytes (binary values).
using SharedBytes = std::shared_ptr<const std::basic_string<unsigned char>>;

}  // namespace velid_webdata_ir::shared_str

template <>
struct std::hash<velid_webdata_ir::shared_str::SharedStr> {
  std::size_t operator()(const velid_webdata_ir::shared_str::SharedStr& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};
