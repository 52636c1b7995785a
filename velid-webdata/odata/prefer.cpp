/*
 * Reads the service's preferences out of the raw header text and decides whether an annotation
 * request can be echoed. parse asks find for one named preference at a time, checks its value and
 * stops at the first refusal, so a result holds only values that passed.
 * include_annotations_applied scans the header on its own, because its quoted value may hold
 * commas, at which find would split. Name matching ignores ASCII case in both paths.
 */
#include "velid-webdata/odata/prefer.h"

#include <array>
#include <charconv>

namespace velid_webdata_odata::prefer {

namespace {

using error::ODataError;

// An echo needs all of these terms included, so a term added here narrows which requests are
// echoed. The array size in the type must grow with the list.
constexpr std::array<std::string_view, 5> kTerms = {"VelidData.Hidden", "VelidData.InvalidateCache",
                                                    "VelidData.AffectedRows", "VelidData.SuggestedValue",
                                                    "VelidData.StopOnError"};
// The order must match the enumerators of CacheSyncStrategy: parse casts the index found here to
// the enum, so "refetch" at index 1 becomes Refetch.
constexpr std::array<std::string_view, 4> kStrategies = {"none", "refetch", "requestValuesPlusSequences",
                                                         "responseValues"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Z, UTC, GMT; +HH, +HHMM, +HH:MM; or Area/Location with two or three parts.
bool valid_timezone(std::string_view v) {
  // These three are compared with case, so "utc" falls through to the name check and fails there
  // as a single part.
  if (v == "Z" || v == "UTC" || v == "GMT") return true;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    const std::string_view d = v.substr(1);
    // Reads two characters without looking at the length, so each call must stay behind a test of
    // d.size().
    const auto digits = [&](std::size_t at) { return is_digit(d[at]) && is_digit(d[at + 1]); };
    // Only the shape is checked, not the range: "+99" passes, while "+5:30" has four characters
    // after the sign, is read as HHMM and fails at the colon.
    if (d.size() == 2) return digits(0);
    if (d.size() == 4) return digits(0) && digits(2);
    if (d.size() == 5) return digits(0) && d[2] == ':' && digits(3);
    return false;
  }
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = v.find('/', start);
    const std::string_view part = v.substr(start, slash == std::string_view::npos ? v.npos : slash - start);
    if (part.empty() || part.size() > 32 || !is_alpha(part[0])) return false;
    for (const char c : part) {
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '_') return false;
    }
    ++parts;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A one-part name such as "Japan" or "EST" is refused, and "America/Argentina/Buenos_Aires"
  // passes with three parts.
  return parts == 2 || parts == 3;
}

ODataError refusal(std::string_view name, std::string_view value, std::string_view expected) {
  return ODataError::invalid_request(std::string(name) + "=" + std::string(value) + ": expected " +
                                     std::string(expected))
      .with_target("Prefer");
}

// The pattern's specificity for `term`: 3 the whole term, 2 its namespace's
// ".*", 1 "*", 0 no match.
int specificity(std::string_view pattern, std::string_view term) {
  if (pattern == "*") return 1;
  if (iequals(pattern, term)) return 3;
  // For the term "VelidData.Hidden" this is "VelidData", nine characters, so only an
  // eleven-character pattern such as "velidData.*" can score 2.
  const std::string_view ns = term.substr(0, term.find('.'));
  if (pattern.size() == ns.size() + 2 && pattern.ends_with(".*") && iequals(pattern.substr(0, ns.size()), ns)) {
    return 2;
  }
  return 0;
}

}  // namespace

