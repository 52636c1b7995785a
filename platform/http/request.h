// An HTTP request as every transport (HTTP/1.1, HTTP/2, HTTP/3) hands it to
// the router: method, path, raw query, version, header fields in arrival
// order, the peer's address, a body read with a hard limit, typed
// extensions, and the path parameters the router matched.
//
// Header names are stored lower-case (HTTP/2 and HTTP/3 require it; HTTP/1.1
// names are folded on arrival). Values are kept as they arrived; header(name)
// gives the first, header_values(name) all of them in order (two "cookie"
// fields stay two values).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/body.h"
#include "platform/http/error.h"
#include "platform/http/extensions.h"
#include "platform/http/socket_address.h"
#include "platform/runtime/task.h"

namespace platform::http {

enum class Version : std::uint8_t { http1_0, http1_1, http2, http3 };
std::string_view to_string(Version v);

struct HeaderField {
  std::string name;  // lower-case
  std::string value;
};

// True when every byte of `value` is visible ASCII (32..126) or tab.
bool is_visible_ascii(std::string_view value) noexcept;

class Request {
 public:
  Request() = default;
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;

  // --- what the handler reads ---
  const std::string& method() const noexcept { return method_; }
  // The path part of the target, still percent-encoded ("/v/app.js").
  const std::string& path() const noexcept { return path_; }
  // Everything after the first '?', undecoded; empty when there is none.
  const std::string& query() const noexcept { return query_; }
  // The host the request was sent to (":authority" or "host"); may be empty.
  const std::string& authority() const noexcept { return authority_; }
  Version version() const noexcept { return version_; }

  const std::vector<HeaderField>& headers() const noexcept { return headers_; }
  // The first value of `name` (case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of `name` in arrival order.
  std::vector<std::string_view> header_values(std::string_view name) const;

  const std::optional<SocketAddress>& peer_addr() const noexcept { return peer_; }

  // A path parameter the router matched ("name" in "v/{name}"), decoded.
  std::optional<std::string_view> param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& params() const noexcept { return params_; }

  Extensions& extensions() noexcept { return extensions_; }
  const Extensions& extensions() const noexcept { return extensions_; }

  // Reads the whole body; fails with body_too_large above `limit` bytes
  // (the transport then stops reading that body), body_incomplete when the
  // peer gave up, body_already_read on a second call. A request without a
  // body reads as empty text.
  runtime::Task<Result<std::string>> read_body(std::size_t limit = kDefaultBodyLimit);
  // Takes the body source for streaming reads; null if already taken or read.
  std::unique_ptr<BodySource> take_body() { return std::move(body_); }

  // --- what the transport fills in ---
  void set_method(std::string m) { method_ = std::move(m); }
  // Splits `target` ("/p/a?q=1") into path and raw query. An absolute-form
  // target ("https://host/p") keeps only its path.
  void set_target(std::string_view target);
  void set_authority(std::string a) { authority_ = std::move(a); }
  void set_version(Version v) noexcept { version_ = v; }
  void add_header(std::string name, std::string value);  // folds the name to lower case
  void set_peer_addr(std::optional<SocketAddress> a) { peer_ = std::move(a); }
  void set_body(std::unique_ptr<BodySource> b) {
    body_ = std::move(b);
    body_taken_ = false;
  }
  // Used by the router while it dispatches.
  void set_params(std::vector<std::pair<std::string, std::string>> p) { params_ = std::move(p); }

 private:
  std::string method_ = "GET";
  std::string path_ = "/";
  std::string query_;
  std::string authority_;
  Version version_ = Version::http1_1;
  std::vector<HeaderField> headers_;
  std::optional<SocketAddress> peer_;
  std::vector<std::pair<std::string, std::string>> params_;
  Extensions extensions_;
  std::unique_ptr<BodySource> body_;
  bool body_taken_ = false;
};

}  // namespace platform::http
