// Base of the concrete field-trial views: lookups go through GetValue.
#pragma once

#include <string>
#include <string_view>

#include "googcc/native/src/api/field_trials_view.h"

namespace webrtc {

class FieldTrialsRegistry : public FieldTrialsView {
 public:
  std::string Lookup(std::string_view key) const final { return GetValue(key); }

 private:
  virtual std::string GetValue(std::string_view key) const = 0;
};

}  // namespace webrtc
