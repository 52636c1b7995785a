// Request intake: a POST to a path ending in /$query carries its query
// options in a text/plain body and is read as the GET they describe.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/percent.h"

namespace velid_webdata_odata::engine {

using error::ODataError;

std::expected<std::optional<Request>, ODataError> Engine::query_request(const Request& request) const {
  std::string_view target = request.target;
  target = target.substr(0, target.find('#'));
  const std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path.ends_with("/$query")) {
    path.remove_suffix(7);
  } else if (path.ends_with("/%24query")) {
    path.remove_suffix(9);
  } else {
    return std::nullopt;
  }
  if (request.method != request::Method::Post) {
    static constexpr std::array<velid_webdata_catalog::refusal::Method, 1> kPost = {
        velid_webdata_catalog::refusal::Method::Post};
    return std::unexpected(
        ODataError::method_not_allowed(kPost, "$query takes POST, with the query options in the body"));
  }
  std::string_view media = request.content_type ? std::string_view(*request.content_type) : std::string_view();
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  std::string lowered(media);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered != "text/plain") {
    return std::unexpected(ODataError::unsupported_media_type("Content-Type `" + lowered +
                                                              "` is not supported: $query takes the query options as "
                                                              "text/plain")
                               .with_target("Content-Type"));
  }
  const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
  if (body.find_first_of(" \t\r\n") != std::string_view::npos) {
    return std::unexpected(
        ODataError::invalid_request("the $query body is percent-encoded like a URL query: it has no whitespace"));
  }
  for (std::string_view rest = body;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!percent::decode(piece)) {
      return std::unexpected(
          ODataError::invalid_request("`" + std::string(piece) + "` is not percent-encoded correctly"));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  std::string joined(query);
  if (!body.empty()) {
    if (!joined.empty()) joined += '&';
    joined += body;
  }
  Request rewritten = request;
  rewritten.target = joined.empty() ? std::string(path) : std::string(path) + "?" + joined;
  rewritten.method = request::Method::Get;
  rewritten.body.reset();
  rewritten.content_type.reset();
  return rewritten;
}

}  // namespace velid_webdata_odata::engine
