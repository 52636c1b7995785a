// GET /$all: the entities of every set as one collection. Each set is read by
// nested reads of its own collection, following its next links while the
// window can still fill; the pieces are concatenated, skipped and cut here.
// Only $top, $skip and $count apply; a set the caller may not read (401 or
// 403) adds nothing, neither rows nor count.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/json_doc.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/ops.h"

namespace velid_webdata_odata::engine {

namespace cat = velid_webdata_catalog;
using cat::json_doc::Json;
using error::ODataError;

namespace {

// Stands for no bound in a Window. Sums that would pass it stick to it instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Caps the $top sent to a nested read, so an unbounded window still asks for a number that fits a
// signed 64-bit integer.
constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Compares before adding, because unsigned addition wraps silently. With a = kMax and b = 1, kMax
// - b is smaller than a, so the answer is kMax and not 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// How many entities to answer and to drop first, and how many are worth collecting.
struct Window {
  std::uint64_t take = kMax;
  std::uint64_t skip = 0;
  std::uint64_t limit = kMax;
  bool paged = false;
};

// Turns the query and the server's page size into a window. paged is set only when the page size
// alone decides the take, and all_page writes a next link only for such a window.
Window window_of(const query::Query& q, std::optional<std::uint64_t> page_size) {
  Window w;
  if (q.top) {
    w.take = page_size ? std::min(*q.top, *page_size) : *q.top;
  } else if (page_size) {
    w.take = *page_size;
    w.paged = true;
  }
  w.skip = q.skip.value_or(0);
  // One entity more than the window needs, so that all_page can tell a full page from a last one:
  // skip 2 and take 5 give 8. With no take bound the sum saturates at kMax and collecting is
  // unbounded.
  w.limit = saturating_add(saturating_add(w.skip, w.take), 1);
  return w;
}

// The status and body a nested read answered; 401 and 403 come with no body.
struct Outcome {
  std::uint16_t status = 200;
  std::string body;
};

// The first option $all does not take.
const char* refused_option(const query::Query& q) {
  if (q.filter) return "$filter";
  if (q.orderby) return "$orderby";
  if (q.select) return "$select";
  if (!q.expand.empty()) return "$expand";
  if (q.apply) return "$apply";
  if (q.skiptoken) return "$skiptoken";
  return nullptr;
}

bool refused_status(std::uint16_t status) { return status == 401 || status == 403; }

// Decimal digits, an optional leading "+", within 64 bits.
std::optional<std::uint64_t> count_of(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would stop quietly at the first other character, so the digits are checked
  // beforehand. all_of holds for an empty range, hence the separate test for an empty text.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Collects the values of every readable set up to the window, and their counts.
class Collector {
 public:
  Collector(const Engine& engine, const Request& request, Window window, bool count)
      : engine_(engine), request_(request), window_(window), count_(count) {}

  // Reads one set's rows, then its count if asked. values_ grows across calls, so earlier sets use
  // up the window and a later set may be asked for its count alone.
  std::expected<void, ODataError> read_set(const cat::entity_set::EntitySet& set) {
    const std::string name = set.name.str();
    std::optional<std::string> target;
    if (values_.size() < window_.limit) {
      // Asks for no more than the window still lacks: a limit of 8 with 3 values collected sends
      // $top=5. The subtraction cannot wrap, as the test above keeps the size below the limit.
      target = "/" + name + "?$top=" + std::to_string(std::min(window_.limit, kSignedMax) - values_.size());
    }
    while (target && values_.size() < window_.limit) {
      auto page = nested(*target);
      if (!page) return std::unexpected(std::move(page.error()));
      // Leaves the loop and not the method. The count read below meets its own refusal and then
      // adds nothing.
      if (refused_status(page->status)) break;
      auto next = take_page(set, *page);
      if (!next) return std::unexpected(std::move(next.error()));
      target = std::move(*next);
    }
    // The count ignores the window, so it is read even when no rows of this set were wanted.
    if (!count_) return {};
    auto counted = nested("/" + name + "/$count");
    if (!counted) return std::unexpected(std::move(counted.error()));
    if (refused_status(counted->status)) return {};
    const auto n = count_of(counted->body);
    // One set without a usable count fails the whole answer, since a total that silently lacked it
    // would be wrong.
    if (!n || counted->status != 200) {
      return std::unexpected(ODataError::internal("$all: the count of " + name + " is not a number"));
    }
    total_ = saturating_add(total_, *n);
    return {};
  }

  std::vector<Json>& values() { return values_; }
  std::uint64_t total() const { return total_; }

 private:
  // A read of this engine as the caller, without the outer request's
  // negotiation, preferences, body or conditions.
  std::expected<Outcome, ODataError> nested(const std::string& target) const {
    Request copy = request_;
    copy.target = target;
    // take_page needs JSON, so the caller's Accept must not pick another format. The conditions
    // belong to the outer resource: an If-None-Match carried along could bring a 304, which
    // take_page would turn into an error.
    copy.accept.reset();
    copy.prefer.reset();
    copy.body.reset();
    copy.content_type.reset();
    copy.if_match.reset();
    copy.if_none_match.reset();
    auto served = engine_.serve(copy);
    if (!served) {
      // A refusal may arrive as an error or as a finished response. Both become an Outcome, so
      // that read_set tests the status in one place.
      if (refused_status(served.error().status())) return Outcome{served.error().status(), {}};
      return std::unexpected(std::move(served.error()));
    }
    Response r = std::move(*served).into_response(copy);
    return Outcome{r.status, std::move(r.body)};
  }

  // Appends the page's values; the next page's target, or none when the set is done.
  std::expected<std::optional<std::string>, ODataError> take_page(const cat::entity_set::EntitySet& set,
                                                                  Outcome& page) {
    const std::string name = set.name.str();
    auto body = cat::json_doc::parse(page.body);
    // Parsing comes before the status test, so a failed read whose body is not JSON is reported as
    // not JSON, whatever its status.
    if (!body)
      return std::unexpected(ODataError::internal("$all: a read of " + name + " is not JSON: " + body.error()));
    if (page.status != 200) {
      return std::unexpected(
          ODataError::internal("$all: the read of " + name + " answered " + std::to_string(page.status)));
    }
    // Rows of different sets share one array, so a set with a configured type name has it added to
    // its objects: NS.Bee becomes "#NS.Bee". Rows of other sets pass unchanged.
    const auto type = engine_.config().type_names.find(name);
    if (Json* value = member(*body, "value"); value != nullptr && value->kind == Json::Kind::Array) {
      for (Json& element : value->elements) {
        if (type != engine_.config().type_names.end() && element.kind == Json::Kind::Object) {
          std::vector<cat::json_doc::Member> members = std::move(element.members);
          members.push_back({"@odata.type", Json::string("#" + type->second)});
          element = Json::object(std::move(members));
        }
        values_.push_back(std::move(element));
      }
    }
    const Json* link = body->member("@odata.nextLink");
    if (link == nullptr) link = body->member("@nextLink");  // short control names
    const std::string& root = engine_.config().root;
    // A link is followed only when it starts with the service root, which is cut off to leave a
    // request target: with root tavric, tavric/A?$skip=2 becomes /A?$skip=2. Any other link ends
    // the set.
    if (link == nullptr || link->kind != Json::Kind::String || !link->text.starts_with(root)) return std::nullopt;
    return link->text.substr(root.size());
  }

  // Gives a mutable pointer, because take_page moves the elements out of the array it finds. The
  // first member of that name wins.
  static Json* member(Json& object, std::string_view name) {
    if (object.kind != Json::Kind::Object) return nullptr;
    for (auto& m : object.members) {
      if (m.name == name) return &m.value;
    }
    return nullptr;
  }

  // The engine and the request are borrowed and must outlive the collector, as they do in
  // all_page.
  const Engine& engine_;
  const Request& request_;
  Window window_;
  bool count_ = false;
  std::vector<Json> values_;
  std::uint64_t total_ = 0;
};

}  // namespace

// Refuses unsupported options before any set is read, collects in catalog order, and then cuts the
// window out of the collected values. The first failing set ends the request with its error.
std::expected<StreamingResponse, ODataError> Engine::all_page(const Request& request, std::string_view query) const {
  auto parsed = query::parse_query(query, config_.limits.expand_nesting);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const query::Query& q = parsed->query;
  if (const char* option = refused_option(q)) {
    return std::unexpected(
        ODataError::not_implemented(std::string(option) + " on $all is not supported: only $top, $skip and $count are")
            .with_target(option));
  }
  const Window w = window_of(q, config_.page_size);
  const bool count = q.count.value_or(false);
  Collector collector(*this, request, w, count);
  for (const auto& set : catalog_.sets()) {
    if (set.hidden) continue;
    if (auto ok = collector.read_set(set); !ok) return std::unexpected(std::move(ok.error()));
  }
  std::vector<Json>& values = collector.values();
  // With 7 values, skip 2 and take 5, after_skip is 5, kept is 5 and first is 2. With skip 50,
  // after_skip and kept are 0 and first is 7, so nothing is written and no index is out of range.
  const std::uint64_t after_skip = values.size() > w.skip ? values.size() - w.skip : 0;
  const std::size_t kept = static_cast<std::size_t>(std::min(after_skip, w.take));
  const std::size_t first = values.size() - static_cast<std::size_t>(after_skip);

  std::string body = "{\"@odata.context\":";
  error::push_json_string(body, config_.root + "/$metadata#Collection(Edm.EntityType)");
  if (count) body += ",\"@odata.count\":" + std::to_string(collector.total());
  // The surplus entity that the limit allowed for shows here: with a page size of 2 and no skip, a
  // third value makes after_skip 3, and the link continues at $skip=2.
  if (w.paged && after_skip > w.take) {
    body += ",\"@odata.nextLink\":";
    error::push_json_string(body, config_.root + "/$all?$skip=" + std::to_string(saturating_add(w.skip, w.take)));
  }
  body += ",\"value\":[";
  for (std::size_t i = 0; i < kept; ++i) {
    if (i) body += ',';
    ops::write_json(body, values[first + i]);
  }
  body += "]}";

  StreamingResponse out;
  out.headers.emplace_back("OData-Version", std::string(version_for(request)));
  out.headers.emplace_back("Content-Type", "application/json;odata.metadata=minimal");
  out.body = StreamingResponse::whole(std::move(body));
  out.note = "$all concatenates the reads of every set";
  return out;
}

}  // namespace velid_webdata_odata::engine
