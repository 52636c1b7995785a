// Test support: run code that may panic on the test's own thread and expect
// the panic instead of losing the test program to an abort.
//
//   TEST(Ledger, OverdrawIsFatal) {
//     platform::runtime::testing::PanicCapture capture;   // this thread, this scope
//     EXPECT_THROW(ledger.take(too_much), platform::runtime::Panic);
//   }
//
// While a PanicCapture lives, a panic on the thread that made it unwinds as
// a `Panic` exception, as it does inside a task. Captures nest; a capture
// only covers its own thread.
#pragma once

namespace platform::runtime::testing {

class PanicCapture {
 public:
  PanicCapture() noexcept;
  ~PanicCapture();
  PanicCapture(const PanicCapture&) = delete;
  PanicCapture& operator=(const PanicCapture&) = delete;
};

}  // namespace platform::runtime::testing
