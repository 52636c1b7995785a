/*
 * Keeps a response's header list well formed and supplies reason phrases for status codes. Setting
 * and appending both check name and value first, then store the name in lower case, so lookup,
 * replacement and removal can fold the requested name once and compare exactly. A refused header
 * returns false and leaves the list as it was. Setting a body goes through the same path to fill
 * in a content type when none is present.
 */
#include "platform/http/response.h"

#include <algorithm>

namespace platform::http {

namespace {
// The characters allowed in a header name. Space, colon, control bytes and bytes above 127 fall to
// the default and are refused, so a name like ":status" does not pass.
bool is_tchar(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

// The empty check is needed because all_of is true for an empty range.
bool is_valid_header_name(std::string_view name) noexcept {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) noexcept {
  // Field values may carry obs-text, but never control bytes other than tab;
  // leading or trailing blanks would be trimmed by peers, so refuse them too.
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
    return false;
  // The cast matters where char is signed: bytes 128 to 255 would be negative there and fail the
  // test against 32. CR, LF and NUL are refused, so a value cannot start a new header line. An
  // empty value passes.
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u != 127);
  });
}

std::string_view reason_phrase(unsigned status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unlisted status gives an empty phrase, not a null view or an error.
    default: return "";
  }
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& h : headers_)
    if (h.name == n) return std::string_view(h.value);
  return std::nullopt;
}

// Leaves exactly one field with this name. An existing one keeps its position in the list, so
// setting "a" on a, b, a gives the new a, then b.
bool Response::set_header(std::string_view name, std::string_view value) {
  if (!is_valid_header_name(name) || !is_valid_header_value(value)) return false;
  std::string n = lower(name);
  auto it = std::find_if(headers_.begin(), headers_.end(), [&](const HeaderField& h) { return h.name == n; });
  if (it == headers_.end()) {
    // Moving n is fine here because this branch returns; the code below still compares against it.
    headers_.push_back(HeaderField{std::move(n), std::string(value)});
    return true;
  }
  it->value = std::string(value);
  // Starts after the field just updated, so only later duplicates left by append_header are
  // dropped.
  headers_.erase(std::remove_if(std::next(it), headers_.end(), [&](const HeaderField& h) { return h.name == n; }),
                 headers_.end());
  return true;
}

// Does not look for an existing field, so repeated names such as set-cookie stay separate fields
// in the order added.
bool Response::append_header(std::string_view name, std::string_view value) {
  if (!is_valid_header_name(name) || !is_valid_header_value(value)) return false;
  headers_.push_back(HeaderField{lower(name), std::string(value)});
  return true;
}

// Removes every field with the name; if there is none, the list is unchanged.
void Response::remove_header(std::string_view name) {
  std::string n = lower(name);
  headers_.erase(std::remove_if(headers_.begin(), headers_.end(), [&](const HeaderField& h) { return h.name == n; }),
                 headers_.end());
}

void Response::set_body(std::string body, std::string_view default_content_type) {
  body_ = std::move(body);
  // Only a missing field takes the default; one that is present with an empty value counts as set.
  // The default passes the same checks as any value, so an invalid one adds no header.
  if (!header("content-type")) set_header("content-type", default_content_type);
}

}  // namespace platform::http
