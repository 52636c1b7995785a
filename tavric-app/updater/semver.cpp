/*
 * Parses, prints and ranks semantic versions. Version::parse moves one string_view from left to
 * right: number, dot and identifiers take their part off its front on success, so the order of the
 * calls is the grammar. Errors come back as text and no partly filled Version is returned. Parsing
 * and ranking depend on each other: because numeric pre-release identifiers with leading zeros are
 * refused, compare_identifier can rank them by length and then by text, without converting them.
 */
#include "tavric-app/updater/semver.h"

#include <algorithm>
#include <charconv>

namespace tavric_app::updater {

namespace {

// Plain ASCII ranges do not depend on the locale and accept negative char values, which
// std::isdigit does not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// The empty test is needed because all_of is true for an empty range.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// One numeric part at the front of `rest`; leading zeros are refused.
std::expected<std::uint64_t, std::string> number(std::string_view& rest, std::string_view what) {
  // For "10.2.3" this counts two digits, returns 10 and leaves ".2.3" in `rest`.
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  if (n == 0) {
    if (rest.empty()) return std::unexpected("unexpected end of input while parsing " + std::string(what));
    return std::unexpected("unexpected character '" + std::string(1, rest[0]) + "' while parsing " + std::string(what));
  }
  // A lone "0" passes because n is 1; "01" and "00" do not.
  if (n > 1 && rest[0] == '0') return std::unexpected("invalid leading zero in " + std::string(what));
  std::uint64_t value = 0;
  // The range holds nothing but digits, so overflow is the one possible failure:
  // 18446744073709551615 fits and one more does not.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, value);
  if (ec != std::errc{}) return std::unexpected("value of " + std::string(what) + " exceeds u64::MAX");
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  return value;
}

std::expected<void, std::string> dot(std::string_view& rest, std::string_view after) {
  // `after` names the preceding part for the error text and has no effect on the parsing.
  if (rest.empty() || rest[0] != '.') {
    if (rest.empty()) return std::unexpected("unexpected end of input after " + std::string(after));
    return std::unexpected("unexpected character '" + std::string(1, rest[0]) + "' after " + std::string(after));
  }
  rest.remove_prefix(1);
  return {};
}

// Dot-separated identifiers up to `stop` (or the end); pre-release numbers keep no leading zeros.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view& rest, char stop, bool pre_release) {
  std::vector<std::string> out;
  const std::string_view what = pre_release ? "pre-release identifier" : "build metadata";
  // With stop '+', "beta.1+x" yields "beta", drops the dot, yields "1" and returns with "+x" still
  // in `rest` for the caller.
  for (;;) {
    std::size_t n = 0;
    while (n < rest.size() && is_ident_char(rest[n])) ++n;
    const std::string_view id = rest.substr(0, n);
    // Catches "1.0.0-", "a..b" and a trailing dot as in "a.", where the loop comes round once more
    // with nothing left.
    if (id.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
    // "1.0.0-01" is refused, while "0" and "01a" pass. In build metadata "001" is allowed.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected("invalid leading zero in " + std::string(what));
    out.emplace_back(id);
    rest.remove_prefix(n);
    if (rest.empty() || rest[0] == stop) return out;
    if (rest[0] != '.')
      return std::unexpected("unexpected character '" + std::string(1, rest[0]) + "' in " + std::string(what));
    rest.remove_prefix(1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    // "9" ranks below "10" here, though plain text order would reverse them. Equal lengths make
    // text order and numeric order the same, and numbers of any length work without overflow.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with letters or hyphens: "1" comes before "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  // Character-code order, so upper case comes first: "Beta" ranks below "alpha".
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  std::string_view rest = text;
  Version v;
  auto major = number(rest, "major version number");
  if (!major) return std::unexpected(major.error());
  if (auto d = dot(rest, "major version number"); !d) return std::unexpected(d.error());
  auto minor = number(rest, "minor version number");
  if (!minor) return std::unexpected(minor.error());
  if (auto d = dot(rest, "minor version number"); !d) return std::unexpected(d.error());
  auto patch = number(rest, "patch version number");
  if (!patch) return std::unexpected(patch.error());
  v.major_ = *major;
  v.minor_ = *minor;
  v.patch_ = *patch;
  // Looked for before '+', so in "1.0.0+a-b" the hyphen stays part of the build metadata.
  if (!rest.empty() && rest[0] == '-') {
    rest.remove_prefix(1);
    auto pre = identifiers(rest, '+', true);
    if (!pre) return std::unexpected(pre.error());
    v.pre_ = std::move(*pre);
  }
  if (!rest.empty() && rest[0] == '+') {
    rest.remove_prefix(1);
    const std::string_view start = rest;
    // NUL is not an identifier character, so ordinary text is read to its end. An embedded NUL
    // stops the list and is then refused as leftover text below.
    auto build = identifiers(rest, '\0', false);
    if (!build) return std::unexpected(build.error());
    // The identifiers were split just to validate them. The stored text is the consumed part of
    // `start`, found by the difference in length.
    v.build_ = std::string(start.substr(0, start.size() - rest.size()));
  }
  if (!rest.empty())
    return std::unexpected("unexpected character '" + std::string(1, rest[0]) + "' after patch version number");
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
  for (std::size_t i = 0; i < pre_.size(); ++i) out += (i == 0 ? "-" : ".") + pre_[i];
  if (!build_.empty()) out += "+" + build_;
  return out;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major_ <=> other.major_; std::is_neq(c)) return c;
  if (auto c = minor_ <=> other.minor_; std::is_neq(c)) return c;
  if (auto c = patch_ <=> other.patch_; std::is_neq(c)) return c;
  // A release ranks above any of its pre-releases.
  if (pre_.empty() && other.pre_.empty()) return std::strong_ordering::equal;
  // Must come before the size comparison below, where an empty list would count as the shortest
  // and put 2.0.0 under 2.0.0-beta.1.
  if (pre_.empty()) return std::strong_ordering::greater;
  if (other.pre_.empty()) return std::strong_ordering::less;
  const std::size_t n = std::min(pre_.size(), other.pre_.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(pre_[i], other.pre_[i]); std::is_neq(c)) return c;
  // The shared identifiers are equal, so the longer list wins: "alpha" ranks below "alpha.1".
  return pre_.size() <=> other.pre_.size();
}

}  // namespace tavric_app::updater
