/*
 * Serves an in-memory body in chunks and reads a source whole under a hard limit. read_limited
 * refuses on the declared length first, then checks what really arrives, since a source may
 * declare nothing.
 */
#include "platform/http/body.h"

#include <algorithm>

namespace platform::http {

runtime::Task<Result<std::optional<std::string>>> StringBodySource::next_chunk(std::size_t max_bytes) {
  if (offset_ >= body_.size()) co_return std::optional<std::string>();
  // A max_bytes of 0 yields all that is left.
  std::size_t n = std::min(max_bytes == 0 ? body_.size() : max_bytes, body_.size() - offset_);
  std::string chunk = body_.substr(offset_, n);
  offset_ += n;
  co_return std::optional<std::string>(std::move(chunk));
}

namespace {
std::unexpected<Error> too_large(std::size_t limit) {
  return fail(ErrorCode::body_too_large,
              "The request body is larger than the limit of " + std::to_string(limit) + " bytes.");
}
}  // namespace

runtime::Task<Result<std::string>> read_limited(BodySource& source, std::size_t limit) {
  if (auto declared = source.declared_length(); declared && *declared > limit) co_return too_large(limit);
  std::string body;
  for (;;) {
    // Ask for one byte more than the room left, so an oversize body is seen
    // without pulling much past the limit.
    std::size_t room = limit - body.size();
    // With limit 10 and 10 bytes read, room is 0 and one byte is requested: the end returns the
    // body, a byte means too large.
    auto chunk = co_await source.next_chunk(std::min<std::size_t>(room + 1, 64 * 1024));
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return body;
    if ((*chunk)->size() > room) co_return too_large(limit);
    body += **chunk;
  }
}

}  // namespace platform::http
