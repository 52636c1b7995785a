/*
 * Turns what a transport received into a Request and answers lookups on it. Header names are
 * folded once when added, the target is split once into path and raw query, and the lookups then
 * scan those stored fields in arrival order. The string views they return point into the Request's
 * own strings. Reading the body moves its source out of the Request, so a flag tells a second read
 * apart from a request that had no body.
 */
#include "platform/http/request.h"

#include <algorithm>

namespace platform::http {

std::string_view to_string(Version v) {
  switch (v) {
    case Version::http1_0: return "HTTP/1.0";
    case Version::http1_1: return "HTTP/1.1";
    case Version::http2: return "HTTP/2";
    case Version::http3: return "HTTP/3";
  }
  // Reached only for a value outside the enumerators.
  return "HTTP/1.1";
}

bool is_visible_ascii(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u <= 126) || u == '\t';
  });
}

namespace {
// Folds only A to Z, independent of locale; any other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// The view refers to the stored value, so adding another header may invalidate it when the vector
// grows.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers_)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers_)
    if (iequals(h.name, name)) out.emplace_back(h.value);
  return out;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

void Request::set_target(std::string_view target) {
  // absolute-form: scheme://authority/path?query
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    auto qmark = target.find('?', scheme + 3);
    if (slash == std::string_view::npos || (qmark != std::string_view::npos && qmark < slash)) {
      target = qmark == std::string_view::npos ? std::string_view("/") : target.substr(qmark);
      if (target.front() == '?') {
        path_ = "/";
        query_ = std::string(target.substr(1));
        return;
      }
    } else {
      target = target.substr(slash);
    }
  }
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    path_ = std::string(target);
    query_.clear();
  } else {
    path_ = std::string(target.substr(0, q));
    query_ = std::string(target.substr(q + 1));
  }
  // Covers an empty target and one that starts with '?'.
  if (path_.empty()) path_ = "/";
}

void Request::add_header(std::string name, std::string value) {
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  headers_.push_back(HeaderField{std::move(name), std::move(value)});
}

runtime::Task<Result<std::string>> Request::read_body(std::size_t limit) {
  if (body_taken_) co_return fail(ErrorCode::body_already_read, "The request body has already been read.");
  // Set before the body is checked or awaited, so a second call fails even while the first is
  // suspended, or when there was no body.
  body_taken_ = true;
  if (!body_) co_return std::string();
  // The coroutine now owns the source and destroys it when the read ends, whether it succeeded or
  // failed.
  auto source = std::move(body_);
  co_return co_await read_limited(*source, limit);
}

}  // namespace platform::http
