// Semantic versions (semver.org 2.0.0): the text form, parsing and precedence.
// Build metadata is kept in the text but takes no part in precedence, so
// "1.0.0+a" and "1.0.0+b" rank equal.
//
//   auto v = Version::parse("2.0.0-beta.1");     // expected<Version, std::string>
//   if (v && *v < *Version::parse("2.0.0")) ...  // a pre-release ranks below its release
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavric_app::updater {

class Version {
 public:
  // The error text says what is wrong with `text` ("unexpected character 'x' after minor version number").
  static std::expected<Version, std::string> parse(std::string_view text);

  std::uint64_t major() const { return major_; }
  std::uint64_t minor() const { return minor_; }
  std::uint64_t patch() const { return patch_; }
  // major.minor.patch with the pre-release and build suffixes as parsed.
  std::string to_string() const;

  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return std::is_eq(*this <=> other); }

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::vector<std::string> pre_;
  std::string build_;
};

}  // namespace tavric_app::updater
