// Request intake: a POST to a path ending in /$query carries its query
// options in a text/plain body and is read as the GET they describe; a read
// is served as a stream held back until its first 262,144 bytes are ready.
// Also the calls at the request's other edge: the installed operation
// handler, and the inner requests an operation reads rows through.
#include <array>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "velid-webdata/catalog/values.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata/unit.h"

namespace velid_webdata_odata::engine {

using error::ODataError;

namespace {

// A 200 body is held back until this much of it is ready.
constexpr std::size_t kPreRead = 262144;

// Wraps a fully built response so that refusals leave handle_stream in the same shape as streamed
// reads. Headers and body are moved out of the argument, and the body becomes a stream over that
// one string.
StreamingResponse as_stream(Response r) {
  StreamingResponse s;
  s.headers = std::move(r.headers);
  s.status = r.status;
  s.body = StreamingResponse::whole(std::move(r.body));
  return s;
}

// The kept chunks, then whatever the body has not yet given.
streaming::ChunkSource replay(std::deque<std::string> kept, streaming::ChunkSource rest) {
  // The closure owns both the deque and the remaining source, because handle_stream's locals are
  // gone by the time the body is read. It is mutable since each call removes the chunk it hands
  // out.
  return [kept = std::move(kept), rest = std::move(rest)]() mutable -> std::optional<streaming::Chunk> {
    if (!kept.empty()) {
      std::string front = std::move(kept.front());
      kept.pop_front();
      return streaming::Chunk(std::move(front));
    }
    // An empty source means the body already reported its end during the read-ahead, so it is not
    // called again.
    return rest ? rest() : std::nullopt;
  };
}

}  // namespace

// Has three outcomes: an empty optional when the path is not a $query path, an error when it is
// one but the request breaks its rules, or a rewritten copy. For example, POST
// /Items/$query?$top=2 with the body $filter=Id%20eq%203 becomes GET
// /Items?$top=2&$filter=Id%20eq%203.
std::expected<std::optional<Request>, ODataError> Engine::query_request(const Request& request) const {
  std::string_view target = request.target;
  // The fragment goes first, so a question mark behind a # is not taken for the start of the
  // query. With no # present, find gives npos and substr keeps the whole target.
  target = target.substr(0, target.find('#'));
  const std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path.ends_with("/$query")) {
    path.remove_suffix(7);
  } else if (path.ends_with("/%24query")) {
    // The dollar sign may arrive percent-encoded, which makes the suffix nine characters long
    // instead of seven.
    path.remove_suffix(9);
  } else {
    // This is not an error: handle_stream then serves the original request unchanged.
    return std::nullopt;
  }
  if (request.method != request::Method::Post) {
    static constexpr std::array<velid_webdata_catalog::refusal::Method, 1> kPost = {
        velid_webdata_catalog::refusal::Method::Post};
    return std::unexpected(
        ODataError::method_not_allowed(kPost, "$query takes POST, with the query options in the body"));
  }
  // A missing Content-Type reads as empty text, fails the comparison below and is refused like a
  // wrong one.
  std::string_view media = request.content_type ? std::string_view(*request.content_type) : std::string_view();
  // Parameters are cut off before trimming and lowercasing, so "Text/Plain ; charset=utf-8"
  // compares as "text/plain".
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
  // Raw whitespace is refused anywhere in the body, even a single line break at its end; a space
  // has to be written as %20.
  if (body.find_first_of(" \t\r\n") != std::string_view::npos) {
    return std::unexpected(
        ODataError::invalid_request("the $query body is percent-encoded like a URL query: it has no whitespace"));
  }
  // Decodes piece by piece only to check the escapes, and discards the decoded text. The raw body
  // is what gets joined below, so an escaped %26 inside a value stays escaped and cannot turn into
  // a separator. Going by pieces also lets the error quote the faulty one.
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
  // Options from the URL come first, then those from the body, with an ampersand only when both
  // sides have text. An option given in both places appears twice in the result; nothing here
  // merges them.
  std::string joined(query);
  if (!body.empty()) {
    if (!joined.empty()) joined += '&';
    joined += body;
  }
  // Copying keeps the principal and the remaining request fields. The path still views the
  // original request's target, so overwriting the copy's target does not disturb it.
  Request rewritten = request;
  rewritten.target = joined.empty() ? std::string(path) : std::string(path) + "?" + joined;
  rewritten.method = request::Method::Get;
  // The body has moved into the target, so a GET carrying it or its media type would describe the
  // options twice.
  rewritten.body.reset();
  rewritten.content_type.reset();
  return rewritten;
}

