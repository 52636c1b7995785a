/*
 * Serves the cached capture sources as one OData entity set. `WebDataService::start` describes the
 * set from a single column table, puts a `SourcesCatalog` behind it as the backend and builds the
 * engine. A call to `query` then turns the request into an engine target, runs it and bounds the
 * reply; the rows come from `fetch`, which copies them out of the shared cache under its lock.
 * `refusal_for_frame` stands apart from that path and turns an encoded reply frame into a refusal.
 */
#include "host/viewer_control/webdata/service.h"

#include <nlohmann/json.hpp>

#include "host/viewer_control/control/actor_authority.h"
#include "strict-json/read.h"
#include "velid-webdata/backend_virtual/adapter.h"
#include "velid-webdata/catalog/config.h"
#include "velid-webdata/catalog/entity_set.h"
#include "velid-webdata/catalog/service_catalog.h"
#include "velid-webdata/odata/engine.h"

namespace tavric_host::webdata {

namespace {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
using ir::value::Value;
using velid_webdata_user::error::SourceError;

// The backend, its id and the entity set in `start` are made from this one name, so the id the set
// refers to is the id the backend is stored under.
constexpr std::string_view kSetName = "CaptureSources";
// The engine's service root: next links start with it and a "/".
constexpr std::string_view kRoot = "tavric";

// One column in two type systems: `scalar` types the backend's column and `edm` the published
// property. `start` reads both from the same row, so the two kinds in a row have to agree.
struct Column {
  std::string_view name;
  cat::entity_set::EdmType::Kind edm;
  ir::types::ScalarType::Kind scalar;
};
// The set's columns, in order (`definitions`).
constexpr Column kColumns[] = {
    {"kind", cat::entity_set::EdmType::Kind::String, ir::types::ScalarType::Kind::String},
    {"id", cat::entity_set::EdmType::Kind::Int64, ir::types::ScalarType::Kind::Int64},
    {"source_kind", cat::entity_set::EdmType::Kind::String, ir::types::ScalarType::Kind::String},
    {"can_resize", cat::entity_set::EdmType::Kind::Boolean, ir::types::ScalarType::Kind::Boolean},
    {"label", cat::entity_set::EdmType::Kind::String, ir::types::ScalarType::Kind::String},
    {"subtitle", cat::entity_set::EdmType::Kind::String, ir::types::ScalarType::Kind::String},
    {"width", cat::entity_set::EdmType::Kind::Int64, ir::types::ScalarType::Kind::Int64},
    {"height", cat::entity_set::EdmType::Kind::Int64, ir::types::ScalarType::Kind::Int64},
};

// Gives -1 for a character that is no hex digit; 0 is a real digit, so callers test the sign.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the text: in "/a%4" the "%" is at index 2 and 2 + 2 is not below
    // the size 4, so it is copied as it stands.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int a = hex(path[i + 1]);
      const int b = hex(path[i + 2]);
      if (a >= 0 && b >= 0) {
        // "%53" gives 5 * 16 + 3 = 83, the letter "S".
        out.push_back(static_cast<char>(a * 16 + b));
        // With the loop's own step this passes the whole escape. The decoded byte is not looked at
        // again, so "%2541" becomes "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  // Checked on the whole result, since one character may be spread over several escapes. A single
  // bad sequence undoes the decoding of the entire path.
  if (!strict_json::read::is_utf8(out)) return std::string(path);
  return out;
}

std::expected<std::vector<velid_webdata_user::record::Record>, SourceError> SourcesCatalog::fetch(
    const velid_webdata_source_query::query::Query&, velid_webdata_user::source::Cx&) {
  // Held until the return, so the rows are copied from one state of the cache. The query is left
  // unread: filtering and ordering are not done here.
  auto guard = cache_->lock();
  if (!guard) {
    return std::unexpected(
        SourceError::make(velid_webdata_user::error::Kind::Internal, "Internal", "catalog cache poisoned"));
  }
  // Each record's field names, and the texts most rows share, are made
  // once a fetch: the rows hold references to them, not copies.
  const ir::shared_str::SharedStr can_resize("can_resize"), height("height"), id("id"), kind("kind"), label("label"),
      source_kind("source_kind"), subtitle("subtitle"), width("width");
  const Value display = Value::string("display"), window = Value::string("window");
  // A copy of the shared text (a count taken, no allocation) for the usual kinds.
  const auto text_of = [&](std::string_view text) -> Value {
    if (text == "display") return Value(display);
    if (text == "window") return Value(window);
    return Value::string(ir::shared_str::SharedStr(text));
  };
  std::vector<velid_webdata_user::record::Record> out;
  out.reserve((*guard)->rows.size());
  for (const CatalogRow& r : (*guard)->rows) {
    // Filled in the record's own order (by name), each field placed at its end.
    velid_webdata_user::record::Record record;
    record.emplace_hint(record.end(), can_resize, Value::boolean(r.can_resize));
    record.emplace_hint(record.end(), height, Value::int64(r.height));
    record.emplace_hint(record.end(), id, Value::int64(static_cast<std::int64_t>(r.id)));
    record.emplace_hint(record.end(), kind, text_of(r.kind));
    record.emplace_hint(record.end(), label, Value::string(r.label));
    record.emplace_hint(record.end(), source_kind, text_of(name(r.source_kind)));
    record.emplace_hint(record.end(), subtitle, Value::string(r.subtitle));
    record.emplace_hint(record.end(), width, Value::int64(r.width));
    out.push_back(std::move(record));
  }
  return out;
}

std::expected<std::shared_ptr<WebDataService>, std::string> WebDataService::start(CacheHandle cache) {
  ir::source::SourceInfo info;
  for (const Column& c : kColumns) {
    info.columns.push_back(ir::source::ColumnDecl::make(c.name, ir::types::Type::of(c.scalar)));
  }
  // The same pair, in the same order, as `set.key` below; the backend and the published set have
  // to agree on what identifies a row.
  info.keys = {"kind", "id"};
  auto backend = velid_webdata_user::adapter::VirtualBackend::make(kSetName, info,
                                                                   std::make_shared<SourcesCatalog>(std::move(cache)));
  if (!backend) return std::unexpected(std::move(backend.error()));
  const ir::source::BackendId id = velid_webdata_user::adapter::backend_id(kSetName);
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(id, std::move(*backend));
  cat::entity_set::EntitySet set = cat::entity_set::EntitySet::make(kSetName, id);
  for (const Column& c : kColumns) {
    set.properties.push_back(cat::entity_set::Property::make(c.name, cat::entity_set::EdmType::of(c.edm)));
  }
  set.key = {"kind", "id"};
  cat::config::ServiceConfig config = cat::config::ServiceConfig::make(kRoot);
  // The largest page for a query that sets no limit of its own: 100 rows come as 32, 32, 32 and 4,
  // linked by next links.
  config.page_size = 32;
  config.refuse_unbounded = false;
  auto engine = velid_webdata_odata::engine::Engine::try_new(
      std::move(config), cat::service_catalog::ServiceCatalog{}.with(std::move(set)), std::move(backends));
  if (!engine) return std::unexpected(engine.error().to_string());
  // The constructor is private, which rules out `std::make_shared` here.
  return std::shared_ptr<WebDataService>(new WebDataService(std::move(*engine)));
}

QueryAnswer WebDataService::query(std::string_view request) const {
  // A next link names its target after the service root: it goes back as it came.
  if (request.starts_with(kRoot) && request.substr(kRoot.size()).starts_with('/')) request.remove_prefix(kRoot.size());
  // The split comes before the decoding, so an encoded "%3F" in the path cannot start the query
  // part. Without a "?" `q` is npos and the whole request is path.
  const auto q = request.find('?');
  std::string target = decode_path(request.substr(0, q));
  // The query part keeps its "?" and its escapes; decoding those is left to the engine.
  if (q != std::string_view::npos) target.append(request.substr(q));
  auto response = engine_->get(target);
  // A body of exactly `kBodyLimit` bytes passes; one byte more drops the engine's status and body
  // for a fixed 500.
  if (response.body.size() > kBodyLimit) return {500, std::string(kTooLargeBody)};
  return {response.status, std::move(response.body)};
}

std::optional<std::vector<std::uint8_t>> refusal_for_frame(const std::vector<std::uint8_t>& frame) {
  if (frame.size() < 4) return std::nullopt;
  // The JSON starts after four leading bytes, which are not examined. A frame of just four bytes
  // leaves empty text, which does not parse.
  const std::string_view text(reinterpret_cast<const char*>(frame.data()) + 4, frame.size() - 4);
  // With exceptions turned off a parse error comes back as a discarded value, tested next.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto t = json.find("t");
  const auto id = json.find("id");
  if (t == json.end() || !t->is_string() || t->get<std::string>() != "wd_reply") return std::nullopt;
  // A negative or fractional id is not an unsigned number to the parser, so such a frame gets no
  // refusal.
  if (id == json.end() || !id->is_number_unsigned()) return std::nullopt;
  // Keeps the low 32 bits of a larger id: 4294967298 is 2^32 + 2 and becomes 2.
  const auto low = static_cast<std::uint32_t>(id->get<std::uint64_t>());
  return control::authority::webdata_bounded_reply(low, 403, R"({"error":"catalog permission required"})");
}

}  // namespace tavric_host::webdata
