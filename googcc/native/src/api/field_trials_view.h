// Read access to the field trials: named text values that carry every
// tunable of the congestion controller. Components look their trials up once,
// when they are built.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace webrtc {

class FieldTrialsView {
 public:
  virtual ~FieldTrialsView() = default;

  // The trial's value; empty when the trial is not set.
  virtual std::string Lookup(std::string_view key) const = 0;
  virtual bool IsTest() const { return false; }
  virtual std::unique_ptr<FieldTrialsView> CreateCopy() const = 0;

  // A trial used as a switch is on when its value begins with "Enabled";
  // whatever follows is free for the trial's own numbers.
  bool IsEnabled(std::string_view key) const { return Lookup(key).starts_with("Enabled"); }
  bool IsDisabled(std::string_view key) const { return Lookup(key).starts_with("Disabled"); }
};

}  // namespace webrtc