// Reads ahead before giving the answer back, so a failure within the held part can still become a
// proper error response. A failure after that point can only surface inside the stream, when
// status and headers are already settled.
StreamingResponse Engine::handle_stream(const Request& request) const {
  auto intake = query_request(request);
  if (!intake) return as_stream(error_response(request, intake.error()));
  // Refers either into the local intake or to the caller's request, without a copy, so intake has
  // to stay alive while served is in use. Error responses are built from the original request
  // instead.
  const Request& served = *intake ? **intake : request;
  auto answer = serve_in_context(served);
  if (!answer) return as_stream(error_response(request, answer.error()));
  // Only a 200 with a body is read ahead; other answers pass through untouched.
  if (answer->status != 200 || !answer->body) return std::move(*answer);
  std::deque<std::string> kept;
  std::size_t held = 0;
  bool ended = false;
  // Whole chunks are kept, so the held amount can pass the threshold: with chunks of 100,000 bytes
  // the loop stops after the third, at 300,000.
  while (held < kPreRead) {
    auto chunk = answer->body();
    if (!chunk) {
      ended = true;
      break;
    }
    // The chunks kept so far are dropped, and the client gets an error status in place of a 200
    // that breaks off.
    if (!*chunk) return as_stream(error_response(request, chunk->error()));
    held += (*chunk)->size();
    kept.push_back(std::move(**chunk));
  }
  // The old body is moved into the replay before the new one is assigned over it. A short body
  // that has already ended is replayed from the kept chunks alone.
  answer->body = replay(std::move(kept), ended ? streaming::ChunkSource() : std::move(answer->body));
  return std::move(*answer);
}

// Calls the installed handler and turns its result into a response. An empty result and free-form
// JSON are answered here; the typed kinds end in an internal error, because this path has no
// declared return type to shape them by.
std::expected<Response, ODataError> Engine::run_handler(const velid_webdata_catalog::entity_set::EntitySet& set,
                                                        const ops::OperationBinding& binding,
                                                        std::optional<std::string_view> key,
                                                        std::optional<std::string_view> param_text,
                                                        const ops::Json* body, std::string_view query,
                                                        const Request& request) const {
  // The handler is asked whether it takes the binding before it is called, and declining gives the
  // same answer as having no handler.
  if (!handler_ || !handler_->handles(set, binding)) {
    return std::unexpected(ODataError::not_implemented(
                               "`" + binding.name.str() + "` of `" + set.name.str() +
                               "` is defined by the server's own configuration, and no handler for it is installed")
                               .with_target(binding.name.str()));
  }
  // The call carries this engine and the outer request, which is what a handler needs to read rows
  // through fetch_raw. The principal is passed as a pointer into the request, or null when there
  // is none.
  const ops::OperationCall call{
      set, binding, query, *this, request, key, body, param_text, request.principal ? &*request.principal : nullptr};
  auto result = handler_->call(call);
  if (!result) return std::unexpected(std::move(result.error()));
  Response r;
  switch (result->kind) {
    case ops::OperationResult::Kind::Nothing:
      r.status = 204;
      r.headers.emplace_back("OData-Version", std::string(version_for(request)));
      return r;
    case ops::OperationResult::Kind::Json:
      // Only free-form JSON has to pass this check, so it waits until the handler has run and the
      // result's kind is known.
      if (auto refused = untyped_allowed(set, binding.name.view()); !refused) {
        return std::unexpected(std::move(refused.error()));
      }
      return untyped_response(request, result->json);
    case ops::OperationResult::Kind::Entity:
    case ops::OperationResult::Kind::Entities:
    case ops::OperationResult::Kind::Value: break;
  }
  return std::unexpected(
      ODataError::internal("`" + binding.name.str() + "` returned a typed result, but is not a declared operation"));
}

// Free-form JSON is written out as it stands, with no filtering by row or property. A set with a
// policy that restricts reads, a viewable list or read gates therefore refuses it; one of the
// three is enough.
std::expected<void, ODataError> Engine::untyped_allowed(const velid_webdata_catalog::entity_set::EntitySet& set,
                                                        std::string_view operation) const {
  const auto* policy = catalog_.policy_of(set.name.view());
  if ((policy != nullptr && policy->restricts_reads()) || !catalog_.viewable_of(set.name.view()).empty() ||
      !catalog_.read_gates_of(set.name.view()).empty()) {
    return std::unexpected(ops::untyped_refused(set.name.view(), operation));
  }
  return {};
}

// Builds the envelope by hand around the value. With the root "tavric" the context reads
// "tavric/$metadata#Edm.Untyped". The status is left at the response's default.
Response Engine::untyped_response(const Request& request, const ops::Json& value) const {
  Response r;
  r.headers.emplace_back("Content-Type", "application/json;odata.metadata=minimal");
  r.headers.emplace_back("OData-Version", std::string(version_for(request)));
  r.body = "{\"@odata.context\":";
  error::push_json_string(r.body, config_.root + "/$metadata#Edm.Untyped");
  r.body += ",\"value\":";
  ops::write_json(r.body, value);
  r.body += '}';
  return r;
}

