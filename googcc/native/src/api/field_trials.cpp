/*
 * Parses a trial string into a sorted map in one pass and serves lookups from that map. Create is
 * the way in from outside: it returns either a complete object or the parser's error text, so no
 * view exists over a half-read string.
 */
#include "googcc/native/src/api/field_trials.h"

namespace webrtc {

std::expected<std::map<std::string, std::string, std::less<>>, std::string> ParseFieldTrialsString(
    std::string_view trials) {
  std::map<std::string, std::string, std::less<>> values;
  std::string_view rest = trials;
  while (!rest.empty()) {
    const size_t name_end = rest.find('/');
    // Refuses "A", which has no slash, and "A/", where nothing follows it (name_end + 1 is 2, the
    // size).
    if (name_end == std::string_view::npos || name_end + 1 >= rest.size()) {
      return std::unexpected("The field-trial string has a trial without a value.");
    }
    const std::string_view name = rest.substr(0, name_end);
    const size_t value_end = rest.find('/', name_end + 1);
    if (value_end == std::string_view::npos) {
      return std::unexpected("The field-trial string has a value without its closing \"/\".");
    }
    const std::string_view value = rest.substr(name_end + 1, value_end - name_end - 1);
    if (name.empty()) return std::unexpected("The field-trial string has a trial with an empty name.");
    if (value.empty()) return std::unexpected("The field-trial string has a trial with an empty value.");
    // emplace leaves an existing entry alone and returns it, so "A/1/A/1/" passes while "A/1/A/2/"
    // is refused.
    auto [it, inserted] = values.emplace(std::string(name), std::string(value));
    if (!inserted && it->second != value) {
      return std::unexpected("The field-trial string gives the trial \"" + std::string(name) +
                             "\" two different values.");
    }
    rest.remove_prefix(value_end + 1);
  }
  return values;
}

std::expected<std::unique_ptr<FieldTrials>, std::string> FieldTrials::Create(std::string_view trials, bool is_test) {
  auto values = ParseFieldTrialsString(trials);
  if (!values) return std::unexpected(std::move(values.error()));
  return std::unique_ptr<FieldTrials>(new FieldTrials(std::move(*values), is_test));
}

std::unique_ptr<FieldTrialsView> FieldTrials::CreateCopy() const {
  // Copies the parsed map, so the copy does not depend on the original's lifetime.
  return std::unique_ptr<FieldTrials>(new FieldTrials(values_, is_test_));
}

std::string FieldTrials::GetValue(std::string_view key) const {
  // The transparent comparator lets the map be searched by string_view without building a string.
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

}  // namespace webrtc
