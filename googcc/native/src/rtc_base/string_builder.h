// Small text helpers used by the controller's log and diagnostic lines.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

class StringBuilder {
 public:
  StringBuilder() = default;
  explicit StringBuilder(std::string_view initial) : text_(initial) {}

  StringBuilder& operator<<(std::string_view text) {
    text_ += text;
    return *this;
  }
  StringBuilder& operator<<(const char* text) { return *this << std::string_view(text); }
  StringBuilder& operator<<(const std::string& text) { return *this << std::string_view(text); }
  StringBuilder& operator<<(char c) {
    text_ += c;
    return *this;
  }
  template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) StringBuilder& operator<<(T value) {
    text_ += std::to_string(value);
    return *this;
  }
  StringBuilder& operator<<(bool value) { return *this << (value ? "true" : "false"); }
  // Doubles print as "%g" does.
  StringBuilder& operator<<(double value);
  StringBuilder& AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const std::string& str() const { return text_; }
  std::string Release() { return std::move(text_); }
  size_t size() const { return text_.size(); }
  void Clear() { text_.clear(); }

 private:
  std::string text_;
};

// The pieces of `text` between occurrences of `delimiter` (empty pieces kept).
std::vector<std::string_view> split(std::string_view text, char delimiter);

// Lower-case hexadecimal, as printf "%x" writes it.
std::string ToHex(int value);

}  // namespace webrtc
