// A scripted system setting for tests of reduced motion and its callers: the
// value the accessibility functions would read, and every write made.
#pragma once

#include <vector>

#include "host/platform/reduce_motion/reduce_motion.h"

namespace tavric_host::reduce_motion::testing {

struct ScriptedSpi final : Spi {
  bool value = false;
  std::vector<bool> writes;
  bool enabled() override { return value; }
  void set_enabled(bool on) override {
    value = on;
    writes.push_back(on);
  }
};

}  // namespace tavric_host::reduce_motion::testing
