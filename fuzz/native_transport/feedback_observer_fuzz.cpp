// Any datagram the stack hands the native RTCP observer: it is recorded as
// heard and captured into the coordinator's inbox, or refused; the sender
// stops only when the datagram cannot be captured (empty, or longer than
// 32,700 bytes), never for what the bytes say. A captured datagram then goes
// through the running coordinator to a fresh controller, which reads it as
// RTCP: whatever it holds, the controller answers it or the coordinator ends
// with an error, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "googcc/src/session.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_googcc_coordinator/coordinator.h"
#include "host/policy/native_googcc_transport/tap.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"

namespace {

namespace gs = tavric_googcc::session;
namespace coordinator = tavric_host::native_googcc_coordinator;
using platform::runtime::Task;

// Says when the controller has answered the datagram. The coordinator owns
// the sink, so its end drops the sender and wakes the waiter too.
class Sink final : public coordinator::ResponseSink {
 public:
  explicit Sink(platform::runtime::oneshot::Sender<bool> answered) : answered_(std::move(answered)) {}
  coordinator::Result<void> observe(const tavric_googcc::Response& response) override {
    if (response.raw_rtcp_result && answered_) {
      (void)answered_->send(true);
      answered_.reset();
    }
    return {};
  }

 private:
  std::optional<platform::runtime::oneshot::Sender<bool>> answered_;
};

Task<void> one_datagram(std::span<const std::uint8_t> bytes) {
  // A controller of its own for every input: what one datagram leaves in a
  // controller must not shape the next input's run.
  auto session = co_await gs::Session::create();
  if (!session) std::abort();
  auto stats = std::make_shared<tavric_host::adaptive::NativeTxStats>();
  tavric_googcc::Response first;
  first.event = "C";
  tavric_host::native_googcc_release::ReleaseOwner owner(*session, first, nullptr);
  auto [answered, answer] = platform::runtime::oneshot::channel<bool>();
  auto prepared = coordinator::prepare(std::move(owner), *session, std::make_unique<Sink>(std::move(answered)));
  if (!stats->install_coordinator(prepared.handle.inner())) std::abort();
  tavric_host::native_googcc_transport::feedback_observer(stats, bytes, platform::runtime::now());
  if (!stats->rtcp_heard()->last()) std::abort();
  const bool capturable = !bytes.empty() && bytes.size() <= tavric_googcc::feedback::kMaxRecordBytes;
  if (prepared.handle.stop().token.is_cancelled() == capturable) std::abort();
  // The coordinator runs until the controller has answered the datagram
  // (dropped then, as a session's owner drops it) or it ends on its own.
  (void)co_await platform::runtime::select_biased(std::move(prepared.future), std::move(answer));
  // The controller's thread has ended before the next input starts.
  session->close();
  co_await session->finished();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The runtime holds no state an input leaves behind.
  static platform::runtime::Runtime runtime = platform::runtime::Runtime::current_thread();
  runtime.block_on(one_datagram(std::span<const std::uint8_t>(data, size)));
  return 0;
}
