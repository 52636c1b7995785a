/*
 * Fetches JSON documents and issuer signing keys over HTTPS. The public calls hand a job to the
 * blocking pool, since libcurl holds its thread until the transfer ends, and await the result. A
 * key fetch makes two downloads: the discovery document names the address of the key set, and
 * parse_jwks turns that set into keys. Errors travel as a chain of texts, with outer steps added
 * in front.
 */
#include "host/web/authz_oidc/http_source.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "host/web/authz_oidc/provider.h"
#include "platform/runtime/blocking_pool.h"

namespace tavric_host::authz_oidc {
namespace {

namespace rt = platform::runtime;
using Clock = std::chrono::steady_clock;

// Also compared as text in fetch_blocking to tell a timeout from other errors, so code that
// reports a timeout must use this constant.
constexpr std::string_view kTimedOut = "OpenID Connect key discovery timed out";

FetchError error_of(std::string text) { return FetchError{{std::move(text)}}; }

// An unlisted status gives an empty phrase, and the error then ends at the number: "endpoint
// returned 404 Not Found", but "endpoint returned 418".
std::string_view reason_phrase(long status) {
  switch (status) {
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
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// libcurl reports an aborted write only as a general write error, so too_large records why on_body
// stopped.
struct Body {
  std::string text;
  bool too_large = false;
};

// libcurl may call this many times, with one piece of the body each time. The size is checked
// before the append, so text does not grow past kMaxJsonBytes; a body of exactly that size is
// accepted.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->text.size() + n > kMaxJsonBytes) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->text.append(data, n);
  return n;
}

// Whether a download takes an answer of any status, or only a 2xx one.
enum class Statuses : std::uint8_t { success_only, any };

// One GET within `budget`; blocking. The status and the body, which must be
// one JSON document; with `success_only` a status outside 2xx is an error.
std::expected<JsonReply, FetchError> get_blocking(const std::string& url, const HttpOptions& options,
                                                  std::chrono::milliseconds budget,
                                                  Statuses statuses = Statuses::success_only) {
  // libcurl takes a CURLOPT_TIMEOUT_MS of 0 as no limit, so a spent budget must be caught before
  // it is set.
  if (budget.count() <= 0) return std::unexpected(error_of(std::string(kTimedOut)));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(error_of("the HTTP client could not be built"));
  Body body;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // A redirect is not followed; its 3xx status comes back as the answer and, with success_only,
  // becomes an error.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its timeouts, which do not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(budget.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; the option before it checks the
  // certificate's chain.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  CURLcode code = curl_easy_perform(h);
  // Comes before the result code because the abort also makes the transfer fail, and that general
  // error would hide the real cause.
  if (body.too_large) return std::unexpected(error_of("JSON exceeds 65536 bytes"));
  if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(error_of(std::string(kTimedOut)));
  if (code != CURLE_OK) return std::unexpected(error_of(curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (statuses == Statuses::success_only && (status < 200 || status > 299)) {
    std::string text = "endpoint returned " + std::to_string(status);
    if (auto reason = reason_phrase(status); !reason.empty()) text += " " + std::string(reason);
    return std::unexpected(error_of(std::move(text)));
  }
  // Applies whatever the status: an empty body, as with a 204, is refused even when any status is
  // accepted.
  if (!nlohmann::json::accept(body.text)) return std::unexpected(error_of("the response is not one JSON document"));
  return JsonReply{.status = static_cast<std::uint16_t>(status), .body = std::move(body.text)};
}

// Zero or negative once the deadline has passed, which get_blocking reports as a timeout. A rest
// below one millisecond is cut to 0 and counts as passed.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Both documents of a key fetch, blocking, within the one bound.
std::expected<KeySet, FetchError> fetch_blocking(const std::string& issuer, const HttpOptions& options) {
  // One deadline for two downloads: with a bound of 10 s, a discovery that takes 7 s leaves 3 s
  // for the keys.
  const auto deadline = Clock::now() + options.bound;
  auto discovery_url = https_url(issuer + "/.well-known/openid-configuration");
  if (!discovery_url) return std::unexpected(error_of(std::move(discovery_url.error())));
  auto discovery = get_blocking(*discovery_url, options, left_until(deadline));
  if (!discovery) {
    // A timeout goes up without added context, so its outermost text stays kTimedOut.
    if (discovery.error().outermost() == kTimedOut) return std::unexpected(std::move(discovery.error()));
    return std::unexpected(std::move(discovery.error()).context("fetch OpenID Connect discovery"));
  }
  auto doc = nlohmann::json::parse(discovery->body, nullptr, false);
  // A document that is not an object gets end() for both lookups, so a list or a number ends in
  // the same error as a missing field.
  auto iss = doc.is_object() ? doc.find("issuer") : doc.end();
  auto jwks_uri = doc.is_object() ? doc.find("jwks_uri") : doc.end();
  if (iss == doc.end() || jwks_uri == doc.end() || !iss->is_string() || !jwks_uri->is_string()) {
    return std::unexpected(
        error_of("discovery needs `issuer` and `jwks_uri` strings").context("fetch OpenID Connect discovery"));
  }
  // Compared character by character: a trailing slash on one side only is a mismatch.
  if (iss->get<std::string>() != issuer) return std::unexpected(error_of("OpenID Connect discovery issuer mismatch"));
  // This address comes from the downloaded document, so it passes through the same https_url check
  // as the one built from the issuer.
  auto keys_url = https_url(jwks_uri->get<std::string>());
  if (!keys_url) {
    return std::unexpected(
        error_of(std::move(keys_url.error())).context("invalid jwks_uri in OpenID Connect discovery"));
  }
  auto keys_text = get_blocking(*keys_url, options, left_until(deadline));
  if (!keys_text) {
    if (keys_text.error().outermost() == kTimedOut) return std::unexpected(std::move(keys_text.error()));
    return std::unexpected(std::move(keys_text.error()).context("fetch issuer signing keys"));
  }
  auto keys = parse_jwks(keys_text->body);
  if (!keys) return std::unexpected(error_of(std::move(keys.error())).context("fetch issuer signing keys"));
  return std::move(*keys);
}

}  // namespace

// Joins from the outermost step inwards, for example "fetch issuer signing keys: endpoint returned
// 503 Service Unavailable".
std::string FetchError::full() const {
  std::string out;
  for (const auto& step : chain) {
    if (!out.empty()) out += ": ";
    out += step;
  }
  return out;
}

// Callable only on a temporary or moved error, whose chain it extends and hands on; the new text
// goes in front because the outermost step comes first.
FetchError FetchError::context(std::string outer) && {
  chain.insert(chain.begin(), std::move(outer));
  return std::move(*this);
}

std::expected<KeySet, std::string> parse_jwks(std::string_view json) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // ends in the error below.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  auto keys = doc.is_object() ? doc.find("keys") : doc.end();
  if (keys == doc.end() || !keys->is_array()) return std::unexpected(std::string("a key set needs a `keys` list"));
  KeySet out;
  for (const auto& key : *keys) {
    if (!key.is_object()) continue;
    // A missing field and one of another type both read as an empty string, so one odd field does
    // not fail the whole set.
    auto text = [&](const char* name) {
      auto it = key.find(name);
      return it != key.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Jwk jwk{text("kid"), text("kty"), text("alg"), text("use"), std::nullopt};
    // An empty use or alg means the key does not say, and passes. A key with alg RS512, for
    // example, gets no rsa but stays in the list, as does one whose numbers from_jwk refuses.
    if (jwk.kty == "RSA" && (jwk.use.empty() || jwk.use == "sig") && (jwk.alg.empty() || jwk.alg == "RS256")) {
      if (auto rsa = platform::crypto::RsaPublicKey::from_jwk(text("n"), text("e"))) jwk.rsa = std::move(*rsa);
    }
    out.push_back(std::move(jwk));
  }
  return out;
}

rt::Task<std::expected<std::string, FetchError>> HttpJwksSource::get_json(std::string url) {
  // The job owns copies of the address and the options, so the pool thread does not read this
  // object.
  auto job = [url = std::move(url), options = options_] { return get_blocking(url, options, options.bound); };
  auto joined = co_await rt::spawn_blocking(std::move(job));
  // The result has two layers: the outer one tells whether the job ran to its end, the inner one
  // whether the download worked.
  if (!joined) co_return std::unexpected(error_of("the download failed on the blocking pool"));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  co_return std::move((*joined)->body);
}

rt::Task<std::expected<JsonReply, FetchError>> HttpJwksSource::get_json_any_status(std::string url) {
  auto job = [url = std::move(url), options = options_] {
    return get_blocking(url, options, options.bound, Statuses::any);
  };
  auto joined = co_await rt::spawn_blocking(std::move(job));
  if (!joined) co_return std::unexpected(error_of("the download failed on the blocking pool"));
  co_return std::move(*joined);
}

rt::Task<std::expected<KeySet, FetchError>> HttpJwksSource::fetch(std::string issuer) {
  // Both downloads run in one job. The bound starts when the job does, so time spent waiting for a
  // pool thread is not counted.
  auto job = [issuer = std::move(issuer), options = options_] { return fetch_blocking(issuer, options); };
  auto joined = co_await rt::spawn_blocking(std::move(job));
  if (!joined) co_return std::unexpected(error_of("the key fetch failed on the blocking pool"));
  co_return std::move(*joined);
}

}  // namespace tavric_host::authz_oidc
