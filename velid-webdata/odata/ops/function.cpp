/*
 * Answers a GET whose path calls a function, and refuses calls made with the wrong method.
 * `serve_function` finds the set, turns away actions, then branches: the delete preview and file
 * functions go to the write code, a declared binding has its arguments parsed and checked first,
 * and a plain binding gets its argument text as written. Whole responses are wrapped as one-chunk
 * streams, and failures travel back as `ODataError` values. `refused_call` is the counterpart for
 * other methods and only decides whether to refuse.
 */
#include "velid-webdata/odata/ops/function.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/ops.h"
#include "velid-webdata/odata/ops/call.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata/unit.h"
#include "velid-webdata/odata/write/cascade.h"
#include "velid-webdata/odata/write/file.h"

namespace velid_webdata_odata::ops {

namespace cat = velid_webdata_catalog;
using engine::Engine;
using engine::request::Request;
using engine::streaming::StreamingResponse;
using error::ODataError;
using Kind = cat::ops::OpKind::Kind;

namespace {

std::string tick(std::string_view s) { return "`" + std::string(s) + "`"; }

// GET /Set(key)/DeletePreview(): what a delete of the entity would reach.
std::expected<StreamingResponse, ODataError> delete_preview(const Engine& engine, const Request& request,
                                                            const cat::entity_set::EntitySet& set,
                                                            const path::Operation& call) {
  // A call without a key is an error in routing, not in the request, and the key is dereferenced
  // further down.
  if (!call.key) return std::unexpected(ODataError::bug("DeletePreview is bound to an entity"));
  // "DeletePreview", "DeletePreview()" and "DeletePreview( )" are all accepted; any other
  // character between the parentheses is refused.
  if (call.call.params && call.call.params->find_first_not_of(" \t") != std::string::npos) {
    return std::unexpected(
        ODataError::invalid_request("`DeletePreview` takes no parameters").with_target("DeletePreview"));
  }
  auto answered = write::cascade::delete_preview(engine, request, set, *call.key);
  if (!answered) return std::unexpected(std::move(answered.error()));
  return into_streaming(std::move(*answered));
}

// The (name, JSON) arguments of a declared function: each value a URL
// literal, or "@alias" naming a query alias whose value is JSON or a URL
// literal; a name given twice is refused.
std::expected<std::vector<std::pair<std::string, Json>>, ODataError> function_args(std::optional<std::string_view> text,
                                                                                   const query::ParsedQuery& query) {
  // A call without parentheses is treated like one with empty ones: both give no pairs, and so no
  // arguments.
  auto pairs = split_args(text.value_or(std::string_view()));
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  std::vector<std::pair<std::string, Json>> out;
  for (auto& [name, value] : *pairs) {
    // Only an unquoted "@" marks an alias. '@p' in quotes starts with the quote and is read as the
    // text "@p".
    if (!value.starts_with('@')) {
      // The path segment was percent-decoded once already.
      out.emplace_back(name, unit::url_literal(value));
      continue;
    }
    const std::string alias = value.substr(1);
    // Aliases are looked up without their "@", so "Qty=@p" searches for "p".
    const auto found = query.aliases.find(alias);
    if (found == query.aliases.end()) {
      return std::unexpected(
          ODataError::invalid_request("the parameter alias `@" + alias + "` has no value").with_target(name));
    }
    // Unlike the path, alias values are still percent-encoded at this point. Decoding must come
    // before parsing: %22a%2Cb%22 becomes "a,b" in double quotes, which then reads as a JSON
    // string.
    auto decoded = percent::decode(found->second);
    if (!decoded) {
      return std::unexpected(
          ODataError::invalid_request("the parameter alias `@" + alias + "` is not percent-encoded text")
              .with_target(name));
    }
    // JSON is tried first and a URL literal is the fallback: 'it''s' in single quotes is not JSON
    // and ends up as the text it's.
    auto json = cat::json_doc::parse(*decoded);
    out.emplace_back(name, json ? std::move(*json) : unit::url_literal(*decoded));
  }
  // Each name is compared with the ones before it, whether its value came from the URL or an
  // alias. This runs after all values are read, so an alias without a value is reported ahead of a
  // repeated name.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (out[j].first == out[i].first) {
        return std::unexpected(
            ODataError::invalid_request(tick(out[i].first) + " is given more than once").with_target(out[i].first));
      }
    }
  }
  return out;
}

