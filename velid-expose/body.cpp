#include "velid-expose/body.h"

#include <algorithm>
#include <vector>

namespace velid_expose::body {

namespace rt = platform::runtime;
namespace http = platform::http;

rt::Task<http::Result<std::optional<std::string>>> RelayBody::next_chunk(std::size_t max_bytes) {
  if (!reader_) co_return std::optional<std::string>{};
  std::vector<std::uint8_t> buf(std::max<std::size_t>(1, std::min(chunk_, max_bytes)), 0);
  auto reading = reader_->read(buf);
  auto n = co_await std::move(reading);
  if (!n) {
    reader_.reset();
    co_return std::unexpected(http::Error{http::ErrorCode::body_incomplete, n.error().message});
  }
  if (*n == 0) {
    reader_.reset();
    co_return std::optional<std::string>{};
  }
  co_return std::optional<std::string>(std::string(reinterpret_cast<const char*>(buf.data()), *n));
}

}  // namespace velid_expose::body
