// The report document, its bound for upload, and the page commands that
// copy, send or reveal it.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "host/capture/capture_mac/display.h"
#include "host/platform/velid_id/velid_id.h"
#include "host/viewer_control/input/accessibility.h"
#include "host/web/registration/cycle.h"
#include "platform/env/env.h"
#include "platform/mac/tools/tools.h"
#include "tavric-app/desktop/autostart.h"
#include "tavric-app/shell/host_status.h"
#include "tavric-app/shell/shell_context.h"
#include "tavric-app/support/support.h"
#include "tray-ipc/logs.h"

namespace tavric_app::support {

namespace {

using Json = nlohmann::json;  // std::map members: keys in byte order

// The same sentence covers two failures: bounded_report that cannot parse or dump the text, and
// host_ui_diagnostics that gets back an empty report.
constexpr std::string_view kPrepareFailed = "Tavric couldn\u2019t prepare diagnostics.";

// An event without values has no "values" member at all, so readers must treat the member as
// optional; time and event are present even when empty.
Json to_json(const Event& e) {
  Json j{{"time", e.time}, {"event", e.event}};
  if (!e.values.empty()) {
    Json values = Json::object();
    for (const auto& [k, v] : e.values) {
      // The variant holds either a bool or an int64, so once get_if finds no bool the std::get
      // below has just one alternative left. A third type in Event::values would make it throw.
      if (const bool* b = std::get_if<bool>(&v)) {
        values[k] = *b;
      } else {
        values[k] = std::get<std::int64_t>(v);
      }
    }
    j["values"] = std::move(values);
  }
  return j;
}

Json ring(const std::deque<Event>& events) {
  Json out = Json::array();
  for (const auto& e : events) out.push_back(to_json(e));
  return out;
}

Json to_json(const LogSummary& s) {
  return Json{{"component", s.component},
              {"tail_only", s.tail_only},
              {"outcome", s.outcome},
              {"events", ring(s.events)},
              {"recent_capture_health", ring(s.recent_capture_health)},
              {"recent_viewer_video", ring(s.recent_viewer_video)}};
}

template <typename T>
Json or_null(const std::optional<T>& v) {
  // An absent value becomes an explicit null, so the key stays in the report and unknown can be
  // told from false or zero.
  return v ? Json(*v) : Json(nullptr);
}

Json document(const Facts& f, const std::optional<std::filesystem::path>& logs_folder) {
  Json logs = Json::array();
  const auto files = host_logs(logs_folder);
  for (const auto& file : files) {
    // The I/O error's text is dropped here. The report carries just the outcome "unreadable" with
    // empty rings, and the remaining files are still read.
    auto summary = log_tail(file, "host");
    if (!summary) {
      summary = LogSummary{};
      summary->outcome = "unreadable";
    }
    logs.push_back(to_json(*summary));
  }
  // "logs" is therefore never an empty array: with no file at all it holds one summary whose
  // outcome is "not_found".
  if (files.empty()) {
    LogSummary none;
    none.outcome = "not_found";
    logs.push_back(to_json(none));
  }
  Json j{{"schema", 1},
         {"version", f.version},
         {"collected_unix_seconds", f.collected_unix_seconds},
         {"os", "macos"},
         {"os_version", or_null(f.os_version)},
         {"architecture", "aarch64"},
         {"screen_recording", f.screen_recording},
         {"accessibility", f.accessibility},
         {"start_at_login", f.start_at_login},
         {"supervised", f.supervised},
         {"windows_service", f.windows_service},
         {"logs", std::move(logs)}};
  // Before the first tick these six members are null. With a tick, the two plain bools are always
  // real values, while the four optional ones can still be null on their own.
  const auto& t = f.tick;
  j["host_running"] = t ? Json(t->host_running) : Json(nullptr);
  j["host_error"] = t ? Json(t->host_error) : Json(nullptr);
  j["viewers"] = t ? or_null(t->viewers) : Json(nullptr);
  j["display"] = t ? or_null(t->display) : Json(nullptr);
  j["lan_ready"] = t ? or_null(t->lan_ready) : Json(nullptr);
  j["edge_ready"] = t ? or_null(t->edge_ready) : Json(nullptr);
  // Unlike the nullable members above, the key is left out when there is none.
  if (f.host_public_key) j["host_public_key"] = *f.host_public_key;
  return j;
}

// nlohmann's dump throws when a string is not valid UTF-8, for example one holding a lone 0xFF
// byte. That becomes nullopt, so callers need no try block; the default indent of -1 gives compact
// text.
std::optional<std::string> dump(const Json& j, int indent = -1) {
  try {
    return j.dump(indent);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Keeps the newest `cap` entries of `member` in every summary.
void cut(Json& report, const char* member, std::size_t cap) {
  // Non-const operator[] adds a missing member as null, and null has size 0, so an absent list is
  // skipped and not an error. The report itself must be a JSON object.
  for (auto& summary : report["logs"]) {
    auto& list = summary[member];
    if (list.size() <= cap) continue;
    // Rings run from oldest to newest, so the surplus goes from the front: 100 entries with a cap
    // of 64 lose the first 36.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - cap));
    // Set only when entries were really removed; a summary already within the cap keeps its flag.
    summary["tail_only"] = true;
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The next code point of valid UTF-8 `s` at `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length, and the continuation bytes are read without a bounds
  // check. Callers must first know that the whole sequence lies within `s`, by is_utf8 or by the
  // length check in trim_unicode.
  const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  // Each continuation byte adds six bits: C2 A0 starts as 0x02, shifts to 0x80 and takes in 0x20,
  // which gives 0xA0, the no-break space.
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(n);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Without the leading and trailing White_Space characters. A truncated
// sequence counts as text, never read past the end.
std::string trim_unicode(std::string_view s) {
  // These start crossed over, so input that is empty or all spaces never moves them and yields an
  // empty string. For " a b\n" begin ends at 1 and end at 4, which keeps the inner space: "a b".
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    const std::size_t at = i;
    const bool whole = at + n <= s.size();
    // An incomplete sequence at the end is replaced by U+FFFD, which is not a space, so its bytes
    // are kept. Moving `i` to the end then stops the loop.
    const char32_t cp = whole ? next_code_point(s, i) : U'\uFFFD';
    if (!whole) i = s.size();
    if (is_unicode_space(cp)) continue;
    begin = std::min(begin, at);
    end = i;
  }
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

// Accepts just a JSON object with exactly one top-level "reference" that is a string. The form of
// that string is left to valid_reference.
std::optional<std::string> parse_receipt(const std::string& body) {
  int references = 0;
  // The finished object keeps one value per key, so a repeated key can be noticed only while
  // parsing. Top-level keys arrive at depth 1; a "reference" inside a nested object comes deeper
  // and is not counted.
  const Json::parser_callback_t count = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && parsed == "reference") ++references;
    return true;
  };
  // With exceptions turned off, malformed text gives a discarded value, which the next line must
  // test before any lookup.
  const Json j = Json::parse(body, count, false);
  if (j.is_discarded() || !j.is_object() || references != 1) return std::nullopt;
  const auto it = j.find("reference");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// libcurl may call this several times for one body, so it appends. Returning any other count than
// it was given would make libcurl abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

std::string report_json(const Facts& facts, const std::optional<std::filesystem::path>& logs_folder,
                        const std::optional<std::string>& reply_email, int indent) {
  Json j = document(facts, logs_folder);
  if (reply_email) j["reply_email"] = *reply_email;
  // An empty string means that the document could not be dumped; a real report has at least its
  // braces. host_ui_diagnostics tests for this, and bounded_report fails to parse it.
  return dump(j, indent).value_or(std::string());
}

std::optional<std::string> os_version() {
  auto ran = ::platform::mac::tools::run_tool(::platform::mac::tools::Tool::sw_vers, {"-productVersion"});
  // The UTF-8 check has to come before trim_unicode, whose decoder assumes well-formed sequences.
  if (!ran || !ran->success() || !::platform::env::is_utf8(ran->out)) return std::nullopt;
  const std::string v = trim_unicode(ran->out);
  // After the trailing newline is trimmed, "14.5\n" passes as "14.5", while "14.5 beta" is refused
  // for its space and letters. A refusal shows up as null in the report.
  if (v.empty() || v.size() > 32) return std::nullopt;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
  return v;
}

Facts program_facts() {
  Facts f;
  f.version = std::string(shell::kVersion);
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which is reported as 0.
  f.collected_unix_seconds = secs > 0 ? secs : 0;
  f.os_version = os_version();
  f.screen_recording = tavric_host::capture_mac::display::has_screen_recording();
  f.accessibility = tavric_host::input::has_accessibility();
  f.start_at_login = std::string(autostart::to_string(autostart::imp::login_status()));
  f.supervised = autostart::is_supervised_launch();
  f.windows_service = host_ui::service_mode_on();
  // The tray's latest tick, as the host window shows it; null before the first.
  if (const auto tick = host_ui::status()) {
    StatusTick t{.host_running = tick->running, .host_error = tick->error, .viewers = tick->sessions};
    if (tick->display) t.display = std::string(tavric_tray_ipc::to_string(*tick->display));
    // Without access data both flags stay empty and are reported as null, not as false.
    if (tick->access) {
      t.lan_ready = tick->access->lan.ready;
      t.edge_ready = tick->access->edge.ready;
    }
    f.tick = std::move(t);
  }
  f.host_public_key = tavric_host::velid_id::current_node_public_key();
  return f;
}

std::expected<std::string, std::string> bounded_report(const std::string& report_json) {
  Json report = Json::parse(report_json, nullptr, false);
  if (report.is_discarded()) return std::unexpected(std::string(kPrepareFailed));
  // Both caps are halved before use, so the first cuts are to 32 and then to 64. The recent rings
  // go through 32, 16, 8, 4, 2 and 1 before events are touched, which takes 13 cuts at most before
  // giving up.
  std::size_t recent_cap = 64;
  std::size_t events_cap = 128;
  for (;;) {
    auto text = dump(report);
    if (!text) return std::unexpected(std::string(kPrepareFailed));
    if (text->size() <= kUploadLimit) return *text;
    // Set before the next dump, so that its own bytes count against the limit.
    report["size_limited"] = true;
    if (recent_cap >= 2) {
      recent_cap /= 2;
      cut(report, "recent_capture_health", recent_cap);
      cut(report, "recent_viewer_video", recent_cap);
    } else if (events_cap >= 2) {
      events_cap /= 2;
      cut(report, "events", events_cap);
    } else {
      return std::unexpected(
          std::string("The diagnostics report is too large to send. You can still copy diagnostics."));
    }
  }
}

bool valid_reply_email(std::string_view address) {
  // The limit counts bytes, not characters, and the UTF-8 check must precede next_code_point
  // below.
  if (address.size() > 254 || !::platform::env::is_utf8(address)) return false;
  std::size_t ats = 0;
  for (std::size_t i = 0; i < address.size();) {
    const char32_t c = next_code_point(address, i);
    if (is_unicode_space(c) || c <= 31 || (c >= 127 && c <= 159)) return false;
    if (c == '@') ++ats;
  }
  // An empty address stops at the count of zero, so front() and back() are never called on an
  // empty view. No dot is required: "a@b" passes.
  return ats == 1 && address.front() != '@' && address.back() != '@';
}

bool valid_reference(std::string_view reference) {
  // The length is checked first, 3 + 20 = 23 bytes, so the substring below is exactly the 20
  // digits. The prefix is case-sensitive, the digits are not.
  if (reference.size() != kReferencePrefix.size() + 20 || !reference.starts_with(kReferencePrefix)) return false;
  const std::string_view digits = reference.substr(kReferencePrefix.size());
  for (char c : digits)
    if (!is_hex(c)) return false;
  return true;
}

// The edge that registration reaches when nothing names another.
std::string_view edge_origin() { return tavric_host::registration::kDefaultEdgeOrigin; }

Post https_post(std::filesystem::path ca_file) {
  // The returned function owns the path and makes a new handle per call, so calls share no
  // connection or options.
  return [ca_file = std::move(ca_file)](const std::string& url,
                                        const std::string& body) -> std::expected<Reply, std::string> {
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("no client"));
    Reply reply;
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the data; `body` outlives the perform call
    // below. The explicit size on the next line spares it from looking for a terminating null.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // A redirect comes back as an ordinary reply with its 3xx status, which host_ui_send_logs
    // turns into a refusal.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps libcurl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    const CURLcode rc = curl_easy_perform(curl);
    // The status must be read before the handle is cleaned up, and the header list may be freed
    // only after the transfer, since libcurl does not copy it.
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return reply;
  };
}

std::expected<std::string, std::string> host_ui_send_logs(const std::optional<std::string>& reply_email,
                                                          const Facts& facts,
                                                          const std::optional<std::filesystem::path>& logs_folder,
                                                          const Post& post, std::string_view origin) {
  // The address is settled before the report is built, so a mistyped one costs no log reading and
  // sends nothing. A missing or blank one leaves `address` empty, and the report then has no
  // "reply_email".
  std::optional<std::string> address;
  if (reply_email) {
    std::string trimmed = trim_unicode(*reply_email);
    if (!trimmed.empty()) {
      if (!valid_reply_email(trimmed))
        return std::unexpected(std::string("Enter a reply email address or leave the field blank."));
      address = std::move(trimmed);
    }
  }
  auto body = bounded_report(report_json(facts, logs_folder, address));
  if (!body) return std::unexpected(body.error());
  // Calling an empty std::function would throw.
  if (!post) return std::unexpected(std::string("Tavric couldn\u2019t start the upload."));
  auto reply = post(std::string(origin) + "/support/logs/upload", *body);
  // The transport's own error text is not shown. The sentence speaks of confirming because a
  // timeout can also strike after the report has arrived.
  if (!reply)
    return std::unexpected(std::string("The log upload couldn\u2019t be confirmed. Try again or copy diagnostics."));
  // Only 201 counts as stored: a 200 with a well-formed receipt still ends in the refusal at the
  // bottom.
  if (reply->status == 201) {
    auto reference = parse_receipt(reply->body);
    if (!reference || !valid_reference(*reference))
      return std::unexpected(std::string("Tavric Support returned an invalid reference."));
    return *reference;
  }
  if (reply->status == 429) return std::unexpected(std::string("Too many uploads. Wait a minute and try again."));
  return std::unexpected(
      std::string("Tavric Support couldn\u2019t accept the report. You can still copy diagnostics."));
}

std::expected<std::string, std::string> host_ui_send_logs(const std::optional<std::string>& reply_email) {
  return host_ui_send_logs(reply_email, program_facts(), tavric_tray_ipc::logs::directory(), https_post());
}

std::expected<std::string, std::string> host_ui_diagnostics() {
  // Indented by two for reading, with no reply address and without the upload limit, which is why
  // the upload errors can point to copying instead.
  std::string text = report_json(program_facts(), tavric_tray_ipc::logs::directory(), std::nullopt, 2);
  if (text.empty()) return std::unexpected(std::string(kPrepareFailed));
  return text;
}

std::expected<void, std::string> open_logs(const std::optional<std::filesystem::path>& logs_folder,
                                           const Opener& opener) {
  // Tried even without a folder, because the override file does not depend on one.
  if (const auto logs = host_logs(logs_folder); !logs.empty()) return opener.reveal(logs.front());
  if (logs_folder) {
    if (const auto tray = daily_logs(*logs_folder, "tavric-tray"); !tray.empty()) return opener.reveal(tray.front());
    // With an error code, a failed lookup counts as no folder instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_directory(*logs_folder, ec)) {
      if (!::platform::env::is_utf8(logs_folder->native()))
        return std::unexpected(std::string("The log folder path could not be opened."));
      return opener.open_folder(*logs_folder);
    }
  }
  return std::unexpected(std::string("Tavric Desktop hasn\u2019t created a log folder yet."));
}

}  // namespace tavric_app::support
