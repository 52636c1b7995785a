// One negotiated session switch, first of all whether the session uses the
// multistream wire (several video streams, each unit carrying its stream
// identity). The viewer's capabilities advertise a value; opening the first
// media lane latches it, so a session's framing never changes after its
// first lane.
//
//   wire.advertise(true);   // caps arrived
//   bool on = wire.latch(); // first open_uni
//   wire.advertise(false);  // ignored, logged at WARN
#pragma once

#include <mutex>
#include <optional>

namespace tavric_host::carrier {

class WireNegotiation {
 public:
  // Before the latch, stores the value (a later advertisement overwrites an
  // earlier one). After it, a differing value is ignored with a WARN.
  void advertise(bool on);
  // Fixes the switch (idempotent) and answers its value.
  bool latch();
  // The latched value; absent until latched.
  std::optional<bool> latched() const;

 private:
  mutable std::mutex mu_;
  bool latched_ = false;
  bool value_ = false;
};

}  // namespace tavric_host::carrier