// Binds the arguments to the declaration and then runs the handler. It indexes `set.bindings` and
// dereferences `declaration` without checking either; `serve_function` does both checks before
// calling it.
std::expected<StreamingResponse, ODataError> declared_function(const Engine& engine, const Request& request,
                                                               const cat::entity_set::EntitySet& set,
                                                               const path::Operation& call,
                                                               const query::ParsedQuery& query) {
  const std::size_t index = call.call.op.kind.binding;
  const cat::binding::OperationBinding& binding = set.bindings[index];
  auto supplied = function_args(call.call.params, query);
  if (!supplied) return std::unexpected(std::move(supplied.error()));
  // Arguments are checked against the declaration before the handler is looked for, so a call with
  // an unknown parameter gets that refusal even on a server with no handler.
  auto params = engine.declared_params(call.call.name, binding.declaration->params, *supplied);
  if (!params) return std::unexpected(std::move(params.error()));
  const OperationHandler* handler = engine.handler();
  if (handler == nullptr) {
    return std::unexpected(ODataError::not_implemented(
        tick(call.call.name) + " of " + tick(set.name.view()) +
        " is defined by the server's own configuration, and no handler for it is installed"));
  }
  const std::optional<std::string_view> key =
      call.key ? std::optional<std::string_view>(*call.key) : std::optional<std::string_view>();
  auto answered = engine.run_declared(*handler, set.name.view(), index, key, *params, request, 1, false);
  if (!answered) return std::unexpected(std::move(answered.error()));
  return into_streaming(std::move(*answered));
}

// The text after the first "?", as a view into `target`, or empty when there is none. The fragment
// is cut first so that a "?" inside it does not count: "/A?x=1#b?c" gives "x=1".
std::string_view query_of(std::string_view target) {
  target = target.substr(0, target.find('#'));
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// GET of a file function of a set that stores files; `listFiles` is not run.
std::expected<StreamingResponse, ODataError> file_function(const Engine& engine, const Request& request,
                                                           const cat::entity_set::EntitySet& set,
                                                           const path::Operation& call) {
  if (!write::file::is_function(call.call.builtin)) {
    return std::unexpected(ODataError::not_implemented(tick(call.call.name) + " of " + tick(set.name.view()) +
                                                       " is not supported by this service yet"));
  }
  // Missing parentheses and empty ones look the same to the file function, since both arrive as
  // empty text.
  auto answer = write::file::file_function(engine, request, set, call.call.builtin, call.call.params.value_or(""),
                                           query_of(request.target));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The file code returns either a finished response or another request to be run in its place.
  // That request goes through the engine as a stream, so its answer is not gathered into one chunk
  // here.
  if (auto* inner = std::get_if<Request>(&*answer)) return engine.handle_stream(*inner);
  return into_streaming(std::move(std::get<engine::request::Response>(*answer)));
}

}  // namespace

std::expected<StreamingResponse, ODataError> serve_function(const Engine& engine, const Request& request,
                                                            const path::Operation& call,
                                                            const query::ParsedQuery& query) {
  const auto* set = engine.catalog().set(call.set);
  if (set == nullptr) return std::unexpected(ODataError::bug("an operation of a missing set"));
  const cat::ops::Op& op = call.call.op;
  // This has to come before the switch: an action read with GET is the client's mistake and gets a
  // 405, whereas the action cases below report an internal error.
  if (!op.function) return std::unexpected(wrong_method(op));
  switch (op.kind.kind) {
    case Kind::Validate:
    case Kind::ChangeKey: return std::unexpected(ODataError::bug("an action was routed as a function"));
    case Kind::DeletePreview: return delete_preview(engine, request, *set, call);
    case Kind::File: return file_function(engine, request, *set, call);
    case Kind::Binding: break;
  }
  // The index comes from the resolved operation, so it is checked against this set's bindings
  // before anything, here or in `declared_function`, uses it.
  if (op.kind.binding >= set->bindings.size()) {
    return std::unexpected(ODataError::bug("an operation names a binding its set does not have"));
  }
  const cat::binding::OperationBinding& binding = set->bindings[op.kind.binding];
  // The two kinds of binding treat their arguments differently: "(Qty=2)" of a declared one is
  // split, parsed and matched to its parameters, while "(k=1)" of a plain one reaches the handler
  // as the text "k=1".
  if (binding.declaration) return declared_function(engine, request, *set, call, query);
  const std::optional<std::string_view> key =
      call.key ? std::optional<std::string_view>(*call.key) : std::optional<std::string_view>();
  const std::optional<std::string_view> args =
      call.call.params ? std::optional<std::string_view>(*call.call.params) : std::optional<std::string_view>();
  auto answered = engine.run_handler(*set, binding, key, args, nullptr, query_of(request.target), request);
  if (!answered) return std::unexpected(std::move(answered.error()));
  return into_streaming(std::move(*answered));
}

std::optional<ODataError> refused_call(const Engine& engine, const Request& request) {
  std::string_view path = request.target;
  // Only the path is parsed; the fragment and the query are cut off, so neither can affect which
  // operation is found.
  path = path.substr(0, path.find('#'));
  path = path.substr(0, path.find('?'));
  auto target = path::parse_path(path, engine.catalog());
  // A path that cannot be parsed is not refused here; returning none leaves that error to whatever
  // handles the request next.
  if (!target) return std::nullopt;
  // `call` points into `target`, which therefore has to stay alive until the end of the function.
  const auto* call = std::get_if<path::Operation>(&target->form);
  if (call == nullptr) return std::nullopt;
  const cat::ops::Op& op = call->call.op;
  // A function is refused without looking at the method, so this must be asked only for requests
  // other than GET; a valid GET would be refused too.
  if (op.function) return wrong_method(op);
  if (request.method != engine::request::Method::Post) return wrong_method(op);
  return std::nullopt;
}

}  // namespace velid_webdata_odata::ops