// Sends a request back through the engine's own handle, starting from a copy of the outer one so
// that the principal goes with it.
std::expected<Response, ODataError> Engine::call_request(const Request& request, request::Method method,
                                                         std::string_view target, std::optional<std::string> body,
                                                         std::optional<std::string> if_match,
                                                         std::optional<std::string> prefer) const {
  Request inner = request;
  inner.method = method;
  inner.target = std::string(target);
  // IEEE754Compatible makes 64-bit integers and decimals travel as JSON strings, so they lose no
  // digits to a double.
  inner.accept = "application/json;odata.metadata=minimal;IEEE754Compatible=true";
  // This tests the body before the next line moves it away, so the two must stay in this order.
  inner.content_type = body ? std::optional<std::string>("application/json") : std::nullopt;
  inner.body = std::move(body);
  inner.if_match = std::move(if_match);
  inner.prefer = std::move(prefer);
  // Conditions the outer client set for its own response must not steer the inner one. A leftover
  // If-None-Match could bring a 304 without a body, which would count as success below.
  inner.max_version.reset();
  inner.if_none_match.reset();
  Response r = handle(inner);
  if (r.status < 400) return r;
  return std::unexpected(unit::error_of(r));
}

// Reads a set's rows through inner GETs, page after page. The filter is pasted into the URL
// unchanged, so the caller must pass it percent-encoded already.
std::expected<std::vector<ops::UnitRow>, ODataError> Engine::fetch_raw(const Request& request,
                                                                       std::string_view set_name,
                                                                       std::optional<std::string_view> filter,
                                                                       std::optional<std::uint64_t> top) const {
  const auto* set = catalog_.set(set_name);
  // A hidden set gets the same answer as an unknown one, so the reply does not reveal that it
  // exists.
  if (set == nullptr || set->hidden) {
    return std::unexpected(ODataError::not_found("`" + std::string(set_name) + "` is not an entity set of this service")
                               .with_target(std::string(set_name)));
  }
  std::string url = "/" + set->name.str();
  std::string parts;
  if (filter) parts = "$filter=" + std::string(*filter);
  // A filter Id%20eq%203 with a top of 2 gives /Items?$filter=Id%20eq%203&$top=2.
  if (top) parts += (parts.empty() ? "" : "&") + std::string("$top=") + std::to_string(*top);
  if (!parts.empty()) url += "?" + parts;
  std::vector<ops::UnitRow> rows;
  for (;;) {
    auto page = call_request(request, request::Method::Get, url, std::nullopt, std::nullopt, std::nullopt);
    if (!page) return std::unexpected(std::move(page.error()));
    auto body = unit::parse_body(*page);
    if (!body) return std::unexpected(std::move(body.error()));
    if (const ops::Json* value = body->member("value"); value != nullptr && value->kind == ops::Json::Kind::Array) {
      for (const ops::Json& element : value->elements) {
        if (element.kind != ops::Json::Kind::Object) continue;
        auto row = unit_row(set->properties, element);
        if (!row) return std::unexpected(std::move(row.error()));
        rows.push_back(std::move(*row));
      }
    }
    // Counted after each page, so memory holds at most one page beyond the limit, and exactly the
    // limit still passes. With a limit of 4 and pages of two, the second page is accepted and a
    // third with any row is refused.
    if (rows.size() > config_.limits.residual_rows) {
      return std::unexpected(ODataError::with_status(
          400, "QueryTooExpensive",
          "a call read more than " + std::to_string(config_.limits.residual_rows) + " rows of `" +
              std::string(set_name) + "`; filter it or pass `top`, or raise `limits.residual_rows`"));
    }
    if (top) break;
    // A service with short control names calls it "@nextLink".
    const ops::Json* next = body->member("@odata.nextLink");
    if (next == nullptr) next = body->member("@nextLink");
    // A next link that does not start with the service root ends the read without an error,
    // keeping the rows gathered so far. Otherwise the root is cut off, leaving a target of the
    // same form as the first one.
    if (next == nullptr || next->kind != ops::Json::Kind::String || !next->text.starts_with(config_.root)) break;
    url = next->text.substr(config_.root.size());
  }
  return rows;
}

// Walks the declared properties rather than the JSON members, so values come in declaration order
// and undeclared members are ignored. Absent properties are skipped, so a position in the row need
// not match a position in the property list.
std::expected<ops::UnitRow, ODataError> Engine::unit_row(
    const std::vector<velid_webdata_catalog::entity_set::Property>& properties, const ops::Json& object) const {
  ops::UnitRow row;
  for (const auto& p : properties) {
    const ops::Json* member = object.member(p.name.view());
    if (member == nullptr) continue;
    auto v = velid_webdata_catalog::values::value_of(p.name.view(), p.ty, velid_webdata_catalog::values::view(*member));
    // The JSON came from this engine's own response, so a value that does not fit its declared
    // type is reported as a bug and not as a client error.
    if (!v) return std::unexpected(ODataError::bug("`" + p.name.str() + "`: " + v.error()));
    row.values.emplace_back(p.name, std::move(*v));
  }
  // Both spellings are tried, as with the next link above. Without a string here the row keeps no
  // etag.
  const ops::Json* etag = object.member("@odata.etag");
  if (etag == nullptr) etag = object.member("@etag");
  if (etag != nullptr && etag->kind == ops::Json::Kind::String) {
    row.etag = etag->text;
  }
  return row;
}

}  // namespace velid_webdata_odata::engine
