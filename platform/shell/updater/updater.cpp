/*
 * Finds, downloads and verifies updates over HTTPS with libcurl. A check walks the configured
 * endpoints until one yields a readable manifest, then lets the comparator decide whether its
 * version is offered. Installing takes the update from such a manifest, fetches the package wholly
 * into memory, verifies it with the configured key and only then passes it on. Both downloads
 * share one blocking fetch routine that differs only in size limit and progress callback.
 */
#include "platform/shell/updater/updater.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/shell/updater/minisign.h"

namespace platform::shell::updater {

namespace {

std::unexpected<UpdateError> fail(std::string message) { return std::unexpected(UpdateError{std::move(message)}); }

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// libcurl's global set-up must run before handles are used; the once flag lets several threads
// start a first download together.
void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer shares with its write callback. The handle and the progress callback are
// borrowed from the running fetch; the callback is null for manifests.
struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  CURL* curl = nullptr;
  const Updater::OnChunk* on_chunk = nullptr;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the body never exceeds the limit: with a limit of 10 and 8 bytes
  // held, 2 more are taken but 3 stop the transfer.
  if (sink->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  if (sink->on_chunk && *sink->on_chunk) {
    // libcurl reports -1 when the server announced no length, which reaches the callback as no
    // value.
    curl_off_t length = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*sink->on_chunk)(n, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
  }
  return n;
}

std::expected<std::string, UpdateError> fetch(const UpdaterConfig& config, const std::string& url, std::size_t limit,
                                              const Updater::OnChunk* on_chunk) {
  curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return fail("The update download could not start.");
  Sink sink{{}, limit, false, curl, on_chunk};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // HTTPS only, redirects included.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for timeouts, which matters because these calls are meant for
  // worker threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // There is no limit on total time, so a large package may take long; a transfer is given up when
  // it stays below 1 byte per second for 60 seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // Turns HTTP statuses of 400 and above into transfer errors. Otherwise an error page would come
  // back as a manifest or package body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const std::string ca = config.ca_file.string();
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // Starts empty so that the message below can fall back on the general text for the code when
  // libcurl writes no detail.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Must come before the result code: stopping in the callback also makes the transfer fail, and
  // the size would be hidden behind a general write error.
  if (sink.too_large) return fail("The download from " + url + " is larger than an update may be.");
  if (rc != CURLE_OK)
    return fail("The download from " + url + " failed: " + (error[0] ? error : curl_easy_strerror(rc)) + ".");
  return std::move(sink.body);
}

// Splits "1.10.0-beta.1" into numbers and whether a suffix follows.
std::pair<std::vector<long>, bool> version_parts(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // Only a '-' that comes first marks a pre-release: "2.0.0-beta.1" does, while "2.0.0+build-7" is
  // a plain release whose suffix is ignored.
  const auto dash = v.find_first_of("-+");
  const bool pre = dash != std::string_view::npos && v[dash] == '-';
  v = v.substr(0, dash);
  std::vector<long> parts;
  while (true) {
    long n = 0;
    // Reads the leading digits and stops at the dot; a part that does not start with a number
    // counts as 0, so "1.x.2" gives 1, 0, 2.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    parts.push_back(ec == std::errc() ? n : 0);
    const auto dot = v.find('.');
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return {parts, pre};
}

}  // namespace

// Compares number by number after padding the shorter list with zeros: 1.10.0 beats 1.9.2 because
// 10 > 9, and "1.2" equals "1.2.0". With equal numbers, only a step from a pre-release to its
// release counts as newer, so 2.0.0 replaces 2.0.0-beta.1 but not the reverse.
bool newer_version(std::string_view current, std::string_view candidate) {
  auto [a, a_pre] = version_parts(current);
  auto [b, b_pre] = version_parts(candidate);
  const std::size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  if (a != b) return b > a;
  return a_pre && !b_pre;
}

std::expected<Update, UpdateError> parse_manifest(std::string_view json_text) {
  // Exceptions are turned off, so malformed text comes back as a discarded value and is reported
  // like any other failure.
  const auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("The update manifest is not a JSON object.");
  // A missing field and one of another type look the same. That refuses the manifest for the
  // required fields below, but merely leaves the optional notes and date unset.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Update update;
  for (const char* key : {"version", "url", "signature"}) {
    if (!text(key)) return fail(std::string("The update manifest has no text \"") + key + "\".");
  }
  update.version = *text("version");
  update.url = *text("url");
  update.notes = text("notes");
  update.pub_date = text("pub_date");
  update.signature = *text("signature");
  if (update.version.empty()) return fail("The update manifest's version is empty.");
  return update;
}

std::expected<Updater, UpdateError> Updater::create(UpdaterConfig config) {
  // The parsed key is dropped; this only makes a bad configuration fail at creation. Downloading
  // parses it again.
  if (auto key = parse_public_key_base64(config.pubkey); !key) return fail(key.error().message);
  for (const auto& endpoint : config.endpoints)
    if (!is_https(endpoint)) return fail("The update endpoint " + endpoint + " does not use HTTPS.");
  // A caller may have passed an empty function, and calling that in a check would throw.
  if (!config.comparator) config.comparator = newer_version;
  return Updater(std::move(config));
}

// On refusal the earlier endpoints stay in force.
std::expected<void, UpdateError> Updater::set_endpoint(std::string endpoint) {
  if (!is_https(endpoint)) return fail("The update endpoint " + endpoint + " does not use HTTPS.");
  config_.endpoints = {std::move(endpoint)};
  return {};
}

std::vector<std::string> Updater::endpoints() const {
  std::vector<std::string> out;
  out.reserve(config_.endpoints.size());
  // Filled on each call, so the stored templates stay intact: "latest-{{target}}-{{arch}}.json"
  // becomes "latest-darwin-aarch64.json" with the defaults.
  for (const auto& e : config_.endpoints)
    out.push_back(replace_all(replace_all(e, "{{target}}", config_.target), "{{arch}}", config_.arch));
  return out;
}

// Gives an update, nothing, or an error. A failed download or unreadable manifest moves on to the
// next endpoint, and the last such error is returned only when every endpoint failed.
std::expected<std::optional<Update>, UpdateError> Updater::check() const {
  std::optional<UpdateError> last;
  for (const std::string& endpoint : endpoints()) {
    auto body = fetch(config_, endpoint, config_.max_manifest_bytes, nullptr);
    if (!body) {
      last = body.error();
      continue;
    }
    auto update = parse_manifest(*body);
    if (!update) {
      last = update.error();
      continue;
    }
    // The first readable manifest settles the matter: if it is not newer, later endpoints are not
    // asked.
    if (!config_.comparator(config_.current_version, update->version)) return std::nullopt;
    return std::optional<Update>(std::move(*update));
  }
  if (last) return std::unexpected(*last);
  return fail("No update endpoint is configured.");
}

std::expected<void, UpdateError> Updater::download_and_install(const Update& update, const OnChunk& on_chunk,
                                                               const std::function<void()>& on_finished,
                                                               const Install& install) const {
  // The address, key and signature are checked first, so a bad one fails before anything is
  // downloaded.
  if (!is_https(update.url)) return fail("The update package " + update.url + " does not use HTTPS.");
  auto key = parse_public_key_base64(config_.pubkey);
  if (!key) return fail(key.error().message);
  auto signature = parse_signature_base64(update.signature);
  if (!signature) return fail(signature.error().message);
  auto package = fetch(config_, update.url, config_.max_package_bytes, &on_chunk);
  if (!package) return std::unexpected(package.error());
  // Signals the end of the download, not success: verification and installation can still fail
  // after it.
  if (on_finished) on_finished();
  // Must stay ahead of the install step, which receives the very bytes checked here.
  if (auto ok = verify(*key, *signature, *package); !ok) return fail(ok.error().message);
  // An empty install function makes this a download and verification only, which still returns
  // success.
  if (install) {
    if (auto done = install(*package); !done) return fail("The update could not be installed: " + done.error());
  }
  return {};
}

}  // namespace platform::shell::updater
