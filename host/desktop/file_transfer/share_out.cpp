#include "host/desktop/file_transfer/share_out.h"

#include <system_error>

#include "host/desktop/file_transfer/internal/log_target.h"
#include "platform/log/log.h"

namespace tavric_host::file_transfer {
namespace {

namespace broadcast = platform::runtime::broadcast;
using internal::kTarget;

}  // namespace

std::shared_ptr<ShareOut> ShareOut::create() {
  // The receiver that comes with the channel is dropped: a path shared while
  // no session listens goes nowhere.
  auto [tx, rx] = broadcast::channel<std::string>(kShareCapacity);
  return std::shared_ptr<ShareOut>(new ShareOut(std::move(tx)));
}

void ShareOut::share_file(std::string path) const {
  TAVRIC_INFO(kTarget, "share-out: offering file to viewers", {"path", path});
  (void)tx_.send(std::move(path));
}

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
