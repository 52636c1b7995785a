// The response a handler writes: status, header fields and body bytes. The
// transport serialises it when the handler returns; nothing is compressed
// here (handlers compress themselves and set content-encoding).
//
// Header names are folded to lower case. set_header replaces every earlier
// value of the name; append_header adds one more ("set-cookie"). A name or
// value the wire cannot carry (not a token; CR, LF or NUL in the value) is
// refused: the call returns false and the response is unchanged, so a
// handler can ignore a bad header and still answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"

namespace platform::http {

bool is_valid_header_name(std::string_view name) noexcept;
bool is_valid_header_value(std::string_view value) noexcept;

// The reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view reason_phrase(unsigned status) noexcept;

class Response {
 public:
  // 200 until a handler or the router says otherwise.
  unsigned status() const noexcept { return status_; }
  void set_status(unsigned status) noexcept { status_ = status; }

  const std::vector<HeaderField>& headers() const noexcept { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const;
  bool set_header(std::string_view name, std::string_view value);
  bool append_header(std::string_view name, std::string_view value);
  void remove_header(std::string_view name);

  const std::string& body() const noexcept { return body_; }
  std::string& body() noexcept { return body_; }
  void set_body(std::string body) { body_ = std::move(body); }
  // Sets the body and, unless a content-type is already set, this one.
  void set_body(std::string body, std::string_view default_content_type);
  // Convenience for plain texts: "text/plain; charset=utf-8" by default.
  void set_text(std::string text) { set_body(std::move(text), "text/plain; charset=utf-8"); }

  // 1xx, 204 and 304 carry no body, nor does any answer to HEAD; transports
  // ask this before writing body bytes.
  static bool status_allows_body(unsigned status) noexcept { return !(status < 200 || status == 204 || status == 304); }

 private:
  unsigned status_ = 200;
  std::vector<HeaderField> headers_;
  std::string body_;
};

}  // namespace platform::http
