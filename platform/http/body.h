// The request body as a transport delivers it: a pull source of chunks that
// a handler reads through Request::read_body with a hard limit. Transports
// implement BodySource; nothing here knows about sockets.
//
// A source yields chunks until it reports the end (an empty optional). The
// HTTP/1.1 and HTTP/2 transports only pull from the socket as the handler
// asks, so a body over the limit is refused without being buffered whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/error.h"
#include "platform/runtime/task.h"

namespace platform::http {

// The limit the viewer endpoints use for request bodies.
inline constexpr std::size_t kDefaultBodyLimit = 262'144;

class BodySource {
 public:
  virtual ~BodySource() = default;
  // The declared length (content-length), when the peer declared one.
  virtual std::optional<std::uint64_t> declared_length() const { return std::nullopt; }
  // The next chunk of at most `max_bytes` bytes (never empty), an empty
  // optional at the end of the body, or an error (body_incomplete, io).
  virtual runtime::Task<Result<std::optional<std::string>>> next_chunk(std::size_t max_bytes) = 0;
};

// A body held in memory: tests, and transports that already have it whole.
class StringBodySource final : public BodySource {
 public:
  explicit StringBodySource(std::string body) : body_(std::move(body)) {}
  std::optional<std::uint64_t> declared_length() const override { return body_.size(); }
  runtime::Task<Result<std::optional<std::string>>> next_chunk(std::size_t max_bytes) override;

 private:
  std::string body_;
  std::size_t offset_ = 0;
};

// Reads `source` whole; fails with body_too_large as soon as more than
// `limit` bytes are declared or have arrived.
runtime::Task<Result<std::string>> read_limited(BodySource& source, std::size_t limit);

}  // namespace platform::http
