// Write requests arrive from outside, headers included. Whatever the
// method, target, Content-Type, Prefer, If-Match, caller and body that
// reach the write entry, it answers with a status; a write it refuses
// (400 or more) leaves every table as it was; and whatever it accepts, a
// hashed field is never stored in clear, and a created order belongs to the
// caller and its creator stamp holds the caller's id.
//
// Input: a method byte, a target byte, a header byte (two bits each for
// Content-Type, caller, If-Match and Prefer), then up to the first newline
// a text appended to the target (or, for the raw choices, the header value
// itself), then the body.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/testing/fuzz_rig.h"
#include "velid-webdata/residual/store.h"

namespace cat = velid_webdata_catalog::entity_set;
namespace odata = velid_webdata_odata;
namespace store = velid_webdata_residual::store;
namespace policy = velid_webdata_rewrite::policy;
using velid_webdata_catalog::facts::Stamp;
using velid_webdata_ir::value::Value;

namespace {

cat::Navigation nav(const char* name, const char* target, const char* own, const char* other, bool many) {
  cat::Navigation n;
  n.name = name;
  n.target = target;
  n.pairs = {{own, other}};
  n.many = many;
  return n;
}

// Customers with a hashed, a computed, a short and a file field; Orders
// owned by the caller through OwnerId, stamped with their creator, with
// owned Lines; Drops that no caller may read.
velid_webdata_catalog::service_catalog::ServiceCatalog catalog() {
  const auto i64 = cat::EdmType::int64();
  const auto text = cat::EdmType::string();
  auto customers = cat::EntitySet::make("Customers", {"mem"});
  customers.properties = {cat::Property::required("Id", i64),   cat::Property::make("Name", text),
                          cat::Property::make("Initial", text), cat::Property::make("Pin", text),
                          cat::Property::make("Photo", text),   cat::Property::make("Stamp", text)};
  customers.key = {"Id"};
  customers.writes.max_lengths = {{"Initial", 1}};
  customers.writes.max_file_sizes = {{"Photo", 4}};
  customers.writes.hashes = {{"Pin", "SHA-256"}};
  customers.writes.computed = {"Stamp"};
  auto orders = cat::EntitySet::make("Orders", {"mem"});
  orders.properties = {cat::Property::required("Id", i64), cat::Property::make("CustomerID", i64),
                       cat::Property::make("OwnerId", cat::EdmType::int32()), cat::Property::make("By", text),
                       cat::Property::make("Version", i64)};
  orders.key = {"Id"};
  orders.navigations = {nav("Customer", "Customers", "CustomerID", "Id", false),
                        nav("Lines", "Lines", "Id", "OrderId", true), nav("Drop", "Drops", "CustomerID", "Id", false)};
  orders.writes.owned = {"Lines"};
  orders.writes.stamps = {{"By", Stamp::CreatedBy}, {"Version", Stamp::Version}};
  auto lines = cat::EntitySet::make("Lines", {"mem"});
  lines.properties = {cat::Property::required("OrderId", i64), cat::Property::required("No", i64),
                      cat::Property::required("Qty", i64)};
  lines.key = {"OrderId", "No"};
  auto drops = cat::EntitySet::make("Drops", {"mem"});
  drops.properties = {cat::Property::required("Id", i64), cat::Property::make("Text", text)};
  drops.key = {"Id"};
  policy::EntityPolicy locked;
  locked.fetch.locked = true;
  policy::EntityPolicy owned;
  owned.owners = {policy::Ownership{"OwnerId", std::nullopt, {}, false, false}};
  return velid_webdata_catalog::service_catalog::ServiceCatalog{}
      .with(std::move(customers))
      .with(std::move(orders))
      .with(std::move(lines))
      .with(std::move(drops))
      .with_policy("Orders", std::move(owned))
      .with_policy("Drops", std::move(locked));
}

constexpr std::array<const char*, 4> kSets = {"Customers", "Orders", "Lines", "Drops"};
// The digest of "1234", as the seeded customer's Pin holds it.
constexpr const char* kSeededPin = "03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4";

std::vector<std::vector<Value>> seed(std::string_view set) {
  const auto n = [](std::int64_t v) { return Value::int64(v); };
  const auto s = [](const char* v) { return Value::string(v); };
  if (set == "Customers") return {{n(1), s("Ann"), s("A"), s(kSeededPin), Value::null(), Value::null()}};
  if (set == "Orders") return {{n(1), n(1), Value::int64(42), s("42"), n(1)}};
  if (set == "Lines") return {{n(1), n(1), n(3)}};
  return {{n(1), s("hidden")}};
}

bool lower_hex(const Value& v, std::size_t length) {
  if (v.kind() != Value::Kind::String) return v.is_null();
  const std::string_view t = v.as_string().view();
  if (t.size() != length) return false;
  for (const char c : t) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// What holds after any write: every Pin is a digest (or null). After a
// POST: every order is the caller's and names it as its creator.
void check_tables(const store::MemStore& mem, bool posted) {
  for (const auto& row : mem.rows({"Customers", {"mem"}})) write_rig::check(row.size() == 6 && lower_hex(row[3], 64));
  if (!posted) return;
  for (const auto& row : mem.rows({"Orders", {"mem"}})) {
    write_rig::check(row.size() == 5 && row[2] == Value::int64(42) && row[3] == Value::string("42"));
  }
}

constexpr std::array<const char*, 12> kTargets = {
    "/Customers", "/Customers(1)",    "/Customers(1)/Pin",        "/Customers(1)/Photo/$value", "/Orders",
    "/Orders(1)", "/Orders(1)/Lines", "/Orders(1)/Customer/$ref", "/Lines(OrderId=1,No=1)",     "/Drops",
    "/Drops(1)",  "/Orders/$each"};
constexpr std::array<const char*, 3> kContentTypes = {"application/json", "Application/JSON; charset=utf-8",
                                                      "text/plain"};
constexpr std::array<const char*, 3> kPrefers = {"return=minimal", "return=representation",
                                                 "odata.continue-on-error, return=minimal"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const auto methods =
      std::array{velid_webdata_catalog::refusal::Method::Post, velid_webdata_catalog::refusal::Method::Patch,
                 velid_webdata_catalog::refusal::Method::Put, velid_webdata_catalog::refusal::Method::Delete};
  const auto in = write_rig::split(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string extra(in.line);
  const std::string_view body = in.body;
  const auto c = catalog();
  const auto rig = write_rig::seeded(c, kSets, seed);

  const std::uint8_t headers = data[2];
  const unsigned content_type = headers & 3U;
  const unsigned caller = (headers >> 2U) & 3U;
  const unsigned if_match = (headers >> 4U) & 3U;
  const unsigned prefer = (headers >> 6U) & 3U;
  // One raw header at most takes the line; else it extends the target.
  const bool raw = content_type == 3 || if_match == 3 || prefer == 3;
  std::string target = kTargets[data[1] % kTargets.size()];
  if (!raw) target += extra;
  odata::engine::Request request = odata::engine::Request::get(target);
  request.method = methods[data[0] % methods.size()];
  request.content_type = content_type == 3 ? extra : std::string(kContentTypes[content_type]);
  if (!body.empty()) request.body = std::string(body);
  if (if_match == 1) request.if_match = "*";
  if (if_match == 2) request.if_none_match = "*";
  if (if_match == 3 && content_type != 3) request.if_match = extra;
  if (prefer != 3) request.prefer = kPrefers[prefer];
  if (prefer == 3 && content_type != 3 && if_match != 3) request.prefer = extra;
  // Always the owner of the seeded order; sometimes with roles, sometimes anonymous.
  if (caller != 0) {
    velid_webdata_ir::exec::Principal p;
    p.subject = "42";
    if (caller == 2) p.roles = {"admin"};
    if (caller == 3) p.issuer = "other";
    request.principal = p;
  }
  request.now = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));

  const std::string before = write_rig::tables(*rig.mem, kSets);
  const odata::engine::Response out =
      write_rig::answer([&] { return odata::write::handle_write(*rig.engine, request); });
  write_rig::check(out.status >= 200 && out.status <= 599);
  // A refused write changes nothing.
  if (out.status >= 400) write_rig::check(write_rig::tables(*rig.mem, kSets) == before);
  check_tables(*rig.mem, request.method == velid_webdata_catalog::refusal::Method::Post);
  return 0;
}
