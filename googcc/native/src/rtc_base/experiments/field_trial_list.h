// A list parameter: "key:1.5|2|0.25". Every element must read, else the
// whole value is refused and the previous list stays; a key without value
// empties the list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"

namespace webrtc {

// Gives access to a list's length without knowing its element type.
class FieldTrialListBase : public FieldTrialParameterInterface {
 public:
  virtual int Size() const = 0;

 protected:
  explicit FieldTrialListBase(std::string_view key) : FieldTrialParameterInterface(key) {}
};

template <typename T>
class FieldTrialList : public FieldTrialListBase {
 public:
  explicit FieldTrialList(std::string_view key) : FieldTrialListBase(key) {}
  // The defaults are replaced as a whole by an accepted value, never appended to.
  FieldTrialList(std::string_view key, std::vector<T> default_values)
      : FieldTrialListBase(key), values_(std::move(default_values)) {}

  const std::vector<T>& Get() const { return values_; }
  operator std::vector<T>() const { return values_; }
  int Size() const override { return static_cast<int>(values_.size()); }

 protected:
  bool Parse(std::optional<std::string> text) override {
    if (!text) {
      values_.clear();
      return true;
    }
    std::vector<T> parsed;
    std::string_view rest(*text);
    // The loop reads the last element before it stops, so an empty piece counts as an element:
    // "1|2|" yields "1", "2" and "", and a number reader refuses the last one.
    while (true) {
      const size_t bar = rest.find('|');
      std::optional<T> element = ParseTypedParameter<T>(rest.substr(0, bar));
      if (!element) return false;
      parsed.push_back(std::move(*element));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    // Elements are gathered in a local first, so "4|x|5" fails at "x" without the 4 having touched
    // the current list.
    values_ = std::move(parsed);
    return true;
  }

 private:
  std::vector<T> values_;
};

}  // namespace webrtc
