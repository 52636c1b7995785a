/*
 * Takes a request to its response and works out the format that response uses. Engine::handle
 * first turns a `$query` request into the request it describes, then sends non-GET methods to the
 * write code and reads through handle_stream. negotiate combines the `$format` or Accept text, the
 * Prefer header and the highest version the client takes into one Negotiated value, using the
 * small text helpers at the top. An Engine comes from try_new, which resolves the catalog first
 * and hands out a shared pointer to const. error_response needs only the request and the error, so
 * it also serves when nothing has been negotiated.
 */
#include "velid-webdata/odata/engine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>
#include <vector>

#include "velid-webdata/odata/exec.h"
#include "velid-webdata/odata/ops/function.h"
#include "velid-webdata/odata/write/plan.h"

namespace velid_webdata_odata::engine {

namespace ir = velid_webdata_ir;
using error::ODataError;

namespace {

// Strips spaces and tabs only. The result is a view into the argument's text, so that text must
// outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Changes only A to Z and leaves other bytes, such as those of UTF-8 letters, as they are,
// whatever the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Keeps empty pieces: `a,,b` gives `a`, an empty piece and `b`. The loop runs one step past the
// last character to emit the final piece, so even empty text yields one piece and callers may read
// element 0.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A q parameter that reads as a float equal to zero refuses its range.
bool refused_by_q(const std::vector<std::string_view>& params) {
  // Element 0 is the media type itself, so parameters start at 1.
  for (std::size_t i = 1; i < params.size(); ++i) {
    const std::size_t eq = params[i].find('=');
    if (eq == std::string_view::npos || lower_ascii(trim(params[i].substr(0, eq))) != "q") continue;
    const std::string_view v = trim(params[i].substr(eq + 1));
    float f = 1;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
    // The whole value must parse: `q=0.000` refuses the range, while `q=0x` or `q=abc` does not.
    if (ec == std::errc() && end == v.data() + v.size() && f == 0) return true;
  }
  return false;
}

// Writes the recognised parameters of one media range into `n`. Parameters without `=` are
// ignored, but an unknown named one is a 406. On failure `n` may be partly filled, so the caller
// must drop it.
std::expected<void, ODataError> read_params(const std::vector<std::string_view>& params, Negotiated& n) {
  for (std::size_t i = 1; i < params.size(); ++i) {
    const std::size_t eq = params[i].find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name = lower_ascii(trim(params[i].substr(0, eq)));
    const std::string value = lower_ascii(trim(params[i].substr(eq + 1)));
    if (name == "q" || name == "exponentialdecimals") continue;
    if (name == "charset") {
      // Any other charset falls through to the refusal at the end of the loop body.
      if (value == "utf-8") continue;
    } else if (name == "metadata" || name == "odata.metadata") {
      if (value == "none") {
        n.metadata = json::Metadata::None;
      } else if (value == "full") {
        n.metadata = json::Metadata::Full;
      } else if (value != "minimal") {
        return std::unexpected(ODataError::make(406, "NotAcceptable", "unknown odata.metadata value `" + value + "`")
                                   .with_target("Accept"));
      }
      continue;
    } else if (name == "streaming" || name == "odata.streaming") {
      n.streaming = value == "true";
      continue;
    } else if (name == "ieee754compatible") {
      n.ieee754_compatible = value == "true";
      continue;
    }
    return std::unexpected(
        ODataError::make(406, "NotAcceptable", "the format parameter `" + name + "` is not supported")
            .with_target("Accept"));
  }
  return {};
}

// Reads a positive page size and gives none for zero, a sign other than one leading plus, trailing
// text or overflow: `+50` is 50, `50x` and `-5` are none. The plus is removed by hand because
// from_chars does not accept it.
std::optional<std::uint64_t> page_size_of(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::expected<std::shared_ptr<const Engine>, CatalogError> Engine::try_new(ServiceConfig config, ServiceCatalog catalog,
                                                                           velid_webdata_exec::BackendMap backends,
                                                                           Installed installed) {
  // The collation is read from `config` here, before `config` is moved into the engine, and has to
  // be set on the catalog before it is resolved.
  auto resolved = std::move(catalog).with_collation(config.collation).resolve();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::shared_ptr<Engine> made(
      new Engine(std::move(config), std::move(*resolved), std::move(backends), std::move(installed)));
  // Can only be set once the shared pointer owns the engine, so the constructor cannot do it.
  made->self_ = made;
  return made;
}

// An unknown backend and one that reports no capabilities both end in the shared empty set, so
// planning can go on without a special case.
velid_webdata_planner::caps::CapsPtr Engine::capabilities(const ir::source::SourceRef& source) const {
  if (const ir::fragment::Backend* b = backends_.backend(source.backend)) {
    if (auto caps = b->capabilities()) return caps;
  }
  return ir::capabilities::Capabilities::none_shared();
}

// Works on a copy of the configured limits and can only shorten the budget. With 2.5 seconds left
// and a budget of 30, the budget becomes 2 seconds and 500,000,000 nanoseconds.
ir::exec::CostLimits Engine::limits_until(std::optional<platform::runtime::Instant> deadline) const {
  ir::exec::CostLimits limits = config_.limits;
  if (!deadline) return limits;
  using std::chrono::nanoseconds;
  // A deadline already past counts as zero; a negative remainder would turn into a huge value in
  // the unsigned casts below.
  const nanoseconds left =
      std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(*deadline - platform::runtime::now()));
  const ir::exec::TimeSpan until{static_cast<std::uint64_t>(left.count() / 1'000'000'000),
                                 static_cast<std::uint32_t>(left.count() % 1'000'000'000)};
  const auto shorter = [](const ir::exec::TimeSpan& a, const ir::exec::TimeSpan& b) {
    return a.secs != b.secs ? a.secs < b.secs : a.nanos < b.nanos;
  };
  if (shorter(until, limits.budget)) limits.budget = until;
  return limits;
}

error::ODataError Engine::database_error(const ir::fragment::BackendError& e, std::string_view prefix) const {
  return exec::rule_error(e, rules_, prefix);
}

Response Engine::get(std::string_view target) const { return handle(Request::get(target)); }

Response Engine::handle(const Request& request) const {
  // A `$query` request is read as the GET its body describes; every other
  // method is a write.
  auto intake = query_request(request);
  if (!intake) return error_response(request, intake.error());
  // The rewritten request passes through handle again and its answer is shaped by that request,
  // not by the original.
  if (*intake) return handle(**intake);
  if (request.method != request::Method::Get) {
    // Asked before handle_write, so a refused call does not reach the write code.
    if (auto refused = ops::refused_call(*this, request)) return error_response(request, *refused);
    return write::handle_write(*this, request);
  }
  return handle_stream(request).into_response(request);
}

AtomicAnswer Engine::handle_atomic(const std::vector<Request>& requests) const {
  return write::handle_atomic(*this, requests);
}

// An explicit `format` replaces the Accept header entirely, and with neither the defaults of
// Negotiated stand. The first usable range wins, not the one with the highest q: `text/html,
// application/json;q=0.5` takes the second, because the first is a type not produced here.
std::expected<Negotiated, ODataError> Engine::negotiate(const Request& request,
                                                        const std::optional<std::string>& format) const {
  Negotiated n;
  auto prefs = prefer::parse(request.prefer ? std::optional<std::string_view>(*request.prefer) : std::nullopt);
  if (!prefs) return std::unexpected(std::move(prefs.error()));
  n.prefs = std::move(*prefs);
  n.version = version_for(request);
  std::optional<std::string> list;
  if (format) {
    list = lower_ascii(*format) == "json" ? std::string("application/json") : *format;
  } else if (request.accept) {
    list = *request.accept;
  }
  if (list) {
    bool accepted = false;
    for (std::string_view range : split(*list, ',')) {
      const auto params = split(range, ';');
      const std::string type = lower_ascii(trim(params[0]));
      if (type != "*/*" && type != "application/*" && type != "application/json") continue;
      if (refused_by_q(params)) continue;
      // A bad parameter in the chosen range fails the whole negotiation; later ranges are not
      // tried.
      if (auto ok = read_params(params, n); !ok) return std::unexpected(std::move(ok.error()));
      accepted = true;
      break;
    }
    if (!accepted) {
      return std::unexpected(
          ODataError::make(406, "NotAcceptable", "this service produces application/json, not `" + *list + "`"));
    }
  }
  if (request.prefer) {
    for (std::string_view item : split(*request.prefer, ',')) {
      const std::size_t eq = item.find('=');
      const std::string name = lower_ascii(trim(item.substr(0, eq)));
      // The check for a missing `=` matters, since adding one to npos would wrap to 0 and read the
      // name as the size. Of several valid sizes the last one wins, and an invalid one leaves the
      // earlier size in place.
      if ((name == "maxpagesize" || name == "odata.maxpagesize") && eq != std::string_view::npos) {
        if (auto size = page_size_of(item.substr(eq + 1))) n.max_page_size = size;
      }
    }
  }
  return n;
}

// Answers 4.0 only for a limit that begins with `4.0` but not with `4.01`. No limit, or one such
// as `3.0` or `5.0`, gives 4.01. The results are literals, so the view does not depend on the
// request.
std::string_view version_for(const Request& request) {
  if (!request.max_version) return "4.01";
  const std::string_view v = trim(*request.max_version);
  if (v.size() < 3 || !v.starts_with("4.0")) return "4.01";
  if (v == "4.0") return "4.0";
  if (v.starts_with("4.01")) return "4.01";
  return "4.0";
}

std::string json_type(bool ieee754_compatible, json::Metadata metadata) {
  std::string out = "application/json;odata.metadata=";
  switch (metadata) {
    case json::Metadata::Minimal: out += "minimal"; break;
    case json::Metadata::None: out += "none"; break;
    case json::Metadata::Full: out += "full"; break;
  }
  if (ieee754_compatible) out += ";IEEE754Compatible=true";
  return out;
}

// The content type is fixed at minimal metadata because the error may come from negotiation
// itself.
Response error_response(const Request& request, const ODataError& error) {
  Response r;
  r.status = error.status();
  r.headers.emplace_back("Content-Type", "application/json;odata.metadata=minimal");
  r.headers.emplace_back("OData-Version", std::string(version_for(request)));
  for (const auto& [name, value] : error.headers()) r.headers.emplace_back(name, value);
  // English is only the default: a language the error brings along was copied just above, and
  // adding another would send the header twice.
  if (!error.header("Content-Language")) r.headers.emplace_back("Content-Language", "en");
  r.body = error.to_json();
  return r;
}

}  // namespace velid_webdata_odata::engine