// The first item with the name wins: "velid.max-affected=5, velid.max-affected=7" yields 5. The
// value returned points into `header`, so it must not outlive that text.
Found find(std::string_view header, std::string_view name) {
  std::size_t start = 0;
  while (start <= header.size()) {
    const std::size_t comma = header.find(',', start);
    std::string_view item = header.substr(start, comma == std::string_view::npos ? header.npos : comma - start);
    // After the last item, start moves past header.size(), which ends the loop; start ==
    // header.size() is still a valid, empty item.
    start = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
    // Parameters after ";" are dropped before the name is read, so "velid.max-affected=5;strict"
    // yields 5.
    if (const std::size_t semi = item.find(';'); semi != std::string_view::npos) item = item.substr(0, semi);
    const std::size_t eq = item.find('=');
    const std::string_view key = trim(item.substr(0, eq));
    if (key.empty() || !iequals(key, name)) continue;
    // A bare name still counts as present. parse reads the missing value as empty text, which each
    // of its three checks refuses.
    if (eq == std::string_view::npos) return {true, std::nullopt};
    std::string_view value = trim(item.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return {true, value};
  }
  return {};
}

std::expected<Preferences, ODataError> parse(std::optional<std::string_view> header) {
  Preferences out;
  if (!header) return out;
  if (const Found tz = find(*header, "velid.timezone"); tz.present) {
    const std::string_view v = tz.value.value_or("");
    if (!valid_timezone(v)) {
      return std::unexpected(refusal("velid.timezone", v,
                                     "an IANA time zone name such as Europe/London, UTC, or an offset such as +02:00"));
    }
    // Copied, because the value found is only a slice of the caller's header.
    out.timezone = std::string(v);
  }
  if (const Found cs = find(*header, "velid.cacheSyncStrategy"); cs.present) {
    const std::string_view v = cs.value.value_or("");
    bool ok = !v.empty() && is_alpha(v[0]);
    // Only the form is enforced here: "9x" and "a-b" are refused, but a well-formed unknown name
    // such as "other" is accepted and leaves cache_sync unset.
    for (const char c : v) ok = ok && (is_alpha(c) || is_digit(c) || c == '_');
    if (!ok) {
      std::string names;
      for (const auto n : kStrategies) names += (names.empty() ? "" : ", ") + std::string(n);
      return std::unexpected(refusal("velid.cacheSyncStrategy", v, "a strategy name such as " + names));
    }
    for (std::size_t k = 0; k < kStrategies.size(); ++k) {
      if (iequals(v, kStrategies[k])) out.cache_sync = static_cast<CacheSyncStrategy>(k);
    }
  }
  if (const Found ma = find(*header, "velid.max-affected"); ma.present) {
    const std::string_view v = ma.value.value_or("");
    std::string_view digits = v;
    // std::from_chars does not take a leading plus, so it is removed first; a lone "+" then leaves
    // no digits and is refused.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t n = 0;
    bool ok = !digits.empty();
    for (const char c : digits) ok = ok && is_digit(c);
    if (ok) {
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Values past 64 bits fail here: 18446744073709551616 is one above the largest and sets ec
      // to result_out_of_range.
      ok = ec == std::errc() && end == digits.data() + digits.size();
    }
    if (!ok) return std::unexpected(refusal("velid.max-affected", v, "a whole number of rows"));
    out.max_affected = n;
  }
  return out;
}

std::optional<std::string> include_annotations_applied(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  constexpr std::string_view kName = "odata.include-annotations";
  std::string folded(*header);
  // Folding replaces bytes one for one, so a position found in `folded` is valid in the header as
  // received.
  for (char& c : folded) c = lower(c);
  const std::size_t at = folded.find(kName);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view h = *header;
  std::size_t p = at + kName.size();
  while (p < h.size() && is_space(h[p])) ++p;
  if (p >= h.size() || h[p] != '=') return std::nullopt;
  ++p;
  while (p < h.size() && is_space(h[p])) ++p;
  std::string_view value;
  if (p < h.size() && h[p] == '"') {
    const std::size_t close = h.find('"', p + 1);
    // Without a closing quote the value runs to the end of the header.
    value = h.substr(p + 1, close == std::string_view::npos ? h.npos : close - p - 1);
  } else {
    const std::size_t stop = h.find_first_of(";,", p);
    value = trim(h.substr(p, stop == std::string_view::npos ? h.npos : stop - p));
  }
  // Per term: the best specificity so far and whether it includes.
  std::array<int, kTerms.size()> best{};
  std::array<bool, kTerms.size()> include{};
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t comma = value.find(',', start);
    std::string_view pattern = trim(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    const bool exclude = !pattern.empty() && pattern.front() == '-';
    if (exclude) pattern.remove_prefix(1);
    // A "#" qualifier is ignored for matching but stays in the echoed value: "*#q" is judged as
    // "*".
    if (const std::size_t hash = pattern.find('#'); hash != std::string_view::npos) pattern = pattern.substr(0, hash);
    pattern = trim(pattern);
    for (std::size_t t = 0; t < kTerms.size(); ++t) {
      const int s = specificity(pattern, kTerms[t]);
      if (s == 0) continue;
      // The more specific pattern wins whatever the order. In "-*,VelidData.*" the exclusion
      // scores 1 and the inclusion 2, so the terms end up included.
      if (s > best[t]) {
        best[t] = s;
        include[t] = !exclude;
      } else if (s == best[t] && exclude) {
        // At equal specificity exclusion wins, so "VelidData.*,-VelidData.*" is not echoed, in
        // either order.
        include[t] = false;
      }
    }
  }
  for (std::size_t t = 0; t < kTerms.size(); ++t) {
    // A term that no pattern matched counts as not asked for, so one gap or exclusion drops the
    // whole echo.
    if (best[t] == 0 || !include[t]) return std::nullopt;
  }
  return "odata.include-annotations=\"" + std::string(value) + "\"";
}

}  // namespace velid_webdata_odata::prefer
