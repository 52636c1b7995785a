// Tests run the actor's code on the test thread as if it were a runtime
// task, so a fatal assertion unwinds as the runtime's panic (which a test can
// expect) instead of aborting the test program.
#pragma once

#include "platform/runtime/testing/panic_capture.h"

namespace tavric_host_control::fault::testing {

inline const platform::runtime::testing::PanicCapture kPanicsUnwindInTests;

}  // namespace tavric_host_control::fault::testing
