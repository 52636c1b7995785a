// Any datagram the stack hands the native RTCP observer: it is recorded as
// heard and captured into the coordinator's inbox, or refused; the sender
// stops only when the datagram cannot be captured (empty, or longer than
// 32,700 bytes), never for what the bytes say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "googcc/src/session.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_googcc_coordinator/coordinator.h"
#include "host/policy/native_googcc_transport/tap.h"
#include "platform/runtime/runtime.h"

namespace {

namespace gs = tavric_googcc::session;

class Sink final : public tavric_host::native_googcc_coordinator::ResponseSink {
 public:
  tavric_host::native_googcc_coordinator::Result<void> observe(const tavric_googcc::Response&) override { return {}; }
};

struct World {
  platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  std::optional<gs::Session> session;
  World() {
    runtime.block_on([this]() -> platform::runtime::Task<void> {
      auto made = co_await gs::Session::create();
      if (!made) std::abort();
      session = *made;
    }());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  auto stats = std::make_shared<tavric_host::adaptive::NativeTxStats>();
  tavric_googcc::Response first;
  first.event = "C";
  tavric_host::native_googcc_release::ReleaseOwner owner(*world.session, first, nullptr);
  auto prepared =
      tavric_host::native_googcc_coordinator::prepare(std::move(owner), *world.session, std::make_unique<Sink>());
  if (!stats->install_coordinator(prepared.handle.inner())) std::abort();
  world.runtime.block_on([&]() -> platform::runtime::Task<void> {
    tavric_host::native_googcc_transport::feedback_observer(stats, std::span<const std::uint8_t>(data, size),
                                                            platform::runtime::now());
    co_return;
  }());
  if (!stats->rtcp_heard()->last()) std::abort();
  const bool capturable = size > 0 && size <= tavric_googcc::feedback::kMaxRecordBytes;
  if (prepared.handle.stop().token.is_cancelled() == capturable) std::abort();
  return 0;
}
