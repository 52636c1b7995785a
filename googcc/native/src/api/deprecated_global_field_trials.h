// A view over one process-wide trial string. Nothing in this system sets
// that string, so every lookup yields empty text; the environment falls back
// to this view when it is given no trials of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "googcc/native/src/api/field_trials_registry.h"

namespace webrtc {

class DeprecatedGlobalFieldTrials final : public FieldTrialsRegistry {
 public:
  // Replaces the process-wide string (nullptr clears it). The text must
  // outlive every lookup.
  static void SetTrialString(const char* trials);

  std::unique_ptr<FieldTrialsView> CreateCopy() const override;

 private:
  std::string GetValue(std::string_view key) const override;
};

}  // namespace webrtc
