#include "platform/quic/internal/driver_thread.h"

#include "platform/quic/internal/conn_io.h"

namespace platform::quic::internal {

void run_driver(Core& core, DriverWait& wait) {
  struct Passes final : transport::PassRunner {
    explicit Passes(Core& c) : core(c) {}
    transport::PassOutcome run_pass() override { return internal::run_pass(core, buffers); }
    Core& core;
    DriverBuffers buffers;
  } passes(core);
  transport::run_driver(wait, passes);
}

}  // namespace platform::quic::internal
