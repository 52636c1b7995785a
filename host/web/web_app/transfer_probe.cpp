#include "host/web/web_app/transfer_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "host/web/web_app/reply.h"
#include "platform/runtime/blocking_pool.h"

namespace tavric_host::web_app {

namespace {

namespace http = platform::http;
namespace rt = platform::runtime;

constexpr std::size_t kPostChunk = 1U << 20U;

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec) out.resize(size);
  std::size_t at = 0;
  bool ok = !ec;
  while (ok && at < out.size()) {
    const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The route answers no sign-in, so it serves only this machine's own
// callers (the bench's browser and curl): anything else is refused.
bool from_this_machine(const http::Request& req, http::Response& res) {
  if (peer_is_loopback(req)) return true;
  res.set_status(403);
  return false;
}

}  // namespace

std::optional<std::filesystem::path> transfer_probe_file(const platform::env::Value& value) {
  const auto text = value.text();
  if (!text || text->empty()) return std::nullopt;
  std::filesystem::path file(*text);
  if (!file.is_absolute()) return std::nullopt;
  return file;
}

http::HandlerPtr transfer_probe_get(std::filesystem::path file) {
  return http::handler_fn([file = std::move(file)](http::Request& req, http::Response& res) -> rt::Task<void> {
    if (!from_this_machine(req, res)) co_return;
    // A file as large as a bench's is read on the blocking pool, not on the
    // server's own thread.
    auto reading = rt::spawn_blocking([file] { return read_whole(file); });
    auto read = co_await std::move(reading);
    if (!read) {
      res.set_status(500);
      co_return;
    }
    auto& bytes = *read;
    if (!bytes) {
      res.set_status(404);
      co_return;
    }
    res.set_body(std::move(*bytes), "application/octet-stream");
    res.set_header("cache-control", "no-store");
  });
}

http::HandlerPtr transfer_probe_post(std::filesystem::path file) {
  return http::handler_fn([file = std::move(file)](http::Request& req, http::Response& res) -> rt::Task<void> {
    if (!from_this_machine(req, res)) co_return;
    auto posted = file;
    posted += ".posted";
    const int fd = ::open(posted.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      res.set_status(500);
      co_return;
    }
    std::uint64_t stored = 0;
    bool ok = true;
    if (auto body = req.take_body()) {
      for (;;) {
        auto chunk = co_await body->next_chunk(kPostChunk);
        if (!chunk) {
          res.set_status(400);
          ok = false;
          break;
        }
        if (!*chunk) break;
        if (!write_all(fd, **chunk)) {
          res.set_status(500);
          ok = false;
          break;
        }
        stored += (*chunk)->size();
      }
    }
    ::close(fd);
    if (ok) res.set_text(std::to_string(stored));
  });
}

}  // namespace tavric_host::web_app
