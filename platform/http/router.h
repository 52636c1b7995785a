// The router every transport dispatches through: a tree of path nodes with
// gates, method filters and handlers, built once and then shared read-only.
//
// A node may have a path pattern (one or more segments: "auth",
// "webrtc/offer", "v/{name}", "static/{**rest}"), a method filter, gates, a
// goal handler and children. Matching a request walks the tree from the
// root: a node matches when its pattern matches the next segments of the
// path and its method filter (if any) accepts the method; then its children
// are tried in the order they were pushed; if none matches and the node has
// consumed the whole path, its own goal answers. A node without a pattern
// consumes nothing, so a group without a path is a pure gate group and its
// goal answers the root "/".
//
// "{name}" matches exactly one non-empty segment and is readable as
// req.param("name"); "{**name}" matches the rest of the path (possibly
// empty). Segments are compared after percent-decoding; empty segments
// ("//", a trailing "/") are ignored.
//
// When a route matches, the gates of every node on the way, root first, run
// in order; one that stops the route leaves its response as the answer and
// the handler never runs. When nothing matches (unknown path, or a method
// that no route of that path accepts), no gate and no handler runs and the
// router answers 404 with an empty body.
//
//   Router root;
//   root.push(Router("rwt").gate(edge_gate).goal(rwt));
//   Router local;
//   local.gate(local_gate)
//        .push(Router("auth").post(auth))
//        .push(Router("v/{name}").get(asset))
//        .push(Router("wt").goal(wt))
//        .goal(page0);                                   // "/"
//   root.push(std::move(local));
//   auto shared = std::make_shared<const Router>(std::move(root));
//   co_await shared->dispatch(req, res);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/runtime/task.h"

namespace platform::http {

class Router {
 public:
  Router() = default;
  // A node with a path pattern. An invalid pattern (a parameter that is not
  // a whole segment, "{**x}" that is not last) is a fatal assertion: routes
  // are written by programmers, not read from outside.
  explicit Router(std::string_view path);

  // Copyable so builder chains can be pushed; copies share handlers and gates.
  Router(const Router&) = default;
  Router& operator=(const Router&) = default;
  Router(Router&&) noexcept = default;
  Router& operator=(Router&&) noexcept = default;

  // Builders; each returns *this for chaining.
  Router& gate(GatePtr g);
  // Restricts this node (and so its goal and children) to one method.
  Router& method(std::string_view m);
  Router& goal(HandlerPtr h);
  Router& push(Router child);
  // A child with no path, a method filter and `h` as its goal: the usual
  // shape of "this path, this method".
  Router& get(HandlerPtr h) { return push(Router().method("GET").goal(std::move(h))); }
  Router& post(HandlerPtr h) { return push(Router().method("POST").goal(std::move(h))); }
  Router& put(HandlerPtr h) { return push(Router().method("PUT").goal(std::move(h))); }
  Router& del(HandlerPtr h) { return push(Router().method("DELETE").goal(std::move(h))); }
  Router& connect(HandlerPtr h) { return push(Router().method("CONNECT").goal(std::move(h))); }

  // Result of matching without running anything (tests, diagnostics).
  struct Match {
    HandlerPtr handler;
    std::vector<GatePtr> gates;  // root first
    std::vector<std::pair<std::string, std::string>> params;
  };
  std::optional<Match> find(std::string_view method, std::string_view path) const;

  // Matches, runs the gates and the handler. Returns false when no route
  // matched (the response then is the 404 answer). The router must outlive
  // the call (the transports hold their RouterPtr while they dispatch).
  runtime::Task<bool> dispatch(Request& req, Response& res) const;

 private:
  struct Segment {
    enum class Kind { literal, param, rest } kind;
    std::string text;  // literal text or parameter name
  };
  // A match as the walk collects it: pointers into this (immutable) tree,
  // so dispatching copies no handler or gate pointer (their reference
  // counts are shared by every connection on every worker).
  struct Walk {
    const HandlerPtr* handler = nullptr;
    std::vector<const GatePtr*> gates;  // root first
    std::vector<std::pair<std::string, std::string>> params;
  };
  bool match(std::string_view method, const std::vector<std::string>& segs, std::size_t pos, Walk& out) const;
  std::optional<Walk> walk(std::string_view method, std::string_view path) const;

  std::vector<Segment> pattern_;
  std::optional<std::string> method_;
  std::vector<GatePtr> gates_;
  HandlerPtr goal_;
  std::vector<Router> children_;
};

using RouterPtr = std::shared_ptr<const Router>;

// Splits a request path into percent-decoded segments, dropping empty ones.
// None when the path holds a bad escape or an escape that decodes to NUL.
std::optional<std::vector<std::string>> split_path(std::string_view path);

}  // namespace platform::http
