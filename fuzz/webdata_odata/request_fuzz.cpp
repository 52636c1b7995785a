// Request targets arrive from outside. Whatever the bytes, the resource path
// and the query string must parse or end in one OData error with a client
// status and a message, and a parsed $expand (after resolution against the
// catalog) must stay within the depth limit. A target that parses is lowered
// to a read plan, which must validate: the lowering refuses with a client
// error or builds a plan the executor accepts. The whole target also goes
// through the engine's read preparation ($entity, read restrictions, options
// a target does not take), and keys and filter literals of an encoded key
// through its codec. The same bytes as the text/plain body of a POST to
// /$query are refused in words or become the GET they describe, which
// prepares like any other target.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "velid-webdata/catalog/config.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/expand.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/path.h"
#include "velid-webdata/odata/query.h"
#include "velid-webdata/validate/validate.h"

namespace cat = velid_webdata_catalog::entity_set;
namespace odata = velid_webdata_odata;

namespace {

constexpr std::uint16_t kLimit = 8;

void check(bool ok) {
  if (!ok) std::abort();
}

const velid_webdata_catalog::service_catalog::ServiceCatalog& catalog() {
  static const auto c = [] {
    velid_webdata_catalog::service_catalog::ServiceCatalog c;
    auto items = cat::EntitySet::make("Items", {"virtual"});
    items.properties = {cat::Property::required("Code", cat::EdmType::string()),
                        cat::Property::make("Title", cat::EdmType::string())};
    items.key = {"Code"};
    items.navigations = {cat::Navigation{"Children", "Items", {}, cat::kUnresolved, true, std::nullopt},
                         cat::Navigation{"Parent", "Items", {}, cat::kUnresolved, false, std::nullopt},
                         cat::Navigation{"Lines", "Lines", {}, cat::kUnresolved, true, std::nullopt}};
    c.add(std::move(items));
    auto lines = cat::EntitySet::make("Lines", {"virtual"});
    lines.properties = {cat::Property::required("OrderId", cat::EdmType::int32()),
                        cat::Property::required("LineNo", cat::EdmType::int32())};
    lines.key = {"OrderId", "LineNo"};
    c.add(std::move(lines));
    // Tickets: an encoded key (six zero-filled digits) and a global id.
    auto tickets = cat::EntitySet::make("Tickets", {"virtual"});
    namespace codec = velid_webdata_catalog::codec;
    tickets.properties = {
        cat::Property::required("Id", cat::EdmType::encoded(codec::Codec::padded(codec::Stored::Int64, 6))),
        cat::Property::make("Ref", cat::EdmType::encoded(codec::Codec::global_id(*codec::Tag::of("Tickets")))),
        cat::Property::make("Line", cat::EdmType::int32())};
    tickets.key = {"Id", "Line"};
    tickets.reads.refused = {velid_webdata_catalog::refusal::QueryOption::Skip};
    c.add(std::move(tickets));
    return *std::move(c).resolve();
  }();
  return c;
}

void check_error(const odata::error::ODataError& e) {
  check(!e.message().empty() && e.status() >= 400 && e.status() <= 501 && e.status() != 500);
  const std::string body = e.to_json();
  check(body.starts_with("{\"error\":{\"code\":") && body.ends_with("}}"));
}

std::uint32_t depth_of(const odata::query::Query& q) {
  std::uint32_t d = 0;
  for (const auto& item : q.expand) d = std::max(d, 1 + depth_of(item.query));
  return d;
}

const velid_webdata_catalog::config::ServiceConfig& config() {
  static const auto c = [] {
    auto config = velid_webdata_catalog::config::ServiceConfig::make("fuzz");
    config.page_size = 4;
    return config;
  }();
  return c;
}

// Preparation touches no backend: an engine without any serves it.
const odata::engine::Engine& engine() {
  static const auto e = *odata::engine::Engine::try_new(config(), catalog(), {});
  return *e;
}

void prepare_and_lower(std::string_view text) {
  auto prepared = engine().prepare(odata::engine::Request::get(text));
  if (!prepared) {
    check_error(prepared.error());
    return;
  }
  check(depth_of(prepared->query.query) <= kLimit);
  auto read = odata::lower::lower_with(
      config(), engine().catalog(), {prepared->target, prepared->query.query, prepared->query.aliases, false, false});
  if (!read) {
    check_error(read.error());
    return;
  }
  check(velid_webdata_validate::validate::validate(read->plan, read->root, engine().catalog(), config().limits)
            .has_value());
}

void query_body(std::string_view body) {
  odata::engine::Request post = odata::engine::Request::get("/Items/$query?$top=3");
  post.method = odata::engine::request::Method::Post;
  post.content_type = "text/plain";
  post.body = std::string(body);
  auto read = engine().query_request(post);
  if (!read) {
    check_error(read.error());
    return;
  }
  check(read->has_value() && (*read)->method == odata::engine::request::Method::Get && !(*read)->body);
  check((*read)->target.starts_with("/Items?$top=3") && (*read)->target.ends_with(body));
  prepare_and_lower((*read)->target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  prepare_and_lower(text);
  query_body(text);
  const std::size_t q = text.find('?');
  const std::string_view path = text.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : text.substr(q + 1);

  auto target = odata::path::parse_path(path, catalog());
  if (!target) check_error(target.error());

  auto parsed = odata::query::parse_query(query, kLimit);
  if (!parsed) {
    check_error(parsed.error());
    return 0;
  }
  check(depth_of(parsed->query) <= kLimit);
  if (parsed->query.select) {
    auto s = odata::query::parse_select(*parsed->query.select);
    if (!s) check_error(s.error());
  }
  const std::string_view set = target ? target->set() : std::string_view("Items");
  auto r = odata::expand::resolve(catalog(), set, parsed->query, 1, kLimit);
  if (!r) {
    check_error(r.error());
    return 0;
  }
  check(depth_of(parsed->query) <= kLimit);
  if (!target) return 0;
  // Set-based writes and operation calls are not reads: the lowering takes them as a caller's fault.
  if (std::holds_alternative<odata::path::FilterEach>(target->form) ||
      std::holds_alternative<odata::path::Operation>(target->form)) {
    return 0;
  }
  auto read = odata::lower::lower_with(config(), catalog(), {*target, parsed->query, parsed->aliases, false, false});
  if (!read) {
    check_error(read.error());
    return 0;
  }
  check(velid_webdata_validate::validate::validate(read->plan, read->root, catalog(), config().limits).has_value());
  return 0;
}
