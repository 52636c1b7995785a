#include "host/desktop/file_transfer/share_out.h"

#include <system_error>

#include "host/desktop/file_transfer/internal/log_target.h"
#include "platform/log/log.h"

namespace tavric_host::file_transfer {
namespace {

namespace broadcast = platform::runtime::broadcast;
using internal::kTarget;

std::atomic<std::uint32_t>& share_id() {
  static std::atomic<std::uint32_t> id{1};
  return id;
}

}  // namespace

const broadcast::Sender<std::string>& share_channel() {
  // Lives for the process; the receiver that comes with it is dropped, so a
  // path shared before any session subscribed goes nowhere.
  static const broadcast::Sender<std::string>* tx = [] {
    auto [sender, receiver] = broadcast::channel<std::string>(kShareCapacity);
    return new broadcast::Sender<std::string>(std::move(sender));
  }();
  return *tx;
}

void share_file(std::string path) {
  TAVRIC_INFO(kTarget, "share-out: offering file to viewers", {"path", path});
  (void)share_channel().send(std::move(path));
}

std::uint32_t next_share_id() { return share_id().fetch_add(1, std::memory_order_relaxed); }

namespace internal {

void log_refused_size(std::uint64_t size) {
  TAVRIC_WARN(kTarget, "share-out refused — file exceeds max share size", {"size", size});
}
void log_truncated(std::uint64_t sent) {
  TAVRIC_WARN(kTarget, "share-out truncated — exceeded max share size mid-stream", {"sent", sent});
}
void log_sent(const std::string& name, std::uint64_t bytes) {
  TAVRIC_INFO(kTarget, "share-out: file sent to viewer", {"name", name}, {"bytes", bytes});
}
std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace internal
}  // namespace tavric_host::file_transfer
