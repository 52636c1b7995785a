#include "velid-webdata/odata/engine/request.h"

namespace velid_webdata_odata::engine::request {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

Request Request::get(std::string_view target) {
  Request r;
  r.target = std::string(target);
  return r;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_ignoring_case(n, name)) return v;
  }
  return std::nullopt;
}

}  // namespace velid_webdata_odata::engine::request
