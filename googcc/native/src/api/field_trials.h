// Field trials parsed from a trial string: "Name/Value/Name/Value/". Names
// and values are non-empty, free of "/", and compared as exact bytes. The
// empty string holds no trials.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "googcc/native/src/api/field_trials_registry.h"

namespace webrtc {

class FieldTrials final : public FieldTrialsRegistry {
 public:
  // Parses `trials`; a malformed string is refused with a sentence saying
  // what is wrong, and nothing is built.
  static std::expected<std::unique_ptr<FieldTrials>, std::string> Create(std::string_view trials, bool is_test = false);

  bool IsTest() const override { return is_test_; }
  std::unique_ptr<FieldTrialsView> CreateCopy() const override;

 private:
  FieldTrials(std::map<std::string, std::string, std::less<>> values, bool is_test)
      : values_(std::move(values)), is_test_(is_test) {}
  std::string GetValue(std::string_view key) const override;

  std::map<std::string, std::string, std::less<>> values_;
  bool is_test_;
};

// Parses a trial string into its pairs; the same pair may repeat, a name
// with two different values may not.
std::expected<std::map<std::string, std::string, std::less<>>, std::string> ParseFieldTrialsString(
    std::string_view trials);

}  // namespace webrtc
