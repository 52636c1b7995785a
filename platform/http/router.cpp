/*
 * Turns a route pattern into segments at build time and a request path into decoded segments at
 * match time, then compares the two recursively. Both find and dispatch go through walk, which
 * splits the path and starts match at the root with an empty Walk. The whole recursion shares that
 * Walk, so a branch that fails has to restore it before the next one is tried. Gates run only
 * after walk has returned a complete match.
 */
#include "platform/http/router.h"

#include "platform/runtime/panic.h"

namespace platform::http {

namespace {
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only %XX is translated, so a plus sign stays a plus sign. One bad escape fails the whole string.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow: for "%41" i + 2 is 2 and the size is 3, which passes, while "%4"
    // stops here before reading past the end.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}
}  // namespace

// Splits on the raw slashes first and decodes each piece afterwards, so "%2F" ends up inside a
// segment and never creates a new one.
std::optional<std::vector<std::string>> split_path(std::string_view path) {
  std::vector<std::string> segs;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      auto d = percent_decode(path.substr(i, j - i));
      if (!d) return std::nullopt;
      segs.push_back(std::move(*d));
    }
    i = j + 1;
  }
  return segs;
}

Router::Router(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty()) continue;
    // Tested when a further non-empty segment arrives, so a trailing slash after {**name} is still
    // accepted.
    runtime::assert_that(pattern_.empty() || pattern_.back().kind != Segment::Kind::rest,
                         "route pattern: {**name} must be the last segment");
    if (seg.front() == '{') {
      runtime::assert_that(seg.size() > 2 && seg.back() == '}', "route pattern: a parameter must be a whole segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.starts_with("**")) {
        runtime::assert_that(name.size() > 2, "route pattern: {**} needs a name");
        pattern_.push_back(Segment{Segment::Kind::rest, std::string(name.substr(2))});
      } else {
        runtime::assert_that(name.find_first_of("{}/*") == std::string_view::npos, "route pattern: bad parameter name");
        pattern_.push_back(Segment{Segment::Kind::param, std::string(name)});
      }
    } else {
      runtime::assert_that(seg.find_first_of("{}") == std::string_view::npos,
                           "route pattern: a parameter must be a whole segment");
      // Stored as written, while request segments are decoded: the literal "a b" matches "/a%20b".
      pattern_.push_back(Segment{Segment::Kind::literal, std::string(seg)});
    }
  }
}

Router& Router::gate(GatePtr g) {
  runtime::assert_that(g != nullptr, "router: null gate");
  gates_.push_back(std::move(g));
  return *this;
}

Router& Router::method(std::string_view m) {
  method_ = std::string(m);
  return *this;
}

Router& Router::goal(HandlerPtr h) {
  runtime::assert_that(h != nullptr, "router: null goal");
  goal_ = std::move(h);
  return *this;
}

Router& Router::push(Router child) {
  children_.push_back(std::move(child));
  return *this;
}

// pos is passed by value, so each child starts where this node's pattern ended. For "/v/app.js" a
// node "v/{name}" moves pos from 0 to 2 and adds name=app.js; a GET child without a pattern then
// answers, because 2 equals the segment count. On false, out is as the caller passed it.
bool Router::match(std::string_view method, const std::vector<std::string>& segs, std::size_t pos, Walk& out) const {
  const std::size_t params_before = out.params.size();
  for (const auto& p : pattern_) {
    switch (p.kind) {
      case Segment::Kind::literal:
        if (pos >= segs.size() || segs[pos] != p.text) {
          out.params.resize(params_before);
          return false;
        }
        ++pos;
        break;
      case Segment::Kind::param:
        if (pos >= segs.size()) {
          out.params.resize(params_before);
          return false;
        }
        out.params.emplace_back(p.text, segs[pos]);
        ++pos;
        break;
      case Segment::Kind::rest: {
        std::string rest;
        for (std::size_t k = pos; k < segs.size(); ++k) {
          if (k > pos) rest.push_back('/');
          rest += segs[k];
        }
        out.params.emplace_back(p.text, std::move(rest));
        pos = segs.size();
        break;
      }
    }
  }
  // Compared byte for byte, so a HEAD request does not pass a "GET" filter. No gate has been added
  // yet, so only the parameters need undoing.
  if (method_ && *method_ != method) {
    out.params.resize(params_before);
    return false;
  }
  const std::size_t gates_before = out.gates.size();
  for (const auto& g : gates_) out.gates.push_back(&g);
  for (const auto& child : children_) {
    if (child.match(method, segs, pos, out)) return true;
  }
  // Reached only after every child declined, and only for the exact path: a goal does not answer
  // longer ones.
  if (pos == segs.size() && goal_) {
    out.handler = &goal_;
    return true;
  }
  out.gates.resize(gates_before);
  out.params.resize(params_before);
  return false;
}

std::optional<Router::Walk> Router::walk(std::string_view method, std::string_view path) const {
  auto segs = split_path(path);
  if (!segs) return std::nullopt;
  Walk w;
  if (!match(method, *segs, 0, w)) return std::nullopt;
  return w;
}

std::optional<Router::Match> Router::find(std::string_view method, std::string_view path) const {
  auto w = walk(method, path);
  if (!w) return std::nullopt;
  Match m;
  m.handler = *w->handler;
  m.gates.reserve(w->gates.size());
  for (const GatePtr* g : w->gates) m.gates.push_back(*g);
  m.params = std::move(w->params);
  return m;
}

runtime::Task<bool> Router::dispatch(Request& req, Response& res) const {
  auto m = walk(req.method(), req.path());
  if (!m) {
    res.set_status(404);
    co_return false;
  }
  // Set before the gates run, so that they can read the route's parameters too.
  req.set_params(std::move(m->params));
  for (const GatePtr* g : m->gates) {
    if (co_await (*g)->check(req, res) == GateDecision::stop) co_return true;
  }
  co_await (*m->handler)->handle(req, res);
  co_return true;
}

}  // namespace platform::http
